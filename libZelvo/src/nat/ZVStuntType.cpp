/*
 * Gives the enumerator's name for a STUNT result, or an empty string for a value outside the
 * listed ones.
 */
#include "ZVStuntType.h"

std::string ZVStuntType_getString(ZVStuntType type)
{
    switch (type) {
    case STUNT_NONE: return "STUNT_NONE";
    case STUNT_INDEPENDENT: return "STUNT_INDEPENDENT";
    case STUNT_ADDRESS_DEPENDENT: return "STUNT_ADDRESS_DEPENDENT";
    case STUNT_PORT_DEPENDENT: return "STUNT_PORT_DEPENDENT";
    }
    return std::string();
}

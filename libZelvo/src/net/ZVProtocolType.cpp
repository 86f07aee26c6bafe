/*
 * Maps a protocol type to its enumerator's spelling; other values give a fixed fallback, never
 * null.
 */
#include "ZVProtocolType.h"

const char* ZVProtocolType_name(ZVProtocolType type)
{
    switch (type) {
    case PROTOCOL_TYPE_TCP: return "PROTOCOL_TYPE_TCP";
    case PROTOCOL_TYPE_PSEUDOTCP: return "PROTOCOL_TYPE_PSEUDOTCP";
    case PROTOCOL_TYPE_STUNT: return "PROTOCOL_TYPE_STUNT";
    }
    return "PROTOCOL_TYPE_unknown";
}

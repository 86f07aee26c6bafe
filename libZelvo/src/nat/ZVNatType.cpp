/*
 * Classifies NAT types by reachability and turns them into text.
 */
#include "ZVNatType.h"

namespace {

// Indexed by the numeric value of ZVNatType, so the order must follow the enum.
const char* const g_names[] = {
    "UNEXPECTED", "NOT_TESTED", "UNKNOWN", "FAILURE", "OPEN", "BLOCKED",
    "INDEPENDENT", "DEPENDENT_FILTER", "PORT_DEPENDENT", "DEPENDENT_MAPPING", "FIREWALL",
};
const unsigned int g_nameCount = sizeof(g_names) / sizeof(g_names[0]);

}  // namespace

bool ZVNatType_isBlocked(ZVNatType t)
{
    switch (t) {
    case ZV_NAT_OPEN:
    case ZV_NAT_INDEPENDENT:
    case ZV_NAT_DEPENDENT_FILTER:
    case ZV_NAT_PORT_DEPENDENT:
    case ZV_NAT_DEPENDENT_MAPPING:
        return false;
    // Every value not listed above counts as blocked, so a new type is blocked until it is added
    // there.
    default:
        return true;
    }
}

bool ZVNatType_isAccessible(ZVNatType t)
{
    return t == ZV_NAT_OPEN || t == ZV_NAT_INDEPENDENT;
}

const char* ZVNatType_toString(ZVNatType t)
{
    const unsigned int v = static_cast<unsigned int>(t);
    return v < g_nameCount ? g_names[v] : "";
}

const char* ZVNatType_getString(ZVNatType t)
{
    const unsigned int v = static_cast<unsigned int>(t);
    // Value 0 gives the fallback text here, although the table has a name for it.
    return v >= 1 && v < g_nameCount ? g_names[v] : "unexpected";
}

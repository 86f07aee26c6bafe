#pragma once

// How the host's UDP traffic behaves behind a NAT, as the STUN tests find it.
enum ZVNatType {
    ZV_NAT_UNEXPECTED = 0,
    ZV_NAT_NOT_TESTED = 1,
    ZV_NAT_UNKNOWN = 2,
    ZV_NAT_FAILURE = 3,
    ZV_NAT_OPEN = 4,
    ZV_NAT_BLOCKED = 5,
    ZV_NAT_INDEPENDENT = 6,
    ZV_NAT_DEPENDENT_FILTER = 7,
    ZV_NAT_PORT_DEPENDENT = 8,
    ZV_NAT_DEPENDENT_MAPPING = 9,
    ZV_NAT_FIREWALL = 10,
};

// False for the types through which peers can still reach us (4, 6, 7, 8, 9).
bool ZVNatType_isBlocked(ZVNatType t);
// True for "OPEN" and "INDEPENDENT" only.
bool ZVNatType_isAccessible(ZVNatType t);
// The name of 0 to 10, for log lines; "" for any other value.
const char* ZVNatType_toString(ZVNatType t);
// The name of 1 to 10, for what is sent or shown. 0 and unknown values give
// "unexpected" rather than null: every caller prints the result.
const char* ZVNatType_getString(ZVNatType t);

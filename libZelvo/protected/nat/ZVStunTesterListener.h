#pragma once

#include <cstdint>

#include "ZVNatType.h"

// Receiver of the STUN tester's results (the connectivity object); called on
// the tester's network core thread at the end of every test run.
class ZVStunTesterListener {
public:
    virtual ~ZVStunTesterListener() {}
    // mappedAddress is the IPv4 address in host order; both mapped values are
    // those of the latest run that learned a mapping (0 before any).
    virtual void onResult(ZVNatType type, bool preservePort, bool hairpin, uint16_t mappedPort,
                          uint32_t mappedAddress) = 0;
};

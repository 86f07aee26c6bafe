#pragma once

#include <cstdint>

struct ZVCoreMsg;

// Every kind of event record a creator makes, with what frees its parameter
// record. A kind missing here is reported by ZVCoreMsg_destroy, so a new
// kind cannot leak silently.
class ZVCoreMsgKinds {
public:
    // Frees the record's parameter record (nothing else); false for a kind
    // not listed, whose parameters are left alone.
    static bool freeParams(ZVCoreMsg* msg);
    static bool known(int32_t type);
};

#pragma once

// The upload limiter of one group of peers (local network or internet).
class ZVRateLimiter {
public:
    virtual ~ZVRateLimiter() {}
    // Core thread: the group's upload reader has a block ready. The limiter
    // takes ready entries from the reader and calls its removeRequest for
    // each one it takes.
    virtual void dataReady() = 0;
};

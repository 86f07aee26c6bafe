#pragma once

class ZVNetCore;

// What an upload reader asks of the thread that owns it (the core thread):
// the network core its reads come back on, and the wake-up of the group's
// rate limiter once a block is ready. Lets the reader sit below the core.
// The owner's thread only.
class ZVUploadReaderOwner {
public:
    virtual ~ZVUploadReaderOwner() = default;
    virtual ZVNetCore& getNetCore() = 0;
    // A block of that group (local network or internet) is ready to send.
    virtual void uploadDataReady(bool local) = 0;
};

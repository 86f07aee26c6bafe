#pragma once

// A transfer's upload events.
class ZVUploadListener {
public:
    virtual ~ZVUploadListener() {}
    // Called by the rate limiter after it sent a block.
    virtual void onBlockSent(unsigned int bytes) = 0;
    // Called on the core thread when a disk read for one of the transfer's
    // peers failed.
    virtual void onIoError() = 0;
};

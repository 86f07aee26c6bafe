#pragma once

#include <cstdint>
#include <string>

#include "ZVResult.h"
#include "ZVSocketStatus.h"

class ZVBufChain;

// Receiver of a channel's events, called on the channel's thread.
class ZVChannelListener {
public:
    virtual ~ZVChannelListener();

    // Raised by owners that pass a channel from one protocol object to another.
    virtual void onHandover() {}
    // data is the channel's read queue: consume what was parsed, the rest is
    // offered again with the next data. ZV_OK keeps data flowing; anything
    // else stops delivery until the channel's setReadable. The channel hands
    // hint over and never reads it.
    virtual ZVResult onData(ZVBufChain& data, unsigned long* hint) = 0;
    virtual void onClose(ZVBufChain& data, ZVResult why, const std::string& text) = 0;
    virtual ZVSocketStatus onBytesSent(uint32_t sent, uint32_t queued) = 0;
    virtual void onConnect() {}
    // Owner tag of the channel's connection attempt in the connection queue.
    virtual void* getWaitingId() { return nullptr; }
};

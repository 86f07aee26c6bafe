#pragma once

#include <boost/shared_ptr.hpp>

#include "ZVBuf.h"
#include "ZVRtmpUtil.h"

class ZVRtmpPacketizerListener {
public:
    virtual ~ZVRtmpPacketizerListener() {}
    // One chunk: its header (and extended timestamp) followed by its data.
    virtual void onPacket(boost::shared_ptr<ZVBuf>& chunk) = 0;
};

// Cuts outgoing RTMP messages into chunks (core thread of its connection).
class ZVRtmpPacketizer {
public:
    explicit ZVRtmpPacketizer(const boost::shared_ptr<ZVRtmpPacketizerListener>& listener);

    // Hands every chunk of the message to the listener, in order, before it
    // returns. Throws when the message cannot be encoded.
    void send(const boost::shared_ptr<ZVRtmp::Object>& message);

    // Outgoing chunk size; the owner raises it right after sending a
    // ChunkSize message, so that message still goes out in the old size.
    uint32_t chunkSize;
    boost::shared_ptr<ZVRtmpPacketizerListener> listener;
};

#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZVAmf0.h"
#include "ZVBufChain.h"
#include "ZVParseResult.h"
#include "ZVRtmpUtil.h"

class ZVRtmpPacketParserListener {
public:
    virtual ~ZVRtmpPacketParserListener() {}
    // Command handlers return 1 when the connection is closing.
    virtual int onInvoke(const std::vector<boost::shared_ptr<ZVAmf0::Data> >& values) = 0;
    virtual int onFlexMessage(const std::string& action,
                              const std::vector<boost::shared_ptr<ZVAmf0::Data> >& arguments) = 0;
    virtual void onPing(const ZVRtmp::Ping&) {}
    virtual void onRtmpBytesRead(unsigned int) {}
    virtual void onChunkSize(unsigned long) {}
    // The peer's window acknowledgement size (message type 5).
    virtual void onWindowAckSize(uint32_t) {}
    virtual void onVideoData(const ZVRtmp::VideoData&) {}
    virtual void onAudioData(const ZVRtmp::AudioData&) {}
    virtual void onNotify(const ZVRtmp::Notify&) {}
    virtual void onFlvTags(const ZVRtmp::FlvTags&) {}
};

// Players send commands of a few hundred bytes; anything this large from a
// client is refused rather than collected.
static const uint32_t ZV_RTMP_MAX_CLIENT_MESSAGE = 1024 * 1024;
// The bytes of unfinished messages one connection may hold over all its
// chunk streams together: one full message and change, not one per stream.
static const uint32_t ZV_RTMP_MAX_CLIENT_PARTIAL = 2 * ZV_RTMP_MAX_CLIENT_MESSAGE;

// Reassembles incoming RTMP chunks into messages (core thread of its
// connection). Only one-byte basic headers (chunk streams 0..63) are read.
class ZVRtmpPacketParser {
public:
    explicit ZVRtmpPacketParser(const boost::shared_ptr<ZVRtmpPacketParserListener>& listener);

    // Consumes every complete chunk from the front of the chain and dispatches
    // every message that completes. ZV_PARSE_MORE: wants more bytes;
    // ZV_PARSE_DONE: a handler asked to stop (the rest of the chain is left);
    // ZV_PARSE_BAD: a malformed stream or message (badReason says why), on
    // which the owner closes the connection; every later call says BAD too.
    // Throws nothing on any input (a handler's own exceptions pass).
    ZVParseResult parse(ZVBufChain& chain);
    // ZV_PARSE_REASON_NONE until parse said BAD.
    ZVParseReason badReason() const { return m_reason; }

    // Incoming chunk size; the owner's onChunkSize handler writes it.
    uint32_t chunkSize;
    // Largest message length a header may announce.
    uint32_t maxMessageLength;
    // Largest sum of the bytes held by unfinished messages.
    uint32_t maxPartialBytes;

    // The bytes unfinished messages hold now.
    uint64_t partialBytes() const;

private:
    struct ChunkStream {
        ChunkStream() : extendedTimestamp(false) {}
        boost::shared_ptr<ZVRtmp::Object> object;
        // The last full header carried an extended timestamp, so every
        // continuation chunk of this stream carries one too.
        bool extendedTimestamp;
    };

    ZVParseResult fail(ZVParseReason reason, const char* what);
    // Decodes a complete message's body; why it does not decode, or
    // ZV_PARSE_REASON_NONE.
    ZVParseReason decode(ZVRtmp::Object& object);
    // Calls the listener with a decoded message; its stop code.
    int dispatchObject(ZVRtmp::Object& object);

    boost::shared_ptr<ZVRtmpPacketParserListener> m_listener;
    std::map<unsigned char, ChunkStream> m_streams;
    ZVParseReason m_reason;
};

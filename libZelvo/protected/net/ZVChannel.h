#pragma once

#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVChannelListener.h"
#include "ZVNetAddr.h"
#include "ZVProtocolType.h"
#include "ZVResult.h"

class ZVBuf;
class ZVByteRange;
class ZVNetCore;

// The engine's byte-stream connection, whatever carries it (TCP, TLS, a
// proxy tunnel, pseudo-TCP). Used on its net core's thread only.
class ZVChannel : private boost::noncopyable {
public:
    virtual ~ZVChannel();

    virtual ZVNetAddr getPeerAddr() = 0;
    // putn, then flush when putn returned ZV_OK.
    virtual ZVResult putnFlush(const char* p, unsigned long n) = 0;
    virtual ZVNetCore& getNetCore() = 0;
    // Close once everything queued has been sent.
    virtual void disconnectOnFlush() = 0;
    virtual ZVProtocolType getProtocolType() = 0;
    virtual uint64_t bytesSent() = 0;
    virtual uint64_t bytesReceived() = 0;
    // Bytes waiting to be sent.
    virtual uint64_t bytesQueued() = 0;
    virtual void resolveConnect(const std::string& host, uint16_t port, const boost::posix_time::time_duration& timeout,
                                const boost::shared_ptr<ZVChannelListener>& listener) = 0;
    virtual void connect(const ZVNetAddr& addr, const boost::posix_time::time_duration& timeout,
                         const boost::shared_ptr<ZVChannelListener>& listener) = 0;
    virtual void resetPeerTimeout() {}
    // Copies the bytes into the write queue; nothing is sent yet.
    virtual ZVResult putn(const char* p, unsigned long n) = 0;
    // putnFlush of bytes [begin, begin + n) of buf; a channel that writes
    // the bytes as they are may queue the buffer itself instead of a copy,
    // so nobody may change them afterwards.
    virtual ZVResult putSharedFlush(const boost::shared_ptr<ZVBuf>& buf, uint32_t begin, uint32_t n);
    // Marks everything queued for sending and starts writing.
    virtual ZVResult flush() = 0;
    // Resumes delivery of received data after onData asked to stop.
    virtual void setReadable(bool readable) = 0;
    virtual ZVNetAddr getMyAddr() = 0;
    // Whether the traffic may count against the local-network rate limiter.
    virtual bool localRatePossible() const { return false; }
    // The next n bytes received go straight to bytes [begin, begin + n) of
    // buf, whose length covers them, and join the read queue there, so that
    // whoever wants them in that buffer needs no copy; at most thenRead bytes
    // after them come in the same read, and the read after that takes what
    // is left of those thenRead only (0: as many as usual). False, and nothing
    // changes, when this channel cannot (it transforms what it receives, or a
    // read is under way): the bytes then come the usual way. The channel
    // holds buf until the bytes are in.
    virtual bool setReadPlace(const boost::shared_ptr<ZVBuf>& buf, uint32_t begin, uint32_t n, uint32_t thenRead);
    // Whether setReadPlace would take a place now.
    virtual bool canReadInPlace() const { return false; }
    // While on, every read acknowledges what it took at once instead of
    // leaving the acknowledgement to the system's delayed-ACK timer. A peer
    // that batches small writes (Nagle) holds its next message until its
    // last one is acknowledged, so a protocol's opening exchange of small
    // messages can otherwise stall for tens of milliseconds at every turn.
    // Off by default; a channel without such a timer ignores it.
    virtual void setQuickAck(bool) {}

    // ZV_OK without writing for an empty range, else putn.
    ZVResult put(const ZVByteRange& bytes);
    // flush() for an empty range, else putnFlush.
    ZVResult putFlush(const ZVByteRange& bytes);

    // Set by resolveConnect and connect; an owner taking over an existing
    // channel assigns it directly.
    boost::shared_ptr<ZVChannelListener> listener;
};

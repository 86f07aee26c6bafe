#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVBuf.h"
#include "ZVChannelListener.h"
#include "ZVNetAddr.h"
#include "ZVPeerWireReader.h"
#include "ZVProtocolType.h"
#include "ZVResult.h"

class ZVByteRange;
class ZVChannel;
class ZVKillFlag;
class ZVMetaInfo;
class ZVNetCore;
class ZVPeerSockListener;
class ZVTorrentHash;

// One byte-stream channel speaking the peer wire protocol: writes the
// handshake and every message, reads the peer's stream through a
// ZVPeerWireReader and hands each event to one ZVPeerSockListener.
//
// It also closes connections that go nowhere: one whose handshake has not
// completed within the handshake time-out (counted from creation, or from
// the connect for an outgoing one) and one that has received nothing for
// the idle time-out; the listener hears onClose.
//
// Until a block moves either way, the channel acknowledges every read at
// once: the opening exchange (handshakes, extended handshakes, bitfield,
// interested, unchoke, the first requests) is small messages in turn, and a
// peer that batches its writes would otherwise hold its first requests until
// the delayed acknowledgement of its extended handshake, about 40 ms.
//
// Lives on its channel's net core and is used on that thread only. The
// socket owns the channel; the channel owns the socket's channel listener,
// which points back here without owning it.
class ZVPeerSock : private boost::noncopyable {
public:
    struct Timeouts {
        // Idle is twice the usual keep-alive period.
        Timeouts() : handshake(30000), idle(240000) {}
        Timeouts(std::chrono::milliseconds h, std::chrono::milliseconds i) : handshake(h), idle(i) {}
        std::chrono::milliseconds handshake;
        std::chrono::milliseconds idle;
    };
    // The channel's connect limit for an outgoing connection.
    static constexpr unsigned int CONNECT_TIMEOUT_SECONDS = 20;
    // Unsent bytes a connection may hold. Piece data goes out only when the
    // queue is empty, so only a peer that asks and never reads comes near it.
    static constexpr uint64_t MAX_UNSENT_BYTES = 16u << 20;

    explicit ZVPeerSock(const boost::shared_ptr<ZVChannel>& channel, const Timeouts& timeouts = Timeouts());
    virtual ~ZVPeerSock();

    // Must happen before the first byte arrives.
    void registerListener(const boost::shared_ptr<ZVPeerSockListener>& listener);
    // The outcome arrives as onConnect or onClose; always ZV_OK.
    ZVResult connect(const ZVNetAddr& addr);

    // Writers: the channel's result, or ZV_OK when a segmented send holds the message.
    ZVResult sendHandShake(const char* protocol, char protocolLength, const ZVTorrentHash& hash,
                           const std::vector<char>& peerId);
    ZVResult sendBasic(char id);
    ZVResult sendChoke();
    ZVResult sendUnchoke();
    ZVResult sendInterested();
    ZVResult sendNotInterested();
    ZVResult sendHave(unsigned index);
    // An empty field goes out as one zero byte, so the message keeps L >= 2.
    ZVResult sendBitField(const char* bytes, unsigned length);
    ZVResult sendRequest(unsigned piece, unsigned begin, unsigned length);
    ZVResult sendCancel(unsigned piece, unsigned begin, unsigned length);
    ZVResult sendKeepAlive();
    ZVResult sendPreferredBlockSize(unsigned size);
    ZVResult sendSpToken(const ZVBuf& token);
    ZVResult sendMetaInfoResponse(ZVMetaInfo* metaInfo);
    ZVResult sendExtension(char extensionId, const ZVByteRange& payload);

    // Piece data: between start and finish, continueSegmentedSend writes
    // straight to the channel (the message head first, then the block in
    // one or more ranges) while every other message waits and follows the
    // piece instead of cutting into it.
    void startSegmentedSend();
    ZVResult continueSegmentedSend(const ZVByteRange& bytes);
    // The same for bytes [begin, begin + n) of a buffer nobody changes any
    // more: the channel may send them without a copy.
    ZVResult continueSegmentedSend(const boost::shared_ptr<ZVBuf>& buf, uint32_t begin, uint32_t n);
    ZVResult finishSegmentedSend();

    ZVNetAddr getPeerAddr();
    ZVProtocolType getProtocolType();
    ZVNetCore& getNetCore();
    uint64_t bytesSent();
    uint64_t bytesReceived();
    uint64_t bytesQueued();
    // Received bytes the wire reader copied (see ZVPeerWireReader).
    uint64_t bytesCopied() const { return m_reader.bytesCopied(); }
    void setReadable();
    void disconnectOnFlush();
    bool localRatePossible() const;

    // Set when the owner schedules its own deletion: nothing more is parsed.
    void setDiscard(bool discard) { m_reader.setDiscard(discard); }
    const ZVPeerWireReader& reader() const { return m_reader; }

    // The watchdog's decision at now: closes a connection past a limit and
    // returns 0, else how long until the next look.
    std::chrono::milliseconds checkTimeouts(std::chrono::steady_clock::time_point now);

    // The channel listener's calls.
    ZVResult onChannelData(ZVBufChain& chain, unsigned long* consumed);
    void onChannelClose();
    void onChannelConnect();
    ZVResult onChannelHandover();
    ZVSocketStatus onChannelBytesSent(uint32_t sent);
    void* getWaitingId();

private:
    ZVResult write(const ZVBuf& msg);
    void reportClose();
    // A block we asked for whose head is in goes to storage's place for it,
    // when the channel can read there.
    void placeBlock(const ZVBufChain& chain, ZVPeerSockListener& listener);
    void armWatchdog(std::chrono::milliseconds delay);
    static void watchdogThunk(ZVPeerSock* sock, boost::shared_ptr<ZVKillFlag> flag);
    // Past the unsent cap: nothing more is read or queued, and the close is
    // reported from a posted op, since the writer may be inside a handler.
    void overflow(uint64_t wanted);
    static void overflowThunk(ZVPeerSock* sock, boost::shared_ptr<ZVKillFlag> flag);
    void endOpening();
    // Writes what was held while a read was handled.
    void releaseHeld();

    boost::shared_ptr<ZVChannel> m_channel;
    bool m_segmented;
    ZVBuf m_segment;
    // While a read is handled, messages written wait here.
    bool m_holding = false;
    ZVBuf m_held;
    boost::shared_ptr<ZVPeerSockListener> m_listener;
    ZVPeerWireReader m_reader;
    // The channel listener this socket installed (to take it out again).
    ZVChannelListener* m_channelListener;

    Timeouts m_timeouts;
    // Whether the handshake and idle clocks run (not while a connect is under way).
    bool m_watching;
    bool m_watchdogArmed;
    bool m_closeReported;
    bool m_overflowed = false;
    // No block has moved yet: reads are acknowledged at once.
    bool m_opening = false;
    std::chrono::steady_clock::time_point m_watchStart;
    std::chrono::steady_clock::time_point m_lastInput;
    ZVNetCore* m_watchCore;
    boost::shared_ptr<ZVKillFlag> m_killFlag;
};

// The channel's listener for one ZVPeerSock: forwards, nothing more.
class ZVPeerSockChannelListener : public ZVChannelListener {
public:
    explicit ZVPeerSockChannelListener(ZVPeerSock* sock) : m_sock(sock) {}

    void onHandover() override;
    ZVResult onData(ZVBufChain& chain, unsigned long* consumed) override { return m_sock->onChannelData(chain, consumed); }
    void onClose(ZVBufChain&, ZVResult, const std::string&) override { m_sock->onChannelClose(); }
    ZVSocketStatus onBytesSent(uint32_t sent, uint32_t) override { return m_sock->onChannelBytesSent(sent); }
    void onConnect() override { m_sock->onChannelConnect(); }
    void* getWaitingId() override { return m_sock->getWaitingId(); }

private:
    ZVPeerSock* m_sock;
};

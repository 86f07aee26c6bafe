/*
 * Speaks the peer wire protocol over one channel. Outgoing messages are framed by the send methods
 * and pass through write; incoming bytes go from onChannelData through the reader to the
 * registered listener, which has to be set before data arrives. Messages written while a read is
 * handled are held and sent together, and those written during a segmented send wait until the
 * piece is finished. A watchdog on the net core ends connections that stall, and timeouts, refused
 * input, overflow and channel closes all report through reportClose.
 */
#include "ZVPeerSock.h"

#include <algorithm>
#include <cstring>

#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "ZVBufChain.h"
#include "ZVByteRange.h"
#include "ZVChannel.h"
#include "ZVKillFlag.h"
#include "ZVLog.h"
#include "ZVMetaInfo.h"
#include "ZVNetCore.h"
#include "ZVPeerSockListener.h"
#include "ZVPeerWire.h"
#include "ZVTorrentHash.h"

namespace {

// A message of u32 length, id and room for the payload.
ZVBuf messageHead(uint32_t length, char id, uint32_t payloadRoom)
{
    // The length field counts the id and payload but not itself, so a have message with its 4-byte
    // index says 5.
    ZVBuf b(ZV_PEER_MSG_LEN_PREFIX + 1 + payloadRoom, ZVBuf::RESERVE_ONLY);
    b.putUint32(length);
    b.putn(&id, 1);
    return b;
}

} // namespace

// A given channel is watched from the start. If connect is called afterwards it turns watching
// off, and the check armed here lapses when it fires.
ZVPeerSock::ZVPeerSock(const boost::shared_ptr<ZVChannel>& channel, const Timeouts& timeouts)
    : m_channel(channel), m_segmented(false), m_channelListener(nullptr), m_timeouts(timeouts), m_watching(true),
      m_watchdogArmed(false), m_closeReported(false), m_watchCore(nullptr), m_killFlag(new ZVKillFlag())
{
    m_watchStart = m_lastInput = std::chrono::steady_clock::now();
    if (m_channel) {
        // The channel owns the listener; the bare pointer is kept so that the destructor can tell
        // whether the channel still has this one.
        m_channelListener = new ZVPeerSockChannelListener(this);
        m_channel->listener.reset(m_channelListener);
        m_channel->setQuickAck(true);
        m_opening = true;
        // Either limit may run out first, so the first check is due at the shorter one.
        armWatchdog(std::min(m_timeouts.handshake, m_timeouts.idle));
    }
}

ZVPeerSock::~ZVPeerSock()
{
    ZVLOG_OBJ_DEBUG(this, "Deleting ZVPeerSock");
    // Scheduled callbacks hold their own reference to the flag, so it outlives the socket and a
    // late callback can still see that the socket is gone.
    m_killFlag->set();
    if (m_channel) {
        ZVLOG_OBJ_DEBUG(this, "Unscheduling handover op");
        // The watchdog may sit on a different core from the one the channel uses now, so both are
        // cleared of tasks belonging to this socket.
        if (m_watchCore)
            m_watchCore->unschedule(this, true);
        m_channel->getNetCore().unschedule(this, true);
        // Whoever else holds the channel must not reach a dead socket.
        if (m_channel->listener.get() == m_channelListener)
            m_channel->listener.reset();
    }
}

void ZVPeerSock::registerListener(const boost::shared_ptr<ZVPeerSockListener>& listener)
{
    m_listener = listener;
}

ZVResult ZVPeerSock::connect(const ZVNetAddr& addr)
{
    // The handshake clock starts when the channel connects.
    m_watching = false;
    // Replaces the listener made in the constructor, and the stored pointer has to follow or the
    // destructor would not recognise it.
    m_channelListener = new ZVPeerSockChannelListener(this);
    m_channel->connect(addr, boost::posix_time::seconds(CONNECT_TIMEOUT_SECONDS),
                       boost::shared_ptr<ZVChannelListener>(m_channelListener));
    // Says only that the connect was started; the outcome arrives later through the listener.
    return ZV_OK;
}

// A message takes one of three ways: into m_held while a read is handled, into m_segment while a
// piece is being sent, or straight to the channel. ZV_OK can therefore mean that it is only
// waiting.
ZVResult ZVPeerSock::write(const ZVBuf& msg)
{
    if (!m_channel || m_overflowed)
        return ZV_ERR_SOCKET_IS_CLOSED;
    // Released, the held bytes are msg itself.
    const uint64_t wanted =
        m_channel->bytesQueued() + m_segment.length + (m_holding ? m_held.length : 0) + msg.length;
    // The limit covers all that waits, in the channel and in both buffers, so a peer that stops
    // reading cannot make memory grow without end.
    if (wanted > MAX_UNSENT_BYTES) {
        overflow(wanted);
        return ZV_ERR_SOCKET_IS_CLOSED;
    }
    // Tested before m_segmented: during a read everything collects in m_held, and releaseHeld
    // passes it through here again, where it lands in m_segment if a piece is still being sent.
    if (m_holding) {
        m_held.put(msg);
        return ZV_OK;
    }
    if (m_segmented) {
        m_segment.put(msg);
        return ZV_OK;
    }
    return m_channel->putFlush(ZVByteRange(msg));
}

void ZVPeerSock::overflow(uint64_t wanted)
{
    m_overflowed = true;
    ZVLOG_OBJ_WARN(this, "closing the connection to %s: %llu bytes would wait unsent",
                   m_channel->getPeerAddr().to_string().c_str(), static_cast<unsigned long long>(wanted));
    // Input still arriving is discarded from here on, since the connection is about to be closed.
    m_reader.setDiscard(true);
    // write may have been called from inside a listener's handler, so the close is reported from a
    // scheduled task and not in the middle of that call.
    m_channel->getNetCore().schedImmediate(boost::bind(&ZVPeerSock::overflowThunk, this, m_killFlag), this);
}

void ZVPeerSock::overflowThunk(ZVPeerSock* sock, boost::shared_ptr<ZVKillFlag> flag)
{
    // Held for the whole callback. The mutex is recursive, so a close that leads to this socket's
    // destructor can lock it again on the same thread.
    boost::recursive_mutex::scoped_lock lock(flag->mutex);
    if (!flag->killed)
        sock->reportClose();
}

ZVResult ZVPeerSock::sendHandShake(const char* protocol, char protocolLength, const ZVTorrentHash& hash,
                                   const std::vector<char>& peerId)
{
    // Converted through unsigned char so that a length above 127 does not become negative.
    const unsigned int p = static_cast<unsigned char>(protocolLength);
    ZVBuf b(1 + p + ZV_HANDSHAKE_HEAD_TAIL + ZV_PEER_ID_LEN, ZVBuf::RESERVE_ONLY);
    b.putn(&protocolLength, 1);
    b.putn(protocol, p);
    char reserved[ZV_HANDSHAKE_RESERVED_LEN] = {};
    // The bit goes out only with our own protocol string; a handshake under the BitTorrent name
    // leaves it clear. Lengths are compared first so that memcmp stays within both strings.
    if (p == ZV_PROTOCOL_ZELVO_LEN && std::memcmp(protocol, ZV_PROTOCOL_ZELVO, p) == 0)
        reserved[ZV_RESERVED_ZELVO_BYTE] = static_cast<char>(ZV_RESERVED_ZELVO_BIT);
    reserved[ZV_RESERVED_EXTENSION_BYTE] = static_cast<char>(ZV_RESERVED_EXTENSION_BIT);
    b.putn(reserved, sizeof(reserved));
    b.putn(reinterpret_cast<const char*>(hash.data()), ZVTorrentHash::SIZE);
    // Exactly 20 bytes, whatever the caller's vector holds.
    char pid[ZV_PEER_ID_LEN] = {};
    // A shorter id is padded with zeros and a longer one is cut.
    std::memcpy(pid, peerId.data(), std::min<size_t>(peerId.size(), ZV_PEER_ID_LEN));
    b.putn(pid, ZV_PEER_ID_LEN);
    return write(b);
}

ZVResult ZVPeerSock::sendBasic(char id)
{
    return write(messageHead(1, id, 0));
}

ZVResult ZVPeerSock::sendChoke()
{
    return sendBasic(ZV_PEER_MSG_CHOKE);
}

ZVResult ZVPeerSock::sendUnchoke()
{
    return sendBasic(ZV_PEER_MSG_UNCHOKE);
}

ZVResult ZVPeerSock::sendInterested()
{
    return sendBasic(ZV_PEER_MSG_INTERESTED);
}

ZVResult ZVPeerSock::sendNotInterested()
{
    return sendBasic(ZV_PEER_MSG_NOT_INTERESTED);
}

ZVResult ZVPeerSock::sendHave(unsigned index)
{
    ZVBuf b = messageHead(5, ZV_PEER_MSG_HAVE, 4);
    b.putUint32(index);
    return write(b);
}

ZVResult ZVPeerSock::sendBitField(const char* bytes, unsigned length)
{
    const char zero = 0;
    // An empty bitfield is sent as a single zero byte, which makes the length field 2.
    if (length == 0) {
        bytes = &zero;
        length = 1;
    }
    ZVBuf b = messageHead(length + 1, ZV_PEER_MSG_BITFIELD, length);
    b.putn(bytes, length);
    return write(b);
}

ZVResult ZVPeerSock::sendRequest(unsigned piece, unsigned begin, unsigned length)
{
    // 13 is the id plus three 4-byte numbers; the room of 12 leaves out the id, which messageHead
    // adds itself.
    ZVBuf b = messageHead(13, ZV_PEER_MSG_REQUEST, 12);
    b.putUint32(piece);
    b.putUint32(begin);
    b.putUint32(length);
    return write(b);
}

ZVResult ZVPeerSock::sendCancel(unsigned piece, unsigned begin, unsigned length)
{
    ZVBuf b = messageHead(13, ZV_PEER_MSG_CANCEL, 12);
    b.putUint32(piece);
    b.putUint32(begin);
    b.putUint32(length);
    return write(b);
}

ZVResult ZVPeerSock::sendKeepAlive()
{
    // A keep-alive is a bare length of 0 without an id, so messageHead cannot build it.
    ZVBuf b(ZV_PEER_MSG_LEN_PREFIX, ZVBuf::RESERVE_ONLY);
    b.putUint32(0);
    return write(b);
}

ZVResult ZVPeerSock::sendPreferredBlockSize(unsigned size)
{
    ZVBuf b = messageHead(5, ZV_PEER_MSG_PREFERRED_BLOCK_SIZE, 4);
    b.putUint32(size);
    return write(b);
}

ZVResult ZVPeerSock::sendSpToken(const ZVBuf& token)
{
    ZVBuf b = messageHead(token.length + 1, ZV_PEER_MSG_SP_TOKEN, token.length);
    b.put(token);
    return write(b);
}

ZVResult ZVPeerSock::sendMetaInfoResponse(ZVMetaInfo* metaInfo)
{
    // Peers get the package without its key.
    ZVBuf encoded;
    // A ready encoding is sent as it is; otherwise one is made for this message.
    if (metaInfo->m_noKeyEncoding)
        encoded = *metaInfo->m_noKeyEncoding;
    else
        metaInfo->doBencode(&encoded, true);
    ZVBuf b = messageHead(encoded.length + 1, ZV_PEER_MSG_METAINFO_RESPONSE, encoded.length);
    b.put(encoded);
    return write(b);
}

ZVResult ZVPeerSock::sendExtension(char extensionId, const ZVByteRange& payload)
{
    // The 2 covers the message id and the extension id, which precede the payload.
    ZVBuf b = messageHead(payload.length + 2, ZV_PEER_MSG_EXTENSION, payload.length + 1);
    b.putn(&extensionId, 1);
    b.put(payload);
    return write(b);
}

void ZVPeerSock::startSegmentedSend()
{
    // What a read's handling wrote before this piece goes ahead of it, as it
    // would have without the hold.
    releaseHeld();
    // From here until finishSegmentedSend, write parks other messages in m_segment. A piece goes
    // out in several calls, and a message slipped between them would be read by the peer as block
    // data.
    m_segmented = true;
    if (m_opening)
        endOpening();
}

void ZVPeerSock::endOpening()
{
    // From here blocks carry the acknowledgements, or come in large enough
    // that the kernel acknowledges them at once anyway.
    m_opening = false;
    if (m_channel)
        m_channel->setQuickAck(false);
}

ZVResult ZVPeerSock::continueSegmentedSend(const ZVByteRange& bytes)
{
    if (!m_channel)
        return ZV_ERR_SOCKET_IS_CLOSED;
    // Goes straight to the channel, past the holds and the size limit in write. The bytes count
    // towards that limit only once they are queued, when the next message is written.
    return m_channel->putFlush(bytes);
}

ZVResult ZVPeerSock::continueSegmentedSend(const boost::shared_ptr<ZVBuf>& buf, uint32_t begin, uint32_t n)
{
    if (!m_channel)
        return ZV_ERR_SOCKET_IS_CLOSED;
    return m_channel->putSharedFlush(buf, begin, n);
}

void ZVPeerSock::releaseHeld()
{
    if (m_held.length == 0)
        return;
    // The hold is lifted for the call, or write would append m_held to itself. It is put back
    // afterwards because startSegmentedSend can get here while a read is still being handled.
    const bool holding = m_holding;
    m_holding = false;
    write(m_held);
    m_holding = holding;
    // Kept for the next read's messages.
    m_held.shift(m_held.length, ZVBuf::NO_SHRINK);
}

ZVResult ZVPeerSock::finishSegmentedSend()
{
    // Cleared before the write below, which would otherwise append m_segment to itself.
    m_segmented = false;
    if (m_segment.length == 0)
        return ZV_OK;
    const ZVResult r = write(m_segment);
    m_segment = ZVBuf();
    return r;
}

// This and the forwarding methods below need a socket that was given a channel.
ZVNetAddr ZVPeerSock::getPeerAddr()
{
    return m_channel->getPeerAddr();
}

ZVProtocolType ZVPeerSock::getProtocolType()
{
    return m_channel->getProtocolType();
}

ZVNetCore& ZVPeerSock::getNetCore()
{
    return m_channel->getNetCore();
}

uint64_t ZVPeerSock::bytesSent()
{
    return m_channel->bytesSent();
}

uint64_t ZVPeerSock::bytesReceived()
{
    return m_channel->bytesReceived();
}

uint64_t ZVPeerSock::bytesQueued()
{
    return m_channel->bytesQueued();
}

void ZVPeerSock::setReadable()
{
    m_channel->setReadable(true);
}

void ZVPeerSock::disconnectOnFlush()
{
    // What is held goes before the end.
    releaseHeld();
    m_channel->disconnectOnFlush();
}

bool ZVPeerSock::localRatePossible() const
{
    return m_channel->localRatePossible();
}

ZVResult ZVPeerSock::onChannelData(ZVBufChain& chain, unsigned long* consumed)
{
    *consumed = 0;
    // Any bytes count as a sign of life, even part of a message.
    m_lastInput = std::chrono::steady_clock::now();
    if (!m_listener) {
        ZVLOG_OBJ_ERROR(this, "data arrived before a listener was registered");
        return ZV_FAILURE;
    }
    // The listener may drop us from inside a handler (after scheduling its
    // deletion it only sets the discard flag), so keep it alive for the call.
    boost::shared_ptr<ZVPeerSockListener> listener(m_listener);
    // The address is looked up only while the handshake head is being read; in later states the
    // reader gets an empty one.
    const ZVNetAddr peer =
        m_reader.state() == ZVPeerWireReader::State::HandshakeHead ? m_channel->getPeerAddr() : ZVNetAddr();
    uint32_t used = 0;
    // What the handlers of one read write (the requests that follow each
    // block, a have, an interested) goes out in one send after the read,
    // not a send and a packet for each message.
    m_holding = true;
    const ZVParseResult outcome = m_reader.read(chain, *listener, peer, &used);
    m_holding = false;
    // Runs whatever the outcome, so replies to the good messages of a read are still written when
    // a later one is refused.
    releaseHeld();
    *consumed = used;
    // The first block seen coming in ends the opening phase, just as the first piece sent does.
    if (m_opening && m_reader.blockSeen())
        endOpening();
    switch (outcome) {
    case ZV_PARSE_MORE:
        placeBlock(chain, *listener);
        return ZV_OK;
    case ZV_PARSE_DONE:
        // Handed over: the taker reads the handshake that stays queued.
        return ZV_ERR_SOCKET_IS_CLOSED;
    case ZV_PARSE_BAD:
        break;
    }
    ZVLOG_OBJ_DEBUG(this, "peer wire refused (%s)", ZVParseReason_name(m_reader.badReason()));
    reportClose();
    return ZV_FAILURE;
}

// Lets the rest of a partly received block be read directly into the memory where the listener
// wants it, saving a copy. Each early return simply leaves the block to the normal path through
// the chain.
void ZVPeerSock::placeBlock(const ZVBufChain& chain, ZVPeerSockListener& listener)
{
    uint32_t piece = 0;
    uint32_t begin = 0;
    uint32_t length = 0;
    uint32_t queued = 0;
    // The order matters: a block that already has a place is left alone, and partialBlock fills in
    // the numbers used below only when it succeeds.
    if (!m_channel || m_reader.hasBlockPlace(chain.consumed()) ||
        !m_reader.partialBlock(chain, &piece, &begin, &length, &queued) || !m_channel->canReadInPlace())
        return;
    uint32_t offset = 0;
    const boost::shared_ptr<ZVBuf> place = listener.blockPlace(piece, begin, length, &offset);
    // Added in 64 bits, because a large offset plus the length could wrap in 32 bits and pass the
    // check.
    if (!place || static_cast<uint64_t>(offset) + length > place->length)
        return;
    // The read after the block takes the next message's head only, so that a
    // block behind it can go to its own place too.
    if (m_channel->setReadPlace(place, offset + queued, length - queued, ZV_PEER_MSG_LEN_PREFIX + ZV_PIECE_MSG_HEAD))
        m_reader.setBlockPlace(place, offset, chain.consumed());
}

void ZVPeerSock::onChannelClose()
{
    reportClose();
}

// Tells the listener at most once, whichever path gets here first. The flag is set before the
// call, so a listener that causes another close does not get a second onClose. The local copy
// keeps it alive until the call returns.
void ZVPeerSock::reportClose()
{
    if (m_closeReported)
        return;
    m_closeReported = true;
    boost::shared_ptr<ZVPeerSockListener> listener(m_listener);
    if (listener)
        listener->onClose();
}

void ZVPeerSock::onChannelConnect()
{
    m_watching = true;
    // Both clocks restart, so time spent connecting counts against neither limit.
    m_watchStart = m_lastInput = std::chrono::steady_clock::now();
    // The check armed by the constructor may still be pending; it will use the new times and carry
    // on, and arming again would leave two running.
    if (!m_watchdogArmed)
        armWatchdog(std::min(m_timeouts.handshake, m_timeouts.idle));
    boost::shared_ptr<ZVPeerSockListener> listener(m_listener);
    if (listener)
        listener->onConnect();
}

ZVResult ZVPeerSock::onChannelHandover()
{
    m_reader.setState(ZVPeerWireReader::State::PeerId);
    // A new owner on another core: the watchdog follows the channel there.
    if (m_channel && m_watchCore && m_watchCore != &m_channel->getNetCore()) {
        // Checks bound to the old flag do nothing from now on, even one that unschedule came too
        // late for. New tasks need a fresh flag, as the old one stays set.
        m_killFlag->set();
        m_watchCore->unschedule(this, true);
        m_killFlag.reset(new ZVKillFlag());
        m_watchdogArmed = false;
        armWatchdog(std::min(m_timeouts.handshake, m_timeouts.idle));
    }
    boost::shared_ptr<ZVPeerSockListener> listener(m_listener);
    return listener ? listener->onHandover() : ZV_OK;
}

ZVSocketStatus ZVPeerSock::onChannelBytesSent(uint32_t sent)
{
    boost::shared_ptr<ZVPeerSockListener> listener(m_listener);
    // Without a listener, sending simply goes on.
    return listener ? listener->onBytesSent(sent) : ZV_SOCKET_CONTINUE;
}

void* ZVPeerSock::getWaitingId()
{
    boost::shared_ptr<ZVPeerSockListener> listener(m_listener);
    return listener ? listener->getWaitingId() : nullptr;
}

void ZVPeerSock::armWatchdog(std::chrono::milliseconds delay)
{
    // Remembered because the channel can move to another core, while the task has to be
    // unscheduled where it was scheduled.
    m_watchCore = &m_channel->getNetCore();
    m_watchdogArmed = true;
    m_watchCore->sched(boost::bind(&ZVPeerSock::watchdogThunk, this, m_killFlag),
                       static_cast<unsigned int>(delay.count()), this);
}

void ZVPeerSock::watchdogThunk(ZVPeerSock* sock, boost::shared_ptr<ZVKillFlag> flag)
{
    boost::recursive_mutex::scoped_lock lock(flag->mutex);
    if (flag->killed)
        return;
    // Cleared before the check, so that a watchdog armed while it runs is noticed below and not
    // doubled.
    sock->m_watchdogArmed = false;
    const std::chrono::milliseconds next = sock->checkTimeouts(std::chrono::steady_clock::now());
    // After a close the owner may already have dropped the socket.
    if (!flag->killed && next.count() > 0 && !sock->m_watchdogArmed)
        sock->armWatchdog(next);
}

// Returns the time until the next check, or 0 to stop checking. Arriving input does not reschedule
// anything; the time left is worked out anew when the watchdog fires. With an idle limit of 120 s
// and input 50 s ago, 70 s remain; if the handshake has 20 s left, 20 s is returned.
std::chrono::milliseconds ZVPeerSock::checkTimeouts(std::chrono::steady_clock::time_point now)
{
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    // A connect under way has its own limit; the watchdog starts again on onConnect.
    if (!m_watching || m_closeReported)
        return milliseconds(0);
    milliseconds next = m_timeouts.idle - duration_cast<milliseconds>(now - m_lastInput);
    const char* why = nullptr;
    // Measured from the start of watching, so a peer that sends its handshake in trickles cannot
    // extend this limit as it can the idle one.
    if (m_reader.state() != ZVPeerWireReader::State::Messages) {
        const milliseconds handshakeLeft = m_timeouts.handshake - duration_cast<milliseconds>(now - m_watchStart);
        if (handshakeLeft.count() <= 0)
            why = "handshake not completed in time";
        next = std::min(next, handshakeLeft);
    }
    if (why == nullptr && next.count() <= 0)
        why = "nothing received for too long";
    if (why == nullptr)
        return next;
    ZVLOG_OBJ_INFO(this, "%s, closing the connection to %s", why,
               m_channel->getPeerAddr().to_string().c_str());
    m_reader.setDiscard(true);
    m_channel->disconnectOnFlush();
    // Comes last because the owner may drop the socket during this call, so no member is used
    // afterwards.
    reportClose();
    return milliseconds(0);
}

// The listener was built from a bare pointer to the socket and does not keep it alive; it relies
// on the socket's destructor to take it off the channel.
void ZVPeerSockChannelListener::onHandover()
{
    m_sock->onChannelHandover();
}

/*
 * Runs one peer connection from connect and handshake through open traffic to closing. The
 * handshake handlers record the hash and peer id, and once the transfer is confirmed to be served,
 * validate() builds the download and upload sides. Until then both are null, so the rate, choke
 * and interest queries fall back to fixed answers. Incoming messages are checked and passed to one
 * of the sides, while outgoing ones go to the socket or, for live blocks, to m_live. Closing is
 * entered once: the owner is told, and most senders turn silent from then on.
 */
#include "ZVSwarmConn.h"

#include <cstring>


#include "ZVBitField.h"
#include "ZVBlock.h"
#include "ZVBuf.h"
#include "ZVByteRange.h"
#include "ZVChannel.h"
#include "ZVConnMan.h"
#include "ZVDownload.h"
#include "ZVDownloader.h"
#include "ZVExtensionManager.h"
#include "ZVFileLayout.h"
#include "ZVHttpPeerConn.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVPeerConnListener.h"
#include "ZVPeerSock.h"
#include "ZVPeerWire.h"
#include "ZVPieceView.h"
#include "ZVPropBlock.h"
#include "ZVRuntime.h"
#include "ZVSwarmTransfer.h"
#include "ZVUpload.h"
#include "ZVUtil.h"

namespace {

// At least 4 bytes that start one of our two protocol strings; the match.
const char* matchProtocol(const std::vector<char>& p)
{
    const unsigned int n = static_cast<unsigned int>(p.size());
    return ZVPeerWire_matchProtocol(p.data(), n, n);
}

// Writes big-endian, the byte order of the peer wire, whatever the host uses: 16393 (0x4009)
// becomes 00 00 40 09.
void putU32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

const char* swarmConnStateName(ZVSwarmConn::State s)
{
    switch (s) {
    case ZVSwarmConn::State::Connecting: return "connecting";
    case ZVSwarmConn::State::Handshaking: return "handshaking";
    case ZVSwarmConn::State::Open: return "open";
    case ZVSwarmConn::State::Closing: return "closing";
    }
    return "?";
}

}  // namespace

// Construction takes two steps because the socket's listener needs a pointer to a finished
// connection. The result comes from a plain new, and freeing it is left to whoever owns the
// connection.
ZVSwarmConn* ZVSwarmConn::create(const boost::shared_ptr<ZVChannel>& channel, ZVSwarmServer& server,
                                 ZVDiskWork& diskWork, const ZVNetAddr& peer, ZVSwarmTransfer* torrent,
                                 const boost::shared_ptr<ZVPeerConnListener>& owner)
{
    boost::shared_ptr<ZVPeerSock> sock(new ZVPeerSock(channel));
    ZVSwarmConn* conn = new ZVSwarmConn(sock, server, diskWork, peer, torrent, owner);
    sock->registerListener(boost::shared_ptr<ZVPeerSockListener>(new ZVSwarmConnPeerSockListener(conn)));
    return conn;
}

// There is no manager and no download or upload side yet, and the peer type stays none until
// onPeerId. The send and payload times start at the creation time, so idle time counts from birth
// and not from zero.
ZVSwarmConn::ZVSwarmConn(const boost::shared_ptr<ZVPeerSock>& sock, ZVSwarmServer& server, ZVDiskWork& diskWork,
                         const ZVNetAddr& peer, ZVSwarmTransfer* torrent,
                         const boost::shared_ptr<ZVPeerConnListener>& owner)
    : m_sock(sock), m_connMan(nullptr), m_locallyInitiated(false), m_server(server),
      m_peerType(ZVPeerType::none), m_name(peer.to_string()), m_peerAddr(peer), m_protocolChoice(ZV_PROTOCOL_ZELVO),
      m_suppressConnectRetry(false), m_didConnect(false), m_diskWork(diskWork),
      m_creationTime(PR_Now()), m_lastSendTime(m_creationTime), m_lastPayloadTime(m_creationTime), m_torrent(torrent), m_droppingSeed(false),
      m_countedSeed(false), m_extensionManager(new ZVExtensionManager(this)),
      m_owner(owner), m_live(*this, *sock, m_creationTime)
{
}

// Statistics come first because they read the manager, the transfer and the socket, all still
// usable here.
ZVSwarmConn::~ZVSwarmConn()
{
    logStats(true);
    // Only an open connection made the two sides.
    if (m_download) {
        // Balances the seedFound() of seedResult(). The flag makes sure that only a connection
        // that was counted is taken off again.
        if (m_connMan != nullptr && m_countedSeed)
            m_connMan->seedLost();
        m_download->disconnected();
    }
    // The upload side ends its reads while the connection is still whole.
    m_upload.reset();
    m_download.reset();
    // Whatever the core still has scheduled under this object's address must go, since that
    // address is about to become invalid.
    m_sock->getNetCore().unschedule(this, true);
}

// A transfer given at construction wins over the manager's. A connection built without one has no
// transfer until setConnMan(), so callers must expect null.
ZVSwarmTransfer* ZVSwarmConn::torrent() const
{
    if (m_torrent != nullptr)
        return m_torrent;
    return m_connMan != nullptr ? m_connMan->getTorrent() : nullptr;
}

void ZVSwarmConn::setState(State next)
{
    ZVLOG_OBJ_DEBUG(this, "%s -> %s", swarmConnStateName(m_state), swarmConnStateName(next));
    m_state = next;
}

void ZVSwarmConn::scheduleDeletion()
{
    close("closed by its owner");
}

void ZVSwarmConn::close(const char* why)
{
    // Makes a second call harmless. As the state changes before the owner is told, a close() made
    // from inside onClose() also ends here.
    if (m_state == State::Closing)
        return;
    ZVLOG_OBJ_DEBUG(this, "closing the connection to %s: %s", m_name.c_str(), why);
    setState(State::Closing);
    m_sock->setDiscard(true);
    // The owner takes us out of its tables now and frees us through the
    // core's deleteLater, so this call (and whoever called us) returns into
    // a live connection; a closing one reads and sends nothing meanwhile.
    ZVLOG_OBJ_DEBUG(this, "Deleting connection to %s", m_name.c_str());
    // The local copy keeps the owner alive through the call, even if m_owner is replaced or
    // released meanwhile.
    boost::shared_ptr<ZVPeerConnListener> owner(m_owner);
    if (owner)
        owner->onClose(this);
}

// Has to come before initiate(), since sendHandShake() uses the protocol string chosen here. The
// name changes from the plain address to the candidate's key, which later log lines show.
void ZVSwarmConn::setAttempt(const ZVPeerConnAttempt& attempt)
{
    m_attempt = attempt;
    m_protocolChoice = ZVPeerConnAttempt_getProtocolStr(&attempt);
    m_name = ZVPeerConnAttempt_candidateKey(&attempt);
}

ZVResult ZVSwarmConn::initiate()
{
    // Set before connecting because the handshake handlers depend on it: only a dialed connection
    // compares the info hash with its own transfer and checks whether it has reached itself.
    m_locallyInitiated = true;
    const ZVResult r = m_sock->connect(m_peerAddr);
    if (r == ZV_OK)
        sendHandShake();
    return r;
}

void ZVSwarmConn::wakeUp()
{
    ZVLOG_OBJ_DEBUG(this, "waking up %s", m_name.c_str());
}

bool ZVSwarmConn::isAwake() const
{
    return m_connMan != nullptr && m_connMan->isAwake();
}

// The address as a number in host byte order, or 0 for a peer that is not on IPv4. validate()
// passes it to the downloader, so all IPv6 peers arrive there with the same 0.
uint32_t ZVSwarmConn::getIp() const
{
    return m_peerAddr.address.is_v4() ? m_peerAddr.address.to_v4().to_uint() : 0;
}

ZVProtocolType ZVSwarmConn::getProtocolType() const
{
    return m_sock->getProtocolType();
}

unsigned int ZVSwarmConn::uploadRate()
{
    return m_upload ? static_cast<unsigned int>(m_upload->getRate()) : 0;
}

unsigned int ZVSwarmConn::downloadRate()
{
    return m_download ? m_download->getRate() : 0;
}

bool ZVSwarmConn::peerIsInterested()
{
    return m_upload && m_upload->isInterested();
}

// A seed that is being dropped stays connected only until its output is flushed, so an unchoke
// slot would be wasted on it.
bool ZVSwarmConn::wantsUnchoke()
{
    // Only an open connection has an upload side to be interested in.
    return peerIsInterested() && !m_droppingSeed;
}

bool ZVSwarmConn::takesEarlyUnchoke()
{
    // A live transfer's peers follow the stream's own window.
    ZVSwarmTransfer* t = torrent();
    return m_upload && !m_droppingSeed && m_state == State::Open && t != nullptr && !t->isLive();
}

// A missing upload side counts as choked, as amChoked() does for a missing download side. Code
// that compares connections thus ranks an unfinished one as idle.
bool ZVSwarmConn::peerIsChoked()
{
    return !m_upload || m_upload->isChoked();
}

const char* ZVSwarmConn::getInfoHashStr() const
{
    ZVSwarmTransfer* t = torrent();
    return m_connMan != nullptr && t != nullptr ? t->getHashHex().c_str() : nullptr;
}

unsigned int ZVSwarmConn::peerUnchokeTime()
{
    return m_upload ? m_upload->getUnchokeValue() : 0;
}

bool ZVSwarmConn::amInterested() const
{
    return m_download && m_download->amInterested();
}

bool ZVSwarmConn::amChoked() const
{
    return !m_download || m_download->amChoked();
}

unsigned int ZVSwarmConn::getNumHave() const
{
    return m_download ? m_download->getNumHave() : 0;
}

uint64_t ZVSwarmConn::getBytesReceived() const
{
    return m_sock->bytesReceived();
}

// Payload stamps follow the manager's clock when there is one, so they can be compared with other
// times taken from that manager.
int64_t ZVSwarmConn::payloadClock() const
{
    return m_connMan != nullptr ? m_connMan->now() : PR_Now();
}

bool ZVSwarmConn::mayBeDisconnected()
{
    // The manager's clock, so that its make-room rule can be tested.
    const int64_t now = m_connMan != nullptr ? m_connMan->now() : PR_Now();
    return now - m_creationTime >= MAY_DISCONNECT_US;
}

// True means that this connection should go rather than the other. The tests run from the most to
// the least important, and the first one in which the two differ decides alone.
bool ZVSwarmConn::amBetterDisconnect(ZVPeerConn* other)
{
    ZVSwarmConn* o = dynamic_cast<ZVSwarmConn*>(other);
    if (o == nullptr) {
        if (dynamic_cast<ZVHttpPeerConn*>(other) != nullptr) {
            // A source that feeds a download is worth more than a slower peer.
            ZVSwarmTransfer* t = torrent();
            // With no transfer or nothing left to fetch, this peer is not given up for an HTTP
            // source.
            if (t == nullptr || t->getAmountLeft() == 0)
                return false;
            return downloadRate() < other->downloadRate();
        }
        ZVLOG_OBJ_ERROR(this, "Unrecognized ZVPeerConn type");
        return false;
    }
    if (isSeed()) {
        if (peerIsChoked() != o->peerIsChoked())
            return peerIsChoked();
        if (uploadRate() != o->uploadRate())
            return uploadRate() < o->uploadRate();
    } else {
        // Choke state outranks snubbing, and snubbing outranks speed. If both are unchoked and not
        // snubbed, with rates of 5 and 9, the one at 5 is the better to drop.
        if (amChoked() != o->amChoked())
            return amChoked();
        if (snubbed() != o->snubbed())
            return snubbed();
        if (downloadRate() != o->downloadRate())
            return downloadRate() < o->downloadRate();
    }
    // On a full tie the older connection goes: created at 100 against 200, the first answers true
    // and the second false. Equal times give false both ways, so neither is preferred.
    return m_creationTime < o->m_creationTime;
}

uint32_t ZVSwarmConn::getMaxRequests() const
{
    if (m_peerType == ZVPeerType::sp)
        return 4;
    // A peer that says how many requests it queues without dropping any may
    // get one fewer: transmission drops the one that would make its queue
    // reach what it said, and a dropped request is waited for for ever.
    const uint32_t said = m_extensionManager ? m_extensionManager->peerRequestQueue() : 0;
    // A peer that says 250 gets 249. One that says 1 keeps 1, as taking one off would leave it
    // with no requests at all. One that says nothing (0) gets 100.
    return said > 1 ? said - 1 : said != 0 ? said : 100;
}

// Opens a block that continueSendBlock() or continueSendSharedBlock() fills and finishSendBlock()
// ends. Only the header goes out here, and it already promises the length, so exactly that many
// bytes have to follow or the peer loses its place in the stream.
void ZVSwarmConn::startSendBlock(const ZVRequest& request, unsigned int length)
{
    // Done ahead of every return, so that the live side's state from an earlier block cannot carry
    // over into this one.
    m_live.endBlock();
    if (m_state == State::Closing)
        return;
    if (const ZVPropBlock* prop = request.asProp()) {
        m_live.startSendBlock(*prop, length);
        return;
    }
    const ZVBlock* block = request.asBlock();
    if (block == nullptr)
        return;
    ZVLOG_OBJ_DEBUG(this, "sending block %s to %s", request.log().c_str(), m_name.c_str());
    m_sock->startSegmentedSend();
    unsigned char head[13];
    // The length prefix counts what follows it: 1 byte of message id, 4 of piece index, 4 of
    // offset, then the data. A block of 16384 bytes gives 16393. Id 7 is the BitTorrent piece
    // message.
    putU32(head, length + 9);
    head[4] = 7;
    putU32(head + 5, block->m_piece);
    putU32(head + 9, block->m_begin);
    m_sock->continueSegmentedSend(ZVByteRange(reinterpret_cast<const char*>(head), sizeof head));
}

bool ZVSwarmConn::snubbed() const
{
    return m_download && m_download->isSnubbed();
}

void ZVSwarmConn::continueSendBlock(const ZVByteRange& range)
{
    // A block the live side is dropping must not leave its data on the wire, as the peer would
    // read those bytes as new messages.
    if (m_state == State::Closing || m_live.droppingBlock())
        return;
    m_sock->continueSegmentedSend(range);
}

// Same rules as continueSendBlock(), but the socket receives the shared buffer with an offset and
// a count, so this step needs no copy of the data.
void ZVSwarmConn::continueSendSharedBlock(const boost::shared_ptr<ZVBuf>& data, uint32_t begin, uint32_t n)
{
    if (m_state == State::Closing || m_live.droppingBlock())
        return;
    m_sock->continueSegmentedSend(data, begin, n);
}

void ZVSwarmConn::finishSendBlock()
{
    // endBlock() stands first in the condition so that it runs even on a closing connection and
    // the live state is cleared. When it returns true there is no segmented send to finish here.
    if (m_live.endBlock() || m_state == State::Closing)
        return;
    m_sock->finishSegmentedSend();
    m_lastPayloadTime = payloadClock();
    // A block that has just gone out may have been the last accepted request, which is when
    // dropped ones can fall due for a requeue.
    requeueIfDue();
}

void ZVSwarmConn::requeueIfDue()
{
    if (m_state == State::Closing || !m_upload)
        return;
    // Read before takeRequeueDue(), so the log shows the count as it stood when the requeue was
    // decided.
    const std::size_t dropped = m_upload->droppedRequests();
    if (!m_upload->takeRequeueDue())
        return;
    // A peer without the fast extension takes a choke as the end of all its
    // requests and asks again after the unchoke: the dropped ones are not
    // waited for until its own time-out.
    ZVLOG_OBJ_DEBUG(this, "choking and unchoking %s: %u requests past the queue were dropped", m_name.c_str(),
                    static_cast<unsigned int>(dropped));
    // Sent straight to the socket and not through sendChoke() and sendUnChoke(), so the upload
    // side's own choke state and round stay untouched: for the choker the peer was unchoked
    // throughout.
    m_sock->sendChoke();
    m_sock->sendUnchoke();
}

unsigned int ZVSwarmConn::bytesQueued()
{
    return static_cast<unsigned int>(m_sock->bytesQueued());
}

// A have must not go ahead of the handshake, since the peer expects the handshake as the first
// bytes. When the live side takes the index, the ordinary message is left out.
void ZVSwarmConn::sendHave(unsigned int index)
{
    if (!handshakeSent())
        return;
    if (m_live.sendHave(index))
        return;
    ZVLOG_OBJ_DEBUG(this, "sending have (%u) to %s", index, m_name.c_str());
    m_sock->sendHave(index);
}

void ZVSwarmConn::sendNotInterested()
{
    if (m_state == State::Closing)
        return;
    ZVLOG_OBJ_DEBUG(this, "sending not interested to %s", m_name.c_str());
    m_sock->sendNotInterested();
}

void ZVSwarmConn::sendInterested()
{
    if (m_state == State::Closing)
        return;
    ZVLOG_OBJ_DEBUG(this, "sending interested to %s", m_name.c_str());
    m_sock->sendInterested();
}

// Does nothing when the peer is already choked, so repeated calls put one message on the wire.
// sendUnChoke() mirrors this and hands the choker's round to the upload side.
void ZVSwarmConn::sendChoke()
{
    if (m_state == State::Closing || !m_upload || m_upload->isChoked())
        return;
    ZVLOG_OBJ_DEBUG(this, "sending choke to %s", m_name.c_str());
    m_sock->sendChoke();
    m_upload->markChoked();
}

void ZVSwarmConn::sendUnChoke(unsigned int round)
{
    if (m_state == State::Closing || !m_upload || !m_upload->isChoked())
        return;
    ZVLOG_OBJ_DEBUG(this, "sending unchoke to %s", m_name.c_str());
    m_upload->markUnChoked(round);
    m_sock->sendUnchoke();
}

ZVResult ZVSwarmConn::sendRequestBlock(const ZVRequest& request)
{
    // Closing reports success, so a caller that walks through its requests does not take a
    // connection on its way out for a failed send. Only a request that is neither a live nor a
    // piece block fails by its type.
    if (m_state == State::Closing)
        return ZV_OK;
    if (const ZVPropBlock* prop = request.asProp())
        return m_live.sendRequest(*prop);
    const ZVBlock* block = request.asBlock();
    if (block == nullptr)
        return ZV_FAILURE;
    ZVLOG_OBJ_DEBUG(this, "sending request %s to %s", request.log().c_str(), m_name.c_str());
    return m_sock->sendRequest(block->m_piece, block->m_begin, block->m_length);
}

ZVResult ZVSwarmConn::sendCancelBlock(const ZVRequest& request)
{
    if (m_state == State::Closing)
        return ZV_OK;
    if (const ZVPropBlock* prop = request.asProp())
        return m_live.sendCancel(*prop);
    const ZVBlock* block = request.asBlock();
    if (block == nullptr)
        return ZV_FAILURE;
    ZVLOG_OBJ_DEBUG(this, "sending cancel %s to %s", request.log().c_str(), m_name.c_str());
    return m_sock->sendCancel(block->m_piece, block->m_begin, block->m_length);
}

// By name, the extension manager handles the message. The overload that takes an id writes to the
// socket directly.
bool ZVSwarmConn::sendExtension(const char* name, const ZVByteRange& payload)
{
    return m_extensionManager->sendExtension(name, payload);
}

ZVResult ZVSwarmConn::sendExtension(char extensionId, const ZVByteRange& payload)
{
    return m_sock->sendExtension(extensionId, payload);
}

ZVPexConnMan* ZVSwarmConn::getPexConnMan()
{
    return m_connMan != nullptr ? m_connMan->getPexConnMan() : nullptr;
}

// The type is set in onPeerId(), so a token offered earlier is silently skipped and not kept for
// later. The text is hex and is decoded first: the peer receives the raw bytes.
void ZVSwarmConn::sendSpToken(const std::string& hex)
{
    if (!handshakeSent() || m_peerType != ZVPeerType::sp)
        return;
    ZVLOG_OBJ_DEBUG(this, "sending sp token to %s", m_name.c_str());
    ZVBuf token;
    token.putFromHex(hex);
    m_sock->sendSpToken(token);
}

void ZVSwarmConn::sendKeepAlive()
{
    if (!handshakeSent())
        return;
    ZVLOG_OBJ_DEBUG(this, "sending keepalive to %s", m_name.c_str());
    m_sock->sendKeepAlive();
}

// Replaces manager and owner together. onPeerId() refuses a connection without a manager, so this
// has to happen before the peer id is handled.
void ZVSwarmConn::setConnMan(ZVConnMan* connMan, const boost::shared_ptr<ZVPeerConnListener>& owner)
{
    m_connMan = connMan;
    m_owner = owner;
}

void ZVSwarmConn::logStats(bool final)
{
    // Connections that never reached a manager leave no statistics, which keeps failed dials and
    // stray visitors out of the log.
    if (m_connMan == nullptr)
        return;
    ZVSwarmTransfer* t = torrent();
    ZVLOG_OBJ_INFO(this, "ZVSwarmConn stats:%s type '%s' pid '%s' ip '%s' hash '%s' sent '%llu' received '%llu'",
                   final ? " (final)" : "", ZVPeerType_shortName(m_peerType), m_pidStr.c_str(), m_name.c_str(),
                   t != nullptr ? t->getHashHex().c_str() : "",
                   static_cast<unsigned long long>(m_sock->bytesSent()),
                   static_cast<unsigned long long>(m_sock->bytesReceived()));
    ZVLOG_OBJ_INFO(this, "%s", "");
}

ZVNetCore& ZVSwarmConn::getNetCore()
{
    return m_sock->getNetCore();
}

std::string ZVSwarmConn::banName()
{
    // By address alone: a banned peer comes back under a new id.
    if (m_banName.empty())
        m_banName = m_peerAddr.address.to_string();
    return m_banName;
}

bool ZVSwarmConn::isSeed()
{
    return m_download && m_download->isSeed();
}

bool ZVSwarmConn::localRatePossible()
{
    return m_sock->localRatePossible();
}

// The gate for handlers that move payload or change interest: without a manager that is awake they
// fail, and their callers get ZV_FAILURE.
ZVResult ZVSwarmConn::checkState() const
{
    return m_connMan != nullptr && m_connMan->isAwake() ? ZV_OK : ZV_FAILURE;
}

void ZVSwarmConn::sendHandShake()
{
    if (m_state == State::Closing)
        return;
    ZVSwarmTransfer* t = torrent();
    if (t == nullptr)
        return;
    ZVLOG_OBJ_DEBUG(this, "sending handshake to %s with protocol string %s", m_name.c_str(),
                    m_protocolChoice.c_str());
    // The protocol's length travels as a single byte before the string, so the string has to fit
    // that byte.
    m_sock->sendHandShake(m_protocolChoice.c_str(), static_cast<char>(m_protocolChoice.size()), t->getInfoHash(),
                          t->getPid());
    // Only the first handshake moves the state, so a call in a later state cannot set it back.
    if (m_state == State::Connecting)
        setState(State::Handshaking);
    // Comes after the main handshake has been handed to the socket, because extension messages may
    // only follow it on the wire.
    m_extensionManager->sentMainHandshake();
}

void ZVSwarmConn::setReadable()
{
    m_sock->setReadable();
}

ZVResult ZVSwarmConn::handlePartialHandshake()
{
    const char* match = matchProtocol(m_protocol);
    if (match == nullptr) {
        ZVLOG_OBJ_ERROR(this, "invalid protocol string");
        return ZV_FAILURE;
    }
    // From here on the peer's own protocol string is used, so a handshake we send afterwards
    // answers in the variant it speaks.
    m_protocolChoice = match;
    // A dialed peer must answer for the transfer we dialed it for. An accepted one has no expected
    // hash to compare with.
    if (m_locallyInitiated) {
        ZVSwarmTransfer* t = torrent();
        if (t == nullptr || !(t->getInfoHash() == m_hash)) {
            ZVLOG_OBJ_ERROR(this, "info hash does not match");
            return ZV_FAILURE;
        }
    }
    // The flags are handed on only when all 8 reserved bytes are there, since the manager gets a
    // bare pointer without a length.
    if (m_reserved.size() >= 8)
        m_extensionManager->receivedFlags(m_reserved.data());
    return ZV_OK;
}

// Keeps copies of the ranges because later steps read them after this call. onPeerId() looks the
// transfer up again by the hash stored here.
ZVResult ZVSwarmConn::onPartialHandshake(const ZVByteRange& protocol, const ZVByteRange& reserved,
                                         const ZVTorrentHash& hash, ZVNetCore** handOverTo)
{
    m_protocol.assign(protocol.data, protocol.data + protocol.length);
    m_reserved.assign(reserved.data, reserved.data + reserved.length);
    m_hash = hash;
    const std::string protocolText(m_protocol.begin(), m_protocol.end());
    ZVLOG_OBJ_DEBUG(this, "got partial handshake from %s. torrent %s. protocol size: %i, protocol: %s, ver: %u",
                    m_name.c_str(), hash.shortHex().c_str(), static_cast<int>(m_protocol.size()),
                    protocolText.c_str(), m_reserved.empty() ? 0u : static_cast<unsigned char>(m_reserved[0]));
    bool active = false;
    ZVNetCore* core = nullptr;
    ZVSwarmTransfer* t = nullptr;
    m_server.getSwarmTransferInfo(hash, &active, &core, &t);
    if (!active || t == nullptr || t->getConnMan() == nullptr) {
        // A peer asking for a transfer we do not (or no longer) serve is
        // routine, and it dials again: no error of ours.
        ZVLOG_OBJ_INFO(this, "invalid info hash request");
        return ZV_FAILURE;
    }
    // An accepted connection does not yet belong to a transfer, so the caller learns which core
    // serves the hash and the protocol check is not made here. A dialed one already has its
    // transfer and goes on at once.
    if (!m_locallyInitiated) {
        *handOverTo = core;
        return ZV_OK;
    }
    return handlePartialHandshake();
}

ZVResult ZVSwarmConn::onHandover()
{
    boost::shared_ptr<ZVPeerConnListener> owner(m_owner);
    return owner ? owner->onHandover(this) : ZV_OK;
}

// The path for an end reported to us, while close() is the one for an end we choose. Both enter
// Closing before they call the owner, so whichever comes first is the only one the owner hears.
void ZVSwarmConn::onClose()
{
    ZVLOG_OBJ_DEBUG(this, "closing connection to %s", m_name.c_str());
    // Already closing: the owner has been told.
    if (m_state == State::Closing)
        return;
    boost::shared_ptr<ZVPeerConnListener> owner(m_owner);
    if (!owner)
        return;
    setState(State::Closing);
    owner->onClose(this);
}

// Last step of the handshake. It expects 20 readable bytes at pid and the hash stored by
// onPartialHandshake(). The transfer is looked up again, since it may have stopped between the two
// messages.
ZVResult ZVSwarmConn::onPeerId(const char* pid)
{
    const std::string hex = ZVUtil_hexEncode(pid, 20);
    ZVLOG_OBJ_DEBUG(this, "got pid %s", hex.c_str());
    bool active = false;
    ZVNetCore* core = nullptr;
    ZVSwarmTransfer* known = nullptr;
    m_server.getSwarmTransferInfo(m_hash, &active, &core, &known);
    if (!active || known == nullptr || known->getConnMan() == nullptr) {
        ZVLOG_OBJ_ERROR(this, "Torrent no longer active");
        return ZV_FAILURE;
    }
    ZVSwarmTransfer* t = m_server.getSwarmTransfer(m_hash);
    if (t == nullptr) {
        ZVLOG_OBJ_ERROR(this, "Torrent is NULL");
        ZVLOG_OBJ_ERROR(this, "Torrent no longer exists");
        return ZV_FAILURE;
    }
    if (m_locallyInitiated && t->getPid().size() == 20 && std::memcmp(t->getPid().data(), pid, 20) == 0) {
        ZVLOG_OBJ_ERROR(this, "Talking to myself");
        // The candidate of this address is ourselves: never dial it again.
        if (m_connMan != nullptr)
            m_connMan->dontReconnect(this, false);
        // Covers the case without a manager too, and marks the connection itself so that this
        // failure is not followed by another try.
        m_suppressConnectRetry = true;
        return ZV_FAILURE;
    }
    m_pid.assign(pid, pid + 20);
    m_pidStr = hex;
    // The id's first three bytes outrank the transport: a peer whose id starts with ZSP is sp over
    // any protocol. The others are typed by how the socket connected, and an unknown protocol
    // leaves the type at none.
    if (std::memcmp(pid, "ZSP", 3) == 0) {
        m_peerType = ZVPeerType::sp;
    } else {
        switch (getProtocolType()) {
        case PROTOCOL_TYPE_TCP: m_peerType = ZVPeerType::tcpOpen; break;
        case PROTOCOL_TYPE_PSEUDOTCP: m_peerType = ZVPeerType::udpIndependent; break;
        case PROTOCOL_TYPE_STUNT: m_peerType = ZVPeerType::tcpTimed; break;
        default: break;
        }
    }
    // Everything that validate() dereferences is tested here, because it makes no checks itself. A
    // new dependency there needs its test in this condition.
    if (m_connMan == nullptr || t->getPieceView() == nullptr || t->getDownloader() == nullptr ||
        t->getUploadReader(this) == nullptr || m_connMan->getChoker() == nullptr) {
        ZVLOG_OBJ_ERROR(this, "Torrent no longer active");
        return ZV_FAILURE;
    }
    // Both sides have to exist before the manager is told, since it may ask at once about rates,
    // interest or choke state. A refusal by the manager also rules out a retry.
    validate();
    const ZVResult r = m_connMan->connectionComplete(this);
    if (r != ZV_OK)
        m_suppressConnectRetry = true;
    return r;
}

void ZVSwarmConn::validate()
{
    ZVLOG_OBJ_DEBUG(this, "validating %s", m_name.c_str());
    ZVSwarmTransfer* t = torrent();
    setState(State::Open);
    // The download side is registered with the downloader as soon as it exists. The destructor
    // undoes this with disconnected() before it frees the object.
    m_download.reset(new ZVDownload(*this, *t->getDownloader()));
    t->getDownloader()->newConnection(getIp(), m_download.get());
    m_upload.reset(new ZVUpload(*this, *t->getPieceView(), m_diskWork, *t->getUploadReader(this),
                                *m_connMan->getChoker()));
    // Ends the setup, because in BitTorrent the bitfield belongs directly after the handshake,
    // ahead of other messages.
    sendBitField();
}

void ZVSwarmConn::sendBitField()
{
    ZVSwarmTransfer* t = torrent();
    if (t == nullptr || t->isLive())
        return;
    ZVLOG_OBJ_DEBUG(this, "sending bitfield to %s", m_name.c_str());
    const ZVBitField have = t->getHave();
    // One bit per piece, rounded up to whole bytes: 10 pieces need (10 + 7) / 8 = 2. If the stored
    // field is shorter, the remaining bytes stay 0, which tells the peer we lack those pieces.
    const unsigned int n = (t->getNumPieces() + 7) / 8;
    std::vector<char> bytes(n, 0);
    for (unsigned int i = 0; i < n && i < have.m_bytes.size(); ++i)
        bytes[i] = static_cast<char>(have.m_bytes[i]);
    m_sock->sendBitField(bytes.data(), n);
}

// A choke or unchoke before the download side exists is ignored and reported as fine. Interest
// messages are stricter and fail without an upload side.
ZVResult ZVSwarmConn::onChoke()
{
    ZVLOG_OBJ_DEBUG(this, "got choke from %s.", m_name.c_str());
    if (m_download)
        m_download->gotChoke();
    return ZV_OK;
}

ZVResult ZVSwarmConn::onUnchoke()
{
    ZVLOG_OBJ_DEBUG(this, "got unChoke from %s", m_name.c_str());
    if (m_download)
        m_download->gotUnchoke();
    return ZV_OK;
}

ZVResult ZVSwarmConn::onInterested()
{
    ZVLOG_OBJ_DEBUG(this, "got interested from %s", m_name.c_str());
    if (checkState() != ZV_OK || !m_upload)
        return ZV_FAILURE;
    m_upload->gotInterested();
    return ZV_OK;
}

ZVResult ZVSwarmConn::onNotInterested()
{
    ZVLOG_OBJ_DEBUG(this, "got not interested from %s", m_name.c_str());
    if (checkState() != ZV_OK || !m_upload)
        return ZV_FAILURE;
    m_upload->gotNotInterested();
    return ZV_OK;
}

// Takes the result of a have or a bitfield, since either may complete the peer's set of pieces.
// Results other than ZV_ERR_PEER_IS_SEED pass through unchanged.
ZVResult ZVSwarmConn::seedResult(ZVResult r)
{
    // Counted once by a flag of its own, however many haves make it a seed.
    if (m_connMan != nullptr && !m_countedSeed && isSeed()) {
        m_countedSeed = true;
        m_connMan->seedFound();
    }
    if (r != ZV_ERR_PEER_IS_SEED)
        return r;
    ZVLOG_OBJ_DEBUG(this, "disconnecting from seed %s", m_name.c_str());
    if (m_connMan != nullptr)
        m_connMan->dontReconnect(this, true);
    // The seed leaves once the queued output is out. The error becomes ZV_OK so that the caller
    // does not cut the connection before that flush, and m_droppingSeed keeps it from being
    // unchoked meanwhile.
    m_sock->disconnectOnFlush();
    m_droppingSeed = true;
    return ZV_OK;
}

ZVResult ZVSwarmConn::onHave(unsigned int index)
{
    ZVLOG_OBJ_DEBUG(this, "got have (%u) from %s", index, m_name.c_str());
    if (!m_download)
        return ZV_FAILURE;
    return seedResult(m_download->gotHave(index));
}

ZVResult ZVSwarmConn::onBitField(const char* bytes, unsigned int length)
{
    ZVLOG_OBJ_DEBUG(this, "got bitfield (%u bytes) from %s", length, m_name.c_str());
    if (!m_download)
        return ZV_FAILURE;
    const ZVResult r = seedResult(m_download->gotBitField(bytes, length));
    if (r == ZV_OK && torrent() != nullptr)
        ZVLOG_OBJ_DEBUG(this, "peer has %u/%u pieces", getNumHave(), torrent()->getNumPieces());
    return r;
}

// Shared by requests, cancels and incoming data, so all three obey the same bounds. A block must
// name an existing piece and end within it; live blocks are judged by m_live.
ZVResult ZVSwarmConn::checkBlockValidity(const ZVRequest& request)
{
    ZVSwarmTransfer* t = torrent();
    ZVPieceView* storage = t != nullptr ? t->getPieceView() : nullptr;
    if (const ZVBlock* block = request.asBlock()) {
        if (storage == nullptr || block->m_piece >= storage->getNumPieces())
            return ZV_FAILURE;
        const uint64_t pieceLength = storage->getPieceLen(block->m_piece);
        // This length marks a piece of unknown size, as in a live stream, where an end check would
        // mean nothing.
        if (pieceLength == 0xFFFFFFFFu) {
            ZVLOG_OBJ_ERROR(this, "Getting ZVBlocks for a live stream");
            return ZV_FAILURE;
        }
        // Added in 64 bits: an offset of 0xFFFFFFF0 plus a length of 32 would wrap to 16 in 32
        // bits and pass as inside the piece.
        if (static_cast<uint64_t>(block->m_begin) + block->m_length > pieceLength)
            return ZV_FAILURE;
        return ZV_OK;
    }
    if (const ZVPropBlock* prop = request.asProp())
        return m_live.checkBlock(*prop);
    ZVLOG_OBJ_ERROR(this, "Got an unrecognized request type");
    return ZV_FAILURE;
}

ZVResult ZVSwarmConn::onRequest(unsigned int piece, unsigned int begin, unsigned int length)
{
    ZVLOG_OBJ_DEBUG(this, "got request (%i, %i, %i) from %s", piece, begin, length, m_name.c_str());
    if (checkState() != ZV_OK || !m_upload)
        return ZV_FAILURE;
    const ZVBlock block(piece, begin, length);
    const ZVResult valid = checkBlockValidity(block);
    if (valid != ZV_OK) {
        ZVLOG_OBJ_WARN(this, "invalid block request %s from %s", block.log().c_str(), m_name.c_str());
        return valid;
    }
    // torrent() and its piece view cannot be null here, as the validity check has already failed
    // in that case. Asking for a piece we lack is only ignored, while a malformed request returns
    // an error.
    if (!torrent()->getPieceView()->hasPiece(piece)) {
        ZVLOG_OBJ_WARN(this, "Being asked for index %u, which I don't have, by %s", piece, m_name.c_str());
        return ZV_OK;
    }
    return m_upload->gotRequest(block);
}

ZVResult ZVSwarmConn::onPiece(unsigned int piece, unsigned int begin, const char* data, unsigned int length)
{
    ZVLOG_OBJ_DEBUG(this, "got piece (%i, %i, %i) from %s", piece, begin, length, m_name.c_str());
    if (checkState() != ZV_OK)
        return ZV_FAILURE;
    const ZVBlock block(piece, begin, length);
    const ZVResult valid = checkBlockValidity(block);
    if (valid != ZV_OK)
        return valid;
    // Data that arrives without a download side is discarded without blaming the peer.
    if (!m_download)
        return ZV_OK;
    const ZVResult r = m_download->gotBlock(block, data, length, m_peerType);
    if (r == ZV_ERR_PIECE_HASH)
        ZVLOG_OBJ_WARN(this, "closing %s: banned for pieces that failed their check", m_name.c_str());
    return r;
}

// Finds the buffer where a block's bytes can be put as they arrive, with the position in offset.
// It applies the tests of onPiece() beforehand, and an empty pointer means that there is no such
// place and the caller has to keep the bytes itself.
boost::shared_ptr<ZVBuf> ZVSwarmConn::blockPlace(unsigned int piece, unsigned int begin, unsigned int length,
                                                 uint32_t* offset)
{
    ZVSwarmTransfer* t = torrent();
    if (checkState() != ZV_OK || !m_download || t == nullptr || t->isLive())
        return boost::shared_ptr<ZVBuf>();
    const ZVBlock block(piece, begin, length);
    if (checkBlockValidity(block) != ZV_OK)
        return boost::shared_ptr<ZVBuf>();
    return m_download->blockPlace(block, length, offset);
}

ZVResult ZVSwarmConn::onCancel(unsigned int piece, unsigned int begin, unsigned int length)
{
    ZVLOG_OBJ_DEBUG(this, "got cancel: (%i, %i, %i) from %s", piece, begin, length, m_name.c_str());
    if (checkState() != ZV_OK || !m_upload)
        return ZV_FAILURE;
    const ZVBlock block(piece, begin, length);
    const ZVResult valid = checkBlockValidity(block);
    if (valid != ZV_OK)
        return valid;
    const ZVResult r = m_upload->gotCancel(block);
    // A cancel may take the last accepted request.
    if (r == ZV_OK)
        requeueIfDue();
    return r;
}

ZVResult ZVSwarmConn::onMetaInfoRequest()
{
    ZVLOG_OBJ_DEBUG(this, "got metainfo request from %s", m_name.c_str());
    ZVLOG_OBJ_DEBUG(this, "sending response to %s", m_name.c_str());
    ZVSwarmTransfer* t = torrent();
    ZVMetaInfo* meta = t != nullptr ? t->getMetaInfo() : nullptr;
    if (meta == nullptr) {
        ZVLOG_OBJ_WARN(this, "%s asked for metainfo on a live stream. Dropping the connection", m_name.c_str());
        // The connection is already closing when this returns, so ZV_OK avoids reporting a second
        // failure for the same event.
        scheduleDeletion();
        return ZV_OK;
    }
    // Each request would queue the whole encoding again, and a peer that
    // asks without reading would grow us without end: one copy per connection.
    if (m_metaInfoSent) {
        ZVLOG_OBJ_DEBUG(this, "%s asked for the metainfo again; it has it already", m_name.c_str());
        return ZV_OK;
    }
    if (m_state != State::Closing) {
        // Set only when the response is really handed to the socket, so a request met while
        // closing does not count as answered.
        m_metaInfoSent = true;
        m_sock->sendMetaInfoResponse(meta);
    }
    return ZV_OK;
}

ZVResult ZVSwarmConn::onPreferredBlockSize(unsigned int size)
{
    // Both limits are themselves allowed. A valid size that arrives before the download side
    // exists is accepted but not remembered.
    if (size < MIN_BLOCK_SIZE || size > MAX_BLOCK_SIZE) {
        ZVLOG_OBJ_WARN(this, "got invalid block size request %u", size);
        return ZV_FAILURE;
    }
    ZVLOG_OBJ_DEBUG(this, "got block size request %u", size);
    if (m_download)
        m_download->setPreferredBlockSize(size);
    return ZV_OK;
}

ZVResult ZVSwarmConn::onExtensionMessage(char id, const char* payload, unsigned int length)
{
    return m_extensionManager->receivedMessage(id, payload, length);
}

ZVResult ZVSwarmConn::onSpTokenRetry()
{
    ZVLOG_OBJ_DEBUG(this, "Got ZV_EXT_PREMIUM_SP_TOKEN_RETRY");
    if (m_connMan != nullptr && torrent() != nullptr)
        torrent()->notifySpTokenRetry();
    return ZV_OK;
}

void ZVSwarmConn::onBytesReceived(unsigned long n)
{
    if (m_connMan != nullptr)
        m_connMan->updateStats(m_peerType, n);
}

void ZVSwarmConn::onBodyBytes(unsigned long n)
{
    // An empty report does not refresh the time, so a peer that sends no payload still looks idle.
    if (n > 0)
        m_lastPayloadTime = payloadClock();
    if (m_download)
        m_download->onBodyBytes(n);
    if (m_connMan != nullptr)
        m_connMan->swarmDataArrived(n);
}

void ZVSwarmConn::onBytesSent(unsigned long n)
{
    if (m_upload)
        m_upload->sentSocketBytes(n);
    if (m_connMan != nullptr && torrent() != nullptr)
        torrent()->updateUpRate(n);
    // Any bytes count here, keepalives included, unlike m_lastPayloadTime, which moves only for
    // payload.
    m_lastSendTime = PR_Now();
}

ZVResult ZVSwarmConnPeerSockListener::onInvalidMsg()
{
    ZVLOG_OBJ_DEBUG(m_conn, "got invalid message from %s", m_conn->getName().c_str());
    return ZV_FAILURE;
}

ZVResult ZVSwarmConnPeerSockListener::onKeepAlive()
{
    ZVLOG_OBJ_DEBUG(m_conn, "got keepalive from %s", m_conn->getName().c_str());
    return ZV_OK;
}

// This kind of connection accepts no metainfo from its peer, so a response is treated as a
// protocol error whatever it contains.
ZVResult ZVSwarmConnPeerSockListener::onMetaInfoResponse(const char*, unsigned)
{
    ZVLOG_OBJ_WARN(m_conn, "invalid message");
    return ZV_FAILURE;
}

ZVSocketStatus ZVSwarmConnPeerSockListener::onBytesSent(unsigned long n)
{
    m_conn->onBytesSent(n);
    return ZV_SOCKET_CONTINUE;
}

// Points into the download side and not to a copy: it is valid only as long as that side lives,
// and null before the connection opens.
const std::list<boost::shared_ptr<ZVRequest> >* ZVSwarmConn::activeRequests() const
{
    return m_download ? &m_download->getRequests() : nullptr;
}

void ZVSwarmConn::sendLost(unsigned int index)
{
    m_live.sendLost(index);
}

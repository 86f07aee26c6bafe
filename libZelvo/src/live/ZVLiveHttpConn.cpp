/*
 * Fetches live stream pieces from an HTTP source and presents that source as a peer connection.
 * The download asks for blocks through sendRequestBlock, which turns each one into a GET and
 * records it in m_requests, keyed by its packet. Answers are matched against that map, checked,
 * and passed through deliver to the download; a piece of unknown size is first registered with the
 * stream by placeWholePiece. Problems with the source go through failed, which feeds the reconnect
 * delay kept in the profile. Tasks put on the net core use the address of m_requests as their key,
 * so the destructor can cancel them.
 */
#include "ZVLiveHttpConn.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "ZVCDNProfile.h"
#include "ZVConnMan.h"
#include "ZVDownloader.h"
#include "ZVException.h"
#include "ZVFileLayout.h"
#include "ZVHttpPacket.h"
#include "ZVHttpRequestStream.h"
#include "ZVLiveHttpDownload.h"
#include "ZVLivePiece.h"
#include "ZVLiveStreamLayout.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVProxySettings.h"
#include "ZVStreamEncrypter.h"
#include "ZVSwarmTransfer.h"

namespace {

const char LIVE_HTTP_PID[] = "liveConnection";
// Stands for a piece length that is not known until the body arrives. Such a piece is asked for
// whole, without a Range header.
const uint32_t LIVE_UNKNOWN_SIZE = 0xFFFFFFFFu;

}  // namespace

ZVLiveHttpConn::ZVLiveHttpConn(ZVDnsResolver& resolver, ZVSwarmTransfer& torrent,
                               const boost::shared_ptr<ZVPeerConnListener>& listener, ZVCDNProfile& profile)
    : ZVHttpPeerConn(resolver, torrent, listener, profile), m_nextSeq(0)
{
    // The id is zero-filled first because the text is copied without its terminator and cut to the
    // size of the array.
    std::fill(m_pid.begin(), m_pid.end(), '\0');
    std::memcpy(m_pid.data(), LIVE_HTTP_PID, std::min(m_pid.size(), std::strlen(LIVE_HTTP_PID)));
    // The delay comes from the profile's failure count, so a new connection to a source that kept
    // failing starts with the longer delay.
    m_reconnectDelay = reconnectDelay(true);
}

ZVLiveHttpConn::~ZVLiveHttpConn()
{
    // startStep is bound to a raw pointer to this object, so a pending call must be cancelled
    // before the object goes.
    ZVNetCore* core = getNetCore();
    if (core != nullptr)
        core->unschedule(&m_requests, true);
}

// Doubles the base delay once per failure: none gives the base, three give eight times the base,
// all limited by the maximum. The loop stops once the maximum is reached, so a large failure count
// cannot overflow the delay, and the final min trims the last doubling.
uint64_t ZVLiveHttpConn::backoffFor(uint32_t failures)
{
    uint64_t delay = RECONNECT_DELAY_US;
    for (uint32_t i = 0; i < failures && delay < MAX_RECONNECT_DELAY_US; ++i)
        delay *= 2;
    return std::min(delay, MAX_RECONNECT_DELAY_US);
}

// The argument has no effect here; the delay depends on the failures recorded in the profile
// alone.
uint64_t ZVLiveHttpConn::reconnectDelay(bool) const
{
    return backoffFor(m_profile.liveFailures());
}

ZVDownload* ZVLiveHttpConn::createDownload()
{
    return new ZVLiveHttpDownload(*this, *m_torrent.getDownloader());
}

ZVResult ZVLiveHttpConn::initiate()
{
    ZVNetCore* core = openStream("ZVLiveHttpConn", new ZVLiveHttpConnStreamListener(*this));
    if (core == nullptr)
        return ZV_FAILURE;
    // Nothing is sent yet: the stream takes its server from the first request.
    core->sched(boost::bind(&ZVLiveHttpConn::startStep, this), 0u, &m_requests);
    return ZV_OK;
}

void ZVLiveHttpConn::startStep()
{
    // The connection may have begun closing between initiate and this task.
    if (!isClosing())
        connected();
}

// Returns the part of the URL that names one piece, or an empty string when the layout is not a
// live one; joinUrl then yields the base alone.
std::string ZVLiveHttpConn::fileForPiece(uint32_t piece) const
{
    const ZVLiveStreamLayout* live = dynamic_cast<const ZVLiveStreamLayout*>(m_torrent.getLayout());
    if (live == nullptr) {
        ZVLOG_OBJ_ERROR(this, "ZVLiveHttpConn only works with a live stream");
        return std::string();
    }
    return live->makeUrlSuffix(piece);
}

// Joins with exactly one slash at the seam: "a/" and "/b", "a" and "b", or "a/" and "b" all give
// "a/b". An empty side returns the other unchanged.
std::string ZVLiveHttpConn::joinUrl(const std::string& base, const std::string& suffix)
{
    if (base.empty())
        return suffix;
    if (suffix.empty())
        return base;
    const bool baseSlash = base.back() == '/';
    const bool suffixSlash = suffix.front() == '/';
    if (baseSlash && suffixSlash)
        return base + suffix.substr(1);
    if (!baseSlash && !suffixSlash)
        return base + "/" + suffix;
    return base + suffix;
}

// Turns a proportional block, a first and last part out of a denominator, into a byte block.
// Returns false when no byte range can be given, and the caller then sends nothing.
bool ZVLiveHttpConn::blockFor(const ZVPropBlock& prop, uint32_t pieceSize, ZVBlock* out)
{
    if (!prop.isValid())
        return false;
    if (pieceSize == LIVE_UNKNOWN_SIZE) {
        // Without a size, fractions cannot become bytes, so only the whole piece can be asked for:
        // parts 0 to 3 of 4 pass, parts 0 to 1 of 4 do not.
        if (prop.m_first != 0 || prop.m_last + 1 != prop.m_denominator)
            return false;
        *out = ZVBlock(prop.m_piece, 0, LIVE_UNKNOWN_SIZE);
        return true;
    }
    *out = prop.blockAtSize(pieceSize);
    // A small piece cut into many parts can leave a part with no bytes, and a request for it would
    // have no valid range.
    return out->m_length > 0;
}

// Returns ZV_OK on every path, also when nothing was sent. Trouble with the source is reported
// through failed instead, so a caller cannot learn from the result whether a request is in flight.
ZVResult ZVLiveHttpConn::sendRequestBlock(const ZVRequest& request)
{
    ZVLOG_OBJ_DEBUG(this, "Requesting %s from %s", request.log().c_str(), m_url.c_str());
    const ZVPropBlock* prop = request.asProp();
    if (prop == nullptr) {
        ZVLOG_OBJ_ERROR(this, "Expected a ZVPropBlock, got %s", request.log().c_str());
        return ZV_OK;
    }
    if (!m_stream || isClosing())
        return ZV_OK;
    ZVBlock block(prop->m_piece, 0, 0);
    if (!blockFor(*prop, m_torrent.getPieceLen(prop->m_piece), &block)) {
        ZVLOG_OBJ_ERROR(this, "Asked for piece %u with unknown size", prop->m_piece);
        return ZV_OK;
    }
    ZVLOG_OBJ_DEBUG(this, "Requesting %s translates to %s", block.log().c_str(), request.log().c_str());
    const std::string url = joinUrl(m_url, fileForPiece(prop->m_piece));
    boost::shared_ptr<ZVHttpPacket> get(
        new ZVHttpPacket(boost::shared_ptr<ZVHttpPacketListener>(new ZVLiveHttpConnGetPacketListener(*this)), false));
    // A URL that does not parse throws here, before the request is counted or entered in
    // m_requests, so there is nothing to undo.
    try {
        get->setType("GET");
        ZVLOG_OBJ_DEBUG(this, "Getting from file %s", url.c_str());
        get->setUrl(url);
    } catch (const ZVException& e) {
        ZVLOG_OBJ_ERROR(this, "%s", e.toStr().c_str());
        failed("the piece URL does not parse");
        return ZV_OK;
    }
    // HTTP ranges include both ends, hence the minus one: a block at 1000 with length 500 asks for
    // bytes=1000-1499. The sum is done in 64 bits so that it cannot wrap.
    if (block.m_length != LIVE_UNKNOWN_SIZE) {
        char range[64];
        snprintf(range, sizeof range, "bytes=%llu-%llu", (unsigned long long)block.m_begin,
                 (unsigned long long)block.m_begin + block.m_length - 1);
        get->setHeader("Range", range);
    }
    get->setHeader("User-Agent", ZV_HTTP_PEER_USER_AGENT);
    m_profile.sentRequest();
    // Entered before queueing, so the callbacks can find the request by its packet. The map is
    // ordered by pointer, so the sequence number is what keeps the sending order that onRedirect
    // needs.
    m_requests.insert(Requests::value_type(get.get(), InFlight(block, *prop, get, m_nextSeq++)));
    // A refused request leaves the map again before the connection is failed, so it does not count
    // as unanswered.
    if (m_stream->queueRequest(get) != ZV_OK) {
        m_requests.erase(get.get());
        failed("the request could not be queued");
    }
    return ZV_OK;
}

// Common exit for a misbehaving source. Once closing has begun it does nothing, so follow-up
// errors from the shutdown do not lengthen the backoff.
void ZVLiveHttpConn::failed(const char* why)
{
    if (isClosing())
        return;
    // Counted first: the delay grows with the failures in a row.
    m_profile.liveFailed();
    dropMisbehaving(why);
}

// Checks a piece whose size was unknown when asked for, and registers its offset and size with the
// stream. When it returns false it has already called failed, so the caller just stops.
bool ZVLiveHttpConn::placeWholePiece(const InFlight& asked, const ZVHttpPacket& response)
{
    if (response.getResultCode() != 200) {
        failed("a whole piece came without status 200");
        return false;
    }
    const uint32_t length = response.body.length;
    ZVLiveStreamLayout* live = dynamic_cast<ZVLiveStreamLayout*>(m_torrent.getLayout());
    if (live == nullptr) {
        ZVLOG_OBJ_ERROR(this, "ZVLiveHttpConn only works with a ZVLiveStreamLayout");
        failed("not a live stream");
        return false;
    }
    try {
        const ZVLivePiece piece(ZVByteRange(response.body.data, length));
        if (piece.m_version != 1) {
            ZVLOG_OBJ_WARN(this, "Got a block with the wrong version number: %u",
                           static_cast<unsigned int>(piece.m_version));
            failed("wrong piece version");
            return false;
        }
        // The size stated inside the piece must agree with the body, or a cut or padded answer
        // would be registered with wrong bounds.
        if (!piece.sizeMatches(length)) {
            ZVLOG_OBJ_DEBUG(this, "Got the wrong response from %s for block: len = %u", m_url.c_str(), length);
            failed("the piece's size field differs from its body");
            return false;
        }
        // A piece that does not fit what the stream already holds would put
        // its bytes at a place nobody can check.
        if (!live->canAddPiece(asked.prop.m_piece, piece.m_streamOffset, piece.m_size)) {
            failed("the piece does not fit the stream");
            return false;
        }
        // Must come before deliver, which looks up the offset of this piece when it has to
        // encrypt.
        m_torrent.addPiece(asked.prop.m_piece, piece.m_streamOffset, piece.m_size);
        // The last piece fixes the end of the stream: offset 9000 and size 500 give a total length
        // of 9500.
        if (piece.isLast()) {
            live->setTotalLength(piece.m_streamOffset + piece.m_size);
            live->setLastPiece(asked.prop.m_piece);
        }
    } catch (const ZVException& e) {
        ZVLOG_OBJ_WARN(this, "Got a live piece I couldn't interpret: %s", e.toStr().c_str());
        failed("unreadable piece");
        return false;
    }
    return true;
}

// Hands checked bytes to the download, and is the one place where success is recorded. The data is
// encrypted in place, so the response body is changed.
void ZVLiveHttpConn::deliver(const InFlight& asked, char* data, uint32_t length)
{
    ZVLOG_OBJ_DEBUG(this, "got block %s from %s", asked.prop.log().c_str(), m_url.c_str());
    ZVStreamEncrypter* cipher = m_torrent.getEncrypter();
    // Needed only when the transfer works on encrypted data and the source sent plain bytes.
    if (cipher != nullptr && !m_cdnEncrypted) {
        const unsigned long long offset = m_torrent.getPieceOffset(asked.prop.m_piece);
        if (offset == ZVFileLayout::NO_OFFSET) {
            ZVLOG_OBJ_WARN(this, "Can't find the offset of piece %u for encryption", asked.prop.m_piece);
            failed("data at an unknown offset");
            return;
        }
        // The cipher position is the position in the stream, not in the block: a piece at 4000
        // with a block starting at 100 is encrypted from 4100.
        cipher->encrypt(data, length, offset + asked.block.m_begin);
    }
    // Counted before the download decides, so refused blocks are in the traffic figures too.
    if (m_connMan != nullptr)
        m_connMan->updateStats(peerType(), length);
    const ZVResult r = m_download ? m_download->gotBlock(asked.prop, data, length, peerType()) : ZV_FAILURE;
    if (r != ZV_OK) {
        ZVLOG_OBJ_INFO(this, "block %s from %s refused: %s", asked.prop.log().c_str(), m_url.c_str(),
                       ZVResult_name(r));
        failed("the download refused a block");
        return;
    }
    m_gotGoodBlock = true;
    // Success is recorded first because reconnectDelay reads the failure count from the profile.
    m_profile.liveSucceeded();
    m_reconnectDelay = reconnectDelay(false);
}

// Handles an answer in one of three ways: a whole piece of unknown size, a 200 that holds the
// whole piece although a range was asked for, or an answer checked against the requested range.
void ZVLiveHttpConn::onGetResponse(ZVHttpPacket& packet, const boost::shared_ptr<ZVHttpPacket>& response)
{
    m_profile.requestCompleted(true);
    Requests::iterator it = m_requests.find(&packet);
    if (it == m_requests.end()) {
        ZVLOG_OBJ_DEBUG(this, "Got an http packet for an canceled/unrequested block from %s", m_url.c_str());
        return;
    }
    // The entry holds the packet: it goes once this answer is handled.
    const InFlight asked = it->second;
    // Removed before any check can fail, so this request is no longer seen as in flight while the
    // connection is torn down.
    m_requests.erase(it);
    if (isClosing())
        return;
    const uint32_t length = response->body.length;
    if (asked.block.m_length == LIVE_UNKNOWN_SIZE) {
        if (!placeWholePiece(asked, *response))
            return;
        deliver(asked, response->body.data, length);
    } else if (response->getResultCode() == 200) {
        // A source that ignores ranges sends the whole piece; the part asked
        // for is in it when the whole piece came.
        if (length != m_torrent.getPieceLen(asked.prop.m_piece) ||
            static_cast<uint64_t>(asked.block.m_begin) + asked.block.m_length > length) {
            ZVLOG_OBJ_DEBUG(this, "Got the wrong response from %s for block: len = %u", m_url.c_str(), length);
            failed("a 200 that is not the whole piece");
            return;
        }
        // Only the requested part is passed on: for begin 1000 and length 500, bytes 1000 to 1499
        // of the body.
        deliver(asked, response->body.data + asked.block.m_begin, asked.block.m_length);
    } else {
        std::string why;
        if (!rangeAnswerMatches(*response, asked.block.m_begin, asked.block.m_length, &why)) {
            ZVLOG_OBJ_DEBUG(this, "Got the wrong response from %s for block: len = %u", m_url.c_str(), length);
            failed(why.c_str());
            return;
        }
        deliver(asked, response->body.data, length);
    }
    // deliver may have failed the connection, in which case its removal is already under way.
    if (isClosing())
        return;
    if (m_connMan != nullptr && !m_connMan->needHttpConnection(this)) {
        ZVLOG_OBJ_DEBUG(this, "Disconnecting from %s", m_url.c_str());
        scheduleDeletion();
    }
}

void ZVLiveHttpConn::onGetFailure(ZVHttpPacket& packet, const boost::shared_ptr<ZVHttpPacket>& response,
                                  ZVResult result)
{
    logFailure(response, result);
    m_profile.requestCompleted(false);
    // Erased before failed runs, as the request is over. The response pointer may be null when no
    // answer came at all.
    m_requests.erase(&packet);
    failed(response ? "error status" : "request failed");
}

// A close with nothing in flight is an ordinary end: the connection is removed without adding to
// the failures.
void ZVLiveHttpConn::onStreamClose()
{
    ZVLOG_OBJ_DEBUG(this, "closing connection to %s", m_url.c_str());
    m_profile.disconnected(true);
    // A source that closes with requests unanswered ended them early.
    if (!m_requests.empty())
        failed("the connection closed with requests in flight");
    else
        scheduleDeletion();
}

void ZVLiveHttpConn::onStreamError(const char* what)
{
    ZVLOG_OBJ_DEBUG(this, "%s %s", what, m_url.c_str());
    failed(what);
}

// With the suffix "p/12", a target ending in "live/p/12" gives the new base "live/". If the target
// does not end in the suffix, m_url stays as it was.
void ZVLiveHttpConn::onRedirect(const std::string& url)
{
    ZVLOG_OBJ_DEBUG(this, "Redirected from %s to %s", m_url.c_str(), url.c_str());
    // The stream points every queued request at the target of the oldest
    // one. Later pieces live below the target's own base, which is the
    // target less that piece's path; each request gets its own piece back.
    Requests::iterator oldest = m_requests.end();
    for (Requests::iterator it = m_requests.begin(); it != m_requests.end(); ++it)
        if (oldest == m_requests.end() || it->second.seq < oldest->second.seq)
            oldest = it;
    if (oldest == m_requests.end())
        return;
    const std::string suffix = fileForPiece(oldest->second.prop.m_piece);
    const bool based = !suffix.empty() && url.size() >= suffix.size() &&
                       url.compare(url.size() - suffix.size(), suffix.size(), suffix) == 0;
    // Without a base to build other pieces' URLs from, only the oldest
    // request follows the redirect and the rest keep the source URL.
    if (based)
        m_url = url.substr(0, url.size() - suffix.size());
    // The other requests are rewritten in both cases, since the stream has just pointed them all
    // at the oldest one's target.
    try {
        for (Requests::iterator it = m_requests.begin(); it != m_requests.end(); ++it)
            if (it != oldest)
                it->second.packet->setUrl(joinUrl(m_url, fileForPiece(it->second.prop.m_piece)));
    } catch (const ZVException& e) {
        ZVLOG_OBJ_ERROR(this, "%s", e.toStr().c_str());
        failed("a redirect to a URL that does not parse");
    }
}

void ZVLiveHttpConn::logStats(bool final)
{
    logStatsAs("ZVLiveHttpConn", final);
}

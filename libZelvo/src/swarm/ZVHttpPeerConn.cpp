/*
 * Presents an HTTP source to the swarm as a peer that has all pieces. initiate sends a HEAD, and
 * unless the size contradicts the published one, connected sets up m_download. From then on
 * sendRequestBlock turns blocks into ranged GETs, each remembered in m_active until its answer or
 * failure comes. onGetResponse checks the range, encrypts where needed and delivers the block.
 * watch closes the connection when m_lastProgress gets too old while something is pending.
 * scheduleDeletion takes effect once, and the destructor hands m_reconnectDelay to m_connMan.
 */
#include "ZVHttpPeerConn.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "ZVBlock.h"
#include "ZVCDNProfile.h"
#include "ZVConnMan.h"
#include "ZVDiskWork.h"
#include "ZVDownloader.h"
#include "ZVException.h"
#include "ZVFileLayout.h"
#include "ZVHttpDownload.h"
#include "ZVHttpPacket.h"
#include "ZVHttpRequestStream.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVPeerConnListener.h"
#include "ZVProxySettings.h"
#include "ZVRuntime.h"
#include "ZVStreamEncrypter.h"
#include "ZVSwarmTransfer.h"
#include "ZVUtil.h"

const char ZVHttpPeerConn::ZV_HTTP_PEER_BAN_NAME[] = "HttpPeer";
const char ZVHttpPeerConn::ZV_HTTP_PEER_USER_AGENT[] = "Mozilla/4.0 (Macintosh; U) Zelvo/2.5.1.4";

namespace {

const char ZV_HTTP_PEER_PID[] = "httpConnection";
const std::size_t ZV_HTTP_PEER_PID_LEN = 20;

// A run of decimal digits at *pos, at most 19 of them so it fits 63 bits.
bool httpPeerReadNumber(const std::string& s, std::string::size_type* pos, uint64_t* out)
{
    // Works on a local position, so a rejected number leaves *pos and *out as they were.
    std::string::size_type i = *pos;
    uint64_t v = 0;
    std::string::size_type digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (++digits > 19)
            return false;
        v = v * 10 + static_cast<uint64_t>(s[i] - '0');
        ++i;
    }
    if (digits == 0)
        return false;
    *pos = i;
    *out = v;
    return true;
}

void httpPeerSkipSpace(const std::string& s, std::string::size_type* pos)
{
    while (*pos < s.size() && (s[*pos] == ' ' || s[*pos] == '\t'))
        ++*pos;
}

} // namespace

// m_url and m_name start out equal, but onRedirect changes only m_url, so the stats keep the name
// the source began with. m_reconnectDelay starts at the full delay and has to be earned down to
// zero by a good block.
ZVHttpPeerConn::ZVHttpPeerConn(ZVDnsResolver& resolver, ZVSwarmTransfer& torrent,
                               const boost::shared_ptr<ZVPeerConnListener>& listener, ZVCDNProfile& profile)
    : m_url(torrent.getSourceUrl()),
      m_name(m_url),
      m_pid(ZV_HTTP_PEER_PID, ZV_HTTP_PEER_PID + std::strlen(ZV_HTTP_PEER_PID)),
      m_torrent(torrent),
      m_awake(false),
      m_resolver(resolver),
      m_connMan(nullptr),
      m_didConnect(false),
      m_created(PR_Now()),
      m_gotGoodBlock(false),
      m_reconnectDelay(ZV_HTTP_PEER_RECONNECT_DELAY_US),
      m_listener(listener),
      m_profile(profile),
      m_cdnEncrypted(torrent.getCdnEncrypted()),
      m_headPending(false),
      m_state(State::Starting),
      m_stallMs(ZV_HTTP_PEER_STALL_MS),
      m_lastProgress(0)
{
    // The id text has 14 characters, so six zero bytes are added to reach 20.
    m_pid.resize(ZV_HTTP_PEER_PID_LEN, '\0');
}

ZVHttpPeerConn::~ZVHttpPeerConn()
{
    // Comes first because the byte count in the final stats is read from m_stream, which is
    // released further down.
    logStats(true);
    ZVNetCore* core = getNetCore();
    if (core != nullptr)
        core->unschedule(this, true);
    // Zero if the last word on this source was a good block, otherwise the full delay.
    if (m_connMan != nullptr)
        m_connMan->setHttpDelay(m_reconnectDelay);
    if (m_download) {
        if (ZVHttpDownload* ranged = httpDownload())
            ranged->stopTimer();
        m_download->disconnected();
    }
    if (ZVDiskWork* disk = m_torrent.getDiskWork())
        disk->kill(this);
    if (m_stream)
        m_profile.disconnected(false);
    // The stream goes silent before the download it reports body bytes to
    // goes; we may be freed from inside one of its calls, so it is freed
    // itself once that call has returned.
    ZVHttpRequestStream::release(m_stream);
    m_download.reset();
}

void ZVHttpPeerConn::setConnMan(ZVConnMan* man, const boost::shared_ptr<ZVPeerConnListener>& listener)
{
    m_connMan = man;
    m_listener = listener;
}

// Creates m_stream with its timeouts and proxy, and returns the core it runs on. A null result
// means that nothing was opened, and the caller must not go on to queue a request.
ZVNetCore* ZVHttpPeerConn::openStream(const char* kind, ZVHttpRequestStreamListener* listener)
{
    // Takes ownership at once, so the listener is freed on the early returns too.
    boost::shared_ptr<ZVHttpRequestStreamListener> held(listener);
    if (m_stream) {
        ZVLOG_OBJ_ERROR(this, "initiate() called twice for the same %s", kind);
        return nullptr;
    }
    if (m_url.empty()) {
        ZVLOG_OBJ_ERROR(this, "%s created for a torrent with no URL", kind);
        return nullptr;
    }
    ZVNetCore* core = getNetCore();
    if (core == nullptr)
        return nullptr;
    ZVLOG_OBJ_DEBUG(this, "Starting connection to %s", m_url.c_str());
    m_stream.reset(new ZVHttpRequestStream(*core, m_resolver, held));
    m_stream->setConnectTimeout(boost::posix_time::seconds(ZV_HTTP_PEER_CONNECT_TIMEOUT_S));
    m_stream->setIdleTimeout(boost::posix_time::seconds(ZV_HTTP_PEER_IDLE_TIMEOUT_S));
    const ZVProxySettings* proxy = m_torrent.getProxySettings();
    if (proxy != nullptr && !proxy->host.empty())
        m_stream->setProxySettings(*proxy);
    return core;
}

ZVResult ZVHttpPeerConn::initiate()
{
    ZVNetCore* core = openStream("ZVHttpPeerConn", new ZVHttpPeerConnStreamListener(*this));
    if (core == nullptr)
        return ZV_FAILURE;
    boost::shared_ptr<ZVHttpPacket> head(new ZVHttpPacket(
        boost::shared_ptr<ZVHttpPacketListener>(new ZVHttpPeerConnHeadPacketListener(*this, m_torrent.getTotalSize())),
        false));
    try {
        head->setType("HEAD");
        head->setUrl(m_url);
    } catch (const ZVException& e) {
        ZVLOG_OBJ_ERROR(this, "%s", e.toStr().c_str());
        // An empty m_stream matters here: openStream refuses to work while one exists, and the
        // destructor reports a disconnect to the profile if it finds one.
        ZVHttpRequestStream::release(m_stream);
        return ZV_ERR_INVALID_URL;
    }
    head->setHeader("User-Agent", ZV_HTTP_PEER_USER_AGENT);
    const ZVResult r = m_stream->queueRequest(head);
    if (r != ZV_OK) {
        ZVHttpRequestStream::release(m_stream);
        return r;
    }
    // Set only once the HEAD is queued, since from here on watch counts the silence as a stall.
    m_headPending = true;
    m_lastProgress = PR_IntervalNow();
    // Checks four times per stall period, but not more often than every 10 ms nor less often than
    // once a second: a limit of 2000 ms is checked every 500 ms, one of 30000 ms every 1000 ms.
    core->sched(boost::bind(&ZVHttpPeerConn::watch, this), std::max(10u, std::min(1000u, m_stallMs / 4)), this);
    return ZV_OK;
}

// Both ends of an HTTP range are inclusive, hence the - 1: a piece at 1048576 with begin 16384 and
// length 16384 gives "bytes=1064960-1081343". A length of 0 would put the end before the start, so
// sendRequestBlock refuses such blocks beforehand.
std::string ZVHttpPeerConn::rangeValue(uint64_t pieceOffset, uint32_t begin, uint32_t length)
{
    const unsigned long long first = pieceOffset + begin;
    const unsigned long long last = first + length - 1;
    char value[256];
    snprintf(value, sizeof value, "bytes=%llu-%llu", first, last);
    return value;
}

// Accepts only the exact range asked for and leaves the reason for a refusal in *why. For first
// 100 and length 100 it wants status 206, a Content-Range such as "bytes 100-199/1000" and a
// Content-Length of 100. A numeric total has to be greater than the last position, because
// positions count from zero. A server that ignores the range and answers 200 fails at the first
// check.
bool ZVHttpPeerConn::rangeAnswerMatches(const ZVHttpPacket& response, uint64_t first, uint32_t length,
                                        std::string* why)
{
    if (response.getResultCode() != 206) {
        *why = "status " + std::to_string(response.getResultCode()) + " instead of 206";
        return false;
    }
    const std::string range = response.getHeader("Content-Range");
    std::string::size_type pos = 0;
    httpPeerSkipSpace(range, &pos);
    uint64_t from = 0, to = 0, total = 0;
    bool ok = range.size() >= pos + 5 && boost::algorithm::iequals(range.substr(pos, 5), "bytes");
    pos += 5;
    if (ok) {
        httpPeerSkipSpace(range, &pos);
        ok = httpPeerReadNumber(range, &pos, &from) && pos < range.size() && range[pos++] == '-' &&
             httpPeerReadNumber(range, &pos, &to) && pos < range.size() && range[pos++] == '/';
    }
    if (ok) {
        // The total may be "*" (unknown to the server).
        if (pos < range.size() && range[pos] == '*')
            ++pos;
        else
            ok = httpPeerReadNumber(range, &pos, &total) && total > to;
        httpPeerSkipSpace(range, &pos);
        ok = ok && pos == range.size();
    }
    if (!ok) {
        *why = "bad Content-Range \"" + range + "\"";
        return false;
    }
    if (from != first || to != first + length - 1) {
        *why = "Content-Range \"" + range + "\" is not the range asked for";
        return false;
    }
    const std::string contentLength = response.getHeader("Content-Length");
    uint64_t declared = 0;
    pos = 0;
    if (contentLength.empty() || !httpPeerReadNumber(contentLength, &pos, &declared) || declared != length) {
        *why = "Content-Length \"" + contentLength + "\" instead of " + std::to_string(length);
        return false;
    }
    // The headers only declare a size. onGetResponse goes on to encrypt and deliver the block's
    // full length from this buffer, so the bytes really received have to match as well.
    if (response.body.length != length) {
        *why = "body of " + std::to_string(response.body.length) + " bytes";
        return false;
    }
    return true;
}

// A missing or blank Content-Length is accepted, since a server need not state it, and leaves
// *advertised at -1. Text that isn't a plain number is refused, also with -1, so the caller's log
// shows -1 for it. Blanks around the number are allowed.
bool ZVHttpPeerConn::headSizeMatches(const std::string& contentLength, uint64_t publishedSize, long long* advertised)
{
    *advertised = -1;
    std::string::size_type pos = 0;
    httpPeerSkipSpace(contentLength, &pos);
    if (pos == contentLength.size())
        return true;
    uint64_t v = 0;
    if (!httpPeerReadNumber(contentLength, &pos, &v))
        return false;
    httpPeerSkipSpace(contentLength, &pos);
    if (pos != contentLength.size())
        return false;
    *advertised = static_cast<long long>(v);
    return v == publishedSize;
}

// Returns ZV_OK even when nothing could be sent. A request that can't be made shows up as the
// closing of the connection and not in the result, so callers can't tell from the result whether a
// GET went out.
ZVResult ZVHttpPeerConn::sendRequestBlock(const ZVRequest& request)
{
    ZVLOG_OBJ_DEBUG(this, "Requesting %s from %s", request.log().c_str(), m_url.c_str());
    const ZVBlock* block = request.asBlock();
    if (block == nullptr) {
        ZVLOG_OBJ_ERROR(this, "Expected a ZVBlock, got %s", request.log().c_str());
        return ZV_OK;
    }
    if (!m_stream || isClosing())
        return ZV_OK;
    const unsigned long long offset = m_torrent.getPieceOffset(block->m_piece);
    if (offset == ZVFileLayout::NO_OFFSET || block->m_length == 0) {
        // Without the piece's place in the resource there is no range to ask for.
        ZVLOG_OBJ_ERROR(this, "Can't find the offset of piece %u for %s", block->m_piece, request.log().c_str());
        scheduleDeletion();
        return ZV_OK;
    }
    m_profile.sentRequest();
    boost::shared_ptr<ZVHttpPacket> get(
        new ZVHttpPacket(boost::shared_ptr<ZVHttpPacketListener>(new ZVHttpPeerConnGetPacketListener(*this)), false));
    try {
        get->setType("GET");
        get->setUrl(m_url);
    } catch (const ZVException& e) {
        ZVLOG_OBJ_ERROR(this, "%s", e.toStr().c_str());
        scheduleDeletion();
        return ZV_OK;
    }
    get->setHeader("Range", rangeValue(offset, block->m_begin, block->m_length));
    get->setHeader("User-Agent", ZV_HTTP_PEER_USER_AGENT);
    // Restarts the stall clock when the connection was idle. Otherwise the idle time would count
    // against this request, and watch could close the connection before the server had a chance to
    // answer.
    if (m_active.empty() && !m_headPending)
        m_lastProgress = PR_IntervalNow();
    // Keyed by the packet's address, which is how the answer finds its way back to the block. The
    // entry holds a copy of its own, so it doesn't depend on the caller's request, and it is taken
    // out again if queueing fails.
    m_active[get.get()] = boost::shared_ptr<ZVRequest>(block->newCopy());
    if (m_stream->queueRequest(get) != ZV_OK) {
        m_active.erase(get.get());
        scheduleDeletion();
    }
    return ZV_OK;
}

// Runs once the HEAD has been accepted. The downloader has to be checked before createDownload,
// which dereferences it.
void ZVHttpPeerConn::connected()
{
    // An answer still in the stream when we closed starts nothing.
    if (isClosing())
        return;
    m_state = State::Open;
    m_didConnect = true;
    m_profile.connected();
    wakeUp();
    if (m_torrent.getDownloader() == nullptr) {
        scheduleDeletion();
        return;
    }
    m_download.reset(createDownload());
    // The download is registered first and then told what a peer would say over the wire: that it
    // has everything and that requests are welcome. An HTTP server sends no such messages, so they
    // are supplied here.
    m_torrent.getDownloader()->newConnection(getIp(), m_download.get());
    m_download->gotHaveAll();
    m_download->gotUnchoke();
    if (m_connMan != nullptr && m_connMan->connectionComplete(this) != ZV_OK)
        scheduleDeletion();
}

void ZVHttpPeerConn::scheduleDeletion()
{
    if (isClosing())
        return;
    // Set before the listener is called, so that a nested call returns at the check above and
    // onClose isn't reported twice.
    m_state = State::Closing;
    if (!m_stream || getNetCore() == nullptr)
        ZVLOG_OBJ_DEBUG(this, "ZVHttpPeerConn::scheduleDeletion has no netCore and takes effect immediately");
    // Our timers stop now; the owner takes us out of its tables within this
    // call and frees us through the core's deleteLater once it has returned.
    if (ZVNetCore* core = getNetCore())
        core->unschedule(this, true);
    // The local copy keeps the listener alive for the length of the call, whatever happens to
    // m_listener meanwhile.
    boost::shared_ptr<ZVPeerConnListener> listener(m_listener);
    if (listener)
        listener->onClose(this);
}

void ZVHttpPeerConn::dropMisbehaving(const char* why)
{
    ZVLOG_OBJ_INFO(this, "Dropping %s: %s", m_url.c_str(), why);
    // Puts the full delay back even if earlier blocks were good and had brought it down to zero.
    // The destructor passes on whatever value is left here.
    m_reconnectDelay = reconnectDelay(true);
    scheduleDeletion();
}

// Re-arms itself after each check, and the chain ends when the connection closes. Silence counts
// only while a HEAD or a GET is unanswered, so an idle connection isn't closed here. The unsigned
// subtraction stays correct when the interval clock wraps.
void ZVHttpPeerConn::watch()
{
    if (isClosing())
        return;
    const bool waiting = m_headPending || !m_active.empty();
    if (waiting && PR_IntervalNow() - m_lastProgress > m_stallMs) {
        ZVLOG_OBJ_INFO(this, "Nothing from %s for %u ms", m_url.c_str(), (unsigned int)m_stallMs);
        scheduleDeletion();
        return;
    }
    getNetCore()->sched(boost::bind(&ZVHttpPeerConn::watch, this), std::max(10u, std::min(1000u, m_stallMs / 4)),
                        this);
}

void ZVHttpPeerConn::logStats(bool final)
{
    logStatsAs("ZVHttpPeerConn", final);
}

void ZVHttpPeerConn::logStatsAs(const char* kind, bool final)
{
    if (m_connMan == nullptr)
        return;
    ZVLOG_OBJ_INFO(this, "%s stats:%s name '%s' hash '%s' received '%llu'", kind, final ? " (final)" : "",
                   m_name.c_str(), getInfoHashStr().c_str(), (unsigned long long)getBytesReceived());
    ZVLOG_OBJ_INFO(this, "%s", "");
}

// Demands a measured span of at least the stall time as well as that much silence, so a download
// that has just begun measuring isn't judged too soon. Without a ranged download the answer is no.
bool ZVHttpPeerConn::shouldDisconnect()
{
    ZVHttpDownload* ranged = httpDownload();
    return ranged != nullptr && ranged->rateSpan() >= m_stallMs && ranged->timeSinceReceive() > m_stallMs;
}

// Gives null both before connected has made a download and when createDownload produced another
// kind, so callers have to test the result.
ZVHttpDownload* ZVHttpPeerConn::httpDownload() const
{
    return dynamic_cast<ZVHttpDownload*>(m_download.get());
}

uint64_t ZVHttpPeerConn::reconnectDelay(bool noGoodBlock) const
{
    return noGoodBlock ? ZV_HTTP_PEER_RECONNECT_DELAY_US : 0;
}

ZVDownload* ZVHttpPeerConn::createDownload()
{
    return new ZVHttpDownload(*this, *m_torrent.getDownloader(), m_profile);
}

ZVNetAddr ZVHttpPeerConn::getPeerAddr() const
{
    return m_stream ? m_stream->getNetAddr() : ZVNetAddr();
}

uint32_t ZVHttpPeerConn::getIp() const
{
    const ZVNetAddr addr = getPeerAddr();
    // An IPv6 address has no 32-bit form and is reported as 0, as is a connection without a stream
    // if its default address isn't IPv4.
    return addr.address.is_v4() ? addr.address.to_v4().to_uint() : 0;
}

unsigned int ZVHttpPeerConn::downloadRate()
{
    // A negative rate is raised to 0 first, since the cast would turn it into a huge one.
    return m_stream ? static_cast<unsigned int>(std::max<int64_t>(0, m_stream->getDownRate())) : 0;
}

uint64_t ZVHttpPeerConn::getBytesReceived() const
{
    return m_stream ? m_stream->getBytesReceived() : 0;
}

ZVNetCore* ZVHttpPeerConn::getNetCore() const
{
    return m_torrent.getNetCore();
}

unsigned int ZVHttpPeerConn::getNumHave() const
{
    return m_download ? m_download->getNumHave() : 0;
}

std::string ZVHttpPeerConn::getInfoHashStr() const
{
    return m_torrent.getHashHex();
}

void ZVHttpPeerConn::wakeUp()
{
    m_awake = true;
}

void ZVHttpPeerConn::startNewRequests()
{
    if (m_download)
        m_download->startNewRequests();
}

void ZVHttpPeerConn::forgetRate()
{
    if (ZVHttpDownload* ranged = httpDownload())
        ranged->forgetRate();
}

bool ZVHttpPeerConn::mayBeDisconnected()
{
    return PR_Now() - m_created >= ZV_HTTP_PEER_MIN_LIFE_US;
}

// With nothing left to fetch this connection can always go. Otherwise it gives way only to a
// strictly faster one: equal rates, or no other connection, keep it.
bool ZVHttpPeerConn::amBetterDisconnect(ZVPeerConn* other)
{
    if (m_torrent.getAmountLeft() == 0)
        return true;
    return other != nullptr && downloadRate() < other->downloadRate();
}

void ZVHttpPeerConn::onStreamClose()
{
    ZVLOG_OBJ_DEBUG(this, "closing connection to %s", m_url.c_str());
    m_profile.disconnected(true);
    scheduleDeletion();
}

void ZVHttpPeerConn::onStreamError(const char* what)
{
    ZVLOG_OBJ_DEBUG(this, "%s for %s", what, m_url.c_str());
    // An answer that does not parse (a whole resource where a range was
    // asked for is refused by size) is the server's fault, not the line's.
    dropMisbehaving("the connection failed");
}

void ZVHttpPeerConn::onBodyBytes(uint32_t count)
{
    // Any part of a body counts as progress, so a large block on a slow line isn't taken for a
    // stall as long as bytes keep coming.
    m_lastProgress = PR_IntervalNow();
    if (m_download)
        m_download->onBodyBytes(count);
}

void ZVHttpPeerConn::onRedirect(const std::string& location)
{
    ZVLOG_OBJ_DEBUG(this, "Redirected from %s to %s", m_url.c_str(), location.c_str());
    // Later GETs are built from m_url, so they go straight to the new place and are spared the
    // redirect.
    m_url = location;
}

// response may be null when no answer was received, and then the name of the result code is logged
// in place of the status.
void ZVHttpPeerConn::logFailure(const boost::shared_ptr<ZVHttpPacket>& response, ZVResult code)
{
    if (response)
        ZVLOG_OBJ_DEBUG(this, "Error reading from %s, %u %s", m_url.c_str(), (unsigned int)response->getResultCode(),
                        response->getReason().c_str());
    else
        ZVLOG_OBJ_DEBUG(this, "Error reading from %s: %s", m_url.c_str(), ZVResult_name(code));
}

void ZVHttpPeerConn::onHeadResponse(const boost::shared_ptr<ZVHttpPacket>& response, uint64_t publishedSize)
{
    m_headPending = false;
    m_lastProgress = PR_IntervalNow();
    long long advertised = -1;
    // Checked before connected, so no download is created and no block requested from a resource
    // whose size differs from the published one.
    if (!headSizeMatches(response->getHeader("Content-Length"), publishedSize, &advertised)) {
        ZVLOG_OBJ_INFO(this, "On %s, Content-Length %lld doesn't match published size %lld. Closing connection.",
                       m_url.c_str(), advertised, (long long)publishedSize);
        scheduleDeletion();
        return;
    }
    connected();
}

void ZVHttpPeerConn::onHeadFailure(const boost::shared_ptr<ZVHttpPacket>& response, ZVResult code)
{
    m_headPending = false;
    logFailure(response, code);
    // A kept-alive connection would otherwise sit in its slot doing nothing.
    scheduleDeletion();
}

// Matches the answer to its block, checks it, delivers it, and then decides whether the connection
// is still worth keeping. An answer without an entry in m_active is dropped, but the final
// decision is still made. While closing, the entry is removed and the body ignored.
void ZVHttpPeerConn::onGetResponse(ZVHttpPacket& request, const boost::shared_ptr<ZVHttpPacket>& response)
{
    m_lastProgress = PR_IntervalNow();
    m_profile.requestCompleted(true);
    boost::shared_ptr<ZVRequest> asked;
    std::map<ZVHttpPacket*, boost::shared_ptr<ZVRequest> >::iterator it = m_active.find(&request);
    if (it != m_active.end()) {
        // Holds on to the request, because erasing the map entry would otherwise free it while
        // block is still in use.
        asked = it->second;
        m_active.erase(it);
    }
    const ZVBlock* block = asked ? asked->asBlock() : nullptr;
    if (!asked) {
        ZVLOG_OBJ_DEBUG(this, "Got an http packet for an canceled/unrequested block from %s", m_url.c_str());
    } else if (block == nullptr) {
        ZVLOG_OBJ_ERROR(this, "Expected a ZVBlock, got %s", asked->log().c_str());
    } else if (!isClosing()) {
        const unsigned long long offset = m_torrent.getPieceOffset(block->m_piece);
        std::string why;
        // Counted before the range check, so bytes of a refused answer are in the statistics too.
        if (m_connMan != nullptr)
            m_connMan->updateStats(peerType(), response->body.length);
        if (offset == ZVFileLayout::NO_OFFSET) {
            ZVLOG_OBJ_WARN(this, "Can't find the offset of piece %u for encryption", block->m_piece);
            scheduleDeletion();
            return;
        }
        if (!rangeAnswerMatches(*response, offset + block->m_begin, block->m_length, &why)) {
            ZVLOG_OBJ_DEBUG(this, "Got the wrong response from %s for block %s: len = %u", m_url.c_str(),
                            block->log().c_str(), (unsigned int)response->body.length);
            dropMisbehaving(why.c_str());
            return;
        }
        ZVLOG_OBJ_DEBUG(this, "got block %s from %s", block->log().c_str(), m_url.c_str());
        // Encryption happens in place, at the block's position in the whole resource, the same
        // number its range began with. It has to follow the length check, because it touches
        // m_length bytes, and to precede delivery. Data from a source marked as already encrypted
        // is passed on as it came.
        ZVStreamEncrypter* cipher = m_torrent.getEncrypter();
        if (cipher != nullptr && !m_cdnEncrypted)
            cipher->encrypt(response->body.data, block->m_length, offset + block->m_begin);
        // The body is exactly the block (checked above); storage may take it.
        ZVHttpDownload* ranged = httpDownload();
        const ZVResult r = ranged != nullptr ? ranged->gotBody(*block, response->body, peerType())
                           : m_download ? m_download->gotBlock(*block, response->body.data, block->m_length, peerType())
                                        : ZV_FAILURE;
        // From here on response->body must not be read, since gotBody may have handed its storage
        // over. A good block clears the reconnect delay.
        if (r == ZV_OK) {
            m_gotGoodBlock = true;
            m_reconnectDelay = reconnectDelay(false);
        } else {
            ZVLOG_OBJ_INFO(this, "block %s from %s refused: %s", block->log().c_str(), m_url.c_str(),
                           ZVResult_name(r));
            scheduleDeletion();
            return;
        }
    }
    // Closing may have begun before this answer or during the delivery above, and then there is
    // nothing left to decide.
    if (isClosing())
        return;
    // This is the point between two blocks where a source that is no longer needed, or has gone
    // quiet, is let go. Without a connection manager only the silence counts.
    if ((m_connMan != nullptr && !m_connMan->needHttpConnection(this)) || shouldDisconnect()) {
        ZVLOG_OBJ_DEBUG(this, "Disconnecting from %s", m_url.c_str());
        scheduleDeletion();
    }
}

// Forgets the request, and a packet without an entry does no harm because erase then finds
// nothing. The two ways of closing differ in the delay they leave: an error status puts back the
// full one, while a broken line leaves it as it was, which is zero after a good block.
void ZVHttpPeerConn::onGetFailure(ZVHttpPacket& request, const boost::shared_ptr<ZVHttpPacket>& response,
                                  ZVResult code)
{
    logFailure(response, code);
    m_profile.requestCompleted(false);
    m_active.erase(&request);
    // An error status for a range inside the size the HEAD confirmed is the
    // server refusing the source; a broken line is not.
    if (code == ZV_OK && response)
        dropMisbehaving("error status for a range");
    else
        scheduleDeletion();
}

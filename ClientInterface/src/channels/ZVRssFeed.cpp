/*
 * Drives one channel from its timer to saved packages. tick() starts a read through the loader
 * once m_readAt has passed, httpResult() matches a finished request by its serial, and update() or
 * handleAtomFeed() turns the document's items into queued links. processZelvoQ() starts the next
 * package fetch; each finished fetch is saved or reported through m_sink and then calls it again.
 * m_zelvos remembers links so that they aren't queued twice, and m_remaining limits the fetches
 * that follow one document. The free functions decide which URLs and addresses a channel may
 * reach.
 */
#include "ZVRssFeed.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <boost/filesystem/operations.hpp>

#include "ZVBase64.h"
#include "ZVBuf.h"
#include "ZVByteRange.h"
#include "ZVCiText.h"
#include "ZVCoreMsg.h"
#include "ZVException.h"
#include "ZVHttpRequest.h"
#include "ZVLog.h"
#include "ZVMetaInfo.h"
#include "ZVNetAddr.h"
#include "ZVRand.h"
#include "ZVRssItem.h"
#include "ZVRuntime.h"
#include "ZVStanza.h"
#include "ZVUrl.h"
#include "ZVUtil.h"
#include "ZVXmlFormatConsts.h"

namespace {

// PR_Now() counts microseconds and so does m_readAt; intervals given in seconds are multiplied by
// this.
const int64_t rssFeedMicros = 1000000;

int64_t rssFeedNow() { return static_cast<int64_t>(PR_Now()); }

std::string rssFeedTrim(const std::string& s)
{
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return std::string();
    // The last kept position plus one, less b, is the length: for " 42\n" b is 1 and the last
    // digit sits at 2, so substr(1, 2) gives "42".
    return s.substr(b, s.find_last_not_of(" \t\r\n") + 1 - b);
}

// A run of decimal digits (optionally negative) with white space around it.
bool rssFeedParseInt(const std::string& text, bool allowNegative, int64_t* out)
{
    const std::string t = rssFeedTrim(text);
    size_t i = 0;
    bool negative = false;
    if (allowNegative && !t.empty() && t[0] == '-') {
        negative = true;
        i = 1;
    }
    // Ten digits at most keep v far inside 64 bits, so the loop needs no overflow test, but
    // callers must still check the 32-bit range. Empty text and a lone "-" fail here too. *out is
    // written only on success.
    if (i >= t.size() || t.size() - i > 10)
        return false;
    int64_t v = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9')
            return false;
        v = v * 10 + (t[i] - '0');
    }
    *out = negative ? -v : v;
    return true;
}

std::wstring rssFeedWide(const std::string& utf8)
{
    // Text that can't be converted becomes an empty string, so a malformed title or folder name
    // doesn't stop the reading of a whole document.
    try {
        return ZVUtil_UTF8toWstr(ZVByteRange(utf8));
    } catch (const ZVException&) {
        return std::wstring();
    }
}

std::string rssFeedUtf8(const std::wstring& text)
{
    try {
        return ZVUtil_wstrToUTF8(text);
    } catch (const ZVException&) {
        return std::string();
    }
}

// Writes the whole body and makes sure it reached the file; on any failure
// nothing is left behind.
ZVResult rssFeedWriteFile(const std::string& path, const char* data, size_t length)
{
    // O_EXCL makes the call fail if the name already exists, so an existing file is never
    // overwritten, nor removed by the cleanup below.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        ZVLOG_ERROR("Could not create RSS package file %s: %s", path.c_str(), std::strerror(errno));
        return ZV_ERR_IO_ERROR;
    }
    size_t done = 0;
    bool ok = true;
    while (done < length) {
        // write() may take only part of the data, so done advances by what was accepted. An
        // interrupted call is repeated; a return of 0 counts as failure, since repeating it might
        // never end.
        const ssize_t n = ::write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Kept before close(), which may overwrite the errno of a failed write.
    const int savedErrno = errno;
    if (::close(fd) != 0)
        ok = false;
    if (!ok) {
        ZVLOG_ERROR("Could not write RSS package file %s: %s", path.c_str(), std::strerror(savedErrno));
        ::unlink(path.c_str());
        return ZV_ERR_IO_ERROR;
    }
    return ZV_OK;
}

// Takes the address in host byte order, so the first octet is the top byte. True means refused,
// and *why is set only then.
bool rssFeedV4Refused(uint32_t a, bool allowLoopback, std::string* why)
{
    const bool loopback = (a >> 24) == 127 || (a >> 24) == 0;
    if (loopback) {
        if (allowLoopback)
            return false;
        *why = "loopback address";
        return true;
    }
    if ((a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8 || (a >> 22) == (100u << 2 | 1u)) {
        *why = "private address";
        return true;
    }
    if ((a >> 16) == 0xA9FE) {
        *why = "link-local address";
        return true;
    }
    // A top nibble of 0xE is multicast (224 to 239) and 0xF is the reserved range up to
    // 255.255.255.255.
    if ((a >> 28) >= 0xE) {
        *why = "multicast or reserved address";
        return true;
    }
    return false;
}

bool rssFeedV6Refused(const in6_addr& a, bool allowLoopback, std::string* why)
{
    const uint8_t* b = a.s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a) || IN6_IS_ADDR_V4COMPAT(&a)) {
        const uint32_t v4 = (uint32_t(b[12]) << 24) | (uint32_t(b[13]) << 16) | (uint32_t(b[14]) << 8) | b[15];
        if (!IN6_IS_ADDR_V4COMPAT(&a) || v4 > 1)
            return rssFeedV4Refused(v4, allowLoopback, why);
    }
    if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) {
        if (allowLoopback)
            return false;
        *why = "loopback address";
        return true;
    }
    // The mask drops the lowest bit, so both fc and fd as first byte match (fc00::/7).
    if ((b[0] & 0xFE) == 0xFC) {
        *why = "private address";
        return true;
    }
    // Only the top two bits of the second byte count, so fe80 to febf match (fe80::/10).
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) {
        *why = "link-local address";
        return true;
    }
    if (b[0] == 0xFF) {
        *why = "multicast address";
        return true;
    }
    return false;
}

}  // namespace

std::string ZVRssFeed_generateSubscriptionId()
{
    static const char digits[] = "0123456789ABCDEF";
    std::string id(32, '0');
    // The random number indexes digits directly, so it has to stay within 0 to 15. Each character
    // then carries four bits, 128 for the whole id.
    for (char& c : id)
        c = digits[ZVRand_getRand(16)];
    return id;
}

bool ZVRssFeed_urlAllowed(const std::string& url, bool allowLoopback, std::string* why)
{
    // An empty reason means allowed. Each later stage runs only while it is still empty, so the
    // first refusal is the one reported and a URL that didn't parse is never examined further.
    std::string reason;
    std::string host;
    try {
        ZVUrl parsed(url, 80);
        std::string scheme = parsed.scheme;
        for (char& c : scheme)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (scheme != "http://" && scheme != "https://")
            reason = "only http and https are fetched";
        host = parsed.host;
    } catch (const ZVException& e) {
        reason = "bad URL";
    }
    if (reason.empty()) {
        // getaddrinfo() takes IPv6 literals without the brackets a URL needs: "[::1]" becomes
        // "::1".
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        std::string lower = host;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A trailing dot only marks a name as fully qualified, so "localhost." must be caught like
        // "localhost".
        while (!lower.empty() && lower.back() == '.')
            lower.pop_back();
        // ".localhost" has 10 characters; a longer name ending in it, such as "a.localhost", is
        // local too, while "mylocalhost" isn't.
        const bool localName = lower == "localhost" ||
                               (lower.size() > 10 && lower.compare(lower.size() - 10, 10, ".localhost") == 0);
        if (localName && !allowLoopback)
            reason = "loopback address";
    }
    if (reason.empty()) {
        // Address literals only, in every spelling the resolver would take
        // ("2130706433", "0x7f.1"): a name is judged by the address it is
        // connected to, where no later answer of the resolver can differ.
        addrinfo hints;
        std::memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        // With this flag getaddrinfo() fails on a name instead of looking it up. That failure
        // leaves reason empty, so the name passes this stage.
        hints.ai_flags = AI_NUMERICHOST;
        addrinfo* list = nullptr;
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0) {
            for (addrinfo* ai = list; ai != nullptr && reason.empty(); ai = ai->ai_next) {
                if (ai->ai_family == AF_INET) {
                    const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
                    // The return value can be ignored: a refusal always fills reason, which also
                    // ends the loop. ntohl() supplies the host byte order the check expects.
                    rssFeedV4Refused(ntohl(sin->sin_addr.s_addr), allowLoopback, &reason);
                } else if (ai->ai_family == AF_INET6) {
                    const sockaddr_in6* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
                    rssFeedV6Refused(sin6->sin6_addr, allowLoopback, &reason);
                }
            }
            ::freeaddrinfo(list);
        }
    }
    if (why != nullptr)
        *why = reason;
    return reason.empty();
}

bool ZVRssFeed_addressAllowed(const ZVNetAddr& address, bool allowLoopback, std::string* why)
{
    std::string reason;
    const boost::asio::ip::address& a = address.address;
    if (a.is_v4()) {
        // to_uint() is already in host byte order, so no ntohl() is needed here, unlike with a
        // sockaddr.
        rssFeedV4Refused(a.to_v4().to_uint(), allowLoopback, &reason);
    } else if (a.is_v6()) {
        const boost::asio::ip::address_v6::bytes_type bytes = a.to_v6().to_bytes();
        in6_addr v6;
        // Both sides hold the 16 bytes in network order, so a plain copy is enough.
        std::memcpy(v6.s6_addr, bytes.data(), sizeof v6.s6_addr);
        rssFeedV6Refused(v6, allowLoopback, &reason);
    } else {
        reason = "bad address";
    }
    if (why != nullptr)
        *why = reason;
    return reason.empty();
}

boost::function<bool(const ZVNetAddr&)> ZVRssFeed_addressCheck(
    bool allowLoopback, const boost::function<void(const std::string& why)>& refused)
{
    return [allowLoopback, refused](const ZVNetAddr& address) {
        std::string why;
        if (ZVRssFeed_addressAllowed(address, allowLoopback, &why))
            return true;
        if (refused)
            refused(address.address.to_string() + ": " + why);
        return false;
    };
}

// m_readAt starts at the largest value, so tick() does nothing until setSubscribed(),
// setUpdateInterval() or scheduleReadAfter() brings the time forward. Even then checkNow() needs
// m_subscribed, which starts false.
ZVRssFeed::ZVRssFeed(const std::string& url, int32_t fifo, const Loader& loader, const Sink& sink,
                     uint32_t interval, const boost::filesystem::wpath& channelFolder, bool isNew)
    : m_autodownload(false), m_givenUrl(url), m_subscribed(false), m_newSubscription(isNew),
      m_updateInterval(interval), m_readAt(std::numeric_limits<int64_t>::max()), m_fifo(fifo), m_remaining(0),
      m_queue(new ZVRssQueue()), m_channelFolder(channelFolder), m_loader(loader), m_sink(sink)
{
}

// Defaults come first and the saved tags then overwrite them, so a missing tag keeps its default:
// not subscribed, interval 0 and a fifo of -1, meaning no limit. m_readAt of 0 makes the first
// tick() read a subscribed channel.
ZVRssFeed::ZVRssFeed(const ZVStanza& element, const Loader& loader, const Sink& sink,
                     const boost::filesystem::wpath& channelFolder)
    : m_autodownload(false), m_subscribed(false), m_newSubscription(false), m_updateInterval(0), m_readAt(0),
      m_fifo(-1), m_remaining(0), m_queue(new ZVRssQueue()), m_channelFolder(channelFolder), m_loader(loader),
      m_sink(sink)
{
    for (const boost::shared_ptr<ZVStanza>& child : element.children)
        savedFileScan(*child);
}

ZVRssFeed::~ZVRssFeed() { cancelRequests(); }

void ZVRssFeed::savedFileScan(const ZVStanza& c)
{
    int64_t v = 0;
    if (c.tagMatches("Title"))
        m_title = rssFeedWide(c.text);
    else if (c.tagMatches("Link"))
        m_link = c.text;
    else if (c.tagMatches("Description"))
        m_description = c.text;
    else if (c.tagMatches("GivenUrl"))
        m_givenUrl = c.text;
    else if (c.tagMatches("SubscriptionId"))
        m_subscriptionId = c.text;
    else if (c.tagMatches("RssZelvo")) {
        // Restored links count as known, so a restart doesn't fetch their packages again. They
        // start unmarked and are forgotten at the first document that no longer lists them.
        boost::shared_ptr<ZelvoRef> ref(new ZelvoRef());
        for (const boost::shared_ptr<ZVStanza>& z : c.children) {
            if (z->tagMatches("ZelvoUrl"))
                ref->ZelvoUrl = z->text;
            else if (z->tagMatches("Guid"))
                ref->Guid = z->text;
        }
        m_zelvos.push_back(ref);
    } else if (c.tagMatches("Autodownload"))
        m_autodownload = std::atoi(c.text.c_str()) != 0;
    else if (c.tagMatches("Subscribed"))
        m_subscribed = std::atoi(c.text.c_str()) != 0;
    else if (c.tagMatches("UpdateInterval")) {
        // Ten digits can reach 9999999999, past the 4294967295 that fits, hence the range test.
        // Text that fails either test leaves the earlier value in place.
        if (rssFeedParseInt(c.text, false, &v) && v <= std::numeric_limits<uint32_t>::max())
            m_updateInterval = static_cast<uint32_t>(v);
    } else if (c.tagMatches("Fifo")) {
        // A minus sign is accepted because negative values lift the fetch limit.
        if (rssFeedParseInt(c.text, true, &v) && v >= std::numeric_limits<int32_t>::min() &&
            v <= std::numeric_limits<int32_t>::max())
            m_fifo = static_cast<int32_t>(v);
    } else if (c.tagMatches("ReadAt")) {
        // A loaded channel is read at once, whatever the last run planned.
    } else if (c.tagMatches("SaveDir")) {
        // The folder is stored as Base64 over UTF-8, the reverse of what toXml_append() writes.
        const std::vector<char> bytes = ZVBase64::Decode(c.text);
        m_saveDir = rssFeedWide(std::string(bytes.begin(), bytes.end()));
    } else
        ZVLOG_OBJ_DEBUG(this, "Unrecognized RSSFeed stanza tag <%s>", c.tag.c_str());
}

void ZVRssFeed::initialize(const Loader& loader, const Sink& sink, const boost::filesystem::wpath& channelFolder)
{
    // Requests already running aren't touched; the new callbacks serve later fetches and records.
    m_loader = loader;
    m_sink = sink;
    m_channelFolder = channelFolder;
}

void ZVRssFeed::setSubscribed(bool on)
{
    m_subscribed = on;
    // Subscribing thus leads to a read on the next tick(). After unsubscribing the time is due as
    // well, but checkNow() returns early while m_subscribed is false.
    m_readAt = 0;
}

void ZVRssFeed::setUpdateInterval(uint32_t seconds)
{
    m_updateInterval = seconds < 300 ? 300 : seconds;
    // The interval is widened before multiplying, since 300 seconds is 300000000 microseconds and
    // 4295 seconds would already overflow 32 bits.
    const int64_t at = rssFeedNow() + static_cast<int64_t>(m_updateInterval) * rssFeedMicros;
    // Only ever moves the read closer: with an interval of 300, a read due in an hour is pulled to
    // five minutes from now, while one due in a minute stays.
    if (at < m_readAt)
        m_readAt = at;
}

void ZVRssFeed::scheduleReadAfter(uint32_t seconds)
{
    // Replaces the planned time outright, so unlike setUpdateInterval() it can also postpone a
    // read.
    m_readAt = rssFeedNow() + static_cast<int64_t>(seconds) * rssFeedMicros;
}

void ZVRssFeed::tick()
{
    if (rssFeedNow() >= m_readAt)
        checkNow();
}

void ZVRssFeed::checkNow()
{
    // m_readAt isn't advanced while a read is running, so tick() keeps calling here; the
    // m_readRequest test is what prevents a second request.
    if (m_readRequest || !m_subscribed || !m_loader)
        return;
    m_readRequest = m_loader(this, m_givenUrl);
    if (!m_readRequest) {
        // Refused before it started: tried again at the next interval, as a
        // failed read would be.
        ZVLOG_OBJ_ERROR(this, "Error return reading RSS feed %s: %s",
                        m_givenUrl.c_str(), ZVResult_name(ZV_ERR_INVALID_URL));
        scheduleReadAfter(m_updateInterval);
    }
}

bool ZVRssFeed::httpResult(ZVCoreMsg* msg)
{
    // An id of 0 stands for no request and is turned away before any serial is compared.
    if (msg == nullptr || msg->requestId == 0)
        return false;
    if (m_readRequest && m_readRequest->serial() == msg->requestId) {
        // The request goes once the document is read (its outcome is in).
        boost::shared_ptr<ZVHttpRequest> request = m_readRequest;
        handleRssFeedResponse(*request, msg->result);
        return true;
    }
    for (const boost::shared_ptr<ZelvoRef>& ref : m_zelvos) {
        if (ref->fetch && ref->fetch->serial() == msg->requestId) {
            // The extra reference keeps the record alive should the list drop it while the result
            // is handled.
            boost::shared_ptr<ZelvoRef> keep = ref;
            loadZelvoResult(*keep, msg->result);
            return true;
        }
    }
    return false;
}

void ZVRssFeed::handleRssFeedResponse(ZVHttpRequest& request, ZVResult result)
{
    const ZVBuf* body = request.getReturnText();
    if (result != ZV_OK) {
        ZVLOG_OBJ_ERROR(this, "Error return reading RSS feed %s: %s", m_givenUrl.c_str(), ZVResult_name(result));
    } else if (body == nullptr || body->length == 0) {
        ZVLOG_OBJ_ERROR(this, "Empty return reading RSS feed %s", m_givenUrl.c_str());
    } else {
        // The body is a pointer with a length, while the parser takes a C string; the copy
        // supplies the terminating zero.
        const std::string text(body->data, body->length);
        const boost::shared_ptr<ZVStanza> root = ZVStanza::loadXMLSingle(text.c_str(), false);
        bool read = false;
        if (root) {
            ZVLOG_OBJ_DEBUG(this, "Feed data for %s:\n%s", m_givenUrl.c_str(), text.c_str());
            // RSS keeps its contents in a channel element below the root, whereas an Atom
            // document's root is the feed itself. A document that is neither counts as invalid,
            // even if it is well-formed XML.
            if (const ZVStanza* channel = root->findStanza("Channel")) {
                update(*channel);
                read = true;
            } else if (root->tagMatches("Feed")) {
                handleAtomFeed(*root);
                read = true;
            }
        }
        if (!read) {
            ZVLOG_OBJ_ERROR(this, "Got invalid XML for feed %s", m_givenUrl.c_str());
        } else {
            // A new channel gets its id only when its first document has been read, so a failed
            // first read leaves it new and the next one tries again. Later reads keep the id.
            if (m_newSubscription) {
                if (!m_subscriptionId.empty())
                    ZVLOG_OBJ_ERROR(this, "subscriptionId already exists");
                m_subscriptionId = ZVRssFeed_generateSubscriptionId();
            }
            const std::string title = titleUtf8();
            if (m_sink)
                m_sink(ZVCoreMsg_createRssUpdate(m_subscriptionId.c_str(), m_givenUrl.c_str(), m_newSubscription,
                                                 title.c_str(), m_link.c_str()));
            // Cleared after the record is built, so that the first update still goes out flagged
            // as new.
            m_newSubscription = false;
        }
    }
    // Reached on success and failure alike, so a broken feed is retried at the normal interval and
    // not on each tick. Releasing m_readRequest lets checkNow() start the next read.
    scheduleReadAfter(m_updateInterval);
    m_readRequest.reset();
}

void ZVRssFeed::update(const ZVStanza& channel)
{
    for (const boost::shared_ptr<ZVStanza>& child : channel.children) {
        const ZVStanza& c = *child;
        if (c.tagMatches("Title"))
            m_title = rssFeedWide(c.text);
        else if (c.tagMatches("Link"))
            m_link = c.text;
        else if (c.tagMatches("Description"))
            m_description = c.text;
        else if (c.tagMatches("Item")) {
            ZVRssItem item;
            item.fromRssXml(c);
            // An item without links yields an empty pointer and is skipped.
            if (boost::shared_ptr<ZVRssQueue> links = item.scanZelvos(nullptr))
                loadNewZelvoUrls(*links);
        } else
            ZVLOG_OBJ_DEBUG(this, "Unrecognized RSSFeed stanza tag <%s>", c.tag.c_str());
    }
    // The order matters. The items above have marked the known links they list, so the unmarked
    // ones can go now. processZelvoQ() adds its records unmarked, so running it before the cleanup
    // would lose them at once.
    cleanExpiredZelvos();
    // Each document refills the allowance. With a fifo of 2 and five new links, two packages are
    // fetched and the other three are merely remembered.
    m_remaining = m_fifo;
    processZelvoQ();
}

void ZVRssFeed::handleAtomFeed(const ZVStanza& root)
{
    for (const boost::shared_ptr<ZVStanza>& child : root.children) {
        const ZVStanza& c = *child;
        if (c.tagMatches("Title"))
            m_title = rssFeedWide(c.text);
        else if (c.tagMatches("Link"))
            m_link = c.text;
        else if (c.tagMatches("Subtitle"))
            m_description = c.text;
        else if (c.tagMatches("Entry")) {
            ZVRssItem item;
            item.fromAtomXml(c);
            if (boost::shared_ptr<ZVRssQueue> links = item.scanZelvos(nullptr))
                loadNewZelvoUrls(*links);
        } else
            ZVLOG_OBJ_DEBUG(this, "Unrecognized RSSFeed stanza tag <%s>", c.tag.c_str());
    }
    // Mark, clean up, refill, fetch: the same sequence as in update(), and for the same reasons.
    cleanExpiredZelvos();
    m_remaining = m_fifo;
    processZelvoQ();
}

void ZVRssFeed::loadNewZelvoUrls(const ZVRssQueue& links)
{
    // Checked against what was known and queued before this item: the same
    // URL twice within one item stays twice.
    std::vector<boost::shared_ptr<ZVRssQueueEntry> > fresh;
    for (const boost::shared_ptr<ZVRssQueueEntry>& link : links) {
        bool known = false;
        for (const boost::shared_ptr<ZelvoRef>& ref : m_zelvos)
            if (ref->ZelvoUrl == link->url) {
                // The mark is what carries this record through the next cleanExpiredZelvos().
                ref->marked = true;
                known = true;
                break;
            }
        if (known)
            continue;
        bool queued = false;
        // Entries can still be waiting from an earlier document or from a previous item of this
        // one; they aren't in m_zelvos yet, so that list alone would miss them.
        for (const boost::shared_ptr<ZVRssQueueEntry>& q : *m_queue)
            if (q->url == link->url) {
                queued = true;
                break;
            }
        if (!queued)
            fresh.push_back(link);
    }
    for (const boost::shared_ptr<ZVRssQueueEntry>& link : fresh) {
        ZVLOG_OBJ_DEBUG(this, "Adding new url %s to be loaded and scanned", link->url.c_str());
        m_queue->push_back(link);
    }
}

void ZVRssFeed::cleanExpiredZelvos()
{
    // A link missing from the latest document is forgotten, and if it returns later it is treated
    // as new. Survivors have their mark cleared, so the next document must list them again.
    // Erasing a record also drops its running fetch, whose result httpResult() then no longer
    // recognizes.
    for (std::list<boost::shared_ptr<ZelvoRef> >::iterator i = m_zelvos.begin(); i != m_zelvos.end();) {
        if (!(*i)->marked) {
            i = m_zelvos.erase(i);
        } else {
            (*i)->marked = false;
            ++i;
        }
    }
}

void ZVRssFeed::processZelvoQ()
{
    while (!m_queue->empty()) {
        boost::shared_ptr<ZVRssQueueEntry> entry = m_queue->front();
        m_queue->pop_front();
        boost::shared_ptr<ZelvoRef> ref(new ZelvoRef());
        ref->ZelvoUrl = entry->url;
        ref->Guid = entry->guid;
        // Recorded before the outcome is known: httpResult() looks for the serial here, and a link
        // that was refused or skipped isn't queued again while the feed lists it.
        m_zelvos.push_back(ref);
        // With the allowance used up, the remaining entries are only remembered. A negative
        // allowance never reaches 0, so it means no limit.
        if (m_remaining == 0)
            continue;
        if (m_loader)
            ref->fetch = m_loader(this, entry->url);
        if (m_remaining > 0)
            --m_remaining;
        // Stops after starting one fetch and leaves the rest queued; loadZelvoResult() comes back
        // for them. They must stay queued because a failure may free the allowance for the next
        // one.
        if (ref->fetch)
            return;
        // Refused before it started: reported like a failed fetch, and the
        // next entry gets the allowance.
        ZVLOG_OBJ_ERROR(this, "Error return reading Zelvo file %s: %s",
                        entry->url.c_str(), ZVResult_name(ZV_ERR_INVALID_URL));
        giveAllowanceBack();
        processZelvoHttpError(*ref, ZV_ERR_INVALID_URL);
    }
}

void ZVRssFeed::giveAllowanceBack()
{
    // A failed fetch doesn't count: with a fifo of 1, starting the first link takes m_remaining to
    // 0, its failure restores 1, and the second link is fetched instead. Negative values stay as
    // they are.
    if (m_remaining != -1 && m_remaining >= 0)
        ++m_remaining;
}

void ZVRssFeed::loadZelvoResult(ZelvoRef& ref, ZVResult result)
{
    if (result == ZV_OK) {
        std::string path;
        // Reads the body through ref.fetch, as the error log below does for the URL, so the
        // request is released only after both. It must also be settled whether the allowance comes
        // back before processZelvoQ() looks at it.
        const ZVResult r = processZelvoHttpResponse(ref, &path);
        if (r == ZV_OK) {
            const std::string title = titleUtf8();
            if (m_sink)
                m_sink(ZVCoreMsg_createRssNewZelvo(path.c_str(), ref.Guid.c_str(), ref.ZelvoUrl.c_str(),
                                                   title.c_str(), m_givenUrl.c_str(), m_autodownload));
        } else {
            giveAllowanceBack();
            processZelvoHttpError(ref, r);
        }
    } else {
        ZVLOG_OBJ_ERROR(this, "Error return reading Zelvo file %s: %s",
                        ref.fetch->getUrl().c_str(), ZVResult_name(result));
        giveAllowanceBack();
        processZelvoHttpError(ref, result);
    }
    ref.fetch.reset();
    processZelvoQ();
}

ZVResult ZVRssFeed::processZelvoHttpResponse(ZelvoRef& ref, std::string* savedPath)
{
    const ZVBuf* body = ref.fetch->getReturnText();
    if (body == nullptr || body->length == 0) {
        ZVLOG_OBJ_ERROR(this, "Empty return reading Zelvo file %s", ref.fetch->getUrl().c_str());
        return ZV_ERR_EMPTY_FILE;
    }
    // A body of exactly kMaxFetchBytes still passes.
    if (body->length > kMaxFetchBytes)
        return ZV_ERR_BAD_DATA;
    boost::shared_ptr<ZVMetaInfo> meta;
    // The body has to parse as a package before anything is created on disk. The parsed result
    // serves only as this test; what gets saved is the body as received.
    const ZVResult parsed = ZVMetaInfo::createFromBuf(body->data, body->length, 7, &meta);
    if (parsed != ZV_OK)
        return parsed;
    static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    // Each package gets a folder of its own with 32 random characters, which is why the fixed file
    // name below doesn't collide.
    std::wstring name(32, L'0');
    for (wchar_t& c : name)
        c = static_cast<wchar_t>(alphabet[ZVRand_getRand(36)]);
    const boost::filesystem::wpath folder = m_channelFolder / name;
    // Packages of strangers: the folder is the user's alone.
    if (ZV_MkDirAndParents(folder, 0700) != ZV_OK) {
        ZVLOG_OBJ_ERROR(this, "Could not create Zelvo file directory for RSS: %s", ZVCi_pathText(folder).c_str());
        return ZV_ERR_IO_ERROR;
    }
    // Never a name from the response or the URL: those are the sender's.
    const boost::filesystem::wpath file = folder / L"package.zelvo";
    std::string path;
    try {
        path = ZVUtil_wstrToUTF8(file.wstring());
    } catch (const ZVException& e) {
        ZVLOG_OBJ_DEBUG(this, "Exception: %s", e.toStr().c_str());
        return ZV_ERR_IO_ERROR;
    }
    // *savedPath is set only after this has succeeded, so the caller never announces a path
    // without a complete file.
    const ZVResult written = rssFeedWriteFile(path, body->data, body->length);
    if (written != ZV_OK) {
        boost::system::error_code ignored;
        // rssFeedWriteFile() leaves no file behind, so the folder is empty and a non-recursive
        // remove is enough. Its own error is dropped in favour of the write error, which is the
        // one to report.
        boost::filesystem::remove(folder, ignored);
        return written;
    }
    *savedPath = path;
    return ZV_OK;
}

void ZVRssFeed::processZelvoHttpError(const ZelvoRef& ref, ZVResult result)
{
    // A named string, because c_str() must remain valid until the record has been created.
    const std::string title = titleUtf8();
    if (m_sink)
        m_sink(ZVCoreMsg_createRssGetFailed(result, ref.Guid.c_str(), ref.ZelvoUrl.c_str(), title.c_str(),
                                            m_givenUrl.c_str()));
}

void ZVRssFeed::notifyUnsubscribe()
{
    // A channel that is still new has never been announced with an id, so there is nothing to
    // withdraw.
    if (m_newSubscription || !m_sink)
        return;
    const std::string title = titleUtf8();
    m_sink(ZVCoreMsg_createRssUnsubscribed(m_subscriptionId.c_str(), m_givenUrl.c_str(), title.c_str(),
                                           m_link.c_str()));
}

void ZVRssFeed::cancelRequests()
{
    // Links whose fetch is dropped here remain in m_zelvos and so still count as known. With
    // m_readRequest empty, a later checkNow() can start a fresh read.
    m_readRequest.reset();
    for (const boost::shared_ptr<ZelvoRef>& ref : m_zelvos)
        ref->fetch.reset();
}

std::string ZVRssFeed::titleUtf8() const { return rssFeedUtf8(m_title); }

void ZVRssFeed::toXml_append(std::stringstream& out, int level) const
{
    const ZVXmlFormatConsts fmt(level);
    // Nested tags sit two levels deeper, so level 2 gives 4, while a negative level is handed on
    // unchanged.
    const ZVXmlFormatConsts inner(level < 0 ? level : level + 2);
    // Empty strings are left out; the loading constructor starts them empty, so they read back the
    // same.
    if (!m_title.empty())
        ZVUtil_XMLWriteTag_append(out, fmt, "Title", m_title);
    if (!m_link.empty())
        ZVUtil_XMLWriteTag_append(out, fmt, "Link", m_link);
    if (!m_description.empty())
        ZVUtil_XMLWriteTag_append(out, fmt, "Description", m_description);
    if (!m_subscriptionId.empty())
        ZVUtil_XMLWriteTag_append(out, fmt, "SubscriptionId", m_subscriptionId);
    out << fmt.indent << "<Autodownload>" << (m_autodownload ? 1 : 0) << "</Autodownload>" << fmt.newline;
    // Only known links are saved. Entries still waiting in m_queue are not, so after a restart
    // they count as new when the document lists them again.
    for (const boost::shared_ptr<ZelvoRef>& ref : m_zelvos) {
        out << fmt.indent << "<RssZelvo>" << fmt.newline;
        if (!ref->ZelvoUrl.empty())
            ZVUtil_XMLWriteTag_append(out, inner, "ZelvoUrl", ref->ZelvoUrl);
        if (!ref->Guid.empty())
            ZVUtil_XMLWriteTag_append(out, inner, "Guid", ref->Guid);
        out << fmt.indent << "</RssZelvo>" << fmt.newline;
    }
    if (!m_givenUrl.empty())
        ZVUtil_XMLWriteTag_append(out, fmt, "GivenUrl", m_givenUrl);
    out << fmt.indent << "<Subscribed>" << (m_subscribed ? 1 : 0) << "</Subscribed>" << fmt.newline;
    out << fmt.indent << "<UpdateInterval>" << m_updateInterval << "</UpdateInterval>" << fmt.newline;
    out << fmt.indent << "<ReadAt>" << m_readAt << "</ReadAt>" << fmt.newline;
    out << fmt.indent << "<Fifo>" << m_fifo << "</Fifo>" << fmt.newline;
    if (!m_saveDir.empty()) {
        // Base64 keeps markup characters in a folder name from disturbing the XML. A name that
        // can't be converted to UTF-8 is written as empty content.
        const std::string utf8 = rssFeedUtf8(m_saveDir);
        out << fmt.indent << "<SaveDir>" << ZVBase64::Encode(ZVByteRange(utf8), true) << "</SaveDir>"
            << fmt.newline;
    }
}

#include "ZVRssItem.h"

#include <cstring>

#include "ZVException.h"
#include "ZVLog.h"
#include "ZVStanza.h"
#include "ZVUrl.h"

const char* const ZVRss_webDomainSuffix = ".com";

namespace {

const char rssItemMarker[] = ".zelvo";
const size_t rssItemMarkerLength = sizeof(rssItemMarker) - 1;

bool rssItemIsAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Characters that may continue a URL outside its query ("?" is among them).
bool rssItemIsUrlChar(char c)
{
    return rssItemIsAlnum(c) || (c != '\0' && std::strchr("+-=._/*(),@%'$:;&!?#", c) != nullptr);
}

bool rssItemIsQueryChar(char c)
{
    return rssItemIsAlnum(c) || (c != '\0' && std::strchr("&=#;", c) != nullptr);
}

bool rssItemIsTrailer(char c) { return c == '.' || c == ',' || c == '?'; }

// The end of the URL that begins at begin, moved back over one final ".",
// "," or "?"; never looks further than limit.
size_t rssItemUrlEnd(const std::string& text, size_t begin, size_t limit)
{
    size_t e = SearchNonUrlChar(text, begin, limit);
    if (e > begin && rssItemIsTrailer(text[e - 1]))
        --e;
    return e;
}

bool rssItemAcceptUrl(const std::string& url)
{
    try {
        ZVUrl parsed(url, 80);
        (void)parsed;
        return true;
    } catch (const ZVException& e) {
        ZVLOG_ERROR("%s", e.toStr().c_str());
        return false;
    }
}

// The last occurrence of what within [from, to), or npos.
size_t rssItemFindLast(const std::string& text, const char* what, size_t from, size_t to)
{
    const size_t n = std::strlen(what);
    if (to < from + n)
        return std::string::npos;
    for (size_t p = to - n + 1; p-- > from;)
        if (text.compare(p, n, what) == 0)
            return p;
    return std::string::npos;
}

void rssItemAdd(ZVRssQueue& queue, const std::string& url, const std::string& guid)
{
    queue.push_back(boost::shared_ptr<ZVRssQueueEntry>(new ZVRssQueueEntry(url, guid)));
}

}  // namespace

size_t SearchNonUrlChar(const std::string& text, size_t pos, size_t limit)
{
    const size_t end = limit < text.size() ? limit : text.size();
    bool inQuery = false;
    for (; pos < end; ++pos) {
        const char c = text[pos];
        if (!inQuery) {
            if (c == '?')
                inQuery = true;
            else if (!rssItemIsUrlChar(c))
                return pos;
        } else if (!rssItemIsQueryChar(c)) {
            return pos;
        }
    }
    return end;
}

namespace {

// The URL from begin to end, when it is one unbroken URL ending exactly at
// end that the parser takes; else empty. A URL longer than the parser takes
// is refused before it is walked, so no occurrence costs more than that.
std::string rssItemTakeUrl(const std::string& text, size_t begin, size_t end)
{
    if (end - begin > ZVUrl::ZV_URL_MAX_LENGTH)
        return std::string();
    // Two characters past end are enough to tell whether the URL stops at end.
    if (rssItemUrlEnd(text, begin, end + 2) != end)
        return std::string();
    const std::string url = text.substr(begin, end - begin);
    if (!rssItemAcceptUrl(url))
        return std::string();
    return url;
}

// The later of two scheme positions (npos when neither).
size_t rssItemLater(size_t a, size_t b)
{
    if (a == std::string::npos)
        return b;
    if (b == std::string::npos)
        return a;
    return a > b ? a : b;
}

// The last "http://" and "https://" that lie wholly before a position, found
// by walking the text once however often it is asked for later positions.
class RssItemSchemeTracker {
public:
    explicit RssItemSchemeTracker(const std::string& text) : m_text(text) {}

    size_t lastBefore(size_t end)
    {
        advance(m_http, m_lastHttp, end, "http://", 7);
        advance(m_https, m_lastHttps, end, "https://", 8);
        return rssItemLater(m_lastHttp, m_lastHttps);
    }

private:
    // Moves the cursor to the last start that still fits before end, jumping
    // from one "h" to the next.
    void advance(size_t& cursor, size_t& last, size_t end, const char* scheme, size_t n)
    {
        if (end < n)
            return;
        const size_t stop = end - n + 1;  // starts below this fit
        const char* base = m_text.data();
        while (cursor < stop) {
            const void* h = std::memchr(base + cursor, 'h', stop - cursor);
            if (h == nullptr) {
                cursor = stop;
                return;
            }
            cursor = static_cast<size_t>(static_cast<const char*>(h) - base);
            if (m_text.compare(cursor, n, scheme) == 0)
                last = cursor;
            ++cursor;
        }
    }

    const std::string& m_text;
    size_t m_http = 0;
    size_t m_https = 0;
    size_t m_lastHttp = std::string::npos;
    size_t m_lastHttps = std::string::npos;
};

}  // namespace

std::string BacktraceUrl(const std::string& text, size_t start, size_t end)
{
    // Only an unbroken run of URL characters ending at end can hold the URL,
    // and no URL longer than the parser accepts can be taken: looking back
    // further would cost time without finding more.
    size_t from = end;
    const size_t floor = end > start + ZVUrl::ZV_URL_MAX_LENGTH ? end - ZVUrl::ZV_URL_MAX_LENGTH : start;
    while (from > floor && rssItemIsUrlChar(text[from - 1]))
        --from;
    const size_t begin = rssItemLater(rssItemFindLast(text, "http://", from, end),
                                      rssItemFindLast(text, "https://", from, end));
    if (begin == std::string::npos)
        return std::string();
    return rssItemTakeUrl(text, begin, end);
}

bool SearchBufForPackages(const std::string& text, const std::string& guid, ZVRssQueue& queue)
{
    const size_t suffixLength = std::strlen(ZVRss_webDomainSuffix);
    RssItemSchemeTracker schemes(text);
    size_t pos = 0;
    size_t regionStart = 0;
    bool result = false;
    for (;;) {
        const size_t hit = text.find(rssItemMarker, pos);
        if (hit == std::string::npos)
            return result;
        pos = hit + rssItemMarkerLength;
        if (text.compare(pos, suffixLength, ZVRss_webDomainSuffix) == 0)
            continue;
        size_t end;
        const char c = pos < text.size() ? text[pos] : '\0';
        if (c == '\0' || c == ' ' || c == ',' || c == '"' || c == '\t' || c == '\n' || c == '\r' || c == '.') {
            end = pos;
        } else if (c == '?') {
            end = SearchNonUrlChar(text, pos);
            if (end > pos && rssItemIsTrailer(text[end - 1]))
                --end;
        } else {
            continue;
        }
        // The same URL BacktraceUrl(regionStart, end) gives, without looking
        // back over the text for every occurrence.
        const size_t begin = schemes.lastBefore(end);
        if (begin == std::string::npos || begin < regionStart)
            continue;
        const std::string url = rssItemTakeUrl(text, begin, end);
        if (url.empty())
            continue;
        rssItemAdd(queue, url, guid);
        result = true;
        regionStart = end;
    }
}

void SearchBufForUrls(const std::string& text, const std::string& guid, ZVRssQueue& queue)
{
    size_t pos = 0;
    for (;;) {
        const size_t hit = text.find("http://", pos);
        if (hit == std::string::npos)
            return;
        const size_t end = rssItemUrlEnd(text, hit, std::string::npos);
        const std::string url = text.substr(hit, end - hit);
        if (rssItemAcceptUrl(url))
            rssItemAdd(queue, url, guid);
        pos = hit + 7;
    }
}

void ZVRssItem::clear()
{
    title.clear();
    links.clear();
    description.clear();
    content.clear();
    author.clear();
    date.clear();
    guid.clear();
    enclosures.clear();
}

// The element texts come from the parser with their entities decoded once;
// they are used as they are (a second decoding would turn "&amp;lt;" into "<").
void ZVRssItem::fromRssXml(const ZVStanza& element)
{
    clear();
    for (const boost::shared_ptr<ZVStanza>& child : element.children) {
        const ZVStanza& c = *child;
        if (c.tagMatches("Title"))
            title = c.text;
        else if (c.tagMatches("Link")) {
            if (!c.text.empty())
                links.push_back(c.text);
        } else if (c.tagMatches("Description"))
            description = c.text;
        else if (c.tagMatches("content:encoded"))
            content = c.text;
        else if (c.tagMatches("Author"))
            author = c.text;
        else if (c.tagMatches("PubDate"))
            date = c.text;
        else if (c.tagMatches("Guid"))
            guid = c.text;
        else if (c.tagMatches("Enclosure")) {
            boost::shared_ptr<ZVRssEnclosure> e(new ZVRssEnclosure());
            e->fromRssXml(c);
            enclosures.push_back(e);
        } else
            ZVLOG_OBJ_DEBUG(this, "Unrecognized RSSEntry stanza tag <%s>", c.tag.c_str());
    }
}

void ZVRssItem::fromAtomXml(const ZVStanza& element)
{
    clear();
    for (const boost::shared_ptr<ZVStanza>& child : element.children) {
        const ZVStanza& c = *child;
        if (c.tagMatches("Title"))
            title = c.text;
        else if (c.tagMatches("Link")) {
            const std::string& href = c.findAttrValue("href");
            if (!href.empty())
                links.push_back(href);
        } else if (c.tagMatches("Summary"))
            description = c.text;
        else if (c.tagMatches("Content"))
            content = c.text;
        else if (c.tagMatches("Updated"))
            date = c.text;
        else
            ZVLOG_OBJ_DEBUG(this, "Unrecognized RSSEntry stanza tag <%s>", c.tag.c_str());
    }
}

boost::shared_ptr<ZVRssQueue> ZVRssItem::scanZelvos(bool* found) const
{
    boost::shared_ptr<ZVRssQueue> queue(new ZVRssQueue());
    bool proper = false;
    for (const boost::shared_ptr<ZVRssEnclosure>& e : enclosures)
        proper = e->searchForZelvos(*queue, guid) || proper;
    if (!description.empty())
        proper = SearchBufForPackages(description, guid, *queue) || proper;
    if (!content.empty())
        proper = SearchBufForPackages(content, guid, *queue) || proper;
    for (const std::string& link : links) {
        if (SearchBufForPackages(link, guid, *queue))
            proper = true;
        else
            SearchBufForUrls(link, guid, *queue);
    }
    if (found != nullptr)
        *found = proper;
    if (queue->empty())
        return boost::shared_ptr<ZVRssQueue>();
    return queue;
}

ZVResult ZVRssFeed_testBuf(const std::string& buffer)
{
    const boost::shared_ptr<ZVStanza> root = ZVStanza::loadXMLSingle(buffer.c_str(), false);
    if (!root)
        return ZV_RSS_TEST_PARSE_ERROR;
    bool hasZelvos = false;
    auto scanItem = [&hasZelvos](ZVRssItem& item) {
        bool found = false;
        if (item.scanZelvos(&found) && found)
            hasZelvos = true;
    };
    if (ZVStanza* channel = root->findStanza("Channel")) {
        for (const boost::shared_ptr<ZVStanza>& child : channel->children)
            if (child->tagMatches("Item")) {
                ZVRssItem item;
                item.fromRssXml(*child);
                scanItem(item);
            }
    } else if (root->tagMatches("Feed")) {
        for (const boost::shared_ptr<ZVStanza>& child : root->children)
            if (child->tagMatches("Entry")) {
                ZVRssItem item;
                item.fromAtomXml(*child);
                scanItem(item);
            }
    } else {
        return ZV_RSS_TEST_PARSE_ERROR;
    }
    return hasZelvos ? ZV_RSS_TEST_HAS_ZELVOS : ZV_RSS_TEST_NO_ZELVOS;
}

/*
 * Turns RSS and Atom entries into items and collects the download URLs they mention. fromRssXml or
 * fromAtomXml fills the fields, then scanZelvos searches them into one queue; ZVRssFeed_testBuf
 * runs both steps over a whole feed. Package URLs are found from their end: SearchBufForPackages
 * looks for the marker and BacktraceUrl walks back to the scheme. Both directions share the
 * character tests below, so a change to those sets moves both ends of a URL.
 */
#include "ZVRssItem.h"

#include <cstring>

#include "ZVException.h"
#include "ZVLog.h"
#include "ZVStanza.h"
#include "ZVUrl.h"

const char* const ZVRss_webDomainSuffix = ".com";

namespace {

const char rssItemMarker[] = ".zelvo";
// The terminating zero is not counted, which leaves 6.
const size_t rssItemMarkerLength = sizeof(rssItemMarker) - 1;

bool rssItemIsAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Characters that may continue a URL outside its query ("?" is among them).
bool rssItemIsUrlChar(char c)
{
    // The zero character is ruled out first because strchr would find the string's own terminator
    // and accept it.
    return rssItemIsAlnum(c) || (c != '\0' && std::strchr("+-=._/*(),@%'$:;&!?#", c) != nullptr);
}

bool rssItemIsQueryChar(char c)
{
    // This set is much narrower than the one above: in "x.zelvo?k=1&n=a.b" the query already ends
    // before the last dot.
    return rssItemIsAlnum(c) || (c != '\0' && std::strchr("&=#;", c) != nullptr);
}

bool rssItemIsTrailer(char c) { return c == '.' || c == ',' || c == '?'; }

// The end of the URL that begins at begin, moved back over one final ".",
// "," or "?"; never looks further than limit.
size_t rssItemUrlEnd(const std::string& text, size_t begin, size_t limit)
{
    // At most one trailing character is given back, so a sentence's full stop does not become part
    // of the URL, but "x.zelvo.." keeps its first dot.
    size_t e = SearchNonUrlChar(text, begin, limit);
    if (e > begin && rssItemIsTrailer(text[e - 1]))
        --e;
    return e;
}

bool rssItemAcceptUrl(const std::string& url)
{
    // The object is built only to see whether the constructor throws; turning the exception into
    // false means a malformed link costs the feed that link and not the whole scan.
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
    // Without this test the unsigned start value below would wrap when the range is shorter than
    // what is sought.
    if (to < from + n)
        return std::string::npos;
    // The test runs before the decrement, so the body sees to - n down to from: with n = 7, from =
    // 0 and to = 10 it tries 3, 2, 1, 0 and stops without wrapping.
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
    // Callers may pass a limit beyond the text, such as end + 2 or npos, so it is cut to the
    // text's length.
    const size_t end = limit < text.size() ? limit : text.size();
    bool inQuery = false;
    for (; pos < end; ++pos) {
        const char c = text[pos];
        // The first "?" switches to the query set for the rest of the run, so a second "?" ends
        // the URL.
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

std::string BacktraceUrl(const std::string& text, size_t start, size_t end)
{
    // Only an unbroken run of URL characters ending at end can hold the URL,
    // and no URL longer than the parser accepts can be taken: looking back
    // further would make hostile text quadratic without finding more.
    size_t from = end;
    // Adding on the left side of the comparison, instead of subtracting first, keeps the unsigned
    // difference from wrapping near the start of the text.
    const size_t floor = end > start + ZVUrl::ZV_URL_MAX_LENGTH ? end - ZVUrl::ZV_URL_MAX_LENGTH : start;
    while (from > floor && rssItemIsUrlChar(text[from - 1]))
        --from;
    const size_t http = rssItemFindLast(text, "http://", from, end);
    const size_t https = rssItemFindLast(text, "https://", from, end);
    size_t begin;
    if (http == std::string::npos && https == std::string::npos)
        return std::string();
    if (http == std::string::npos)
        begin = https;
    else if (https == std::string::npos)
        begin = http;
    else
        begin = http > https ? http : https;
    // Two characters past end are enough to tell whether the URL stops at end.
    if (rssItemUrlEnd(text, begin, end + 2) != end)
        return std::string();
    const std::string url = text.substr(begin, end - begin);
    if (!rssItemAcceptUrl(url))
        return std::string();
    return url;
}

// Tries each marker by itself: what follows it fixes the URL's end, and BacktraceUrl supplies the
// beginning or an empty string. Returns true once one entry was added; the same URL found twice is
// queued twice.
bool SearchBufForPackages(const std::string& text, const std::string& guid, ZVRssQueue& queue)
{
    const size_t suffixLength = std::strlen(ZVRss_webDomainSuffix);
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
        // Other characters mean the name goes on, as in "x.zelvofile", and the hit is dropped. A
        // dot is let through for the end of a sentence; "x.zelvo.txt" is still refused, because
        // BacktraceUrl sees the URL run past end.
        if (c == '\0' || c == ' ' || c == ',' || c == '"' || c == '\t' || c == '\n' || c == '\r' || c == '.') {
            end = pos;
        } else if (c == '?') {
            // The query belongs to the URL. Only a bare "?" can be trimmed afterwards, since "."
            // and "," have already stopped the query.
            end = SearchNonUrlChar(text, pos);
            if (end > pos && rssItemIsTrailer(text[end - 1]))
                --end;
        } else {
            continue;
        }
        const std::string url = BacktraceUrl(text, regionStart, end);
        if (url.empty())
            continue;
        rssItemAdd(queue, url, guid);
        result = true;
        // Moves only after a URL was taken, so the next walk back cannot reach into it; after a
        // refused hit the earlier text stays open to later markers.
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
        // Resumes just behind the 7 characters of the scheme, not behind the URL, so an address
        // nested in another one's query gets its own try.
        pos = hit + 7;
    }
}

// Both loaders call this first, so a reused item carries nothing over from an earlier element.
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
    // When an element is repeated the last one wins, except for links and enclosures, which
    // accumulate.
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
            ZVLOG_DEBUG("Unrecognized RSSEntry stanza tag <%s>", c.tag.c_str());
    }
}

// Atom keeps the link in an attribute, not in the text. No guid, author or enclosure is read, so
// queue entries made from an Atom item carry an empty guid.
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
            ZVLOG_DEBUG("Unrecognized RSSEntry stanza tag <%s>", c.tag.c_str());
    }
}

// Returns null instead of an empty queue. A non-null queue does not imply that found is true: it
// may hold only plain links.
boost::shared_ptr<ZVRssQueue> ZVRssItem::scanZelvos(bool* found) const
{
    boost::shared_ptr<ZVRssQueue> queue(new ZVRssQueue());
    bool proper = false;
    // The search stands to the left of "||" so that it runs even when proper is already true;
    // swapped, later enclosures would be skipped.
    for (const boost::shared_ptr<ZVRssEnclosure>& e : enclosures)
        proper = e->searchForZelvos(*queue, guid) || proper;
    if (!description.empty())
        proper = SearchBufForPackages(description, guid, *queue) || proper;
    if (!content.empty())
        proper = SearchBufForPackages(content, guid, *queue) || proper;
    // A link without a package URL still counts as a download candidate, so its plain URLs are
    // queued, but proper stays as it was.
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
    // Both conditions are needed: an item with only plain links returns a queue, yet must not make
    // the feed count as having packages.
    auto scanItem = [&hasZelvos](ZVRssItem& item) {
        bool found = false;
        if (item.scanZelvos(&found) && found)
            hasZelvos = true;
    };
    // A Channel stanza selects the RSS reading, a Feed root the Atom one; well-formed XML with
    // neither is reported as a parse error too.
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

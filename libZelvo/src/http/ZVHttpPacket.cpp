/*
 * Builds HTTP requests as text and parses HTTP responses from a buffer chain, with one class
 * serving both directions. On the request side the setters fill method, URL and header map, and
 * formatRequestHeader turns them into a cached text which the setters throw away. On the response
 * side parseStream is called again as bytes arrive; it moves from status line to header lines to
 * body and keeps its place between calls, so a caller passes the same chain until it gets done or
 * bad. The deliver methods hand the outcome to the request's listener.
 */
#include "ZVHttpPacket.h"

#include <cstdio>

#include <boost/algorithm/string/predicate.hpp>

#include "ZVBufChain.h"
#include "ZVByteRange.h"
#include "ZVHttpPacketListener.h"
#include "ZVLog.h"
#include "ZVUrlParser.h"
#include "ZVUtil.h"

namespace {

// Characters a path may carry as they are; everything else is escaped again.
bool isPathChar(char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
        return true;
    switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':':
    case '@': case '/':
        return true;
    default:
        return false;
    }
}

// The parser hands the path back decoded; a decoded space, "%", "?" or line
// break would break the request line, so it goes out escaped again.
std::string encodePath(const std::string& path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (std::string::const_iterator it = path.begin(); it != path.end(); ++it) {
        if (isPathChar(*it)) {
            out += *it;
        } else {
            // Cast first: where char is signed, a byte such as 0xC3 would be negative and index
            // outside hex. As unsigned it gives 12 and 3, so "%C3".
            const unsigned char b = static_cast<unsigned char>(*it);
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0x0F];
        }
    }
    return out;
}

std::string trimmed(const std::string& s)
{
    std::string::size_type b = 0;
    std::string::size_type e = s.size();
    while (b < e && ZVUtil_isspace(s[b]))
        ++b;
    while (e > b && ZVUtil_isspace(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

} // namespace

// http10 picks the version in the request line; once a status line has parsed, the member holds
// the server's version instead.
ZVHttpPacket::ZVHttpPacket(const boost::shared_ptr<ZVHttpPacketListener>& listener, bool http10)
    : m_http10(http10),
      m_listener(listener),
      m_state(STATE_STATUS),
      m_contentLength(0),
      m_headBytes(0),
      m_lineScanned(0),
      m_scannedBytes(0),
      m_status(0),
      m_noContent(false),
      m_badReason(ZV_PARSE_REASON_NONE)
{
}

ZVHttpPacket::~ZVHttpPacket()
{
}

void ZVHttpPacket::setType(const std::string& method)
{
    m_method = method;
    m_headerText.clear();
}

void ZVHttpPacket::setUrl(const std::string& url)
{
    m_headerText.clear();
    // Both forms are kept: the full URL goes on the request line for a proxy, the path and
    // parameters alone for a direct connection.
    m_url = url;
    const ZVUrlParser parsed(ZVByteRange(url), 0);
    // A URL without a path asks for the root; an empty target is no request.
    m_target = (parsed.path.empty() ? std::string("/") : encodePath(parsed.path)) + parsed.paramStr();
}

void ZVHttpPacket::setHeader(const std::string& name, const std::string& value)
{
    // The map tells spellings apart: "host" and "Host" would be two entries and both be sent.
    // Setting the same spelling again replaces the value.
    m_headers[name] = value;
    m_headerText.clear();
}

void ZVHttpPacket::removeHeader(const std::string& name)
{
    m_headers.erase(name);
    m_headerText.clear();
}

// An exact spelling wins; failing that, the first name in map order that matches without regard to
// case. An absent header and one with an empty value both give an empty string.
std::string ZVHttpPacket::getHeader(const std::string& name) const
{
    std::map<std::string, std::string>::const_iterator it = m_headers.find(name);
    if (it != m_headers.end())
        return it->second;
    for (it = m_headers.begin(); it != m_headers.end(); ++it) {
        if (boost::algorithm::iequals(it->first, name))
            return it->second;
    }
    return std::string();
}

const std::string& ZVHttpPacket::formatRequestHeader(bool fullUrl)
{
    // The built text is never empty, so empty means out of date. Only the setters clear it: the
    // body must be complete before the first call, or Content-Length keeps the old size.
    if (!m_headerText.empty())
        return m_headerText;
    if (body.length > 0) {
        char len[16];
        snprintf(len, sizeof len, "%u", body.length);
        m_headers["Content-Length"] = len;
    } else {
        m_headers.erase("Content-Length");
    }
    std::string text;
    text += m_method;
    text += ' ';
    text += fullUrl ? m_url : m_target;
    text += m_http10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
    for (std::map<std::string, std::string>::const_iterator it = m_headers.begin(); it != m_headers.end(); ++it) {
        text += it->first;
        text += ": ";
        text += it->second;
        text += "\r\n";
    }
    text += "\r\n";
    m_headerText.swap(text);
    return m_headerText;
}

ZVParseResult ZVHttpPacket::parseStream(ZVBufChain& chain, uint32_t* consumed)
{
    *consumed = 0;
    // Done and bad are final: later calls answer the same again and take nothing from the chain.
    if (m_state == STATE_DONE)
        return ZV_PARSE_DONE;
    if (m_badReason != ZV_PARSE_REASON_NONE)
        return ZV_PARSE_BAD;
    if (m_state < STATE_BODY) {
        if (chain.size() == 0)
            return ZV_PARSE_MORE;
        if (m_state == STATE_STATUS) {
            if (chain.size() < 5)
                return ZV_PARSE_MORE;
            // Checked on the first five bytes, so a server speaking something else is refused
            // without waiting for a line end.
            if (chain.compare(0, 5, "HTTP/") != 0) {
                ZVLOG_OBJ_DEBUG(this, "Packet rejected: doesn't start with \"HTTP/\"");
                return fail(ZV_PARSE_REASON_SYNTAX);
            }
        }
        while (m_state < STATE_BODY) {
            // A line ends at "\n", a "\r" before it is part of the terminator.
            // Looking no further than the longest line we take keeps a
            // server that never ends its line from costing more than that.
            const uint32_t window = ZV_HTTP_PACKET_MAX_LINE + 2;
            const uint32_t limit = chain.size() < window ? chain.size() : window;
            // The bytes of this line searched by an earlier call hold no end:
            // a head sent a byte at a time is searched once, not once a byte.
            const uint32_t from = m_lineScanned < limit ? m_lineScanned : limit;
            const long nl = chain.find("\n", from, limit);
            m_scannedBytes += (nl < 0 ? limit : static_cast<uint32_t>(nl) + 1) - from;
            // On a hit the count returns to 0, since the line is consumed below and the next one
            // starts at offset 0.
            m_lineScanned = nl < 0 ? limit : 0;
            if (nl < 0) {
                if (chain.size() >= window) {
                    ZVLOG_OBJ_DEBUG(this, "Packet rejected: line longer than %u", ZV_HTTP_PACKET_MAX_LINE);
                    return fail(ZV_PARSE_REASON_TOO_LARGE);
                }
                return ZV_PARSE_MORE;
            }
            // For "HTTP/1.1 200 OK\r\n" nl is 16 and end 17: the text loses its "\r", while the
            // chain and the head count advance by all 17 bytes.
            const uint32_t end = static_cast<uint32_t>(nl) + 1;
            std::string line = chain.str(0, static_cast<uint32_t>(nl));
            if (!line.empty() && line[line.size() - 1] == '\r')
                line.erase(line.size() - 1);
            // The window leaves room for "\r\n", so a line ended by "\n" alone can be one byte
            // over the limit and still be found; this catches it. The head limit counts line ends
            // too.
            if (line.size() > ZV_HTTP_PACKET_MAX_LINE || m_headBytes + end > ZV_HTTP_PACKET_MAX_HEAD) {
                ZVLOG_OBJ_DEBUG(this, "Packet rejected: line of %u bytes after a head of %u", end, m_headBytes);
                return fail(ZV_PARSE_REASON_TOO_LARGE);
            }
            // Parsed before it is consumed: a rejected line stays in the chain and is not counted
            // in consumed.
            const ZVParseReason bad = m_state == STATE_STATUS ? parseStatusLine(line) : parseHeaderLine(line);
            if (bad != ZV_PARSE_REASON_NONE)
                return fail(bad);
            chain.consume(end);
            *consumed += end;
            m_headBytes += end;
        }
        if (m_state == STATE_DONE)
            return ZV_PARSE_DONE;
    }
    // The body is taken whole, once all of it is here.
    if (chain.size() < m_contentLength)
        return ZV_PARSE_MORE;
    ZVLOG_OBJ_DEBUG(this, "adding body size of %d", (int)m_contentLength);
    const uint32_t want = m_contentLength;
    // Straight from the chain's buffers: one copy, whatever part of its
    // first buffer the head took.
    body.makeFreeSpace(want);
    chain.copy(want, body.data + body.length);
    body.length += want;
    body.data[body.length] = '\0';
    chain.consume(want);
    *consumed += want;
    m_contentLength = 0;
    m_state = STATE_DONE;
    return ZV_PARSE_DONE;
}

ZVParseResult ZVHttpPacket::fail(ZVParseReason reason)
{
    m_badReason = reason;
    return ZV_PARSE_BAD;
}

// Fills version, status and reason only once the whole line has passed. In "HTTP/1.1 404 Not
// Found" the code starts at offset 9, the digit run ends at 12, and the rest after the blank is
// the reason; "HTTP/1.1 404" alone is accepted with an empty reason.
ZVParseReason ZVHttpPacket::parseStatusLine(const std::string& line)
{
    const std::string::size_type n = line.size();
    bool ok = n >= 9 && line.compare(0, 7, "HTTP/1.") == 0 && (line[7] == '0' || line[7] == '1') &&
              ZVUtil_isspace(line[8]);
    std::string::size_type i = 9;
    uint32_t code = 0;
    if (ok) {
        while (i < n && ZVUtil_isspace(line[i]))
            ++i;
        const std::string::size_type digits = i;
        i += ZVUtil_digitRun(line, i);
        // At least one digit, few enough for any real status, and a blank or
        // the line end after them.
        uint64_t value = 0;
        ok = i - digits <= 9 && (i == n || ZVUtil_isspace(line[i])) &&
             ZVUtil_parseDecimal(line.data() + digits, i - digits, &value);
        code = static_cast<uint32_t>(value);
    }
    if (!ok) {
        ZVLOG_OBJ_DEBUG(this, "Couldn't parse http response: \"%.*s\"", (int)n, line.data());
        return ZV_PARSE_REASON_SYNTAX;
    }
    while (i < n && ZVUtil_isspace(line[i]))
        ++i;
    m_http10 = line[7] == '0';
    m_status = code;
    m_reason = line.substr(i);
    m_state = STATE_HEADERS;
    return ZV_PARSE_REASON_NONE;
}

ZVParseReason ZVHttpPacket::parseHeaderLine(const std::string& line)
{
    const std::string::size_type n = line.size();
    if (n == 0) {
        // The blank line ends the head. Without a Content-Length above zero there is no body to
        // wait for, so the packet is done at once.
        m_state = m_contentLength > 0 ? STATE_BODY : STATE_DONE;
        return ZV_PARSE_REASON_NONE;
    }
    std::string::size_type i = 0;
    while (i < n && ZVUtil_isspace(line[i]))
        ++i;
    const std::string::size_type nameStart = i;
    while (i < n && !ZVUtil_isspace(line[i]) && line[i] != ':')
        ++i;
    const std::string name = line.substr(nameStart, i - nameStart);
    while (i < n && ZVUtil_isspace(line[i]))
        ++i;
    // Blanks around the name are allowed: "Host : a" gives name "Host" and value "a". A line with
    // no colon, or with a second word before it, is refused.
    if (nameStart == n || i == n || line[i] != ':') {
        ZVLOG_OBJ_DEBUG(this, "Couldn't parse header line: \"%.*s\"", (int)n, line.data());
        return ZV_PARSE_REASON_SYNTAX;
    }
    ++i;
    while (i < n && ZVUtil_isspace(line[i]))
        ++i;
    std::string::size_type e = n;
    while (e > i && ZVUtil_isspace(line[e - 1]))
        --e;
    const std::string value = line.substr(i, e - i);
    m_headers[name] = value;

    // Header names are case-insensitive: any spelling frames the body.
    if (!m_noContent && boost::algorithm::iequals(name, "Content-Length")) {
        const std::string digits = trimmed(value);
        if (digits.empty() || ZVUtil_digitRun(digits, 0) != digits.size()) {
            ZVLOG_OBJ_DEBUG(this, "Packet rejected for invalid Content-Length: \"%s\"", value.c_str());
            return ZV_PARSE_REASON_SYNTAX;
        }
        // All digits, so a failure here is a value past 64 bits.
        uint64_t len = 0;
        const bool overflow = !ZVUtil_parseDecimal(digits, &len);
        if (overflow || len > ZV_HTTP_PACKET_MAX_BODY) {
            ZVLOG_OBJ_DEBUG(this, "Packet rejected; Content-Length: %llu is bigger than %u",
                            overflow ? ~0ULL : (unsigned long long)len, ZV_HTTP_PACKET_MAX_BODY);
            return ZV_PARSE_REASON_TOO_LARGE;
        }
        m_contentLength = static_cast<uint32_t>(len);
    }
    return ZV_PARSE_REASON_NONE;
}

void ZVHttpPacket::deliverSuccess(const boost::shared_ptr<ZVHttpPacket>& response)
{
    if (m_listener)
        m_listener->onResponse(*this, response);
}

// response may be empty when no answer was read. With an answer the code can be ZV_OK: the
// exchange worked, but the status was an error.
void ZVHttpPacket::deliverFailure(const boost::shared_ptr<ZVHttpPacket>& response, ZVResult code)
{
    if (m_listener)
        m_listener->onFailure(*this, response, code);
}

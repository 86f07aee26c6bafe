/*
 * Turns a stream of bytes into HTTP requests and hands each finished one to a listener.
 * streamParse goes from request line to header lines and, for methods other than GET, to a body
 * sized by Content-Length; the line parsers fill members that deliver passes on and then clears.
 * An unfinished line is not stored here: the caller must drop the bytes reported as consumed and
 * offer the rest again, followed by whatever has arrived since. The first failure sticks, and the
 * input limit counts over the parser's whole life, not per request.
 */
#include "ZVHttpRequestParser.h"

#include <cctype>
#include <cstring>

#include "ZVByteRange.h"
#include "ZVLog.h"
#include "ZVResultException.h"
#include "ZVUrlParser.h"
#include "ZVUtil.h"

namespace {

bool isNameChar(char c)
{
    // The cast matters: std::isalnum is undefined for negative values, which a plain char above
    // 127 may have.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '*' || c == '.';
}

// Offset of the first "\r\n" at or after from, or -1.
long findLineEnd(const ZVByteRange& data, unsigned long from)
{
    // The length test comes first because data.length - 2 would wrap for shorter input.
    if (data.length < 2 || from > data.length - 2)
        return -1;
    const char* p = data.data + from;
    const char* end = data.data + data.length;
    while (p < end) {
        const char* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(end - p)));
        // A "\r" that is the last byte counts as no line end yet, since its "\n" may come with the
        // next offer.
        if (!cr || cr + 1 >= end)
            return -1;
        if (cr[1] == '\n')
            return cr - data.data;
        // A lone "\r" does not end a line; the search goes on behind it.
        p = cr + 1;
    }
    return -1;
}

} // namespace

ZVHttpRequestParserListener::~ZVHttpRequestParserListener() {}

// Each name needs at least three characters, because streamParse compares three bytes of it.
const char* const ZVHttpRequestParser::methodNames[8] = {"OPTIONS", "GET",    "HEAD",  "POST",
                                                         "PUT",     "DELETE", "TRACE", "CONNECT"};

ZVHttpRequestParser::ZVHttpRequestParser(const boost::shared_ptr<ZVHttpRequestParserListener>& listener)
    : m_consumedTotal(0),
      m_state(State::RequestLine),
      m_contentLength(0),
      m_bodyReceived(0),
      m_methodSeen(false),
      m_reason(ZV_PARSE_REASON_NONE),
      m_http11(false),
      m_searchFrom(0),
      m_listener(listener)
{
}

// Leaves m_methodSeen, m_consumedTotal and m_http11 alone: the first two belong to the whole
// stream, and the next request line sets the last again.
void ZVHttpRequestParser::clearState()
{
    m_method.clear();
    m_url.clear();
    m_targetAuthority.clear();
    m_params.clear();
    m_headers.clear();
    m_body.clear();
    m_state = State::RequestLine;
    m_contentLength = 0;
    m_bodyReceived = 0;
}

// Upper-cases the first letter and each one after a "-", and lower-cases the rest, so
// "content-LENGTH" becomes "Content-Length" and map lookups need only one spelling.
std::string ZVHttpRequestParser::canonicalName(const std::string& name)
{
    std::string out(name);
    bool wordStart = true;
    for (std::string::iterator it = out.begin(); it != out.end(); ++it) {
        const unsigned char c = static_cast<unsigned char>(*it);
        *it = static_cast<char>(wordStart ? std::toupper(c) : std::tolower(c));
        wordStart = c == '-';
    }
    return out;
}

ZVParseResult ZVHttpRequestParser::streamParse(const ZVByteRange& data, unsigned long* consumed)
{
    *consumed = 0;
    if (m_reason != ZV_PARSE_REASON_NONE)
        return ZV_PARSE_BAD;
    if (data.length == 0)
        return ZV_PARSE_MORE;
    // Added in 64 bits so that the sum cannot wrap; input that reaches the limit exactly still
    // passes.
    if (static_cast<uint64_t>(data.length) + m_consumedTotal > MAX_INPUT_BYTES)
        return fail(ZV_PARSE_REASON_TOO_LARGE, "input past the connection's limit");
    if (ZVLog_logDebug) {
        const std::string text = data.toStr();
        ZVLOG_OBJ_DEBUG(this, "Parsing request: %s", text.c_str());
    }
    // Refuses a stream that is not HTTP without waiting for a line end. Only the start of the
    // stream is tested, and loosely: "GETX" passes here and is refused by parseRequestLine.
    if (!m_methodSeen && data.length >= 3) {
        for (const char* name : methodNames) {
            if (std::memcmp(data.data, name, 3) == 0) {
                m_methodSeen = true;
                break;
            }
        }
        if (!m_methodSeen)
            return fail(ZV_PARSE_REASON_SYNTAX, "not a request method");
    }
    unsigned long pos = 0;
    bool delivered = false;
    for (;;) {
        if (m_state == State::Body) {
            const uint32_t want = m_contentLength - m_bodyReceived;
            const uint32_t have = static_cast<uint32_t>(data.length - pos);
            // Takes no more than the body still lacks: with a length of 10, 4 bytes received and 8
            // offered, n is 6 and 2 bytes stay unconsumed. Without a Content-Length n is 0 and the
            // request is delivered at once.
            const uint32_t n = want < have ? want : have;
            m_body.insert(m_body.end(), data.data + pos, data.data + pos + n);
            m_bodyReceived += n;
            pos += n;
            *consumed = pos;
            m_consumedTotal += n;
            if (m_bodyReceived < m_contentLength)
                return ZV_PARSE_MORE;
            (void)deliver();
            // What follows the body waits for the next offer.
            return ZV_PARSE_DONE;
        }
        const long end = findLineEnd(data, pos + m_searchFrom);
        if (end < 0) {
            // Resume just before the last byte: it may be the "\r".
            const unsigned long rest = data.length - pos;
            // The offset counts from the first unconsumed byte, where the next offer starts. After
            // 8 bytes without a line end the search resumes at offset 7 instead of rescanning
            // them.
            m_searchFrom = rest > 0 ? rest - 1 : 0;
            // Done only if a GET was delivered in this call and nothing is left over; the start of
            // a further request makes it "more".
            return delivered && rest == 0 && m_state == State::RequestLine ? ZV_PARSE_DONE : ZV_PARSE_MORE;
        }
        m_searchFrom = 0;
        const ZVByteRange line(data.data + pos, static_cast<uint32_t>(end - static_cast<long>(pos)));
        const unsigned long lineLength = line.length + 2;
        if (m_state == State::RequestLine) {
            const ZVParseReason bad = parseRequestLine(line);
            if (bad != ZV_PARSE_REASON_NONE)
                return fail(bad, "bad request line");
        } else if (line.length == 0) {
            if (m_method == "GET") {
                // A GET's body is never read.
                m_body.clear();
                delivered = true;
                // Unless the listener stops the parse, the loop goes on, so several GETs in one
                // offer are delivered in turn. Stopping skips the shared accounting below, hence
                // the copy of it here.
                if (deliver() == ZV_STOP) {
                    pos += lineLength;
                    *consumed = pos;
                    m_consumedTotal += static_cast<uint32_t>(lineLength);
                    return ZV_PARSE_DONE;
                }
            } else {
                m_state = State::Body;
            }
        } else {
            const ZVParseReason bad = parseHeaderLine(line);
            if (bad != ZV_PARSE_REASON_NONE)
                return fail(bad, "bad header line");
        }
        // Reached only by accepted lines, so a refused line is not reported as consumed.
        pos += lineLength;
        *consumed = pos;
        m_consumedTotal += static_cast<uint32_t>(lineLength);
    }
}

ZVParseResult ZVHttpRequestParser::fail(ZVParseReason reason, const char* what)
{
    ZVLOG_OBJ_DEBUG(this, "request refused (%s): %s", ZVParseReason_name(reason), what);
    m_searchFrom = 0;
    m_reason = reason;
    return ZV_PARSE_BAD;
}

ZVFlow ZVHttpRequestParser::deliver()
{
    // As HTTP has it, an absolute-form target's authority overrides the
    // Host header, so no target names a host the Host check did not see.
    if (!m_targetAuthority.empty())
        m_headers["Host"] = m_targetAuthority;
    // The listener gets references to the parser's own members, so clearState must wait until the
    // call has returned.
    const ZVFlow flow = m_listener->onRequest(m_method, m_url, m_params, m_headers, m_body);
    clearState();
    return flow;
}

ZVParseReason ZVHttpRequestParser::parseRequestLine(const ZVByteRange& line)
{
    uint32_t i = 0;
    while (i < line.length && line.data[i] != ' ') {
        if (!std::isalpha(static_cast<unsigned char>(line.data[i])))
            return ZV_PARSE_REASON_SYNTAX;
        ++i;
    }
    // Refuses an empty method and a line without a blank; the latter would also make line.length -
    // i - 1 wrap below.
    if (i == 0 || i == line.length)
        return ZV_PARSE_REASON_SYNTAX;
    const std::string method(line.data, i);
    bool known = false;
    for (const char* name : methodNames)
        known = known || method == name;
    if (!known)
        return ZV_PARSE_REASON_UNSUPPORTED;
    const ZVByteRange target(line.data + i + 1, line.length - i - 1);
    unsigned long urlLength = 0;
    try {
        const ZVUrlParser url(target, &urlLength);
        // Keeps the subtraction on the next line from wrapping.
        if (urlLength > target.length)
            return ZV_PARSE_REASON_SYNTAX;
        const std::string rest(target.data + urlLength, target.length - urlLength);
        // The comparison includes the blank, so the version must follow the URL directly and end
        // the line; trailing blanks or another version are refused.
        if (rest != " HTTP/1.1" && rest != " HTTP/1.0")
            return ZV_PARSE_REASON_SYNTAX;
        m_http11 = rest == " HTTP/1.1";
        m_method = method;
        m_url = url.path;
        m_targetAuthority = url.authority;
        m_params = url.params;
    } catch (const ZVResultException& e) {
        // A bad percent escape, the URL parser's only failure, which it
        // throws; it goes no further than this line.
        ZVLOG_OBJ_DEBUG(this, "%s", e.toStr().c_str());
        return ZV_PARSE_REASON_SYNTAX;
    }
    m_state = State::Headers;
    return ZV_PARSE_REASON_NONE;
}

ZVParseReason ZVHttpRequestParser::parseHeaderLine(const ZVByteRange& line)
{
    std::string name;
    bool named = false;
    uint32_t i = 0;
    for (; i < line.length && line.data[i] != ':'; ++i) {
        const char c = line.data[i];
        if (c == ' ') {
            name.assign(line.data, i);
            if (name.empty())
                return ZV_PARSE_REASON_SYNTAX;  // a continuation line
            named = true;
        } else if (!isNameChar(c)) {
            return ZV_PARSE_REASON_SYNTAX;
        }
    }
    // No colon was found, so this is not a header line.
    if (i == line.length)
        return ZV_PARSE_REASON_SYNTAX;
    if (!named)
        name.assign(line.data, i);
    // "Name  :" keeps the name, not its trailing blanks.
    while (!name.empty() && name[name.size() - 1] == ' ')
        name.erase(name.size() - 1);
    if (name.empty())
        return ZV_PARSE_REASON_SYNTAX;
    uint32_t from = i + 1;
    while (from < line.length && line.data[from] == ' ')
        ++from;
    uint32_t to = line.length;
    // Stopping at from leaves an empty value when only blanks follow the colon.
    while (to > from && line.data[to - 1] == ' ')
        --to;
    const std::string value(line.data + from, to - from);
    name = canonicalName(name);
    // Looked up after the name is made canonical, so "host" and "HOST" count as the same header,
    // and before the assignment below, which would make every header look repeated.
    const bool repeated = m_headers.count(name) != 0;
    // With two Host lines a proxy in front and this server could each route
    // the request by another one.
    if (name == "Host" && repeated)
        return ZV_PARSE_REASON_CONFLICT;
    m_headers[name] = value;
    if (name == "Transfer-Encoding") {
        // Only "Content-Length" delimits a body here; anything else would
        // read the body as further requests.
        return ZV_PARSE_REASON_UNSUPPORTED;
    }
    if (name == "Content-Length") {
        // Digits only: a length that the body cannot be delimited by would
        // read the body as further requests.
        uint64_t n = 0;
        if (!ZVUtil_parseDecimal(value, &n))
            return ZV_PARSE_REASON_SYNTAX;
        // Tested on the 64-bit value, before the narrowing below: 4294967297 cut to 32 bits would
        // be 1.
        if (n > MAX_CONTENT_LENGTH) {
            ZVLOG_OBJ_WARN(this, "The incoming HTTP request is too long. Aborting.");
            return ZV_PARSE_REASON_TOO_LARGE;
        }
        // Two lengths that differ leave the body's end in doubt: whichever
        // one we took, a proxy in front may take the other.
        if (repeated && n != m_contentLength) {
            ZVLOG_OBJ_WARN(this, "Content-Length given twice, as %u and %llu", m_contentLength,
                           static_cast<unsigned long long>(n));
            return ZV_PARSE_REASON_CONFLICT;
        }
        // A repeated header with the same length gets here too and changes nothing.
        m_contentLength = static_cast<uint32_t>(n);
    }
    return ZV_PARSE_REASON_NONE;
}

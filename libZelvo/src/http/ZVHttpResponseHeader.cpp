#include "ZVHttpResponseHeader.h"

#include <locale>

#include <boost/algorithm/string/predicate.hpp>

#include "ZVBufChain.h"
#include "ZVHttpResponseHeaderListener.h"
#include "ZVUtil.h"

ZVHttpResponseHeaderListener::~ZVHttpResponseHeaderListener() {}

namespace {

const std::string& emptyString()
{
    static const std::string empty;
    return empty;
}

// The whole field must be decimal digits: a sign, blanks or other characters
// make the status line malformed. Values past 32 bits are refused too.
bool parseStatus(const std::string& field, uint32_t* status)
{
    uint64_t v = 0;
    if (field.size() > 10 || !ZVUtil_parseDecimal(field, &v) || v > 0xFFFFFFFFull)
        return false;
    *status = static_cast<uint32_t>(v);
    return true;
}

} // namespace

bool ZVHttpResponseHeader::ILexCompare::operator()(const std::string& a, const std::string& b) const
{
    return boost::algorithm::ilexicographical_compare(a, b, std::locale());
}

ZVHttpResponseHeader::ZVHttpResponseHeader(const boost::shared_ptr<ZVHttpResponseHeaderListener>& listener)
    : m_status(0), m_state(State::statusLine), m_listener(listener), m_headBytes(0), m_lineScanned(0),
      m_scannedBytes(0)
{
}

long ZVHttpResponseHeader::findLineEnd(const ZVBufChain& data, uint32_t window)
{
    // The bytes of this line searched by an earlier call hold no end: a head
    // sent a byte at a time is searched once, not once a byte.
    const uint32_t from = m_lineScanned < window ? m_lineScanned : window;
    const long nl = data.find("\n", from, window);
    m_scannedBytes += (nl < 0 ? window : static_cast<uint32_t>(nl) + 1) - from;
    m_lineScanned = nl < 0 ? window : 0;
    return nl;
}

ZVParseResult ZVHttpResponseHeader::parse(ZVBufChain& data, unsigned long* consumed)
{
    unsigned long dummy = 0;
    if (!consumed)
        consumed = &dummy;
    *consumed = 0;
    if (m_state == State::bad)
        return ZV_PARSE_BAD;
    const ZVParseResult r = step(data, consumed);
    if (r == ZV_PARSE_BAD)
        m_state = State::bad;
    return r;
}

ZVParseResult ZVHttpResponseHeader::step(ZVBufChain& data, unsigned long* consumed)
{
    for (;;) {
        if (m_state == State::done)
            return ZV_PARSE_DONE;
        if (data.size() == 0)
            return ZV_PARSE_MORE;
        // What is still to be read of this head may not exceed the cap; a
        // line without its end counts with what it has so far.
        const uint32_t room = MAX_HEAD_BYTES - m_headBytes;
        const uint32_t window = data.size() < room ? data.size() : room;
        if (m_state == State::statusLine) {
            if (data.size() < 5)
                return ZV_PARSE_MORE;
            if (data.compare(0, 5, "HTTP/") != 0)
                return ZV_PARSE_BAD;
            const long nl = findLineEnd(data, window);
            if (nl < 0)
                return data.size() >= room ? ZV_PARSE_BAD : ZV_PARSE_MORE;
            const uint32_t lineEnd = (nl > 0 && data.at(nl - 1) == '\r') ? nl - 1 : nl;
            const long sp1 = data.find(" ", 5, lineEnd);
            if (sp1 < 0)
                return ZV_PARSE_BAD;
            const long sp2 = data.find(" ", sp1 + 1, lineEnd);
            if (sp2 < 0)
                return ZV_PARSE_BAD;
            uint32_t status = 0;
            if (!parseStatus(data.str(sp1 + 1, sp2 - sp1 - 1), &status))
                return ZV_PARSE_BAD;
            m_status = status;
            const uint32_t lineLen = nl + 1;
            data.consume(lineLen);
            *consumed += lineLen;
            m_headBytes += lineLen;
            m_state = State::headerLines;
            continue;
        }
        // Header lines.
        const long nl = findLineEnd(data, window);
        if (nl < 0)
            return data.size() >= room ? ZV_PARSE_BAD : ZV_PARSE_MORE;
        if (nl == 0 || (nl == 1 && data.at(0) == '\r')) {
            const uint32_t n = nl + 1;
            data.consume(n);
            *consumed += n;
            m_headBytes += n;
            m_state = State::done;
            return ZV_PARSE_DONE;
        }
        const uint32_t lineEnd = data.at(nl - 1) == '\r' ? nl - 1 : nl;
        const long colon = data.find(": ", 0, lineEnd);
        if (colon < 0)
            return ZV_PARSE_BAD;
        const std::string name = data.str(0, colon);
        const std::string value = data.str(colon + 2, lineEnd - colon - 2);
        m_headers[name] = value;
        // The line is consumed first: a listener may look at the chain.
        const uint32_t lineLen = nl + 1;
        data.consume(lineLen);
        *consumed += lineLen;
        m_headBytes += lineLen;
        if (m_listener)
            m_listener->onHeader(name, value);
    }
}

const std::string& ZVHttpResponseHeader::get(const std::string& name) const
{
    Headers::const_iterator it = m_headers.find(name);
    return it == m_headers.end() ? emptyString() : it->second;
}

void ZVHttpResponseHeader::set(const std::string& name, const std::string& value)
{
    Headers::iterator it = m_headers.find(name);
    if (it == m_headers.end())
        m_headers.insert(std::make_pair(name, value));
    else
        it->second = value;
}

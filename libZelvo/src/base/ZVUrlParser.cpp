#include "ZVUrlParser.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/regex.hpp>

#include <stdexcept>

#include "ZVLog.h"
#include "ZVResult.h"
#include "ZVResultException.h"
#include "ZVUrlEncoder.h"
#include "ZVUtil.h"

namespace {

// Every part is optional, so each expression matches any text at its start.
const boost::regex g_urlRegex(
    "^\\s*(([^:/?#\\s]+):)?(//([^/?#\\s]*))?([^?#\\s]*)(\\?([^#\\s]*))?(#(\\S*))?");
const boost::regex g_paramRegex("^([^&=]*)(=([^&]*))?");
const boost::regex g_authorityRegex("^(([^@:]+)@)?([^:@]*)(:(\\d+))?");

// "^" must only ever match at the start of the text, never after a line break.
const boost::match_flag_type g_matchFlags = boost::match_default | boost::match_single_line;

// Boost gives up on some long inputs by throwing; outside text must never
// take the process down, so that becomes the parser's own failure.
bool search(const std::string& s, boost::smatch& m, const boost::regex& re, const char* failure)
{
    try {
        return boost::regex_search(s, m, re, g_matchFlags);
    } catch (const std::runtime_error&) {
        ZV_THROW(failure, ZV_FAILURE);
    }
}

std::string decode(const std::string& s)
{
    return ZVUrlEncoder_decode(ZVByteRange(s));
}

std::vector<char> toVector(const std::string::const_iterator& first,
                           const std::string::const_iterator& last)
{
    return std::vector<char>(first, last);
}

// Digits only; anything that does not fit 16 bits reads as 0.
uint16_t parsePort(const std::string& digits)
{
    uint16_t port = 0;
    return ZVUtil_parsePort(digits, &port) ? port : 0;
}

void storeParam(std::map<std::string, std::string>& params, const std::string& text)
{
    const std::pair<std::vector<char>, std::vector<char> > p = parseParam(ZVByteRange(text));
    addToDict(params, p.first, p.second);
}

} // namespace

std::pair<std::vector<char>, std::vector<char> > parseParam(const ZVByteRange& text)
{
    const std::string s(text.data ? text.data : "", text.length);
    boost::smatch m;
    if (!search(s, m, g_paramRegex, "did not match param regex"))
        ZV_THROW("did not match param regex", ZV_FAILURE);
    return std::make_pair(toVector(m[1].first, m[1].second), toVector(m[3].first, m[3].second));
}

void addToDict(std::map<std::string, std::string>& params, const std::vector<char>& name,
               const std::vector<char>& value)
{
    if (name.empty())
        return;
    const std::string key = ZVUrlEncoder_decode(ZVByteRange(name));
    const std::string val = ZVUrlEncoder_decode(ZVByteRange(value));
    // A query's values carry passkeys, tickets and tokens: their lengths only.
    ZVLOG_DEBUG("adding key %s, value of %u bytes", key.c_str(), static_cast<unsigned int>(val.size()));
    params[key] = val;
}

ZVUrlParser::ZVUrlParser(const ZVByteRange& text, unsigned long* consumed)
    : port(0)
{
    if (consumed)
        *consumed = 0;
    if (text.length == 0)
        return;

    const std::string s(text.data, text.length);
    boost::smatch m;
    if (!search(s, m, g_urlRegex, "did not match url regex"))
        ZV_THROW("did not match url regex", ZV_FAILURE);
    // The expression is anchored, so the match starts at the first byte.
    const unsigned long used = static_cast<unsigned long>(m[0].second - s.begin());

    scheme = m[2].str();
    authority = m[4].str();
    path = decode(m[5].str());
    const std::string query = m[7].str();
    fragment = decode(m[9].str());

    if (!query.empty()) {
        ZVLOG_OBJ_DEBUG(this, "a query of %u bytes", static_cast<unsigned int>(query.size()));
        // The first pair runs to the first "&"; the rest is split at every
        // run of "&". (A whole-query expression with a repeated group says
        // the same but runs out of stack on long queries.)
        const std::string::size_type amp = query.find('&');
        storeParam(params, query.substr(0, amp));
        if (amp != std::string::npos) {
            const std::string rest = query.substr(amp + 1);
            std::vector<std::string> pieces;
            boost::split(pieces, rest, boost::is_any_of("&"), boost::token_compress_on);
            for (std::vector<std::string>::const_iterator it = pieces.begin(); it != pieces.end(); ++it)
                storeParam(params, *it);
        }
    }

    if (!authority.empty()) {
        boost::smatch a;
        if (search(authority, a, g_authorityRegex, "did not match authority regex")) {
            host = a[3].str();
            user = a[2].str();
            port = parsePort(a[5].str());
        }
    }

    if (consumed)
        *consumed = used;
}

ZVUrlParser::ZVUrlParser(const ZVUrlParser& other)
    : scheme(other.scheme),
      authority(other.authority),
      path(other.path),
      params(other.params),
      fragment(other.fragment),
      host(other.host),
      port(other.port),
      user(other.user)
{
}

ZVUrlParser& ZVUrlParser::operator=(const ZVUrlParser& other)
{
    scheme = other.scheme;
    authority = other.authority;
    path = other.path;
    params = other.params;
    fragment = other.fragment;
    host = other.host;
    port = other.port;
    user = other.user;
    return *this;
}

std::string ZVUrlParser::lookupParam(const std::string& name) const
{
    const std::map<std::string, std::string>::const_iterator it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

std::string ZVUrlParser::paramStr() const
{
    std::string out;
    for (std::map<std::string, std::string>::const_iterator it = params.begin(); it != params.end(); ++it) {
        out += it == params.begin() ? '?' : '&';
        out += ZVUrlEncoder_encode(ZVByteRange(it->first), false);
        out += '=';
        out += ZVUrlEncoder_encode(ZVByteRange(it->second), false);
    }
    return out;
}

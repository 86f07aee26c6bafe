#include "ZVUrl.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/regex.hpp>

#include "ZVResultException.h"
#include "ZVResult.h"
#include "ZVUtil.h"

namespace {

// Leading decimal digits as a port; 0 when there are none, when the value is 0
// or when it does not fit 16 bits. A port must never be silently wrapped: a
// URL naming port 65616 would otherwise reach port 80.
uint16_t leadingPort(const std::string& s)
{
    uint16_t port = 0;
    return ZVUtil_parsePort(s.data(), ZVUtil_digitRun(s, 0), &port) ? port : 0;
}

// A byte that may not stand in a request line: a CR LF in a URL would end
// the line and start a header of the URL author's choosing.
bool unsafeUrlByte(char c)
{
    const unsigned char u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
}

// The unsafe bytes of a path or query written as %XX.
std::string encodeUnsafe(const std::string& s)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : s) {
        if (!unsafeUrlByte(c)) {
            out += c;
            continue;
        }
        const unsigned char u = static_cast<unsigned char>(c);
        out += '%';
        out += hex[u >> 4];
        out += hex[u & 0x0F];
    }
    return out;
}

} // namespace

bool ZVUrl::isWireSafe(const std::string& text)
{
    for (char c : text)
        if (unsafeUrlByte(c))
            return false;
    return true;
}

ZVUrl::ZVUrl(const std::string& url, uint16_t defaultPort)
    : port(0), m_defaultPort(defaultPort)
{
    if (url.empty() || url.size() > ZV_URL_MAX_LENGTH || !isWireSafe(url))
        ZV_THROW("Bad URL", ZV_FAILURE);
    const size_t sep = url.find("://");
    if (sep == std::string::npos)
        ZV_THROW("Bad URL", ZV_FAILURE);
    scheme = url.substr(0, sep + 3);
    const size_t k = sep + 3;

    std::string authority;
    const size_t slash = url.find('/', k);
    if (slash == std::string::npos) {
        authority = url.substr(k);
    } else {
        authority = url.substr(k, slash - k);
        const size_t q = url.find('?', slash);
        if (q == std::string::npos) {
            path = url.substr(slash);
        } else {
            path = url.substr(slash, q - slash);
            query = url.substr(q + 1);
        }
    }

    std::string hostPort = authority;
    const size_t at = authority.find('@');
    if (at != std::string::npos) {
        const std::string info = authority.substr(0, at);
        const size_t colon = info.find(':');
        if (colon != std::string::npos) {
            user = info.substr(0, colon);
            password = info.substr(colon + 1);
        }
        if (at + 1 < authority.size())
            hostPort = authority.substr(at + 1);
    }

    uint16_t givenPort = 0;
    const size_t colon = hostPort.find(':');
    if (colon != std::string::npos && colon + 1 < hostPort.size()) {
        host = hostPort.substr(0, colon);
        givenPort = leadingPort(hostPort.substr(colon + 1));
        if (givenPort == 0)
            ZV_THROW("Bad URL", ZV_FAILURE);
    } else {
        host = hostPort;
    }
    if (hostPort.empty())
        ZV_THROW("Bad URL", ZV_FAILURE);
    port = givenPort != 0 ? givenPort : defaultPort;
}

ZVUrl::ZVUrl(const ZVUrl& other) = default;
ZVUrl& ZVUrl::operator=(const ZVUrl& other) = default;
ZVUrl::~ZVUrl() = default;

uint16_t ZVUrl::schemeDefaultPort(const std::string& s)
{
    if (boost::algorithm::iequals(s, "http://"))
        return 80;
    if (boost::algorithm::iequals(s, "https://"))
        return 443;
    return 0;
}

std::string ZVUrl::getUrl() const
{
    std::string out = scheme + host;
    if (port != 0)
        out += ":" + std::to_string(port);
    out += path;
    if (!query.empty())
        out += "?" + query;
    return out;
}

void ZVUrl::mergeRedirect(const std::string& L)
{
    static const boost::regex portPattern("(\\d+)\\s*");
    const size_t npos = std::string::npos;

    const std::string oldScheme = scheme;
    const std::string oldHost = host;
    bool authorityGiven = false;
    uint16_t givenPort = 0;

    size_t i = 0;
    const size_t s = L.find('/');
    const size_t c = L.find(':');
    if (c != npos && (s == npos || c < s)) {
        scheme = L.substr(0, c) + "://";
        i = c + 1;
    }

    if (L.compare(i, 2, "//") == 0) {
        const size_t a = i + 2;
        const size_t slash = L.find('/', a);
        const size_t colon = L.find(':', a);
        const bool endsAtColon = colon != npos && (slash == npos || colon < slash);
        const size_t end = endsAtColon ? colon : (slash != npos ? slash : L.size());
        if (end != a) {
            host = L.substr(a, end - a);
            authorityGiven = true;
        }
        if (endsAtColon) {
            const size_t portEnd = slash == npos ? L.size() : slash;
            const std::string portText = L.substr(colon + 1, portEnd - colon - 1);
            boost::smatch m;
            if (boost::regex_match(portText, m, portPattern))
                givenPort = leadingPort(m[1].str());
        }
        i = slash == npos ? L.size() : slash;
    }

    if (!isWireSafe(scheme) || !isWireSafe(host))
        ZV_THROW("Bad URL", ZV_FAILURE);

    // A location on another scheme or host means that server's port: the one
    // it names, else its scheme's default. Keeping the old port would send the
    // request to a port the new server never offered.
    if (givenPort != 0) {
        port = givenPort;
    } else if (!boost::algorithm::iequals(scheme, oldScheme) ||
               (authorityGiven && !boost::algorithm::iequals(host, oldHost))) {
        const uint16_t def = schemeDefaultPort(scheme);
        port = def != 0 ? def : m_defaultPort;
    }

    const size_t q = L.find('?', i);
    const std::string newQuery = q == npos ? std::string() : L.substr(q + 1);
    if (i < L.size() && L[i] == '/') {
        path = L.substr(i, q == npos ? npos : q - i);
        query = newQuery;
    } else if (i >= L.size()) {
        // Only scheme and/or authority: path and query stay.
    } else {
        const std::string rel = L.substr(i, q == npos ? npos : q - i);
        const size_t last = path.rfind('/');
        if (last == npos)
            path = "/" + rel;
        else
            path = path.substr(0, last + 1) + rel;
        query = newQuery;
    }
    // A server's location is sent on as our own request line.
    path = encodeUnsafe(path);
    query = encodeUnsafe(query);
}

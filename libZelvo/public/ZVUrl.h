#pragma once

#include <cstdint>
#include <string>

// An absolute URL split into the parts the HTTP clients need. Construction
// throws ZVResultException "Bad URL" (ZV_FAILURE) on any text it cannot use,
// also on a control character or space anywhere in it.
class ZVUrl {
public:
    static const unsigned int ZV_URL_MAX_LENGTH = 1024;

    ZVUrl(const std::string& url, uint16_t defaultPort);
    ZVUrl(const ZVUrl& other);
    ZVUrl& operator=(const ZVUrl& other);
    ~ZVUrl();

    // scheme + host + ":" + port + path [+ "?" + query]; never user or password.
    std::string getUrl() const;

    // Applies an HTTP redirect's location to the parts in place; user and
    // password never change. Control characters and spaces of the new path
    // and query are percent-encoded; in a scheme or host they throw "Bad URL".
    void mergeRedirect(const std::string& location);

    // The port a scheme implies when a URL names none ("http://" 80,
    // "https://" 443, compared without regard to case); 0 for any other scheme.
    static uint16_t schemeDefaultPort(const std::string& scheme);

    // No control character, space or DEL: the text may stand in a request
    // line or a header as it is.
    static bool isWireSafe(const std::string& text);

    std::string scheme;    // including "://"
    std::string user;
    std::string password;
    std::string host;
    uint16_t port;         // never 0 after construction
    std::string path;      // from the first "/" after the host up to "?", or empty
    std::string query;     // after "?", or empty

private:
    // What the owner gave as default; used when a redirect names a scheme
    // whose default port we do not know.
    uint16_t m_defaultPort;
};

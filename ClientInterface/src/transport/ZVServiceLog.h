#pragma once

#include <string>

// What the service client may write to its log of the texts it sends and
// receives: secrets never reach a log line or a dump. Secrets are known by
// the names of their elements and attributes, however the markup is spelt.
// The session id keeps its first 4 characters and its length; the contents
// of the elements that carry tokens, keys, passwords, the user's and the
// mail's fields and the package file are replaced by their byte count; URLs
// that may carry tickets or passkeys keep only scheme and host; URL user
// info and Authorization values go entirely. Each function makes one pass over its input, and the result
// holds only what stays, so a large package envelope is not copied whole.
class ZVServiceLog {
public:
    // An envelope, an answer or any XML-like text.
    static std::string redactXml(const std::string& text);
    static std::string redactXml(const char* text, size_t length);
    // "abcd...(32)": the first 4 characters and the length; an id of 4
    // characters or fewer shows only its length.
    static std::string sessionId(const std::string& id);
    // scheme://user:password@host:port/path?query -> scheme://host:port/[n
    // bytes elided]: for URLs that may carry a ticket or a passkey.
    static std::string urlHost(const std::string& url);
    // scheme://user:password@host/... -> scheme://***@host/...
    static std::string url(const std::string& url);
    // Header lines (each ended by CR LF) with every Authorization,
    // Proxy-Authorization, Cookie and Set-Cookie value elided.
    static std::string headers(const std::string& lines);
};

#pragma once

#include <cstdint>
#include <string>

// The configured HTTP proxy, copied by value into every HTTP client and proxy
// tunnel. Settings with an empty host mean no proxy.
class ZVProxySettings {
public:
    ZVProxySettings();
    ZVProxySettings(const std::string& host, uint16_t port, const std::string& user,
                    const std::string& password);
    ZVProxySettings(const ZVProxySettings& other);
    ZVProxySettings& operator=(const ZVProxySettings& other);

    // Credentials are sent only when both parts are set.
    bool hasPassword() const;
    // "user@host:port", or "host:port" without credentials; empty without a
    // host. Never contains the password.
    std::string str() const;

    // Returned where no settings exist.
    static const std::string g_emptyString;

    std::string host;
    uint16_t port;
    std::string user;
    std::string password;
};

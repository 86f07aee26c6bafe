/*
 * Holds a proxy's address and credentials and renders them as text.
 */
#include "ZVProxySettings.h"

const std::string ZVProxySettings::g_emptyString;

ZVProxySettings::ZVProxySettings() : port(0) {}

ZVProxySettings::ZVProxySettings(const std::string& host_, uint16_t port_,
                                 const std::string& user_, const std::string& password_)
    : host(host_), port(port_), user(user_), password(password_)
{
}

ZVProxySettings::ZVProxySettings(const ZVProxySettings& other) = default;
ZVProxySettings& ZVProxySettings::operator=(const ZVProxySettings& other) = default;

// True only with both parts set; a user name alone does not count.
bool ZVProxySettings::hasPassword() const { return !user.empty() && !password.empty(); }

// Gives user@host:port and leaves the password out. Host "h", port 80 and no credentials give
// "h:80"; an empty host gives an empty string.
std::string ZVProxySettings::str() const
{
    if (host.empty())
        return std::string();
    std::string out;
    if (!user.empty() || !password.empty()) {
        out += user;
        out += "@";
    }
    out += host;
    out += ":";
    out += std::to_string(port);
    return out;
}

#pragma once

// The proxy the preferences give the engine at its start: none, the
// system's, or the one of the settings, with the credentials the settings
// and the credential store hold for it. What the facade took is kept for
// the reachability check and the proxy error callback. Main thread only.

#include <string>

class ZVCiCalls;

class DesktopProxy {
public:
    // Reads the settings and hands the proxy to the facade.
    void apply(ZVCiCalls& ci);

    // Empty host: none.
    const std::string& host() const { return m_host; }
    const std::string& user() const { return m_user; }
    const std::string& password() const { return m_password; }

private:
    std::string m_host, m_user, m_password;
};

#include "DesktopProxy.h"

#include <cstdint>
#include <cstdio>

#include "PreferencesWndController.h"
#include "Services.h"
#include "SysInfo.h"
#include "UserDefaults.h"
#include "ZVCiCalls.h"

void DesktopProxy::apply(ZVCiCalls& ci)
{
    // The proxy: none, the system's, or the one of the settings.
    plat::UserDefaults* d = plat::services().defaults;
    const long long kind = d ? d->integerForKey("kUseProxy") : 0;
    std::string host;
    int port = 0;
    if (kind == 1) {
        const plat::ProxySettings sys = SysInfo::proxySettings();
        if (sys.enabled) {
            host = sys.host;
            port = sys.port;
        }
    } else if (kind == 2) {
        host = d->stringForKey("kProxyHost");
        port = static_cast<int>(d->integerForKey("kProxyPort"));
    }
    if (host.empty()) {
        std::fputs("No proxy\n", stderr);
    } else {
        std::string user, password;
        if (d->boolForKey("kProxyAuthReq")) {
            user = d->stringForKey("kProxyUsername");
            PreferencesWndController::proxyPassword(password);
        }
        std::fprintf(stderr, "Setting proxy: %s:%d %s\n", host.c_str(), port, user.c_str());
        ci.setProxy(host, static_cast<std::uint16_t>(port), user, password);
        // The facade takes no proxy without a port, and the credentials only
        // as a pair; what it holds is kept here, on the main thread, for the
        // reachability worker and the proxy error callback.
        if (static_cast<std::uint16_t>(port) != 0) {
            m_host = host;
            if (!user.empty() && !password.empty()) {
                m_user = user;
                m_password = password;
            }
        }
    }
}

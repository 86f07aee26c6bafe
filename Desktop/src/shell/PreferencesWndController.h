#pragma once

#include <string>
#include <utility>
#include <vector>

#include "SettingValue.h"

// The preferences' launch step; the window itself comes with its panes.
class PreferencesWndController {
public:
    // Registers the initial values, records the version and build, creates
    // the default folders, writes the store and moves a proxy password left
    // in the plain store by an earlier version into the credential store.
    static void registerDefaults();
    // The initial values registerDefaults registers, for a given draw r of
    // the random generator and home folder, in their order.
    static std::vector<std::pair<std::string, plat::SettingValue> > initialValues(long r, const std::string& home);
    // Moves the proxy password with its account when the user name changes;
    // an empty password removes it.
    static void storeProxyPassword(const std::string& user, const std::string& password);
    static bool proxyPassword(std::string& password);
    static void setProxyUsername(const std::string& user);
};

#pragma once

#include <string>
#include <vector>

#include "SettingValue.h"

namespace plat {

// The per-user settings store of the application: what was stored, nothing
// else (initial values live in UserDefaults and are never written here).
class SettingsStore {
public:
    virtual ~SettingsStore() {}
    // None when nothing is stored under key.
    virtual SettingValue get(const std::string& key) const = 0;
    virtual void set(const std::string& key, const SettingValue& value) = 0;
    virtual void remove(const std::string& key) = 0;
    virtual std::vector<std::string> keys() const = 0;
    // Writes the store to disk now.
    virtual void sync() = 0;
};

} // namespace plat

#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "SettingValue.h"

namespace plat {

class SettingsStore;

// The shared defaults controller: every reader and writer of a setting goes
// through it. A stored value wins; without one a key reads as its registered
// initial value, which lives in memory only and is registered again at each
// launch; writing none removes the stored value. Keys that name secrets are
// refused, so that no secret reaches the plain store's file.
class UserDefaults {
public:
    explicit UserDefaults(SettingsStore& store);

    SettingValue value(const std::string& key) const;
    // False (nothing written) for a secret key.
    bool setValue(const std::string& key, const SettingValue& value);
    void registerDefaults(const std::vector<std::pair<std::string, SettingValue> >& initial);
    // The registered initial value of key, none when it has none.
    SettingValue initialValue(const std::string& key) const;
    bool hasStoredValue(const std::string& key) const;
    // Removes the stored values of the keys with an initial value, except
    // those in keep.
    void revertToInitialValues(const std::set<std::string>& keep = std::set<std::string>());
    void synchronize();

    std::string stringForKey(const std::string& key) const { return value(key).toText(); }
    std::int64_t integerForKey(const std::string& key) const { return value(key).toInteger(); }
    bool boolForKey(const std::string& key) const { return value(key).toFlag(); }

    // The plain store, for the one migration that must read a value the
    // defaults no longer let anyone write.
    SettingsStore& store() { return m_store; }
    static bool isSecretKey(const std::string& key);

private:
    SettingsStore& m_store;
    std::map<std::string, SettingValue> m_initial;
};

} // namespace plat

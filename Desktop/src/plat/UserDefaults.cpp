/*
 * Layers registered initial values in memory over a persistent store. Reads try the store first
 * and fall back to the initial values, while writes go to the store alone, so removing a stored
 * value brings the initial one back into view.
 */
#include "UserDefaults.h"

#include "SettingsStore.h"

namespace plat {

UserDefaults::UserDefaults(SettingsStore& store) : m_store(store) {}

bool UserDefaults::isSecretKey(const std::string& key)
{
    return key == "kProxyPwd" || key == "kPassword" || key == "kZelvoPassword";
}

SettingValue UserDefaults::value(const std::string& key) const
{
    const SettingValue stored = m_store.get(key);
    if (!stored.isNone())
        return stored;
    return initialValue(key);
}

bool UserDefaults::setValue(const std::string& key, const SettingValue& value)
{
    // Only writing is refused: value still returns a secret that is already in the store.
    if (isSecretKey(key))
        return false;
    if (value.isNone())
        m_store.remove(key);
    else
        m_store.set(key, value);
    return true;
}

void UserDefaults::registerDefaults(const std::vector<std::pair<std::string, SettingValue> >& initial)
{
    // Registering a key again replaces its initial value; other keys keep theirs.
    for (const auto& kv : initial)
        m_initial[kv.first] = kv.second;
}

SettingValue UserDefaults::initialValue(const std::string& key) const
{
    auto it = m_initial.find(key);
    return it == m_initial.end() ? SettingValue() : it->second;
}

bool UserDefaults::hasStoredValue(const std::string& key) const
{
    return !m_store.get(key).isNone();
}

void UserDefaults::revertToInitialValues(const std::set<std::string>& keep)
{
    // Stored values of keys that were never registered stay.
    for (const auto& kv : m_initial)
        if (!keep.count(kv.first))
            m_store.remove(kv.first);
}

void UserDefaults::synchronize()
{
    m_store.sync();
}

} // namespace plat

/*
 * Keeps settings in memory, where a key exists only while it holds a value: storing a none value
 * erases the key, so keys never lists one whose value would read as none.
 */
#include "MemorySettingsStore.h"

namespace plat {

SettingValue MemorySettingsStore::get(const std::string& key) const
{
    auto it = m_values.find(key);
    return it == m_values.end() ? SettingValue() : it->second;
}

void MemorySettingsStore::set(const std::string& key, const SettingValue& value)
{
    if (value.isNone())
        m_values.erase(key);
    else
        m_values[key] = value;
}

void MemorySettingsStore::remove(const std::string& key)
{
    m_values.erase(key);
}

std::vector<std::string> MemorySettingsStore::keys() const
{
    std::vector<std::string> out;
    for (const auto& kv : m_values)
        out.push_back(kv.first);
    return out;
}

} // namespace plat

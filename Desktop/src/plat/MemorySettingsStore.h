#pragma once

#include <map>

#include "SettingsStore.h"

namespace plat {

// The headless settings store: a map, with a count of the writes to disk.
class MemorySettingsStore : public SettingsStore {
public:
    MemorySettingsStore() : m_syncs(0) {}
    SettingValue get(const std::string& key) const override;
    void set(const std::string& key, const SettingValue& value) override;
    void remove(const std::string& key) override;
    std::vector<std::string> keys() const override;
    void sync() override { ++m_syncs; }
    int syncCount() const { return m_syncs; }

private:
    std::map<std::string, SettingValue> m_values;
    int m_syncs;
};

} // namespace plat

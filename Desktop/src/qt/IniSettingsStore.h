#pragma once

#include <QSettings>
#include <string>

#include "SettingsStore.h"

namespace plat {

// The settings store as an INI file (QSettings). The file hands values back
// as texts; the defaults' typed readers convert them.
class IniSettingsStore : public SettingsStore {
public:
    explicit IniSettingsStore(const std::string& path);
    SettingValue get(const std::string& key) const override;
    void set(const std::string& key, const SettingValue& value) override;
    void remove(const std::string& key) override;
    std::vector<std::string> keys() const override;
    void sync() override;
    std::string path() const;
    // configHome/Zelvo/Zelvo.conf
    static std::string defaultPath();

private:
    mutable QSettings m_settings;
};

} // namespace plat

/*
 * Translates between SettingValue and the QVariant values of QSettings, which does the file
 * reading and writing. A missing key reads as none, and setting none removes the key, so none is
 * never stored.
 */
#include "IniSettingsStore.h"

#include "Paths.h"

namespace plat {

IniSettingsStore::IniSettingsStore(const std::string& path)
    : m_settings(QString::fromStdString(path), QSettings::IniFormat)
{
}

std::string IniSettingsStore::defaultPath()
{
    return Paths::join(Paths::join(Paths::configHome(), "Zelvo"), "Zelvo.conf");
}

std::string IniSettingsStore::path() const
{
    return m_settings.fileName().toStdString();
}

SettingValue IniSettingsStore::get(const std::string& key) const
{
    const QVariant v = m_settings.value(QString::fromStdString(key));
    if (!v.isValid())
        return SettingValue();
    // A value set earlier in this run can still carry its type, while one read from the file is a
    // text: a flag written as true may come back as the text "true". Types not listed are also
    // read as text.
    switch (v.typeId()) {
    case QMetaType::Bool:
        return SettingValue::flag(v.toBool());
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return SettingValue::integer(v.toLongLong());
    default:
        return SettingValue::text(v.toString().toStdString());
    }
}

void IniSettingsStore::set(const std::string& key, const SettingValue& value)
{
    const QString k = QString::fromStdString(key);
    switch (value.kind()) {
    case SettingValue::None: m_settings.remove(k); break;
    case SettingValue::Text: m_settings.setValue(k, QString::fromStdString(value.toText())); break;
    // qlonglong is a type QVariant holds directly, and get maps it back to an integer.
    case SettingValue::Integer: m_settings.setValue(k, static_cast<qlonglong>(value.toInteger())); break;
    case SettingValue::Flag: m_settings.setValue(k, value.toFlag()); break;
    }
}

void IniSettingsStore::remove(const std::string& key)
{
    m_settings.remove(QString::fromStdString(key));
}

std::vector<std::string> IniSettingsStore::keys() const
{
    std::vector<std::string> out;
    for (const QString& k : m_settings.allKeys())
        out.push_back(k.toStdString());
    return out;
}

void IniSettingsStore::sync()
{
    // Writes out pending changes and also picks up those other processes made to the file.
    m_settings.sync();
}

} // namespace plat

#pragma once

#include <cstdint>
#include <string>

namespace plat {

// One value of the settings store: none, a text, an integer or a flag.
// Stores that keep only texts (an INI file) hand values back as texts; the
// typed readers convert, so a stored "51234" reads as the number 51234 and
// a text without a number as 0.
class SettingValue {
public:
    enum Kind { None, Text, Integer, Flag };

    SettingValue() : m_kind(None), m_int(0) {}
    static SettingValue text(const std::string& s) { SettingValue v; v.m_kind = Text; v.m_text = s; return v; }
    static SettingValue integer(std::int64_t n) { SettingValue v; v.m_kind = Integer; v.m_int = n; return v; }
    static SettingValue flag(bool b) { SettingValue v; v.m_kind = Flag; v.m_int = b ? 1 : 0; return v; }

    Kind kind() const { return m_kind; }
    bool isNone() const { return m_kind == None; }
    // Text form: none is "", a flag "1" or "0".
    std::string toText() const;
    // Leading blanks skipped, then a signed decimal number; 0 when none.
    std::int64_t toInteger() const;
    // A flag, a number other than 0, or a text "true"/"yes" (any case) or
    // holding a number other than 0.
    bool toFlag() const;

    bool operator==(const SettingValue& o) const;
    bool operator!=(const SettingValue& o) const { return !(*this == o); }

private:
    Kind m_kind;
    std::string m_text;
    std::int64_t m_int;
};

} // namespace plat

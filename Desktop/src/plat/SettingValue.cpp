/*
 * Converts a setting between its kinds on reading; the stored kind never changes.
 */
#include "SettingValue.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <strings.h>

namespace plat {

std::string SettingValue::toText() const
{
    switch (m_kind) {
    case Text: return m_text;
    case Integer: return std::to_string(m_int);
    case Flag: return m_int ? "1" : "0";
    case None: break;
    }
    return std::string();
}

std::int64_t SettingValue::toInteger() const
{
    switch (m_kind) {
    case Integer:
    case Flag:
        return m_int;
    case Text: {
        errno = 0;
        const long long n = std::strtoll(m_text.c_str(), nullptr, 10);
        // strtoll clamps a number too large for 64 bits and sets ERANGE; such a text reads as 0,
        // not as the limit.
        return errno == ERANGE ? 0 : n;
    }
    case None: break;
    }
    return 0;
}

bool SettingValue::toFlag() const
{
    // None keeps m_int at 0 and so reads as false.
    if (m_kind != Text)
        return m_int != 0;
    if (strcasecmp(m_text.c_str(), "true") == 0 || strcasecmp(m_text.c_str(), "yes") == 0)
        return true;
    return toInteger() != 0;
}

bool SettingValue::operator==(const SettingValue& o) const
{
    if (m_kind != o.m_kind)
        return false;
    // Kinds must match first: the text "1" differs from the integer 1.
    return m_kind == Text ? m_text == o.m_text : m_int == o.m_int;
}

} // namespace plat

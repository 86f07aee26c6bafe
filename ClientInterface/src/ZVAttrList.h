#pragma once

#include <map>
#include <string>

#include "ZVBuf.h"

// Ordered map from attribute name to a byte value held by value: the
// facade's own attributes and each transfer record's local attributes.
class ZVAttrList {
public:
    typedef std::map<std::string, ZVBuf> Map;

    void set(const std::string& name, const ZVBuf& value) { m_attrs[name] = value; }
    // Null when the name has no value.
    const ZVBuf* get(const std::string& name) const
    {
        const Map::const_iterator it = m_attrs.find(name);
        return it == m_attrs.end() ? nullptr : &it->second;
    }
    void erase(const std::string& name) { m_attrs.erase(name); }
    void clear() { m_attrs.clear(); }
    size_t size() const { return m_attrs.size(); }
    const Map& map() const { return m_attrs; }

private:
    Map m_attrs;
};

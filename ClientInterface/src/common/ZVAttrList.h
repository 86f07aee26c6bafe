#pragma once

#include <map>
#include <sstream>
#include <string>

#include "ZVBuf.h"
#include "ZVByteRange.h"
#include "ZVResult.h"

class ZVStanza;

// Ordered map from attribute name to a byte value held by value: the
// facade's own attributes and each transfer record's local attributes.
class ZVAttrList {
public:
    typedef std::map<std::string, ZVBuf> Map;

    void set(const std::string& name, const ZVBuf& value) { m_attrs[name] = value; }
    void set(const std::string& name, const ZVByteRange& value) { m_attrs[name] = ZVBuf(value); }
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

    // Appends one "Attr" element per attribute with a value, in name order:
    // the name (XML-escaped) as its attribute, the value in Base64 with line
    // breaks as its text.
    ZVResult saveXmlFile(std::stringstream& out, const std::string& indent) const;
    // Adds the named, non-empty "Attr" children of element (null: nothing);
    // other entries stay, a repeated name keeps its last value.
    void loadXml(const ZVStanza* element);

private:
    Map m_attrs;
};

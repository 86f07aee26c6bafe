/*
 * Writes the attribute map as XML elements with Base64 values and merges such elements back into
 * it.
 */
#include "ZVAttrList.h"

#include "ZVBase64.h"
#include "ZVStanza.h"
#include "ZVUtil.h"

ZVResult ZVAttrList::saveXmlFile(std::stringstream& out, const std::string& indent) const
{
    for (const Map::value_type& e : m_attrs) {
        // Empty values are not saved, so such a name is absent after the next load.
        if (e.second.length == 0)
            continue;
        // Names come from the application: escaped, and non-ASCII as
        // references, so that no byte makes the state file unreadable.
        out << indent << "<Attr name='" << ZVUtil_XMLEntityEncode(e.first, true) << "'>\n"
            << ZVBase64::Encode(ZVByteRange(e.second), true) << "\n"
            << indent << "</Attr>\n";
    }
    return ZV_OK;
}

void ZVAttrList::loadXml(const ZVStanza* element)
{
    if (element == nullptr)
        return;
    for (const boost::shared_ptr<ZVStanza>& child : element->children) {
        if (!child || !child->tagMatches("Attr"))
            continue;
        const std::string& name = child->findAttrValue("name");
        if (name.empty() || child->text.empty())
            continue;
        const std::vector<char> bytes = ZVBase64::Decode(child->text);
        // Text that decodes to no bytes still replaces the entry, with a default ZVBuf, so get
        // then returns a non-null pointer for that name.
        m_attrs[name] = bytes.empty() ? ZVBuf() : ZVBuf(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
}

#pragma once

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZVByteRange.h"

class ZVFile;

// One attribute of a ZVStanza, as the parser reports it. With namespace
// processing a name in a namespace is the namespace URI, "^" and the local
// name.
class ZVAttr {
public:
    ZVAttr() {}
    ZVAttr(const std::string& n, const std::string& v) : name(n), value(v) {}

    std::string name;
    std::string value;
};

// The XML element tree of every state file, service message and feed,
// parsed with expat. With namespace processing a tag is the namespace URI,
// "^" and the local name. Lookups by name ignore ASCII case and take the
// first match. A tree has no locks: one thread at a time builds and reads it.
class ZVStanza {
public:
    ZVStanza();
    virtual ~ZVStanza();
    ZVStanza(const ZVStanza&) = delete;
    ZVStanza& operator=(const ZVStanza&) = delete;

    // Back to an empty element with ok set.
    void clear();

    // Parses data as the content of an element named "xml": the documents'
    // top-level elements become children of this element. Read ok afterwards;
    // on failure a partial tree stays with ok false.
    void loadXMLMultiple(const ZVByteRange& data, bool namespaces);
    // One zero-terminated document (null counts as empty). Empty pointer when
    // it does not parse.
    static boost::shared_ptr<ZVStanza> loadXMLSingle(const char* text, bool namespaces);
    // The file from its current position as one document. Empty pointer when
    // it does not parse, is empty, or cannot be read.
    static boost::shared_ptr<ZVStanza> loadXMLFileSingle(ZVFile& file, bool namespaces);

    ZVStanza* findStanza(const std::string& name);
    const ZVStanza* findStanza(const std::string& name) const;
    const std::string& findStanzaText(const std::string& name) const;
    ZVAttr* findAttr(const std::string& name) const;
    const std::string& findAttrValue(const std::string& name) const;
    bool tagMatches(const std::string& name) const;
    ZVStanza* getStanza(unsigned int index) const;
    void scanStanzas(const std::function<void(ZVStanza&)>& fn);
    // Local tag (after the first "^") of each child to its text; the first
    // child of a local tag wins.
    std::map<std::string, std::string> topTagDict() const;
    void addStanza(const boost::shared_ptr<ZVStanza>& child);

    // Appends this element and its subtree as indented text (indent below 0:
    // no indentation). Texts and attribute values are escaped, so any tree
    // reads back as itself. False when the tree cannot be written.
    bool toStringInternal(std::stringstream& out, int indent, const std::string& parentNs) const;
    // Writes the subtree at the file's position in one write; nothing on
    // failure. Returns whether it was written.
    bool writeFile(ZVFile& file, int indent) const;

    ZVStanza* parent;   // not owning; null for a root
    ZVStanza* cursor;   // root only, while parsing: the open element
    bool ok;
    std::string tag;
    std::vector<boost::shared_ptr<ZVStanza> > children;
    std::string text;   // trimmed after a successful parse
    std::vector<boost::shared_ptr<ZVAttr> > attributes;

    static const std::string g_emptyString;
};

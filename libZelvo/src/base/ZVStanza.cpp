/*
 * Parses XML into a tree of stanza nodes by way of expat and writes such a tree back as text. The
 * load functions push their input through one parser, whose callbacks grow the tree under a root:
 * the root's cursor marks the element now open, and its ok flag records failure for callbacks and
 * parser alike. After a good parse the cursor is cleared and the texts are trimmed. With
 * namespaces on, a name is held as "namespace^local", which the writer splits again to choose
 * declarations and prefixes.
 */
#include "ZVStanza.h"

#include <expat.h>

#include <cstring>

#include "ZVFile.h"
#include "ZVLog.h"
#include "ZVResultException.h"
#include "ZVUtil.h"

// Lookups that miss return a reference to this one string, so it must outlive their callers.
const std::string ZVStanza::g_emptyString;

namespace {

// Our own documents nest a few levels; anything this deep is hostile and
// would only exhaust the stack of the recursive walks below.
const unsigned int ZV_XML_MAX_DEPTH = 256;
// Namespace parts of this length or more are refused by the writer.
const std::string::size_type ZV_XML_MAX_NS_POS = 511;
const size_t ZV_XML_FILE_BLOCK = 4096;
const char ZV_XML_NS_SEP = '^';
const char* const ZV_XML_XML_NS = "http://www.w3.org/XML/1998/namespace";

// Expat holds a pointer to this as its user data, so it must not move while the parser runs. depth
// counts the elements now open.
struct ZVXmlParseCtx {
    ZVStanza* root;
    XML_Parser parser;
    unsigned int depth;
};

// ASCII folding, the same in every locale.
bool equalsNoCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::string::size_type i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Strips white space from both ends of this node's text, then of its descendants'; white space
// inside a text stays. For parsed input the depth limit in onStart bounds the recursion.
void trimTexts(ZVStanza& s)
{
    std::string::size_type b = 0, e = s.text.size();
    while (b < e && ZVUtil_isspace(s.text[b]))
        ++b;
    while (e > b && ZVUtil_isspace(s.text[e - 1]))
        --e;
    if (b != 0 || e != s.text.size())
        s.text = s.text.substr(b, e - b);
    for (const boost::shared_ptr<ZVStanza>& c : s.children)
        trimTexts(*c);
}

void XMLCALL onStart(void* user, const XML_Char* name, const XML_Char** atts)
{
    ZVXmlParseCtx* ctx = static_cast<ZVXmlParseCtx*>(user);
    ZVStanza* root = ctx->root;
    if (!root->ok)
        return;
    // The document element is level 1, so 256 nested elements pass and the 257th stops the parse.
    if (++ctx->depth > ZV_XML_MAX_DEPTH) {
        root->ok = false;
        // XML_FALSE makes the stop final, so XML_Parse returns an error and feed gives up. Expat
        // may still deliver a pending callback afterwards, which is why each handler tests ok
        // first.
        XML_StopParser(ctx->parser, XML_FALSE);
        return;
    }
    ZVStanza* el;
    // With no element open this is the document element, which fills the root object itself
    // instead of becoming its child.
    if (!root->cursor) {
        el = root;
    } else {
        boost::shared_ptr<ZVStanza> child(new ZVStanza());
        root->cursor->addStanza(child);
        el = child.get();
    }
    root->cursor = el;
    el->tag = name ? name : "";
    for (const XML_Char** a = atts; a && a[0]; a += 2)
        el->attributes.push_back(boost::shared_ptr<ZVAttr>(new ZVAttr(a[0], a[1] ? a[1] : "")));
}

void XMLCALL onEnd(void* user, const XML_Char*)
{
    ZVXmlParseCtx* ctx = static_cast<ZVXmlParseCtx*>(user);
    ZVStanza* root = ctx->root;
    if (!root->ok)
        return;
    if (!root->cursor) {
        root->ok = false;
        return;
    }
    --ctx->depth;
    // Climbing reopens the parent for further children and text. The document element has a null
    // parent, so closing it leaves no element open.
    root->cursor = root->cursor->parent;
}

void XMLCALL onText(void* user, const XML_Char* s, int len)
{
    ZVStanza* root = static_cast<ZVXmlParseCtx*>(user)->root;
    if (!root->ok)
        return;
    if (!root->cursor) {
        root->ok = false;
        return;
    }
    // Expat may deliver one text in several pieces, and text on both sides of a child lands here
    // too: "x", a child element, then "y" leaves "xy".
    root->cursor->text.append(s, static_cast<size_t>(len));
}

// One parse with a parser of its own; the root collects the tree.
class ZVXmlParser {
public:
    ZVXmlParser(ZVStanza& root, bool namespaces)
    {
        // In namespace mode expat joins URI and local name with the separator, so item in urn:a
        // arrives as "urn:a^item"; otherwise names arrive as written, prefix included.
        m_parser = namespaces ? XML_ParserCreateNS(nullptr, ZV_XML_NS_SEP) : XML_ParserCreate(nullptr);
        m_ctx.root = &root;
        m_ctx.parser = m_parser;
        m_ctx.depth = 0;
        if (!m_parser) {
            root.ok = false;
            return;
        }
        XML_SetUserData(m_parser, &m_ctx);
        XML_SetElementHandler(m_parser, onStart, onEnd);
        XML_SetCharacterDataHandler(m_parser, onText);
    }
    ~ZVXmlParser()
    {
        if (m_parser)
            XML_ParserFree(m_parser);
    }
    // A copy would free the same expat parser twice, and the user data would still point into the
    // first object.
    ZVXmlParser(const ZVXmlParser&) = delete;
    ZVXmlParser& operator=(const ZVXmlParser&) = delete;

    // False once the parser reported an error; the root's flag is then clear.
    bool feed(const char* data, size_t len, bool final)
    {
        if (!m_parser || !m_ctx.root->ok)
            return false;
        // An empty final call must still enter the loop once: expat checks that the document is
        // complete only when told that the input has ended.
        while (len > 0 || final) {
            // expat takes int lengths
            const int n = static_cast<int>(std::min<size_t>(len, 1u << 30));
            // Only the piece that uses up the input may be marked final: 1.5 GiB goes as 1 GiB
            // unmarked, then 512 MiB marked.
            const bool last = final && static_cast<size_t>(n) == len;
            if (XML_Parse(m_parser, data, n, last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
                m_ctx.root->ok = false;
                return false;
            }
            data += n;
            len -= static_cast<size_t>(n);
            if (last)
                break;
        }
        return m_ctx.root->ok;
    }

private:
    XML_Parser m_parser;
    ZVXmlParseCtx m_ctx;
};

// Ends a load that returns a new tree: null after a failure, so that no half-built tree gets out,
// else the trimmed root.
boost::shared_ptr<ZVStanza> finish(const boost::shared_ptr<ZVStanza>& root)
{
    if (!root->ok)
        return boost::shared_ptr<ZVStanza>();
    root->cursor = nullptr;
    trimTexts(*root);
    return root;
}

// ---- writing ----

// Decodes one UTF-8 character at s[i]; returns its length, or 0 for a
// malformed, overlong or surrogate sequence.
size_t decodeUtf8(const std::string& s, size_t i, unsigned int& cp)
{
    const unsigned char b0 = static_cast<unsigned char>(s[i]);
    size_t len;
    unsigned int min;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2; cp = b0 & 0x1F; min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3; cp = b0 & 0x0F; min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4; cp = b0 & 0x07; min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size())
        return 0;
    for (size_t k = 1; k < len; ++k) {
        const unsigned char b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82 and ends as
        // 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // min catches a character coded in more bytes than it needs: C0 80 decodes to 0, below 0x80,
    // and is refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

bool isStanzaXmlChar(unsigned int cp)
{
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

bool isNameStart(unsigned int c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' ||
           (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
           (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) ||
           (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) ||
           (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
           (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool isNameChar(unsigned int c)
{
    return isNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

bool isXmlName(const std::string& name)
{
    if (name.empty())
        return false;
    for (size_t i = 0; i < name.size();) {
        unsigned int cp;
        const size_t n = decodeUtf8(name, i, cp);
        if (n == 0 || !(i == 0 ? isNameStart(cp) : isNameChar(cp)))
            return false;
        i += n;
    }
    return true;
}

// Escapes text for a quoted attribute value or element content. Characters
// XML cannot carry at all (most control characters, malformed UTF-8) become
// U+FFFD so the document stays well-formed.
void appendEscaped(std::ostream& out, const std::string& s, bool attribute)
{
    std::string buf;
    buf.reserve(s.size() + 16);
    for (size_t i = 0; i < s.size();) {
        unsigned int cp;
        size_t n = decodeUtf8(s, i, cp);
        if (n == 0) {
            // Skipping a single byte lets decoding resume at the very next one, so a cut-off E2 82
            // comes out as two replacement characters.
            n = 1;
            cp = 0xFFFD;
        }
        switch (cp) {
        case '<': buf += "&lt;"; break;
        case '>': buf += "&gt;"; break;
        case '&': buf += "&amp;"; break;
        case '"': buf += "&quot;"; break;
        case '\'': buf += "&apos;"; break;
        // a parser turns a raw CR into LF, and raw white space in an
        // attribute into blanks: references keep them as they were
        case '\r': buf += "&#13;"; break;
        case '\n': buf += attribute ? "&#10;" : "\n"; break;
        case '\t': buf += attribute ? "&#9;" : "\t"; break;
        default:
            if (!isStanzaXmlChar(cp))
                cp = 0xFFFD;
            // A replaced character must be encoded afresh, since the source bytes are the bad
            // ones; a valid multi-byte one is copied as it stands.
            if (cp == 0xFFFD || n == 1)
                ZVUtil_appendUtf8(buf, cp);
            else
                buf.append(s, i, n);
        }
        i += n;
    }
    out << buf;
}

void writeIndent(std::ostream& out, int n)
{
    if (n > 0)
        out << std::string(static_cast<size_t>(n), ' ');
}

}  // namespace

ZVStanza::ZVStanza() : parent(nullptr), cursor(nullptr), ok(true) {}

ZVStanza::~ZVStanza() {}

void ZVStanza::clear()
{
    tag.clear();
    text.clear();
    children.clear();
    attributes.clear();
    // Parsing into this object relies on a null parent here: onEnd climbs to it when the document
    // element closes.
    parent = nullptr;
    cursor = nullptr;
    ok = true;
}

// Parses a run of sibling elements into this object by wrapping them in one document element, so
// this node gets the tag "xml" and the given elements become its children. The wrapper uses up one
// depth level, and an XML declaration in the data fails because it no longer stands at the start.
// After a failure ok is false and a partial tree may remain, so test ok before using it.
void ZVStanza::loadXMLMultiple(const ZVByteRange& data, bool namespaces)
{
    clear();
    {
        ZVXmlParser p(*this, namespaces);
        static const char head[] = "<xml> ";
        static const char tail[] = " </xml>";
        if (p.feed(head, sizeof(head) - 1, false) &&
            p.feed(reinterpret_cast<const char*>(data.data), data.length, false))
            p.feed(tail, sizeof(tail) - 1, true);
    }
    if (ok) {
        cursor = nullptr;
        trimTexts(*this);
    }
}

// Null text is parsed as an empty document, which has no element and so yields a null pointer, as
// malformed input does.
boost::shared_ptr<ZVStanza> ZVStanza::loadXMLSingle(const char* text, bool namespaces)
{
    boost::shared_ptr<ZVStanza> root(new ZVStanza());
    {
        ZVXmlParser p(*root, namespaces);
        p.feed(text ? text : "", text ? std::strlen(text) : 0, true);
    }
    return finish(root);
}

// Parses block by block instead of reading the file whole; an element may straddle two blocks, as
// expat keeps its state between feeds. A file without any bytes gives null.
boost::shared_ptr<ZVStanza> ZVStanza::loadXMLFileSingle(ZVFile& file, bool namespaces)
{
    boost::shared_ptr<ZVStanza> root(new ZVStanza());
    {
        ZVXmlParser p(*root, namespaces);
        std::vector<char> block(ZV_XML_FILE_BLOCK);
        try {
            unsigned long n = file.read(block.data(), block.size());
            if (n == 0)
                root->ok = false;
            while (n > 0 && p.feed(block.data(), n, false))
                n = file.read(block.data(), block.size());
            p.feed("", 0, true);
        } catch (const ZVResultException& e) {
            ZVLOG_DEBUG("ResultException: %s", e.toStr().c_str());
            root->ok = false;
        }
    }
    return finish(root);
}

// Searches direct children only and returns the first match, still owned by this node. In a tree
// parsed with namespaces, name must include the "namespace^" part.
ZVStanza* ZVStanza::findStanza(const std::string& name)
{
    for (const boost::shared_ptr<ZVStanza>& c : children)
        if (equalsNoCase(c->tag, name))
            return c.get();
    return nullptr;
}

const ZVStanza* ZVStanza::findStanza(const std::string& name) const
{
    return const_cast<ZVStanza*>(this)->findStanza(name);
}

// The reference points into the child, so it holds only while that child and its text do. A
// missing child and an empty one look alike here; findStanza tells them apart.
const std::string& ZVStanza::findStanzaText(const std::string& name) const
{
    const ZVStanza* s = findStanza(name);
    return s ? s->text : g_emptyString;
}

ZVAttr* ZVStanza::findAttr(const std::string& name) const
{
    for (const boost::shared_ptr<ZVAttr>& a : attributes)
        if (equalsNoCase(a->name, name))
            return a.get();
    return nullptr;
}

const std::string& ZVStanza::findAttrValue(const std::string& name) const
{
    const ZVAttr* a = findAttr(name);
    return a ? a->value : g_emptyString;
}

bool ZVStanza::tagMatches(const std::string& name) const { return equalsNoCase(tag, name); }

ZVStanza* ZVStanza::getStanza(unsigned int index) const
{
    return index < children.size() ? children[index].get() : nullptr;
}

void ZVStanza::scanStanzas(const std::function<void(ZVStanza&)>& fn)
{
    for (const boost::shared_ptr<ZVStanza>& c : children)
        fn(*c);
}

std::map<std::string, std::string> ZVStanza::topTagDict() const
{
    std::map<std::string, std::string> dict;
    for (const boost::shared_ptr<ZVStanza>& c : children) {
        const std::string::size_type p = c->tag.find(ZV_XML_NS_SEP);
        // insert keeps an entry already there, so the first of several equal local names wins:
        // "urn:a^id" followed by "urn:b^id" gives one "id" with the first text.
        dict.insert(std::make_pair(p == std::string::npos ? c->tag : c->tag.substr(p + 1), c->text));
    }
    return dict;
}

void ZVStanza::addStanza(const boost::shared_ptr<ZVStanza>& child)
{
    // A plain back pointer that keeps nothing alive; ownership runs only downwards, through the
    // children list.
    child->parent = this;
    children.push_back(child);
}

// Writes this element and its subtree and returns false at the first name it must refuse. Part of
// the output may be in the stream by then, so a caller has to discard it. A negative indent writes
// no indentation but keeps the line breaks.
bool ZVStanza::toStringInternal(std::stringstream& out, int indent, const std::string& parentNs) const
{
    writeIndent(out, indent);

    // The tag is "namespace^local" or a plain name; a local name never holds
    // "^", so the last one splits (the parser does not check that a namespace
    // URI is free of it). parentNs is the default
    // namespace in scope; an element declares its own only when it differs,
    // including an empty one under a namespaced parent, so the tree reads
    // back with the same tags.
    std::string ns, local;
    const std::string::size_type p = tag.rfind(ZV_XML_NS_SEP);
    if (p == std::string::npos) {
        local = tag;
    } else {
        // A namespace part of 511 bytes still passes and one of 512 fails.
        if (p > ZV_XML_MAX_NS_POS) {
            ZVLOG_OBJ_ERROR(this, "Namespace and tag combo too big");
            return false;
        }
        ns = tag.substr(0, p);
        local = tag.substr(p + 1);
    }
    std::string qname = local;
    std::string childNs = ns;
    // Under a parent in urn:a, a plain child "b" has an empty ns, which differs, so it is written
    // with an empty xmlns that its own children then inherit.
    bool declare = ns != parentNs;
    if (p != std::string::npos && ns == ZV_XML_XML_NS) {
        qname = "xml:" + local;  // the xml prefix is bound already and may not be the default
        childNs = parentNs;
        declare = false;
    }
    // In a namespaced tag a colon would read back as a prefix. A plain tag may hold one, since
    // parsing without namespaces leaves prefixes in the tag.
    if (!isXmlName(local) || (p != std::string::npos && local.find(':') != std::string::npos)) {
        ZVLOG_OBJ_ERROR(this, "tag %s is not an XML name",
                    tag.c_str());
        return false;
    }

    out << "<" << qname;
    if (declare) {
        out << " xmlns='";
        appendEscaped(out, ns, true);
        out << "'";
    }
    // Attributes in a namespace get a prefix of their own, declared here.
    std::vector<std::string> prefixed;
    for (const boost::shared_ptr<ZVAttr>& a : attributes) {
        const std::string::size_type ap = a->name.rfind(ZV_XML_NS_SEP);
        std::string aname = a->name;
        if (ap != std::string::npos) {
            const std::string ans = a->name.substr(0, ap);
            const std::string alocal = a->name.substr(ap + 1);
            if (!isXmlName(alocal) || alocal.find(':') != std::string::npos) {
                ZVLOG_OBJ_ERROR(this, "attribute %s is not an XML name",
                            a->name.c_str());
                return false;
            }
            if (ans == ZV_XML_XML_NS) {
                aname = "xml:" + alocal;
            } else {
                // The prefix number is the namespace's place in order of first use on this
                // element: attributes in urn:a, urn:b and urn:a again get ns0, ns1 and ns0, with
                // two declarations.
                size_t k = 0;
                while (k < prefixed.size() && prefixed[k] != ans)
                    ++k;
                if (k == prefixed.size()) {
                    prefixed.push_back(ans);
                    out << " xmlns:ns" << k << "='";
                    appendEscaped(out, ans, true);
                    out << "'";
                }
                aname = "ns" + std::to_string(k) + ":" + alocal;
            }
        } else if (!isXmlName(aname)) {
            ZVLOG_OBJ_ERROR(this, "attribute %s is not an XML name",
                        aname.c_str());
            return false;
        }
        out << " " << aname << "='";
        appendEscaped(out, a->value, true);
        out << "'";
    }

    // A negative indent must stay as it is, for -1 plus 2 would switch indentation on for the
    // children.
    const int childIndent = indent < 0 ? indent : indent + 2;
    if (!children.empty()) {
        out << ">\n";
        for (const boost::shared_ptr<ZVStanza>& c : children)
            if (!c->toStringInternal(out, childIndent, childNs))
                return false;
    }
    // Text goes after the children, wherever it stood in the source. The line break and
    // indentation added around it vanish again when a loader trims.
    if (!text.empty()) {
        if (children.empty())
            out << ">\n";
        if (indent >= 0)
            writeIndent(out, indent + 2);
        appendEscaped(out, text, false);
        out << "\n";
    }
    if (children.empty() && text.empty()) {
        out << "/>\n";
        return true;
    }
    writeIndent(out, indent);
    out << "</" << qname << ">\n";
    return true;
}

bool ZVStanza::writeFile(ZVFile& file, int indent) const
{
    std::stringstream out;
    // The tree is built in memory first, so a name refused deep down leaves the file untouched.
    if (!toStringInternal(out, indent, std::string()))
        return false;
    const std::string s = out.str();
    file.write(s.data(), s.size());
    return true;
}

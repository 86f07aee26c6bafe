/*
 * Builds a tree of values in memory and writes it out as JSON, JSONP or XML. Objects keep name and
 * value pairs in the order they were added, duplicates included, and arrays keep an ordered list;
 * both own their heap-allocated children and store clones of the containers handed to them. Values
 * render themselves through str for JSON and xml for XML, and containers recurse with a growing
 * depth that only affects tab indentation. The document functions add the outer wrapping, where
 * m_name is the callback name for JSON but the root element name for XML.
 */
#include "ZVJsonResponse.h"

#include <cstdint>
#include <cstring>

#include "ZVResultException.h"
#include "ZVUtil.h"

namespace {

// An empty script comment, so that the body does not begin with text chosen by the caller; a
// script engine skips it.
const char ZV_JSONP_PREFIX[] = "/**/";
const size_t ZV_JSONP_MAX_CALLBACK = 64;
const char ZV_UTF8_REPLACEMENT[] = "\xEF\xBF\xBD";

std::string indent(unsigned depth)
{
    return std::string(depth, '\t');
}

// Length of the well-formed UTF-8 sequence at text[i] and its code point;
// 0 when the bytes there are not one (stray, overlong, surrogate, cut off).
size_t utf8Sequence(const std::string& text, size_t i, uint32_t* cp)
{
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t n;
    uint32_t c;
    if (lead < 0x80) {
        *cp = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        c = lead & 0x07;
    } else {
        return 0;
    }
    // Checked before the loop so that text[i + k] stays inside the string when a sequence is cut
    // off at the end.
    if (text.size() - i < n)
        return 0;
    for (size_t k = 1; k < n; ++k) {
        const unsigned char b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC starts with c = 0x02, then gives 0x82 and
        // finally 0x20AC.
        c = (c << 6) | (b & 0x3F);
    }
    // Indexed by sequence length. A smaller code point was written with more bytes than it needs:
    // E0 80 80 decodes to 0, below 0x800, and is rejected.
    static const uint32_t smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < smallest[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    *cp = c;
    return n;
}

// Room for any text of n bytes: six for an escaped byte, and the quotes.
size_t quotedBound(size_t n) { return 6 * n + 2; }

// A JSON string literal. Control characters are escaped (a raw one makes the
// text invalid JSON) and so are U+2028 and U+2029, which end a line in the
// script that a JSONP answer is. Other bytes pass unchanged.
// The bytes that may need an escape: controls, the quote, the backslash and
// the lead byte of U+2028 and U+2029.
struct JsonSpecialBytes {
    JsonSpecialBytes()
    {
        for (int c = 0; c < 256; ++c)
            special[c] = c < 0x20 || c == '"' || c == '\\' || c == 0xE2;
    }
    bool special[256];
};
const JsonSpecialBytes ZV_JSON_SPECIAL;

// The caller provides at least quotedBound(text.size()) bytes at out. The result points just past
// the closing quote, and no terminating zero is written. Unlike xmlText, this does not check that
// the text is UTF-8.
char* writeJsonString(char* out, const std::string& text)
{
    static const char hex[] = "0123456789abcdef";
    *out++ = '"';
    const char* const bytes = text.data();
    const size_t size = text.size();
    // Unescaped bytes are copied in runs. For a"b the quote at index 1 first flushes a, then
    // writes its escape and sets plain to 2; the b goes out after the loop.
    size_t plain = 0;  // start of the run of bytes that go out as they are
    for (size_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (!ZV_JSON_SPECIAL.special[c])
            continue;
        // 0xE2 also leads many ordinary characters, such as the euro sign E2 82 AC, and those stay
        // in the plain run. The size test comes first so that the two following bytes are read
        // only if they exist.
        if (c == 0xE2 &&
            !(i + 2 < size && bytes[i + 1] == '\x80' && (bytes[i + 2] == '\xA8' || bytes[i + 2] == '\xA9')))
            continue;
        memcpy(out, bytes + plain, i - plain);
        out += i - plain;
        *out++ = '\\';
        switch (c) {
        case '"': *out++ = '"'; break;
        case '\\': *out++ = '\\'; break;
        case '\n': *out++ = 'n'; break;
        case '\r': *out++ = 'r'; break;
        case '\t': *out++ = 't'; break;
        case '\b': *out++ = 'b'; break;
        case '\f': *out++ = 'f'; break;
        case 0xE2:
            memcpy(out, bytes[i + 2] == '\xA8' ? "u2028" : "u2029", 5);
            out += 5;
            // Together with the loop's own increment this steps over all three bytes, and plain
            // then starts after the last of them.
            i += 2;
            break;
        default:
            memcpy(out, "u00", 3);
            out += 3;
            *out++ = hex[c >> 4];
            *out++ = hex[c & 0xF];
        }
        plain = i + 1;
    }
    memcpy(out, bytes + plain, size - plain);
    out += size - plain;
    *out++ = '"';
    return out;
}

// Grows out to the worst case, writes in place and then trims to the real end, which avoids a
// temporary string. Two bytes of text reserve 14, and if neither needs an escape only 4 are kept.
// text must not be the same string as out, because the resize would change it before it is read.
void appendJsonString(std::string& out, const std::string& text)
{
    const size_t at = out.size();
    out.resize(at + quotedBound(text.size()));
    char* const end = writeJsonString(&out[at], text);
    out.resize(static_cast<size_t>(end - out.data()));
}

std::string jsonString(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 2);
    appendJsonString(out, text);
    return out;
}

// Element text: the three markup characters become entities; what XML 1.0
// cannot carry at all (control characters other than tab and line ends,
// bytes that are not UTF-8, U+FFFE and U+FFFF) becomes U+FFFD, since one such
// byte makes the whole document unreadable. Quotes stay as they are.
std::string xmlText(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        uint32_t cp = 0;
        const size_t n = utf8Sequence(text, i, &cp);
        if (n == 0) {
            out += ZV_UTF8_REPLACEMENT;
            // Only one byte is skipped, so decoding resumes at the next one: a stray E2 followed
            // by A gives one replacement character and keeps the A.
            ++i;
            continue;
        }
        if (cp == '<')
            out += "&lt;";
        else if (cp == '>')
            out += "&gt;";
        else if (cp == '&')
            out += "&amp;";
        else if ((cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0xFFFE || cp == 0xFFFF)
            out += ZV_UTF8_REPLACEMENT;
        else
            out.append(text, i, n);
        i += n;
    }
    return out;
}

// One element per (name, value), as objects and arrays lay them out.
void xmlElement(std::string& out, const std::string& name, const ZVJsonResponse::Value& value, unsigned depth,
                bool first)
{
    // The name is the caller's, usually a constant; encoded like text so
    // that no bytes in it can add markup of their own.
    const std::string tag = xmlText(name);
    // The caller has already placed the indentation for the first element, so only later siblings
    // start their own line.
    if (!first) {
        out += '\n';
        out += indent(depth);
    }
    out += '<';
    out += tag;
    out += '>';
    // A leaf stays on one line with its tags, since added whitespace would become part of its
    // text. A container's children go on lines of their own, one tab deeper.
    if (value.leaf()) {
        out += value.xml(depth + 1);
    } else {
        out += '\n';
        out += indent(depth + 1);
        out += value.xml(depth + 1);
        out += '\n';
        out += indent(depth);
    }
    out += "</";
    out += tag;
    out += '>';
}

std::string jsonDocument(const ZVJsonResponse::Value& root, const std::string& callback)
{
    // An empty callback means plain JSON. Any other name goes into the script unescaped, so it
    // must pass isValidCallback or nothing is produced.
    if (callback.empty())
        return root.str(0) + "\n";
    if (!ZVJsonResponse::isValidCallback(callback))
        ZV_THROW("bad JSONP callback", ZV_FAILURE);
    return ZV_JSONP_PREFIX + callback + "(" + root.str(1) + "\n);\n";
}

std::string xmlDocument(const ZVJsonResponse::Value& root, const std::string& rootName)
{
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    // Without a root name the value's own elements are the top level, so the result is well-formed
    // XML only if the value yields exactly one element.
    if (rootName.empty())
        return out + root.xml(0);
    const std::string tag = xmlText(rootName);
    out += "<" + tag + ">\n\t";
    // Depth 1 matches the tab written after the opening tag, which indents the first child.
    out += root.xml(1);
    out += "\n</" + tag + ">\n";
    return out;
}

std::vector<char> toVec(const std::string& s)
{
    return std::vector<char>(s.begin(), s.end());
}

}  // namespace

// Gives the buffer size that writeQuoted needs for a text of this many bytes; callers must reserve
// it beforehand because writeQuoted does no bounds check.
size_t ZVJsonResponse::quotedRoom(size_t length)
{
    return quotedBound(length);
}

char* ZVJsonResponse::writeQuoted(char* out, const std::string& text)
{
    return writeJsonString(out, text);
}

// ---- Scalars

std::string ZVJsonResponse::StringValue::str(unsigned) const
{
    return jsonString(m_text);
}

std::string ZVJsonResponse::StringValue::xml(unsigned) const
{
    return xmlText(m_text);
}

std::string ZVJsonResponse::IntNumberValue::str(unsigned) const
{
    // m_signed selects the signed reading, without which a negative number would print as a huge
    // positive one.
    return m_signed ? std::to_string(static_cast<long long>(m_value)) : std::to_string(m_value);
}

std::string ZVJsonResponse::IntNumberValue::xml(unsigned depth) const
{
    return str(depth);
}

std::string ZVJsonResponse::BoolValue::str(unsigned) const
{
    return m_value ? "true" : "false";
}

std::string ZVJsonResponse::BoolValue::xml(unsigned depth) const
{
    return str(depth);
}

// ---- Objects

ZVJsonResponse::ObjectValue::ObjectValue(const ObjectValue& other) : Value()
{
    DeepCopy(other);
}

ZVJsonResponse::ObjectValue::~ObjectValue()
{
    while (!m_pairs.empty()) {
        delete m_pairs.front().second;
        m_pairs.pop_front();
    }
}

ZVJsonResponse::ObjectValue& ZVJsonResponse::ObjectValue::operator=(const ObjectValue& other)
{
    if (&other != this)
        DeepCopy(other);
    return *this;
}

void ZVJsonResponse::ObjectValue::DeepCopy(const ObjectValue& other)
{
    // Copied whole before anything is appended, so copying an object into
    // itself cannot walk its own new tail.
    std::list<std::pair<std::string, Value*> > copies;
    try {
        for (const auto& p : other.m_pairs)
            copies.push_back(std::make_pair(p.first, p.second->clone()));
    } catch (...) {
        for (auto& c : copies)
            delete c.second;
        throw;
    }
    // splice relinks the finished nodes without allocating, so a failed copy leaves this object's
    // own pairs as they were.
    m_pairs.splice(m_pairs.end(), copies);
}

// Takes ownership of value at once: it is deleted even when storing the pair fails, so callers can
// pass a fresh new expression and must not delete it afterwards.
void ZVJsonResponse::ObjectValue::addPair(const std::string& name, Value* value)
{
    try {
        m_pairs.push_back(std::make_pair(name, value));
    } catch (...) {
        delete value;
        throw;
    }
}

void ZVJsonResponse::ObjectValue::addString(const std::string& name, const std::string& text)
{
    addPair(name, new StringValue(text));
}

void ZVJsonResponse::ObjectValue::addString(const std::string& name, const std::wstring& text)
{
    addPair(name, new StringValue(ZVUtil_wstrToUTF8(text)));
}

void ZVJsonResponse::ObjectValue::addInt(const std::string& name, unsigned long long value)
{
    addPair(name, new IntNumberValue(value));
}

void ZVJsonResponse::ObjectValue::addSignedInt(const std::string& name, long long value)
{
    addPair(name, new IntNumberValue(value));
}

void ZVJsonResponse::ObjectValue::addBool(const std::string& name, bool value)
{
    addPair(name, new BoolValue(value));
}

void ZVJsonResponse::ObjectValue::addObject(const std::string& name, const ObjectValue& value)
{
    // The clone belongs to this object, so the caller keeps ownership of the value it passed.
    addPair(name, value.clone());
}

void ZVJsonResponse::ObjectValue::addArray(const std::string& name, const ArrayValue& value)
{
    addPair(name, value.clone());
}

// Searches from the front, so of several pairs with the same name the first added is found,
// although str and xml write them all. The returned pointer still belongs to this object; an
// unknown name gives null.
ZVJsonResponse::Value* ZVJsonResponse::ObjectValue::lookup(const std::string& name) const
{
    for (const auto& p : m_pairs)
        if (p.first == name)
            return p.second;
    return nullptr;
}

// The opening brace goes where the caller's text stands, and depth places the closing one. At
// depth 0 a pair a with 1 gives {, then a tab and "a": 1, then }. An empty object still takes two
// lines.
std::string ZVJsonResponse::ObjectValue::str(unsigned depth) const
{
    std::string out = "{";
    bool first = true;
    for (const auto& p : m_pairs) {
        if (!first)
            out += ',';
        first = false;
        out += '\n';
        out += indent(depth + 1);
        out += jsonString(p.first);
        out += ": ";
        out += p.second->str(depth + 1);
    }
    out += '\n';
    out += indent(depth);
    out += '}';
    return out;
}

// Yields only the child elements, without a tag around them; that comes from xmlElement or
// xmlDocument. An empty object gives empty text.
std::string ZVJsonResponse::ObjectValue::xml(unsigned depth) const
{
    std::string out;
    bool first = true;
    for (const auto& p : m_pairs) {
        xmlElement(out, p.first, *p.second, depth, first);
        first = false;
    }
    return out;
}

std::vector<char> ZVJsonResponse::ObjectValue::jsonVec(const std::string& callback) const
{
    return toVec(jsonDocument(*this, callback));
}

std::vector<char> ZVJsonResponse::ObjectValue::xmlVec(const std::string& rootName) const
{
    return toVec(xmlDocument(*this, rootName));
}

// ---- Arrays

ZVJsonResponse::ArrayValue::ArrayValue(const ArrayValue& other) : Value()
{
    DeepCopy(other);
}

ZVJsonResponse::ArrayValue::~ArrayValue()
{
    for (Value* v : m_items)
        delete v;
}

ZVJsonResponse::ArrayValue& ZVJsonResponse::ArrayValue::operator=(const ArrayValue& other)
{
    if (&other != this)
        DeepCopy(other);
    return *this;
}

void ZVJsonResponse::ArrayValue::DeepCopy(const ArrayValue& other)
{
    std::vector<Value*> copies;
    // With the room reserved up front, push_back cannot fail after a clone has been made, which
    // would otherwise leak that clone.
    copies.reserve(other.m_items.size());
    try {
        for (const Value* v : other.m_items)
            copies.push_back(v->clone());
        // Reserved while the copies can still be deleted on failure. The insert below then only
        // moves pointers into existing room, and ownership passes to m_items.
        m_items.reserve(m_items.size() + copies.size());
    } catch (...) {
        for (Value* c : copies)
            delete c;
        throw;
    }
    m_items.insert(m_items.end(), copies.begin(), copies.end());
    m_itemName = other.m_itemName;
}

void ZVJsonResponse::ArrayValue::addValue(const ObjectValue& value)
{
    Value* copy = value.clone();
    // Until push_back succeeds the clone has no owner, so a failure to grow the vector must delete
    // it here.
    try {
        m_items.push_back(copy);
    } catch (...) {
        delete copy;
        throw;
    }
}

void ZVJsonResponse::ArrayValue::addString(const std::string& text)
{
    Value* v = new StringValue(text);
    try {
        m_items.push_back(v);
    } catch (...) {
        delete v;
        throw;
    }
}

void ZVJsonResponse::ArrayValue::addString(const std::wstring& text)
{
    addString(ZVUtil_wstrToUTF8(text));
}

std::string ZVJsonResponse::ArrayValue::str(unsigned depth) const
{
    std::string out = "[";
    for (size_t i = 0; i < m_items.size(); ++i) {
        if (i > 0)
            out += ',';
        out += '\n';
        out += indent(depth + 1);
        out += m_items[i]->str(depth + 1);
    }
    out += '\n';
    out += indent(depth);
    out += ']';
    return out;
}

std::string ZVJsonResponse::ArrayValue::xml(unsigned depth) const
{
    std::string out;
    // Array items have no names of their own, so each element takes m_itemName as its tag.
    for (size_t i = 0; i < m_items.size(); ++i)
        xmlElement(out, m_itemName, *m_items[i], depth, i == 0);
    return out;
}

std::vector<char> ZVJsonResponse::ArrayValue::jsonVec(const std::string& callback) const
{
    return toVec(jsonDocument(*this, callback));
}

std::vector<char> ZVJsonResponse::ArrayValue::xmlVec(const std::string& rootName) const
{
    return toVec(xmlDocument(*this, rootName));
}

// ---- The document

bool ZVJsonResponse::isValidCallback(const std::string& name)
{
    if (name.empty() || name.size() > ZV_JSONP_MAX_CALLBACK)
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
        const bool later = (c >= '0' && c <= '9') || c == '.';
        if (!letter && !(i > 0 && later))
            return false;
    }
    return true;
}

std::string ZVJsonResponse::json() const
{
    return jsonDocument(root, m_name);
}

std::vector<char> ZVJsonResponse::jsonVec() const
{
    return toVec(json());
}

std::string ZVJsonResponse::xml() const
{
    return xmlDocument(root, m_name);
}

std::vector<char> ZVJsonResponse::xmlVec() const
{
    return toVec(xml());
}

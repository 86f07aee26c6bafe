/*
 * Reads and writes bencoded data. Reading is driven by events: a recursive parser walks the input
 * and reports each element to a handler, which can stop it, and ZVBencode_parseElem() supplies a
 * handler that builds an element tree. The parsing functions return the number of bytes taken, and
 * a 0 at any level makes the whole parse return 0. For writing, vec() returns an element's
 * encoding, and containers join those of their children.
 */
#include "ZVBencode.h"

#include <algorithm>
#include <cstring>

#include "ZVBencodeElemContentHandler.h"
#include "ZVFlow.h"
#include "ZVResultException.h"
#include "ZVUtil.h"

namespace {

// Digits come out lowest first and are appended in reverse: 305 is stored as 5, 0, 3. The do-while
// makes 0 yield one digit, and the 20 digits of the largest 64-bit value fit the buffer.
void appendDecimal(std::vector<char>& out, unsigned long long value)
{
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0)
        out.push_back(digits[--n]);
}

void appendBytes(std::vector<char>& out, const std::vector<char>& bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Accepts a number text as the grammar allows it: optional "-" not followed
// by "0", digits only, no leading zero, magnitude within signed 64 bits (so
// the most negative value cannot be read either).
bool parseNumberText(const char* text, unsigned long length, long long& value)
{
    if (length == 0 || length > ZV_BENCODE_MAX_NUMBER_TEXT)
        return false;
    bool negative = false;
    if (text[0] == '-') {
        if (length == 1 || text[1] == '0')
            return false;
        negative = true;
        ++text;
        --length;
    }
    if (length >= 2 && text[0] == '0')
        return false;
    const unsigned long long limit = 9223372036854775807ULL;
    unsigned long long magnitude = 0;
    for (unsigned long i = 0; i < length; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return false;
        const unsigned int digit = static_cast<unsigned int>(c - '0');
        // Tests for overflow before multiplying. With magnitude 922337203685477580, digit 7 gives
        // a bound of exactly that value and passes, reaching the limit; digit 8 gives a bound one
        // lower and is refused. The negation below can therefore not overflow.
        if (magnitude > (limit - digit) / 10)
            return false;
        magnitude = magnitude * 10 + digit;
    }
    value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    return true;
}

// "i<number>e": bytes taken, 0 when refused.
unsigned long parseInt(const char* data, unsigned long length, long long& value)
{
    if (length < 2 || data[0] != 'i')
        return 0;
    // The number text may hold at most 255 characters, so the "e" that ends it
    // can only be this close.
    const unsigned long searchEnd = std::min<unsigned long>(length, ZV_BENCODE_MAX_NUMBER_TEXT + 2);
    const void* e = std::memchr(data + 1, 'e', searchEnd - 1);
    if (e == nullptr)
        return 0;
    const unsigned long end = static_cast<unsigned long>(static_cast<const char*>(e) - data);
    // For "i42e" end is 3, so the number text has 2 characters and 4 bytes are taken. For "ie" the
    // text is empty and refused.
    if (!parseNumberText(data + 1, end - 1, value))
        return 0;
    return end + 1;
}

// "<length>:<bytes>": bytes taken, 0 when refused.
unsigned long parseString(const char* data, unsigned long length, const char*& bytes, unsigned int& count)
{
    if (length < 2)
        return 0;
    const unsigned long searchEnd = std::min<unsigned long>(length, ZV_BENCODE_MAX_NUMBER_TEXT + 1);
    // The search starts at the second byte because a length has at least one digit.
    const void* colon = std::memchr(data + 1, ':', searchEnd - 1);
    if (colon == nullptr)
        return 0;
    const unsigned long pos = static_cast<unsigned long>(static_cast<const char*>(colon) - data);
    long long value = 0;
    // parseNumberText() lets negative numbers through, so they are refused here, as is a length
    // that would not fit the 32-bit count.
    if (!parseNumberText(data, pos, value) || value < 0 || value > 0xFFFFFFFFLL)
        return 0;
    // Added up in 64 bits, so the sum cannot wrap before it is compared. For "4:spam" pos is 1 and
    // need is 1 + 1 + 4 = 6.
    const unsigned long long need = static_cast<unsigned long long>(pos) + 1 + static_cast<unsigned long long>(value);
    if (need > length)
        return 0;
    // Points into the input without copying, so it is valid only as long as the input is.
    bytes = data + pos + 1;
    count = static_cast<unsigned int>(value);
    return static_cast<unsigned long>(need);
}

// One budget is passed by reference through the whole recursion, so it limits the entire tree and
// not each container. Keys count as well: "d1:ai1ee" uses 3, for the dictionary, its key and its
// value.
struct ParseBudget {
    unsigned long elementsLeft;
};

// Parses one element and returns its length. The shortest elements, such as "le" or "0:", take 2
// bytes, so 0 is free to mean refused or stopped. Events already reported are not taken back then,
// and whoever owns the handler must discard what it collected.
unsigned long parseBTField(ZVBencodeContentHandler& handler, const char* data, unsigned long length,
                           unsigned int depth, ParseBudget& budget)
{
    if (length == 0)
        return 0;
    if (budget.elementsLeft == 0)
        return 0;
    --budget.elementsLeft;

    const char first = data[0];
    if (first == 'i') {
        long long value = 0;
        const unsigned long taken = parseInt(data, length, value);
        if (taken == 0 || ZVFlow_fromGoOnCode(handler.onInt(value)) == ZV_STOP)
            return 0;
        return taken;
    }
    if (first == 'l' || first == 'd') {
        // Bounds the recursion and thus the stack. Only containers are checked; numbers and
        // strings may still sit inside the deepest one allowed.
        if (depth >= ZV_BENCODE_MAX_DEPTH)
            return 0;
        const bool isDict = first == 'd';
        if (ZVFlow_fromGoOnCode(isDict ? handler.onDictStart() : handler.onListStart()) == ZV_STOP)
            return 0;
        unsigned long pos = 1;
        while (pos < length && data[pos] != 'e') {
            if (isDict) {
                if (budget.elementsLeft == 0)
                    return 0;
                --budget.elementsLeft;
                const char* key = nullptr;
                unsigned int keyLength = 0;
                // Keys are reported in input order, with no check here for sorting or duplicates.
                // A key without a value, as in "d1:ae", fails below because "e" does not start an
                // element.
                const unsigned long keyTaken = parseString(data + pos, length - pos, key, keyLength);
                if (keyTaken == 0 || ZVFlow_fromGoOnCode(handler.onDictElement(key, keyLength)) == ZV_STOP)
                    return 0;
                pos += keyTaken;
            }
            const unsigned long taken = parseBTField(handler, data + pos, length - pos, depth + 1, budget);
            if (taken == 0)
                return 0;
            pos += taken;
        }
        // The input ended before the closing "e".
        if (pos >= length)
            return 0;
        const unsigned long total = pos + 1;
        // onDictEnd() gets the dictionary's raw bytes, both delimiters included: 8 for "d1:ai1ee".
        // The cast loses nothing because parseWithBudget() caps the length at 32 bits.
        const int r = isDict ? handler.onDictEnd(data, static_cast<unsigned int>(total)) : handler.onListEnd();
        if (ZVFlow_fromGoOnCode(r) == ZV_STOP)
            return 0;
        return total;
    }
    // Any other first byte is tried as a string; if it is no digit, the number check refuses it.
    const char* bytes = nullptr;
    unsigned int count = 0;
    const unsigned long taken = parseString(data, length, bytes, count);
    if (taken == 0 || ZVFlow_fromGoOnCode(handler.onString(bytes, count)) == ZV_STOP)
        return 0;
    return taken;
}

}  // namespace

namespace ZVBencode {

String::String(const ZVByteRange& bytes) : m_bytes(bytes.vec()) {}

String::String(const String& other) : Element(), m_bytes(other.m_bytes) {}

String::String(const std::string& bytes) : m_bytes(bytes.begin(), bytes.end()) {}

std::vector<char> String::vec() const
{
    std::vector<char> out;
    out.reserve(m_bytes.size() + 12);
    appendDecimal(out, m_bytes.size());
    out.push_back(':');
    appendBytes(out, m_bytes);
    return out;
}

// Compares bytes as signed, so those from 0x80 up sort before ASCII: 0xC3 counts as -61 and comes
// before "a", 97. If one string is the beginning of the other, the shorter comes first.
bool String::operator<(const String& other) const
{
    const size_t n = std::min(m_bytes.size(), other.m_bytes.size());
    for (size_t i = 0; i < n; ++i) {
        const signed char a = static_cast<signed char>(m_bytes[i]);
        const signed char b = static_cast<signed char>(other.m_bytes[i]);
        if (a != b)
            return a < b;
    }
    return m_bytes.size() < other.m_bytes.size();
}

std::vector<char> Integer::vec() const
{
    std::vector<char> out;
    out.push_back('i');
    if (m_value < 0) {
        out.push_back('-');
        // Negated as unsigned because the most negative value has no positive signed counterpart.
        // It can be written this way, though parseNumberText() will not read it back.
        appendDecimal(out, 0ULL - static_cast<unsigned long long>(m_value));
    } else {
        appendDecimal(out, static_cast<unsigned long long>(m_value));
    }
    out.push_back('e');
    return out;
}

// Each element is dereferenced, so a null pointer must not be in the list. An empty list gives
// "le".
std::vector<char> List::vec() const
{
    std::vector<char> out;
    out.push_back('l');
    for (const boost::shared_ptr<Element>& e : m_elements)
        appendBytes(out, e->vec());
    out.push_back('e');
    return out;
}

void List::add(const std::string& bytes)
{
    m_elements.push_back(boost::shared_ptr<Element>(new String(bytes)));
}

void List::add(const std::wstring& text)
{
    m_elements.push_back(boost::shared_ptr<Element>(new String(ZVUtil_wstrToUTF8(text, 0xFFFFFFFFUL))));
}

std::vector<char> Dict::vec() const
{
    std::vector<char> out;
    out.push_back('d');
    for (const auto& entry : m_entries) {
        appendBytes(out, entry.first.vec());
        appendBytes(out, entry.second->vec());
    }
    out.push_back('e');
    return out;
}

// insert() does not overwrite, so the value first added under a key remains.
void Dict::add(const String& key, const boost::shared_ptr<Element>& value)
{
    m_entries.insert(std::make_pair(key, value));
}

void Dict::add(const std::string& key, const boost::shared_ptr<Element>& value)
{
    add(String(key), value);
}

void Dict::add(const std::string& key, long long value)
{
    add(String(key), boost::shared_ptr<Element>(new Integer(value)));
}

void Dict::add(const std::string& key, const ZVByteRange& bytes)
{
    add(String(key), boost::shared_ptr<Element>(new String(bytes)));
}

void Dict::add(const std::string& key, const std::wstring& text)
{
    add(String(key), boost::shared_ptr<Element>(new String(ZVUtil_wstrToUTF8(text, 0xFFFFFFFFUL))));
}

boost::shared_ptr<Element> Dict::lookup(const String& key) const
{
    const auto it = m_entries.find(key);
    return it == m_entries.end() ? boost::shared_ptr<Element>() : it->second;
}

boost::shared_ptr<Element> Dict::lookup(const std::string& key) const
{
    return lookup(String(key));
}

// Null means either that the key is absent or that its value has another type; the cast passes a
// null pointer through. The other typed lookups work the same way.
boost::shared_ptr<Integer> Dict::lookupInt(const std::string& key) const
{
    return boost::dynamic_pointer_cast<Integer>(lookup(key));
}

boost::shared_ptr<String> Dict::lookupString(const std::string& key) const
{
    return boost::dynamic_pointer_cast<String>(lookup(key));
}

boost::shared_ptr<List> Dict::lookupList(const std::string& key) const
{
    return boost::dynamic_pointer_cast<List>(lookup(key));
}

boost::shared_ptr<Dict> Dict::lookupDict(const std::string& key) const
{
    return boost::dynamic_pointer_cast<Dict>(lookup(key));
}

long long Dict::lookupIntVal(const std::string& key) const
{
    const boost::shared_ptr<Integer> i = lookupInt(key);
    // An absent key and a value of another type both end in this exception, so callers with
    // optional keys should use lookupInt().
    if (!i)
        throw ZVResultException("Not an integer", ZV_FAILURE, __FILE__, "lookupIntVal", __LINE__);
    return i->m_value;
}

RawData::RawData(const ZVByteRange& bytes) : m_bytes(bytes.vec()) {}

}  // namespace ZVBencode

namespace {

unsigned int parseWithBudget(ZVBencodeContentHandler& handler, const char* data, unsigned long length,
                             unsigned long maxElements)
{
    if (data == nullptr)
        return 0;
    // The count of bytes taken is reported in 32 bits, so no element can be
    // longer than that.
    if (length > 0xFFFFFFFFUL)
        length = 0xFFFFFFFFUL;
    // A caller can lower the element limit but not raise it above ZV_BENCODE_MAX_ELEMENTS.
    ParseBudget budget = {std::min(maxElements, ZV_BENCODE_MAX_ELEMENTS)};
    return static_cast<unsigned int>(parseBTField(handler, data, length, 0, budget));
}

} // namespace

unsigned int ZVBencode_parsen(ZVBencodeContentHandler& handler, const char* data, unsigned long length)
{
    return parseWithBudget(handler, data, length, ZV_BENCODE_MAX_ELEMENTS);
}

boost::shared_ptr<ZVBencode::Element> ZVBencode_parseElem(const char* data, unsigned long length,
                                                          unsigned long* consumed)
{
    return ZVBencode_parseElem(data, length, consumed, ZV_BENCODE_MAX_ELEMENTS);
}

// Returns null unless the parse succeeds and leaves exactly one frame, the root. Bytes after the
// first element are no error; a caller that minds them compares consumed with length. consumed may
// be null and is written only on success.
boost::shared_ptr<ZVBencode::Element> ZVBencode_parseElem(const char* data, unsigned long length,
                                                          unsigned long* consumed, unsigned long maxElements)
{
    std::list<BencodeFrame> frames;
    ZVBencodeElemContentHandler builder(frames);
    const unsigned int taken = parseWithBudget(builder, data, length, maxElements);
    if (taken == 0 || frames.size() != 1)
        return boost::shared_ptr<ZVBencode::Element>();
    if (consumed != nullptr)
        *consumed = taken;
    return frames.front().m_element;
}

boost::shared_ptr<ZVBencode::Element> ZVBencode_parseElem(const ZVByteRange& data, unsigned long* consumed)
{
    return ZVBencode_parseElem(data.data, data.length, consumed);
}

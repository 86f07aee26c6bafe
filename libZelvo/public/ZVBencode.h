#pragma once

#include <list>
#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZVBuf.h"
#include "ZVByteRange.h"
#include "ZVBencodeContentHandler.h"

// Limits of the parser. Tracker replies and peer messages come straight from
// the network, so nesting and the number of elements are capped: the deepest
// thing the system writes itself (a package file's path lists) nests five
// levels, and a package of several hundred thousand files stays well under
// the element budget.
static const unsigned int ZV_BENCODE_MAX_DEPTH = 100;
static const unsigned long ZV_BENCODE_MAX_ELEMENTS = 4000000;
// A number text (an integer's digits, a string's length) is never longer.
static const unsigned int ZV_BENCODE_MAX_NUMBER_TEXT = 255;

namespace ZVBencode {

class Element {
public:
    virtual ~Element() {}
    // The element's complete encoding, built afresh on every call.
    virtual std::vector<char> vec() const = 0;
};

class String : public Element {
public:
    explicit String(const ZVByteRange& bytes);
    String(const String& other);
    explicit String(const std::string& bytes);
    std::vector<char> vec() const override;

    std::string str() const { return std::string(m_bytes.begin(), m_bytes.end()); }
    // Key order of dictionaries: bytes compared as signed 8-bit numbers, a
    // prefix before the longer key.
    bool operator<(const String& other) const;
    bool operator==(const String& other) const { return m_bytes == other.m_bytes; }

    std::vector<char> m_bytes;
};

class Integer : public Element {
public:
    explicit Integer(long long value) : m_value(value) {}
    std::vector<char> vec() const override;

    long long m_value;
};

class List : public Element {
public:
    List() {}
    std::vector<char> vec() const override;

    void add(const std::string& bytes);
    void add(const std::wstring& text);   // stored as UTF-8
    void add(const boost::shared_ptr<Element>& element) { m_elements.push_back(element); }

    std::list<boost::shared_ptr<Element> > m_elements;
};

class Dict : public Element {
public:
    Dict() {}
    std::vector<char> vec() const override;

    // A key is stored once: adding a present key keeps the old value.
    void add(const String& key, const boost::shared_ptr<Element>& value);
    void add(const std::string& key, const boost::shared_ptr<Element>& value);
    void add(const std::string& key, long long value);
    void add(const std::string& key, const ZVByteRange& bytes);
    void add(const std::string& key, const std::wstring& text);   // stored as UTF-8

    boost::shared_ptr<Element> lookup(const String& key) const;
    boost::shared_ptr<Element> lookup(const std::string& key) const;
    boost::shared_ptr<Integer> lookupInt(const std::string& key) const;
    boost::shared_ptr<String> lookupString(const std::string& key) const;
    boost::shared_ptr<List> lookupList(const std::string& key) const;
    boost::shared_ptr<Dict> lookupDict(const std::string& key) const;
    // Throws ZVResultException "Not an integer" when the key is absent or holds
    // another type; the one accessor of the tree that throws.
    long long lookupIntVal(const std::string& key) const;

    std::map<String, boost::shared_ptr<Element> > m_entries;
    // This dictionary's bytes exactly as they stood in the parsed input; empty
    // for a dictionary built in memory.
    ZVBuf m_raw;
};

// An already encoded value, written out unchanged.
class RawData : public Element {
public:
    explicit RawData(const ZVByteRange& bytes);
    std::vector<char> vec() const override { return m_bytes; }

    std::vector<char> m_bytes;
};

}  // namespace ZVBencode

// Parses one element from the front of the data, reporting it to the handler.
// Returns the bytes it took, 0 on any failure. Trailing bytes are not looked at.
unsigned int ZVBencode_parsen(ZVBencodeContentHandler& handler, const char* data, unsigned long length);

// Builds the tree of the first element; null on failure. On success the bytes
// taken are stored where consumed points (when not null).
boost::shared_ptr<ZVBencode::Element> ZVBencode_parseElem(const ZVByteRange& data, unsigned long* consumed);
boost::shared_ptr<ZVBencode::Element> ZVBencode_parseElem(const char* data, unsigned long length,
                                                          unsigned long* consumed);
// The same with a smaller element budget than ZV_BENCODE_MAX_ELEMENTS: the
// tree is refused as soon as it would pass maxElements, before it is built.
boost::shared_ptr<ZVBencode::Element> ZVBencode_parseElem(const char* data, unsigned long length,
                                                          unsigned long* consumed, unsigned long maxElements);

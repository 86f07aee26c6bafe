#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/tuple/tuple.hpp>

#include "ZVBuf.h"
#include "ZVByteRange.h"
#include "ZVParseResult.h"
#include "ZVResultException.h"

// AMF0 values: the encoding of RTMP command and data messages and of FLV
// script data. Values live on the heap behind shared pointers; an empty
// pointer in a list is an "absent" value (what some truncated inputs read as).
namespace ZVAmf0 {

enum Marker {
    NUMBER_MARKER = 0x00,
    BOOLEAN_MARKER = 0x01,
    STRING_MARKER = 0x02,
    OBJECT_MARKER = 0x03,
    NULL_MARKER = 0x05,
    UNDEFINED_MARKER = 0x06,
    ECMA_ARRAY_MARKER = 0x08,
    OBJECT_END_MARKER = 0x09,
    STRICT_ARRAY_MARKER = 0x0A,
    DATE_MARKER = 0x0B,
    LONG_STRING_MARKER = 0x0C
};

// Containers nest no deeper than this: received commands and FLV metadata
// nest a few levels, and the reader recurses once per level.
static const unsigned int ZV_AMF0_MAX_DEPTH = 64;

// One value costs this many bytes of heap beside its text (the object, its
// shared count and its slot in a list): a byte of input can become that
// much memory, so every read has a budget of values and of these bytes.
static const unsigned long ZV_AMF0_VALUE_COST = 64;
// A read of script data: FLV metadata holds two numbers per key frame, so a
// long film's index takes a few hundred thousand values.
static const unsigned long ZV_AMF0_MAX_VALUES = 1UL << 18;
static const unsigned long ZV_AMF0_MAX_VALUE_BYTES = 32UL << 20;
// One RTMP command or data message of a player: a handful of values (a
// connect object has about a dozen properties).
static const unsigned long ZV_AMF0_COMMAND_MAX_VALUES = 1024;
static const unsigned long ZV_AMF0_COMMAND_MAX_VALUE_BYTES = 2UL << 20;

// Thrown when a read outgrows its budget of values or of their bytes, so that
// readers of messages can tell a bomb from broken bytes.
class TooManyValues : public ZVResultException {
public:
    TooManyValues(const char* file, const char* function, int line)
        : ZVResultException("too many values", ZV_ERR_PARSING_CONTENT, file, function, line)
    {
    }
};

// Internal bookkeeping of one top-level read, handed down to nested readers.
// Callers of the public readers never need to pass one; a caller that reads
// several values as one unit (a command) passes one for all of them.
struct ParseState {
    explicit ParseState(unsigned long inputLength, unsigned long maxValues = ZV_AMF0_MAX_VALUES,
                        unsigned long maxBytes = ZV_AMF0_MAX_VALUE_BYTES)
        : depth(0), tooDeep(false), tooMany(false), absentBudget(inputLength), valuesLeft(maxValues),
          bytesLeft(maxBytes)
    {
    }
    // Takes one value of `bytes` (values: 1 or 0) from the budget; throws
    // ZVResultException (ZV_ERR_PARSING_CONTENT) and sets tooMany when it
    // is spent.
    void charge(unsigned long values, unsigned long bytes);
    unsigned int depth;
    // The read was refused for nesting past ZV_AMF0_MAX_DEPTH.
    bool tooDeep;
    // The read was refused for holding more values, or more bytes of them,
    // than its budget.
    bool tooMany;
    // Strict arrays that outrun their input append absent elements; all of
    // them together may not outnumber the bytes of the whole input.
    unsigned long absentBudget;
    unsigned long valuesLeft;
    unsigned long bytesLeft;
};

class Data {
public:
    virtual ~Data();
    virtual int type() const = 0;
    // The complete encoding, marker included, in a new buffer.
    virtual boost::shared_ptr<ZVBuf> emit() const = 0;
    virtual std::string dump() const = 0;
};

typedef boost::shared_ptr<Data> DataPtr;
typedef std::vector<DataPtr> DataList;
typedef std::pair<std::string, DataPtr> Property;
typedef std::vector<Property> PropertyList;

// Decodes the one value at the start of the range, for readers of outside
// input. ZV_PARSE_DONE: *value holds it (empty for an absent value, what a
// truncated container reads as) and *consumed (when not null) the bytes it
// took, marker included. ZV_PARSE_MORE: the range is empty; *consumed is left
// alone. ZV_PARSE_BAD: malformed input, *why says how (truncated, a marker we
// do not read, nested too deeply, or broken). Throws nothing.
// A state, when given, carries the budget across several calls (the values of
// one message); a value past the budget is ZV_PARSE_BAD with
// ZV_PARSE_REASON_TOO_LARGE.
ZVParseResult parse(const ZVByteRange& range, unsigned long* consumed, DataPtr* value, ZVParseReason* why,
                    ParseState* state = 0);

// The reader behind parse, for decoders that refuse a whole message by
// throwing (the RTMP message types): the value, or an absent one for an empty
// range; throws ZVResultException on malformed input.
DataPtr readValue(const ZVByteRange& range, unsigned long* consumed, ParseState* state = 0);

// Byte-level helpers (big-endian).
unsigned int readUint16(const ZVByteRange& range);
unsigned long readUint32(const ZVByteRange& range);
boost::tuple<std::string, unsigned long> readUtf8(const ZVByteRange& range);
boost::tuple<std::string, unsigned long> readLongUtf8(const ZVByteRange& range);
double parseDouble(const ZVByteRange& range);
void putDouble(ZVBuf& buf, double value);

class Number : public Data {
public:
    explicit Number(double v) : value(v) {}
    int type() const override { return NUMBER_MARKER; }
    boost::shared_ptr<ZVBuf> emit() const override;
    std::string dump() const override;
    static boost::shared_ptr<Number> parse(const ZVByteRange& payload, unsigned long* consumed);

    double value;
};

class Bool : public Data {
public:
    explicit Bool(bool v) : value(v) {}
    int type() const override { return BOOLEAN_MARKER; }
    boost::shared_ptr<ZVBuf> emit() const override;
    std::string dump() const override;
    static boost::shared_ptr<Bool> parse(const ZVByteRange& payload, unsigned long* consumed);

    bool value;
};

// A short string. Texts longer than 65535 bytes do not fit its length field
// and are encoded as long strings instead.
class String : public Data {
public:
    explicit String(const std::string& t) : text(t) {}
    int type() const override { return STRING_MARKER; }
    boost::shared_ptr<ZVBuf> emit() const override;
    std::string dump() const override;
    static boost::shared_ptr<String> parse(const ZVByteRange& payload, unsigned long* consumed);

    std::string text;
};

class LongString : public Data {
public:
    explicit LongString(const std::string& t) : text(t) {}
    int type() const override { return LONG_STRING_MARKER; }
    boost::shared_ptr<ZVBuf> emit() const override;
    std::string dump() const override;
    static boost::shared_ptr<LongString> parse(const ZVByteRange& payload, unsigned long* consumed);

    std::string text;
};

class Null : public Data {
public:
    int type() const override { return NULL_MARKER; }
    boost::shared_ptr<ZVBuf> emit() const override;
    std::string dump() const override;
};

class Undefined : public Data {
public:
    int type() const override { return UNDEFINED_MARKER; }
    boost::shared_ptr<ZVBuf> emit() const override;
    std::string dump() const override;
};

class Object : public Data {
public:
    int type() const override { return OBJECT_MARKER; }
    boost::shared_ptr<ZVBuf> emit() const override;
    std::string dump() const override;
    static boost::shared_ptr<Object> parse(const ZVByteRange& payload, unsigned long* consumed,
                                           ParseState* state = 0);

    void addProperty(const std::string& name, const DataPtr& value);
    void addProperty(const std::string& name, double number);
    void addProperty(const std::string& name, const std::string& text);
    void addProperty(const std::string& name, const char* text) { addProperty(name, std::string(text)); }

    // The first property of that name when it is a Number / a String.
    boost::optional<double> lookupPropertyVal(const std::string& name) const;
    std::string lookupPropertyStr(const std::string& name) const;

    PropertyList properties;
};

class ECMAArray : public Data {
public:
    int type() const override { return ECMA_ARRAY_MARKER; }
    boost::shared_ptr<ZVBuf> emit() const override;
    std::string dump() const override;
    static boost::shared_ptr<ECMAArray> parse(const ZVByteRange& payload, unsigned long* consumed,
                                              ParseState* state = 0);

    void addProperty(const std::string& name, const DataPtr& value);
    void addProperty(const std::string& name, double number);
    void addProperty(const std::string& name, const std::string& text);
    void addProperty(const std::string& name, const char* text) { addProperty(name, std::string(text)); }

    const Data* lookupProperty(const std::string& name) const;

    PropertyList properties;
};

class StrictArray : public Data {
public:
    // Reads the payload behind the marker; throws on a malformed array.
    StrictArray(const ZVByteRange& payload, unsigned long* consumed, ParseState* state = 0);
    int type() const override { return STRICT_ARRAY_MARKER; }
    // An element left absent by a truncated read is encoded as Null.
    boost::shared_ptr<ZVBuf> emit() const override;
    std::string dump() const override;

    DataList elements;
};

class Date : public Data {
public:
    Date(const ZVByteRange& payload, unsigned long* consumed);
    int type() const override { return DATE_MARKER; }
    boost::shared_ptr<ZVBuf> emit() const override;
    std::string dump() const override;

    double value;
};

// The value of the first property named exactly `name`, or null.
template <class Container>
const Data* lookupProp(const Container& container, const std::string& name)
{
    for (typename PropertyList::const_iterator it = container.properties.begin();
         it != container.properties.end(); ++it) {
        if (it->first == name)
            return it->second.get();
    }
    return 0;
}

} // namespace ZVAmf0

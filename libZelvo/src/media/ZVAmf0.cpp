/*
 * Reads and writes AMF0, the tagged binary value format used in Flash streaming. parse is the
 * outer entry and turns exceptions into a result and a reason; readValue reads one marker byte,
 * passes the rest to the reader of that type, and is called again by containers for their
 * contents. One ParseState travels through these nested calls and limits depth, value count and
 * memory for the whole tree. A null DataPtr means an absent value, mostly because the input ended
 * inside it, and is distinct from an exception. In the other direction emit builds the bytes of a
 * value, and dump gives text for logs.
 */
#include "ZVAmf0.h"

#include <cstring>
#include <sstream>

#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>

#include "ZVResultException.h"
#include "ZVLog.h"
#include "ZVResult.h"

namespace ZVAmf0 {

namespace {

// The largest length a 16-bit field can state, 65535.
const unsigned long ZV_AMF0_SHORT_STRING_MAX = 0xFFFF;
// Texts longer than this appear in a dump by their length alone.
const unsigned int ZV_AMF0_STRING_DUMP_MAX = 200;

// Holds the depth of one nested container read for as long as it runs.
class DepthGuard {
public:
    explicit DepthGuard(ParseState& state) : m_state(state)
    {
        // The destructor does not run when a constructor throws, so the count is taken back by
        // hand here. The flag is set before the throw because parse would otherwise take this
        // error code for an unsupported marker.
        if (++m_state.depth > ZV_AMF0_MAX_DEPTH) {
            --m_state.depth;
            m_state.tooDeep = true;
            ZV_THROW("values nested too deeply", ZV_ERR_PARSING_CONTENT);
        }
    }
    ~DepthGuard() { --m_state.depth; }

private:
    ParseState& m_state;
};

// The mask would silently cut a larger length, so callers must keep it in range: putName shortens
// the name and String::emit switches to the long form.
void putShortLength(ZVBuf& buf, unsigned long n)
{
    buf.putUint16(static_cast<uint16_t>(n & 0xFFFF));
}

// A property name has only a 16-bit length: longer names are cut so that the
// length field and the bytes behind it still agree.
void putName(ZVBuf& buf, const std::string& name)
{
    // A name of 70000 bytes is written as its first 65535.
    const unsigned long n = name.size() > ZV_AMF0_SHORT_STRING_MAX ? ZV_AMF0_SHORT_STRING_MAX : name.size();
    putShortLength(buf, n);
    buf.putn(name.data(), n);
}

void putValue(ZVBuf& buf, const DataPtr& value)
{
    if (value) {
        boost::shared_ptr<ZVBuf> enc = value->emit();
        buf.put(*enc);
    } else {
        buf.putn("\x05", 1);   // absent (only after a truncated read): written as Null
    }
}

void emitProperties(ZVBuf& buf, const PropertyList& props)
{
    for (PropertyList::const_iterator it = props.begin(); it != props.end(); ++it) {
        putName(buf, it->first);
        putValue(buf, it->second);
    }
    // An empty name, two zero bytes, followed by the end marker 9. The count is given because the
    // literal contains zero bytes.
    buf.putn("\x00\x00\x09", 3);
}

// Elements and properties may be null, so the dump functions go through here instead of calling
// dump directly.
std::string dumpValue(const DataPtr& value)
{
    return value ? value->dump() : std::string("<absent>");
}

std::string dumpProperties(const PropertyList& props)
{
    std::string out;
    for (PropertyList::const_iterator it = props.begin(); it != props.end(); ++it) {
        out += "Key: ";
        out += it->first;
        out += " Value: ";
        out += dumpValue(it->second);
        out += "\n";
    }
    return out;
}

// The property loop shared by Object and ECMA array. Returns false when the
// container is absent (input ended between properties, or a value was absent).
bool parseProperties(const ZVByteRange& payload, unsigned long start, PropertyList& props,
                     unsigned long* used, ParseState& state)
{
    const unsigned long len = payload.length;
    unsigned long pos = start;
    for (;;) {
        // pos cannot pass len, because each name and value was checked against the bytes left; the
        // unsigned subtraction therefore does not wrap.
        if (len - pos < 2)
            return false;
        const unsigned int nameLen = readUint16(payload.sub(pos, 2));
        // An empty name announces the end marker. With a third byte present it must be that
        // marker, or the input is refused; with just the two length bytes left the container
        // counts as absent.
        if (nameLen == 0) {
            if (len - pos > 2) {
                if (static_cast<unsigned char>(payload[pos + 2]) != OBJECT_END_MARKER)
                    ZV_THROW("failed to parse object", ZV_FAILURE);
                *used = pos + 3;
                return true;
            }
            return false;
        }
        boost::tuple<std::string, unsigned long> name = readUtf8(payload.sub(pos, payload.length));
        // Names use memory as well, so each property is charged for its name on top of what
        // readValue charges for the value.
        state.charge(0, ZV_AMF0_VALUE_COST / 2 + nameLen);
        unsigned long valueUsed = 0;
        DataPtr value = readValue(payload.sub(pos + 2 + nameLen, payload.length), &valueUsed, &state);
        if (!value)
            return false;
        props.push_back(Property(boost::get<0>(name), value));
        // Two length bytes, the name and the value: "ab" with a Number moves on by 2 + 2 + 9 = 13
        // bytes.
        pos += 2 + nameLen + valueUsed;
        // Input that ends exactly after a property is accepted as a complete container, even
        // without an end marker.
        if (pos == len) {
            *used = pos;
            return true;
        }
    }
}

} // namespace

Data::~Data() {}

// Takes from both budgets or from neither. Comparing before subtracting keeps the unsigned
// counters from wrapping, and the flag lets parse report the input as too large.
void ParseState::charge(unsigned long values, unsigned long bytes)
{
    if (values > valuesLeft || bytes > bytesLeft) {
        tooMany = true;
        throw TooManyValues(__FILE__, __FUNCTION__, __LINE__);
    }
    valuesLeft -= values;
    bytesLeft -= bytes;
}

// ---- byte level ----

unsigned int readUint16(const ZVByteRange& range)
{
    // This error code is what parse reports as truncated input, unlike the null pointer some
    // readers return for short data.
    if (range.length < 2)
        ZV_THROW("range not long enough for UINT16", ZV_ERR_BUFFER_TOO_SMALL);
    return range.toUint16();
}

unsigned long readUint32(const ZVByteRange& range)
{
    if (range.length < 4)
        ZV_THROW("range not long enough for UINT32", ZV_ERR_BUFFER_TOO_SMALL);
    return range.toUint32();
}

// Returns the text and the bytes used, including the length field: a three-byte text uses 5.
boost::tuple<std::string, unsigned long> readUtf8(const ZVByteRange& range)
{
    const unsigned long n = readUint16(range);
    // readUint16 has already refused ranges shorter than 2, so the subtraction cannot wrap.
    if (range.length - 2 < n)
        ZV_THROW("range not long enough for string", ZV_ERR_BUFFER_TOO_SMALL);
    return boost::make_tuple(range.sub(2, n).toStr(), 2 + n);
}

boost::tuple<std::string, unsigned long> readLongUtf8(const ZVByteRange& range)
{
    // Throws for fewer than 4 bytes, which the subtraction below relies on.
    const unsigned long n = readUint32(range);
    // Compared against what is left, so a length near 2^32 cannot wrap.
    if (static_cast<unsigned long>(range.length) - 4 < n)
        ZV_THROW("range not long enough for string", ZV_ERR_BUFFER_TOO_SMALL);
    return boost::make_tuple(range.sub(4, n).toStr(), 4 + n);
}

// Gives 0.0 for fewer than 8 bytes, so callers that must tell a short read from a real zero test
// the length first, as Number and Date do.
double parseDouble(const ZVByteRange& range)
{
    if (range.length < 8)
        return 0.0;
    const uint64_t bits = range.toUint64();
    double d;
    // Copying the bits avoids reading an integer through a double pointer, which the language does
    // not allow.
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

void putDouble(ZVBuf& buf, double value)
{
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    char bytes[8];
    // Writes the highest byte first whatever the machine's own byte order: 1.0 becomes 3F F0 and
    // six zero bytes.
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<char>((bits >> (56 - 8 * i)) & 0xFF);
    buf.putn(bytes, 8);
}

// ---- dispatch ----

ZVParseResult parse(const ZVByteRange& range, unsigned long* consumed, DataPtr* value, ZVParseReason* why,
                    ParseState* given)
{
    // Cleared first, so the caller holds no old value when the read fails.
    value->reset();
    *why = ZV_PARSE_REASON_NONE;
    if (range.length == 0)
        return ZV_PARSE_MORE;
    // Without a state from the caller, the limits are set from the length of this input. A state
    // passed in keeps its remaining budget, so several reads can share one limit.
    ParseState local(range.length);
    ParseState& state = given ? *given : local;
    try {
        *value = readValue(range, consumed, &state);
        // Done does not promise a value: a Number marker with fewer than 8 bytes behind it ends
        // here with a null pointer, so callers must test for that.
        return ZV_PARSE_DONE;
    } catch (const ZVResultException& e) {
        ZVLOG_DEBUG("AMF0 refused: %s", e.message.c_str());
        // The flags go first because the result code alone cannot tell too much nesting from an
        // unknown marker.
        if (state.tooDeep || state.tooMany)
            *why = ZV_PARSE_REASON_TOO_LARGE;
        else if (e.result == ZV_ERR_BUFFER_TOO_SMALL)
            *why = ZV_PARSE_REASON_TRUNCATED;
        else if (e.result == ZV_ERR_PARSING_CONTENT)
            *why = ZV_PARSE_REASON_UNSUPPORTED;   // a marker we do not read
        else
            *why = ZV_PARSE_REASON_SYNTAX;
    }
    return ZV_PARSE_BAD;
}

DataPtr readValue(const ZVByteRange& range, unsigned long* consumed, ParseState* state)
{
    // Empty input is an absent value, and consumed is left untouched.
    if (range.length == 0)
        return DataPtr();
    ParseState local(range.length);
    ParseState& st = state ? *state : local;

    const unsigned int marker = static_cast<unsigned char>(range[0]);
    const ZVByteRange payload = range.sub(1, range.length);
    // Charged before the value is made, so a refused read allocates nothing
    // more; texts add their length below.
    st.charge(1, ZV_AMF0_VALUE_COST);
    unsigned long used = 0;
    DataPtr value;
    switch (marker) {
    case NUMBER_MARKER: value = Number::parse(payload, &used); break;
    case BOOLEAN_MARKER: value = Bool::parse(payload, &used); break;
    case STRING_MARKER: value = String::parse(payload, &used); break;
    case OBJECT_MARKER: value = Object::parse(payload, &used, &st); break;
    case ECMA_ARRAY_MARKER: value = ECMAArray::parse(payload, &used, &st); break;
    case STRICT_ARRAY_MARKER: value = boost::make_shared<StrictArray>(payload, &used, &st); break;
    case DATE_MARKER: value = boost::make_shared<Date>(payload, &used); break;
    case LONG_STRING_MARKER: value = LongString::parse(payload, &used); break;
    case NULL_MARKER: value = boost::make_shared<Null>(); break;
    case UNDEFINED_MARKER: value = boost::make_shared<Undefined>(); break;
    default:
        ZVLOG_ERROR("unexpected type, %d", marker);
        ZV_THROW("unexpected type", ZV_ERR_PARSING_CONTENT);
    }
    // An absent value counts for its marker only, so consumed becomes 1.
    if (!value)
        used = 0;
    // The charge includes the length field: a text of 10 bytes costs 12 in the short form and 14
    // in the long one.
    if (marker == STRING_MARKER || marker == LONG_STRING_MARKER)
        st.charge(0, used);
    if (consumed)
        *consumed = 1 + used;
    return value;
}

// ---- Number ----

boost::shared_ptr<ZVBuf> Number::emit() const
{
    boost::shared_ptr<ZVBuf> buf = boost::make_shared<ZVBuf>();
    // The explicit count is needed because the marker is a zero byte, which would otherwise read
    // as an empty string.
    buf->putn("\x00", 1);
    putDouble(*buf, value);
    return buf;
}

std::string Number::dump() const
{
    return "NUMBER: " + boost::lexical_cast<std::string>(value);
}

boost::shared_ptr<Number> Number::parse(const ZVByteRange& payload, unsigned long* consumed)
{
    // Short data gives an absent value here, not an exception; Bool does the same, while the text
    // readers throw.
    if (payload.length < 8)
        return boost::shared_ptr<Number>();
    if (consumed)
        *consumed = 8;
    return boost::make_shared<Number>(parseDouble(payload));
}

// ---- Bool ----

boost::shared_ptr<ZVBuf> Bool::emit() const
{
    boost::shared_ptr<ZVBuf> buf = boost::make_shared<ZVBuf>();
    // Marker 1 and one value byte, written with an explicit count since false is a zero byte.
    buf->putn(value ? "\x01\x01" : "\x01\x00", 2);
    return buf;
}

std::string Bool::dump() const
{
    return std::string("BOOLEAN: ") + (value ? "true" : "false");
}

boost::shared_ptr<Bool> Bool::parse(const ZVByteRange& payload, unsigned long* consumed)
{
    if (payload.length == 0)
        return boost::shared_ptr<Bool>();
    if (consumed)
        *consumed = 1;
    // Any nonzero byte is true, but emit writes true as 1.
    return boost::make_shared<Bool>(payload[0] != 0);
}

// ---- String ----

boost::shared_ptr<ZVBuf> String::emit() const
{
    // Longer texts do not fit the 16-bit length, so they go out with the long string marker and
    // read back as a LongString.
    if (text.size() > ZV_AMF0_SHORT_STRING_MAX)
        return LongString(text).emit();
    boost::shared_ptr<ZVBuf> buf = boost::make_shared<ZVBuf>();
    buf->putn("\x02", 1);
    putShortLength(*buf, text.size());
    buf->put(text);
    return buf;
}

std::string String::dump() const
{
    if (text.size() <= ZV_AMF0_STRING_DUMP_MAX)
        return "STRING: " + text;
    return "STRING: length " + boost::lexical_cast<std::string>(text.size());
}

// A text cut short throws from readUtf8, so a null pointer is never returned.
boost::shared_ptr<String> String::parse(const ZVByteRange& payload, unsigned long* consumed)
{
    boost::tuple<std::string, unsigned long> r = readUtf8(payload);
    if (consumed)
        *consumed = boost::get<1>(r);
    return boost::make_shared<String>(boost::get<0>(r));
}

// ---- LongString ----

boost::shared_ptr<ZVBuf> LongString::emit() const
{
    boost::shared_ptr<ZVBuf> buf = boost::make_shared<ZVBuf>();
    // Same layout as the short form, but with marker 0x0C and a 32-bit length.
    buf->putn("\x0C", 1);
    buf->putUint32(static_cast<uint32_t>(text.size()));
    buf->put(text);
    return buf;
}

std::string LongString::dump() const
{
    return "LONG_STRING: length " + boost::lexical_cast<std::string>(text.size());
}

boost::shared_ptr<LongString> LongString::parse(const ZVByteRange& payload, unsigned long* consumed)
{
    boost::tuple<std::string, unsigned long> r = readLongUtf8(payload);
    if (consumed)
        *consumed = boost::get<1>(r);
    return boost::make_shared<LongString>(boost::get<0>(r));
}

// ---- Null / Undefined ----

boost::shared_ptr<ZVBuf> Null::emit() const
{
    boost::shared_ptr<ZVBuf> buf = boost::make_shared<ZVBuf>();
    buf->putn("\x05", 1);
    return buf;
}

std::string Null::dump() const { return "NULL:"; }

boost::shared_ptr<ZVBuf> Undefined::emit() const
{
    boost::shared_ptr<ZVBuf> buf = boost::make_shared<ZVBuf>();
    buf->putn("\x06", 1);
    return buf;
}

std::string Undefined::dump() const { return "UNDEFINED:"; }

// ---- Object ----

boost::shared_ptr<ZVBuf> Object::emit() const
{
    boost::shared_ptr<ZVBuf> buf = boost::make_shared<ZVBuf>();
    buf->putn("\x03", 1);
    emitProperties(*buf, properties);
    return buf;
}

std::string Object::dump() const
{
    return "OBJECT:\n" + dumpProperties(properties) + "End OBJECT";
}

boost::shared_ptr<Object> Object::parse(const ZVByteRange& payload, unsigned long* consumed, ParseState* state)
{
    ParseState local(payload.length);
    ParseState& st = state ? *state : local;
    // Declared after the local state it refers to, so it is destroyed first and its destructor
    // still finds that state.
    DepthGuard depth(st);
    boost::shared_ptr<Object> obj = boost::make_shared<Object>();
    unsigned long used = 0;
    // An object cut short is dropped as a whole; the properties read so far are not returned.
    if (!parseProperties(payload, 0, obj->properties, &used, st))
        return boost::shared_ptr<Object>();
    if (consumed)
        *consumed = used;
    return obj;
}

// Appends without looking for the name, so adding it twice writes both entries, in the order they
// were added.
void Object::addProperty(const std::string& name, const DataPtr& value)
{
    properties.push_back(Property(name, value));
}

void Object::addProperty(const std::string& name, double number)
{
    properties.push_back(Property(name, boost::make_shared<Number>(number)));
}

void Object::addProperty(const std::string& name, const std::string& text)
{
    properties.push_back(Property(name, boost::make_shared<String>(text)));
}

boost::optional<double> Object::lookupPropertyVal(const std::string& name) const
{
    // The cast gives null both for a missing property and for one of another type, so either case
    // yields an empty optional.
    const Number* n = dynamic_cast<const Number*>(lookupProp(*this, name));
    if (!n)
        return boost::optional<double>();
    return n->value;
}

// An empty result can mean a missing property, another type, or a text that really is empty.
std::string Object::lookupPropertyStr(const std::string& name) const
{
    const String* s = dynamic_cast<const String*>(lookupProp(*this, name));
    return s ? s->text : std::string();
}

// ---- ECMAArray ----

boost::shared_ptr<ZVBuf> ECMAArray::emit() const
{
    boost::shared_ptr<ZVBuf> buf = boost::make_shared<ZVBuf>();
    buf->putn("\x08", 1);
    buf->putUint32(0);   // players take the count from the properties
    emitProperties(*buf, properties);
    return buf;
}

std::string ECMAArray::dump() const
{
    return "ECMA ARRAY:\n" + dumpProperties(properties) + "End ECMA ARRAY";
}

boost::shared_ptr<ECMAArray> ECMAArray::parse(const ZVByteRange& payload, unsigned long* consumed,
                                              ParseState* state)
{
    // The first 4 bytes hold the stated element count. They must be present but are not used;
    // reading starts behind them and runs until the properties end.
    if (payload.length < 4)
        ZV_THROW("Failed to parse ECMA array", ZV_FAILURE);
    ParseState local(payload.length);
    ParseState& st = state ? *state : local;
    DepthGuard depth(st);
    boost::shared_ptr<ECMAArray> arr = boost::make_shared<ECMAArray>();
    unsigned long used = 0;
    if (!parseProperties(payload, 4, arr->properties, &used, st))
        return boost::shared_ptr<ECMAArray>();
    if (consumed)
        *consumed = used;
    return arr;
}

void ECMAArray::addProperty(const std::string& name, const DataPtr& value)
{
    properties.push_back(Property(name, value));
}

void ECMAArray::addProperty(const std::string& name, double number)
{
    properties.push_back(Property(name, boost::make_shared<Number>(number)));
}

void ECMAArray::addProperty(const std::string& name, const std::string& text)
{
    properties.push_back(Property(name, boost::make_shared<String>(text)));
}

const Data* ECMAArray::lookupProperty(const std::string& name) const
{
    return lookupProp(*this, name);
}

// ---- StrictArray ----

StrictArray::StrictArray(const ZVByteRange& payload, unsigned long* consumed, ParseState* state)
{
    if (payload.length < 4)
        ZV_THROW("failed ot parse strict array", ZV_FAILURE);
    // The number of elements comes from the input, so it is checked against the bytes left and
    // then charged before any memory is reserved.
    const unsigned long count = payload.toUint32();
    // Every element takes at least one byte, so a count beyond the bytes left
    // is a lie; refusing it keeps a few crafted bytes from allocating gigabytes.
    if (count > static_cast<unsigned long>(payload.length) - 4)
        ZV_THROW("failed ot parse strict array", ZV_FAILURE);
    ParseState local(payload.length);
    ParseState& st = state ? *state : local;
    DepthGuard depth(st);
    // The pointer table is paid for up front; each element is charged again by readValue when it
    // is read.
    st.charge(0, count * sizeof(DataPtr));
    elements.reserve(count);
    unsigned long pos = 4;
    for (unsigned long i = 0; i < count; ++i) {
        unsigned long used = 0;
        DataPtr value = readValue(payload.sub(pos, payload.length), &used, &st);
        // An absent element is tolerated while the budget lasts. Without that limit, a large count
        // over input that has run out would fill the list with null entries.
        if (!value) {
            if (st.absentBudget == 0)
                ZV_THROW("failed ot parse strict array", ZV_FAILURE);
            --st.absentBudget;
        }
        // Absent elements are kept as null, so the others keep their index; emit later writes them
        // as Null.
        elements.push_back(value);
        pos += used;
    }
    if (consumed)
        *consumed = pos;
}

boost::shared_ptr<ZVBuf> StrictArray::emit() const
{
    boost::shared_ptr<ZVBuf> buf = boost::make_shared<ZVBuf>();
    buf->putn("\x0A", 1);
    buf->putUint32(static_cast<uint32_t>(elements.size()));
    for (DataList::const_iterator it = elements.begin(); it != elements.end(); ++it)
        putValue(*buf, *it);
    return buf;
}

std::string StrictArray::dump() const
{
    std::string out = "STRICT ARRAY:\n";
    for (DataList::const_iterator it = elements.begin(); it != elements.end(); ++it) {
        out += dumpValue(*it);
        out += "\n";
    }
    return out + "End STRICT ARRAY";
}

// ---- Date ----

Date::Date(const ZVByteRange& payload, unsigned long* consumed)
{
    // Eight bytes of time and two of time zone. The zone is skipped over and not stored.
    if (payload.length < 10)
        ZV_THROW("not enough data", ZV_FAILURE);
    value = parseDouble(payload);
    if (consumed)
        *consumed = 10;
}

boost::shared_ptr<ZVBuf> Date::emit() const
{
    boost::shared_ptr<ZVBuf> buf = boost::make_shared<ZVBuf>();
    buf->putn("\x0B", 1);
    putDouble(*buf, value);
    // The zone field is always written as zero, whatever the value was read with.
    buf->putUint16(0);
    return buf;
}

std::string Date::dump() const
{
    return "DATE: " + boost::lexical_cast<std::string>(value);
}

} // namespace ZVAmf0

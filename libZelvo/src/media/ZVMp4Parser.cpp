/*
 * Turns a stream of buffers holding an MP4 file into a tree of typed box objects, one top-level
 * box at a time. ZVMp4Parser::push collects bytes in a chain, reads the next header, announces it
 * to the listener, waits until the whole box is held, then parses and delivers it. Parsing is
 * recursive: readBox reads a header, makeBox picks the class, and that class's parseBytes reads
 * its fields or calls back into readBox for its children. Descriptors follow the same pattern
 * through readDescriptor. Failures travel as exceptions, whose result code tells missing bytes
 * from malformed ones, and push turns them into a return value and a stored reason.
 */
#include "ZVMp4Parser.h"

#include <cstring>
#include <new>
#include <sstream>

#include <boost/make_shared.hpp>

#include "ZVFlow.h"
#include "ZVLog.h"
#include "ZVResultException.h"

// Every box is read from one piece of memory holding the whole top-level box
// it belongs to (or, for a direct parse, everything the chain holds). A read
// is checked twice: against the end of the box or descriptor it belongs to,
// so that a malformed box never reads into its sibling's bytes, and against
// the bytes actually held, which tells "truncated, push more" apart from
// "malformed".
class ZVMp4Bytes {
public:
    // The view only points at the bytes, so whatever holds them, the chain's front buffer or the
    // copy made by contiguous(), must outlive every view taken from it, children included.
    ZVMp4Bytes(const uint8_t* data, uint64_t held, unsigned depth = 0)
        : m_data(data), m_held(held), m_depth(depth)
    {
    }

    uint64_t held() const { return m_held; }

    // The view handed to a child box or descriptor: the same bytes, one level
    // deeper, so that boxes nested inside themselves cannot exhaust the stack.
    ZVMp4Bytes child() const;

    // Throws unless the n bytes at pos lie inside both `end` and the held bytes. Positions are
    // absolute offsets into the view, not relative to the current box, and `end` is the offset
    // just behind the box or descriptor being read.
    void need(uint64_t pos, uint64_t n, uint64_t end) const;

    uint8_t u8(uint64_t pos, uint64_t end) const
    {
        need(pos, 1, end);
        return m_data[pos];
    }
    uint16_t u16(uint64_t pos, uint64_t end) const
    {
        need(pos, 2, end);
        return uint16_t((m_data[pos] << 8) | m_data[pos + 1]);
    }
    uint32_t u32(uint64_t pos, uint64_t end) const
    {
        need(pos, 4, end);
        return load32(pos);
    }
    uint64_t u64(uint64_t pos, uint64_t end) const
    {
        need(pos, 8, end);
        return (uint64_t(load32(pos)) << 32) | load32(pos + 4);
    }
    // A field of `width` bytes (4 or 8), widened to 64 bits.
    uint64_t uw(uint64_t pos, unsigned width, uint64_t end) const
    {
        // The 4-byte case is zero-extended, so a caller that wants a signed value must narrow it
        // to 32 bits first, as the edit list does for its media time.
        return width == 8 ? u64(pos, end) : u32(pos, end);
    }
    // The length is narrowed to 32 bits after the check. Callers pass either small constants or a
    // length derived from a 32-bit payload size, so nothing is cut off.
    boost::shared_ptr<ZVBuf> copy(uint64_t pos, uint64_t n, uint64_t end) const
    {
        need(pos, n, end);
        return boost::make_shared<ZVBuf>(reinterpret_cast<const char*>(m_data + pos),
                                         uint32_t(n));
    }

    // Unchecked: callers have checked the whole table with need() first.
    uint32_t load32(uint64_t pos) const
    {
        const uint8_t* p = m_data + pos;
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    }
    // Unchecked as well: the pointer may only be read over a range that the caller has already
    // compared with the held bytes.
    const uint8_t* at(uint64_t pos) const { return m_data + pos; }

private:
    const uint8_t* m_data;
    uint64_t m_held;
    unsigned m_depth;
};

namespace {

// Macros, so that each exception names the line that found the fault.
#define ZV_MP4_BAD(text) ZV_THROW((text), ZV_FAILURE)
// This result code is the one signal for "short of bytes". While push reads a header it means
// waiting for more, and inside a complete box it becomes the truncated reason, so a malformed
// field must not be reported with it.
#define ZV_MP4_NOT_ENOUGH_DATA() ZV_THROW("Not enough data", ZV_ERR_EOF_EXCEEDED)

// The first n bytes the chain holds, in one piece of memory: the front
// buffer itself when it holds them all (the usual case for a box read from
// one piece of a file), else a copy kept alive by `keep`.
const uint8_t* contiguous(ZVBufChain const& chain, uint32_t n, boost::shared_ptr<ZVBuf>& keep)
{
    // An empty chain yields a null pointer. It is paired with a held length of 0, so the checks in
    // need() and in the header readers throw before it is dereferenced.
    if (n == 0)
        return 0;
    ZVBufChain::Pieces const& pieces = chain.buffers();
    if (!pieces.empty() && pieces.front().length >= n)
        return reinterpret_cast<const uint8_t*>(pieces.front().bytes());
    // Reached when the bytes are spread over several buffers. The pointer returned then belongs to
    // `keep`, so the caller has to declare `keep` in a scope that lasts as long as its reads.
    keep = chain.buf(0, n);
    return reinterpret_cast<const uint8_t*>(keep->data);
}

// Stops at the first zero byte or after n bytes, whichever comes first, so the field needs no
// terminator. The four bytes 'a', 'b', 0, 'c' give "ab", and a field starting with zero gives an
// empty string.
std::string typeText(const uint8_t* p, size_t n)
{
    size_t len = 0;
    while (len < n && p[len] != 0)
        ++len;
    return std::string(reinterpret_cast<const char*>(p), len);
}

// A null buffer gives empty text, which lets dump() run on a box whose fields were never filled.
std::string bufText(boost::shared_ptr<ZVBuf> const& buf)
{
    if (!buf)
        return std::string();
    return typeText(reinterpret_cast<const uint8_t*>(buf->data), buf->length);
}

// What readBoxHeader learns about a box. size is never below headerLen once the reader has
// returned, so size - headerLen is the payload length without a wrap.
struct BoxHeader {
    uint64_t size;        // whole box, header included
    uint64_t headerLen;   // 8, 16 with largesize, +16 for "uuid"
    std::string type;     // the type text
};

// Reads the header of the box at `pos`. A top-level box may declare size 0
// ("to the end of the file"), which resolves only once the final bytes are
// in; inside a parent every box must declare its size and lie within
// [pos, end).
BoxHeader readBoxHeader(ZVMp4Bytes const& in, uint64_t pos, uint64_t end, bool topLevel,
                        bool final, uint64_t totalHeld)
{
    BoxHeader h;
    // The two kinds of box fail differently. A top-level header that is cut off may still arrive,
    // so it asks for more data and `end` is ignored; a child's parent already fixes how much room
    // there is, so a header that does not fit is malformed.
    if (topLevel) {
        if (pos + 8 > in.held())
            ZV_MP4_NOT_ENOUGH_DATA();
    } else if (pos + 8 > end) {
        ZV_MP4_BAD("Bad MP4");
    }
    const uint32_t size32 = in.load32(pos);
    const uint8_t* rawType = in.at(pos + 4);
    h.headerLen = 8;
    h.size = size32;
    // A 32-bit size of 1 announces a 64-bit size behind the type. A box with size32 = 1 and a
    // following value of 100 is 100 bytes long in all, with 16 bytes of header and 84 of payload.
    if (size32 == 1) {
        if (topLevel) {
            if (pos + 16 > in.held())
                ZV_MP4_NOT_ENOUGH_DATA();
        } else if (pos + 16 > end) {
            ZV_MP4_BAD("Bad MP4");
        }
        h.size = (uint64_t(in.load32(pos + 8)) << 32) | in.load32(pos + 12);
        h.headerLen = 16;
    } else if (size32 == 0) {
        if (!topLevel)
            ZV_MP4_BAD("Bad MP4");
        if (!final)
            ZV_MP4_NOT_ENOUGH_DATA();
        // totalHeld is passed separately from in.held() because push reads the header through a
        // view of at most 32 bytes, while this size has to span everything in the chain.
        h.size = totalHeld - pos;
    }
    h.type = typeText(rawType, 4);
    if (h.type == "uuid") {
        const uint64_t typeEnd = pos + h.headerLen + 16;
        // A top-level header cut where a push ended is only incomplete; its
        // box may still arrive whole.
        if (topLevel && typeEnd > in.held() && !final)
            ZV_MP4_NOT_ENOUGH_DATA();
        if (typeEnd > in.held() || (!topLevel && typeEnd > end))
            ZV_MP4_BAD("Bad MP4");
        // The 16-byte type replaces the text "uuid", so makeBox and the listener see the extended
        // type. With a 64-bit size as well, the header reaches its maximum of 8 + 8 + 16 = 32
        // bytes.
        h.type = typeText(in.at(pos + h.headerLen), 16);
        h.headerLen += 16;
    }
    // Sizes below the header would leave a payload that wraps around, and a
    // reader that never advances.
    if (h.size < h.headerLen)
        ZV_MP4_BAD("Bad MP4");
    // Written as a comparison with end - pos because pos + h.size could wrap for a huge 64-bit
    // size. The subtraction cannot wrap, since pos + 8 <= end was established above.
    if (!topLevel && h.size > end - pos)
        ZV_MP4_BAD("Bad MP4");
    return h;
}

// The payload size matters only to the generic box, which reports it in its dump. A type without a
// class of its own is not an error: it becomes a generic box, and its payload is stepped over.
boost::shared_ptr<ZVMp4Box> makeBox(std::string const& type, uint64_t payloadSize)
{
    // Sorted by how often each type occurs inside a movie box.
    if (type == "trak") return boost::make_shared<ZVMp4TrakBox>();
    if (type == "mdia") return boost::make_shared<ZVMp4MdiaBox>();
    if (type == "minf") return boost::make_shared<ZVMp4MinfBox>();
    if (type == "stbl") return boost::make_shared<ZVMp4StblBox>();
    if (type == "stsd") return boost::make_shared<ZVMp4StsdBox>();
    if (type == "stts") return boost::make_shared<ZVMp4SttsBox>();
    if (type == "stsc") return boost::make_shared<ZVMp4StscBox>();
    if (type == "stsz") return boost::make_shared<ZVMp4StszBox>();
    if (type == "stz2") return boost::make_shared<ZVMp4Stz2Box>();
    if (type == "stco") return boost::make_shared<ZVMp4StcoBox>();
    if (type == "co64") return boost::make_shared<ZVMp4Co64Box>();
    if (type == "stss") return boost::make_shared<ZVMp4StssBox>();
    if (type == "ctts") return boost::make_shared<ZVMp4CttsBox>();
    if (type == "edts") return boost::make_shared<ZVMp4EdtsBox>();
    if (type == "elst") return boost::make_shared<ZVMp4ElstBox>();
    if (type == "tkhd") return boost::make_shared<ZVMp4TkhdBox>();
    if (type == "mdhd") return boost::make_shared<ZVMp4MdhdBox>();
    if (type == "mvhd") return boost::make_shared<ZVMp4MvhdBox>();
    if (type == "moov") return boost::make_shared<ZVMp4MoovBox>();
    if (type == "avc1") return boost::make_shared<ZVMp4Avc1Box>();
    if (type == "mp4a") return boost::make_shared<ZVMp4Mp4aBox>();
    if (type == "esds") return boost::make_shared<ZVMp4EsdsBox>();
    if (type == "iods") return boost::make_shared<ZVMp4IodsBox>();
    if (type == "ftyp") return boost::make_shared<ZVMp4FtypBox>();
    return boost::make_shared<ZVMp4GenericBox>(payloadSize, type);
}

// A parsed box together with the offset where its next sibling starts.
struct ReadBox {
    boost::shared_ptr<ZVMp4Box> box;
    uint64_t next;
};

// Reads the whole box at `pos`, which must lie within [pos, end).
ReadBox readBox(ZVMp4Bytes const& in, uint64_t pos, uint64_t end, bool topLevel, bool final)
{
    const BoxHeader h = readBoxHeader(in, pos, end, topLevel, final, in.held());
    // parseBytes takes 32-bit sizes and offsets, so a larger top-level box is turned away before
    // the narrowing casts below. Children need no such test, because readBoxHeader has already
    // confined them to their parent.
    if (topLevel && (h.size > 0xFFFFFFFFu || pos + h.size > in.held()))
        ZV_MP4_NOT_ENOUGH_DATA();
    const uint64_t payloadSize = h.size - h.headerLen;
    ReadBox r;
    r.box = makeBox(h.type, payloadSize);
    r.box->parseBytes(in.child(), uint32_t(payloadSize), uint32_t(pos + h.headerLen));
    // The next offset comes from the declared size and not from what parseBytes returned. A box
    // class may therefore leave trailing bytes unread without throwing its siblings out of step.
    r.next = pos + h.size;
    return r;
}

// Reads one child of the container named `parent` ("MOOV", "TRAK", ...).
ReadBox readChild(ZVMp4Bytes const& in, uint64_t pos, uint64_t end, const char* parent)
{
    // The final flag is false and has no effect here: it matters only for top-level boxes, and a
    // child of size 0 is refused outright.
    ReadBox r = readBox(in, pos, end, false, false);
    // The flag is tested first so that the dump string is not built for each child when debug
    // logging is off.
    if (ZVLog_logDebug)
        ZVLOG_OBJ_DEBUG(r.box.get(), "%s part: %s", parent, r.box->dump().c_str());
    return r;
}

// A parsed descriptor and the offset that its parseBytes returned, which for some descriptors is
// the end of the fields read and not the declared end.
struct ReadDescriptor {
    boost::shared_ptr<ZVMp4Descriptor> descriptor;
    uint64_t next;
};

// Tags not listed become a generic descriptor that remembers only its tag, so a caller expecting a
// certain kind must cast the result and handle null.
boost::shared_ptr<ZVMp4Descriptor> makeDescriptor(uint8_t tag)
{
    switch (tag) {
    case 0x03: return boost::make_shared<ZVMp4ESDescriptor>();
    case 0x04: return boost::make_shared<ZVMp4DecoderConfigDescriptor>();
    case 0x05: return boost::make_shared<ZVMp4DecoderSpecificInfo>();
    case 0x0E: return boost::make_shared<ZVMp4EsIdInc>();
    case 0x10: return boost::make_shared<ZVMp4InitialObjectDescriptor>();
    case 0x11: return boost::make_shared<ZVMp4ObjectDescriptor>();
    default: return boost::make_shared<ZVMp4GenericDescriptor>(tag);
    }
}

// Reads the descriptor at `pos`, which must lie within [pos, end).
ReadDescriptor readDescriptor(ZVMp4Bytes const& in, uint64_t pos, uint64_t end)
{
    if (pos >= end || pos >= in.held())
        ZV_MP4_BAD("out of bounds");
    const uint8_t tag = in.at(pos)[0];
    uint64_t p = pos + 1;
    // Each byte adds seven bits, and its top bit says that another follows. The bytes 0x81 0x05
    // give (1 << 7) | 5 = 133, and the padded form 0x80 0x80 0x80 0x05 gives 5. Four bytes hold at
    // most 28 bits, so the size fits the 32-bit parameter of parseBytes.
    uint64_t size = 0;
    // Up to four bytes of seven bits each; the fourth always ends the size.
    for (int i = 0; i < 4; ++i) {
        if (p >= end || p >= in.held())
            ZV_MP4_BAD("out of bounds");
        const uint8_t b = in.at(p)[0];
        ++p;
        size = (size << 7) | (b & 0x7F);
        if (!(b & 0x80))
            break;
    }
    // Tested before the held bytes, so a descriptor that overruns its parent is malformed even if
    // more data could still come. p cannot exceed end here, as the loop checked p < end before
    // each step.
    if (size > end - p)
        ZV_MP4_BAD("Bad MP4");
    if (p + size > in.held())
        ZV_MP4_NOT_ENOUGH_DATA();
    ReadDescriptor r;
    r.descriptor = makeDescriptor(tag);
    r.next = r.descriptor->parseBytes(in.child(), uint32_t(size), uint32_t(p));
    return r;
}

// Reads the version byte and three flag bytes that open many of the boxes below, and returns the
// offset of the first field behind them. Either output may be null when the caller has no use for
// it.
uint64_t readFullBoxHeader(ZVMp4Bytes const& in, uint64_t offset, uint64_t end,
                           uint8_t* version = 0, boost::shared_ptr<ZVBuf>* flags = 0)
{
    in.need(offset, 4, end);
    if (version)
        *version = in.at(offset)[0];
    if (flags)
        *flags = in.copy(offset + 1, 3, end);
    return offset + 4;
}

// Steps over the eight bytes that start every sample entry. Their values are not kept, only their
// presence is checked.
uint64_t readSampleEntryHeader(ZVMp4Bytes const& in, uint64_t offset, uint64_t end)
{
    in.need(offset, 8, end);
    return offset + 8;
}

// The entry count of a table, checked against the room its box has left
// before anything is reserved for it.
uint32_t readTableCount(ZVMp4Bytes const& in, uint64_t pos, uint64_t end, uint64_t entryBytes)
{
    const uint32_t count = in.u32(pos, end);
    // The product is taken in 64 bits, so a count near 2^32 cannot wrap to something small. With
    // 20 bytes left and 8-byte entries, a count of 3 needs 24 bytes and is refused. Without this
    // test a tiny box could make its caller resize a vector to billions of entries.
    if (uint64_t(count) * entryBytes > end - (pos + 4))
        ZV_MP4_BAD("Bad MP4: table count exceeds its box");
    // After this the whole table is known to be held, which is what allows the table loops to use
    // the unchecked load32. A caller must then step by no more than the entryBytes it passed.
    in.need(pos + 4, uint64_t(count) * entryBytes, end);
    return count;
}

// The chunk offset tables, "stco" (4-byte entries) and "co64" (8-byte
// ones): one layout behind the FullBox header, each entry widened to 64
// bits. Returns the offset behind the last entry.
template <unsigned EntryBytes>
uint64_t readChunkOffsets(ZVMp4Bytes const& in, uint32_t offset, uint64_t end, std::vector<uint64_t>& entries)
{
    static_assert(EntryBytes == 4 || EntryBytes == 8, "chunk offsets are 32 or 64 bits");
    uint64_t pos = readFullBoxHeader(in, offset, end);
    const uint32_t count = readTableCount(in, pos, end, EntryBytes);
    pos += 4;
    // Sized in one go, after the count was checked against the box. It also replaces the contents
    // of an earlier parse instead of adding to them.
    entries.resize(count);
    for (uint32_t i = 0; i < count; ++i, pos += EntryBytes) {
        if (EntryBytes == 8)
            entries[i] = (uint64_t(in.load32(pos)) << 32) | in.load32(pos + 4);
        else
            entries[i] = in.load32(pos);
    }
    return pos;
}

// The parameter is 64 bits wide on purpose: an 8-bit version or tag streamed directly would print
// as a character instead of a number.
std::string decimal(uint64_t v)
{
    std::ostringstream s;
    s << v;
    return s.str();
}

}  // namespace

ZVMp4Bytes ZVMp4Bytes::child() const
{
    // Applies to descriptors, sample entries and boxes alike, since each of them is handed a view
    // made here. The depth travels with the view, so no counter has to be restored when an
    // exception unwinds the recursion.
    if (m_depth + 1 > ZV_MP4_MAX_DEPTH)
        ZV_MP4_BAD("Bad MP4: boxes nested too deeply");
    return ZVMp4Bytes(m_data, m_held, m_depth + 1);
}

void ZVMp4Bytes::need(uint64_t pos, uint64_t n, uint64_t end) const
{
    // The order of the two tests decides the error. A field outside its box is malformed no matter
    // how much data follows; only a field that fits its box but is not yet held asks for more.
    // Comparing n with end - pos avoids an overflow, and once it passes, pos + n is at most end.
    if (pos > end || n > end - pos)
        ZV_MP4_BAD("Bad MP4: field runs past its box");
    if (pos + n > m_held)
        ZV_MP4_NOT_ENOUGH_DATA();
}

// ---- bases ---------------------------------------------------------------

ZVMp4Box::ZVMp4Box(std::string const& boxType) : type(boxType) {}

ZVMp4Box::~ZVMp4Box() {}

// The default description is just the type in capitals. Only ASCII letters are changed,
// independent of the locale; other type bytes pass through as they are.
std::string ZVMp4Box::dump() const
{
    std::string out(type);
    for (char& ch : out)
        if (ch >= 'a' && ch <= 'z')
            ch = char(ch - 'a' + 'A');
    return out;
}

// Entry point for parsing a payload on its own: offset is where the payload starts in the chain,
// behind any header, and size is its length. Nesting depth starts at 0. The result is an offset in
// the chain, whose exact meaning each class's parseBytes decides.
uint32_t ZVMp4Box::parse(ZVBufChain const& chain, uint32_t size, uint32_t offset)
{
    boost::shared_ptr<ZVBuf> keep;
    ZVMp4Bytes in(contiguous(chain, chain.size(), keep), chain.size());
    return parseBytes(in, size, offset);
}

ZVMp4Descriptor::ZVMp4Descriptor() {}

ZVMp4Descriptor::~ZVMp4Descriptor() {}

uint32_t ZVMp4Descriptor::parse(ZVBufChain const& chain, uint32_t size, uint32_t offset)
{
    // Must stay in this scope until parseBytes has returned, because the view may point into it.
    boost::shared_ptr<ZVBuf> keep;
    ZVMp4Bytes in(contiguous(chain, chain.size(), keep), chain.size());
    return parseBytes(in, size, offset);
}

ZVMp4GenericBox::ZVMp4GenericBox(uint64_t payloadSize, std::string const& boxType)
    : ZVMp4Box(boxType), size(payloadSize)
{
}

// Does not touch the payload. The parameter hides the field of the same name, so the size given to
// the constructor is what dump() reports.
uint32_t ZVMp4GenericBox::parseBytes(ZVMp4Bytes const&, uint32_t size, uint32_t offset)
{
    return offset + size;
}

std::string ZVMp4GenericBox::dump() const
{
    return "GENERIC BOX: size " + decimal(size) + ", type " + type;
}

ZVMp4GenericDescriptor::ZVMp4GenericDescriptor(uint8_t descrTag) : tag(descrTag) {}

uint32_t ZVMp4GenericDescriptor::parseBytes(ZVMp4Bytes const&, uint32_t size, uint32_t offset)
{
    return offset + size;
}

std::string ZVMp4GenericDescriptor::dump() const
{
    return "GENERIC_DESCRTAG: tag " + decimal(tag);
}

// ---- header boxes --------------------------------------------------------

ZVMp4FtypBox::ZVMp4FtypBox() : ZVMp4Box("ftyp") {}

uint32_t ZVMp4FtypBox::parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset)
{
    const uint64_t end = uint64_t(offset) + size;
    major_brand = in.copy(offset, 4, end);
    minor_version = in.copy(offset + 4, 4, end);
    uint64_t pos = uint64_t(offset) + 8;
    // The subtraction is unsigned but cannot wrap, because the two copies above have proved that
    // pos is at most end. A payload of 16 bytes yields two compatible brands, and one to three
    // leftover bytes are ignored.
    while (end - pos >= 4) {
        compatible_brands.push_back(in.copy(pos, 4, end));
        pos += 4;
    }
    return uint32_t(pos);
}

std::string ZVMp4FtypBox::dump() const
{
    std::string s = "FTYP BOX: major_brand " + bufText(major_brand) + ", minor_version " +
                    bufText(minor_version);
    for (size_t i = 0; i < compatible_brands.size(); ++i)
        s += ", compatible_brand " + bufText(compatible_brands[i]);
    return s;
}

ZVMp4MvhdBox::ZVMp4MvhdBox()
    : ZVMp4Box("mvhd"), version(0), creation_time(0), modification_time(0), timescale(0),
      duration(0), rate(0), volume(0), next_track_ID(0)
{
}

uint32_t ZVMp4MvhdBox::parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset)
{
    const uint64_t end = uint64_t(offset) + size;
    uint64_t pos = readFullBoxHeader(in, offset, end, &version, &flags);
    // Version 1 stores times and durations in 8 bytes and any other version is read with 4. The
    // fields read here span 100 bytes of payload in the short form and 112 in the long one.
    const unsigned w = version == 1 ? 8 : 4;
    creation_time = in.uw(pos, w, end);
    pos += w;
    modification_time = in.uw(pos, w, end);
    pos += w;
    timescale = in.u32(pos, end);
    pos += 4;
    duration = in.uw(pos, w, end);
    pos += w;
    rate = in.u32(pos, end);
    pos += 4;
    volume = in.u16(pos, end);
    // Steps over the volume just read and 70 bytes of fields that are not kept. The jump itself is
    // unchecked, but the next read starts with a check of pos against end, so a box that stops
    // early is still refused.
    pos += 2 + 70;
    next_track_ID = in.u32(pos, end);
    return uint32_t(pos + 4);
}

std::string ZVMp4MvhdBox::dump() const
{
    return "MVHD: version " + decimal(version) + " duration " + decimal(duration) +
           " next_track_ID " + decimal(next_track_ID);
}

ZVMp4IodsBox::ZVMp4IodsBox() : ZVMp4Box("iods") {}

uint32_t ZVMp4IodsBox::parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset)
{
    const uint64_t end = uint64_t(offset) + size;
    const uint64_t pos = readFullBoxHeader(in, offset, end);
    // Whatever descriptor comes first is kept, generic ones included, and any bytes behind it are
    // ignored by returning the end of the box.
    descriptor = readDescriptor(in, pos, end).descriptor;
    return uint32_t(end);
}

ZVMp4TkhdBox::ZVMp4TkhdBox()
    : ZVMp4Box("tkhd"), track_ID(0), duration(0), width(0), height(0)
{
}

uint32_t ZVMp4TkhdBox::parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset)
{
    const uint64_t end = uint64_t(offset) + size;
    uint8_t version = 0;
    uint64_t pos = readFullBoxHeader(in, offset, end, &version, &flags);
    const unsigned w = version == 1 ? 8 : 4;
    // Passes over the creation and modification times, whose width depends on the version like
    // that of the duration below.
    pos += 2 * w;
    track_ID = in.u32(pos, end);
    // The track ID and four reserved bytes.
    pos += 4 + 4;
    duration = in.uw(pos, w, end);
    // The duration and 52 bytes of layout fields. In a version 0 box this puts the width at
    // payload offset 76 and the end of the height at 84; in version 1 the box ends at 96.
    pos += w + 52;
    // Width and height are 16.16 fixed-point numbers, so dividing by 65536 keeps the fraction: the
    // stored value 0x05000000 becomes 1280.0.
    width = in.u32(pos, end) / 65536.0;
    pos += 4;
    height = in.u32(pos, end) / 65536.0;
    return uint32_t(pos + 4);
}

ZVMp4MdhdBox::ZVMp4MdhdBox() : ZVMp4Box("mdhd"), timescale(0), duration(0) {}

uint32_t ZVMp4MdhdBox::parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset)
{
    const uint64_t end = uint64_t(offset) + size;
    uint8_t version = 0;
    uint64_t pos = readFullBoxHeader(in, offset, end, &version);
    const unsigned w = version == 1 ? 8 : 4;
    pos += 2 * w;
    timescale = in.u32(pos, end);
    pos += 4;
    duration = in.uw(pos, w, end);
    // Fields behind the duration are not read, and the end of the box is returned so that the
    // result covers them too.
    return uint32_t(end);
}

// ---- descriptors ---------------------------------------------------------

ZVMp4DecoderSpecificInfo::ZVMp4DecoderSpecificInfo() {}

uint32_t ZVMp4DecoderSpecificInfo::parseBytes(ZVMp4Bytes const& in, uint32_t size,
                                              uint32_t offset)
{
    const uint64_t end = uint64_t(offset) + size;
    // The bytes are kept as they are, without interpretation. A size of 0 passes the check and
    // gives an empty buffer.
    info = in.copy(offset, size, end);
    return uint32_t(end);
}

std::string ZVMp4DecoderSpecificInfo::dump() const
{
    return "DECODER_SPECIFIC_INFO_TAG";
}

ZVMp4DecoderConfigDescriptor::ZVMp4DecoderConfigDescriptor() {}

uint32_t ZVMp4DecoderConfigDescriptor::parseBytes(ZVMp4Bytes const& in, uint32_t size,
                                                  uint32_t offset)
{
    const uint64_t end = uint64_t(offset) + size;
    // Thirteen bytes of fixed fields come first and are not read. With nothing behind them there
    // is no specific info, which is accepted. Only the first nested descriptor is looked at, and
    // if it is of another kind the cast leaves the pointer null.
    if (size > 13)
        decoderSpecificInfo = boost::dynamic_pointer_cast<ZVMp4DecoderSpecificInfo>(
            readDescriptor(in, uint64_t(offset) + 13, end).descriptor);
    return uint32_t(end);
}

std::string ZVMp4DecoderConfigDescriptor::dump() const
{
    return "DECODER_CONFIG_DESCR_TAG";
}

ZVMp4ESDescriptor::ZVMp4ESDescriptor() {}

uint32_t ZVMp4ESDescriptor::parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset)
{
    const uint64_t end = uint64_t(offset) + size;
    // The flags follow a two-byte ID. They announce up to three optional fields, which have to be
    // skipped in the order tested here because the offset of each depends on those before it. With
    // all three present and a 5-byte URL, the configuration starts at 3 + 2 + 6 + 2 = 13.
    const uint8_t flags = in.u8(uint64_t(offset) + 2, end);
    uint64_t pos = uint64_t(offset) + 3;
    if (flags & 0x80)
        pos += 2;
    if (flags & 0x40) {
        const uint8_t urlLength = in.u8(pos, end);
        in.need(pos + 1, urlLength, end);
        // One length byte plus the URL itself; the length does not count its own byte.
        pos += 1 + urlLength;
    }
    if (flags & 0x20)
        pos += 2;
    // The decoder configuration is the descriptor behind the header fields;
    // an ES descriptor that ends before it simply has none.
    if (pos < end)
        decoderConfig = boost::dynamic_pointer_cast<ZVMp4DecoderConfigDescriptor>(
            readDescriptor(in, pos, end).descriptor);
    return uint32_t(end);
}

std::string ZVMp4ESDescriptor::dump() const
{
    return "ES_DESCRTAG";
}

ZVMp4EsIdInc::ZVMp4EsIdInc() : Track_ID(0) {}

uint32_t ZVMp4EsIdInc::parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset)
{
    Track_ID = in.u32(offset, uint64_t(offset) + size);
    // Returns the end of the ID and not the end of the declared size, and readDescriptor passes
    // that on as the next offset.
    return offset + 4;
}

std::string ZVMp4EsIdInc::dump() const
{
    return "ES_ID_INC_TAG";
}

namespace {

// The object descriptors' URL, when present, is read past and dropped.
uint32_t skipObjectDescriptor(ZVMp4Bytes const& in, uint32_t size, uint32_t offset)
{
    const uint64_t end = uint64_t(offset) + size;
    const uint8_t b = in.u8(uint64_t(offset) + 1, end);
    // The flag sits in the second byte, beside the low bits of the ID, and is followed by a length
    // byte and the URL. Nothing is stored: the reads only verify that the fields fit, and
    // descriptors nested behind them are not parsed.
    if (b & 0x20) {
        const uint8_t urlLength = in.u8(uint64_t(offset) + 2, end);
        in.need(uint64_t(offset) + 3, urlLength, end);
    }
    return uint32_t(end);
}

}  // namespace

ZVMp4InitialObjectDescriptor::ZVMp4InitialObjectDescriptor() {}

uint32_t ZVMp4InitialObjectDescriptor::parseBytes(ZVMp4Bytes const& in, uint32_t size,
                                                  uint32_t offset)
{
    return skipObjectDescriptor(in, size, offset);
}

std::string ZVMp4InitialObjectDescriptor::dump() const
{
    return "INITIAL_OBJECT_DESCR_TAG";
}

ZVMp4ObjectDescriptor::ZVMp4ObjectDescriptor() {}

uint32_t ZVMp4ObjectDescriptor::parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset)
{
    return skipObjectDescriptor(in, size, offset);
}

std::string ZVMp4ObjectDescriptor::dump() const
{
    return "OBJECT_DESCR_TAG";
}

// ---- sample entries ------------------------------------------------------

ZVMp4EsdsBox::ZVMp4EsdsBox() : ZVMp4Box("esds") {}

uint32_t ZVMp4EsdsBox::parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset)
{
    const uint64_t end = uint64_t(offset) + size;
    const uint64_t pos = readFullBoxHeader(in, offset, end);
    esDescriptor =
        boost::dynamic_pointer_cast<ZVMp4ESDescriptor>(readDescriptor(in, pos, end).descriptor);
    // The cast gives null for any other descriptor. When the box is reached through an mp4a entry
    // the exception is caught there; in any other position it makes the whole parse fail.
    if (!esDescriptor)
        ZV_MP4_BAD("was not an ES_Descriptor");
    return uint32_t(end);
}

ZVMp4Avc1Box::ZVMp4Avc1Box() : ZVMp4Box("avc1") {}

uint32_t ZVMp4Avc1Box::parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset)
{
    const uint64_t end = uint64_t(offset) + size;
    const uint64_t pos = readSampleEntryHeader(in, offset, end);
    // Eight bytes of entry header and 70 of video fields make up the 78 bytes that must be
    // present. Their values are not kept.
    in.need(pos, 70, end);
    // What lies behind the fixed part, the entry's child boxes, is kept as raw bytes without being
    // parsed. An entry of exactly 78 bytes leaves `extra` unset.
    if (size > 78)
        extra = in.copy(uint64_t(offset) + 78, size - 78, end);
    return uint32_t(end);
}

ZVMp4Mp4aBox::ZVMp4Mp4aBox() : ZVMp4Box("mp4a") {}

namespace {

// Looks for the "esds" box among the children in [pos, end), also inside a
// QuickTime "wave" box. A broken or missing one leaves the entry without a
// decoder configuration: that costs this track its audio, not the movie.
boost::shared_ptr<ZVMp4EsdsBox> findEsds(ZVMp4Bytes const& in, uint64_t pos, uint64_t end)
{
    // The first test also covers a start beyond the end, which can happen after the QuickTime
    // fields were skipped; the subtraction alone would wrap. The loop always advances, since
    // readBoxHeader refuses sizes below the header.
    while (pos < end && end - pos >= 8) {
        const BoxHeader h = readBoxHeader(in, pos, end, false, false, in.held());
        if (h.type == "esds") {
            ZVMp4Bytes inner = in.child();
            boost::shared_ptr<ZVMp4EsdsBox> esds = boost::make_shared<ZVMp4EsdsBox>();
            // Parsed directly instead of through readBox, so other children are stepped over by
            // their headers alone, and a broken payload in one of them does not matter.
            esds->parseBytes(inner, uint32_t(h.size - h.headerLen), uint32_t(pos + h.headerLen));
            return esds;
        }
        // The result for the wave box is final even when it is empty: siblings behind it are not
        // searched. The child view makes nested wave boxes count against the depth limit.
        if (h.type == "wave")
            return findEsds(in.child(), pos + h.headerLen, pos + h.size);
        pos += h.size;
    }
    return boost::shared_ptr<ZVMp4EsdsBox>();
}

}  // namespace

uint32_t ZVMp4Mp4aBox::parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset)
{
    const uint64_t end = uint64_t(offset) + size;
    // The entry is searched as a whole, so anything that goes wrong inside a
    // held entry is a malformed entry, never a short read.
    if (end > in.held())
        ZV_MP4_NOT_ENOUGH_DATA();
    // The held check has to stay outside this block. Inside it, an entry that is merely incomplete
    // would be swallowed by the handler and accepted as a track without a configuration.
    try {
        uint64_t pos = readSampleEntryHeader(in, offset, end);
        // QuickTime sound entries of version 1 and 2 carry 16 or 36 more
        // bytes before their children; in MP4 files the version is 0.
        const uint16_t soundVersion = in.u16(pos, end);
        in.need(pos, 20, end);
        pos += 20;
        if (soundVersion == 1)
            pos += 16;
        else if (soundVersion == 2)
            pos += 36;
        esds = findEsds(in, pos, end);
    } catch (ZVResultException const& e) {
        // The error ends here: the entry is returned without an esds, and its siblings are still
        // read from the declared end. Users of the entry therefore have to expect a null pointer.
        esds.reset();
        if (ZVLog_logDebug)
            ZVLOG_OBJ_DEBUG(this, "mp4a entry without a usable esds: %s", e.toStr().c_str());
    }
    return uint32_t(end);
}

// ---- sample tables -------------------------------------------------------

ZVMp4SttsBox::ZVMp4SttsBox() : ZVMp4Box("stts") {}

// Each entry is a run: sample_count samples in a row that share one sample_delta. Runs are stored
// as they appear and are not expanded.
uint32_t ZVMp4SttsBox::parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset)
{
    const uint64_t end = uint64_t(offset) + size;
    uint64_t pos = readFullBoxHeader(in, offset, end);
    const uint32_t count = readTableCount(in, pos, end, 8);
    pos += 4;
    entries.resize(count);
    for (uint32_t i = 0; i < count; ++i, pos += 8) {
        entries[i].sample_count = in.load32(pos);
        entries[i].sample_delta = in.load32(pos + 4);
    }
    return uint32_t(pos);
}

ZVMp4StscBox::ZVMp4StscBox() : ZVMp4Box("stsc") {}

// Each entry describes a run of chunks that starts at first_chunk. The numbers are stored as read;
// only the length of the table is checked.
uint32_t ZVMp4StscBox::parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset)
{
    const uint64_t end = uint64_t(offset) + size;
    uint64_t pos = readFullBoxHeader(in, offset, end);
    const uint32_t count = readTableCount(in, pos, end, 12);
    pos += 4;
    entries.resize(count);
    for (uint32_t i = 0; i < count; ++i, pos += 12) {
        entries[i].first_chunk = in.load32(pos);
        entries[i].samples_per_chunk = in.load32(pos + 4);
        entries[i].sample_description_index = in.load32(pos + 8);
    }
    return uint32_t(pos);
}

ZVMp4StszBox::ZVMp4StszBox() : ZVMp4Box("stsz"), sample_size(0), sample_count(0) {}

uint32_t ZVMp4StszBox::parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset)
{
    const uint64_t end = uint64_t(offset) + size;
    uint64_t pos = readFullBoxHeader(in, offset, end);
    sample_size = in.u32(pos, end);
    pos += 4;
    // A non-zero size applies to all samples, and no table follows. entries then stays as it was,
    // so users must look at sample_size first. The count is not compared with the box, since
    // nothing is stored or reserved per sample.
    if (sample_size != 0) {
        sample_count = in.u32(pos, end);
        return uint32_t(pos + 4);
    }
    sample_count = readTableCount(in, pos, end, 4);
    pos += 4;
    entries.resize(sample_count);
    for (uint32_t i = 0; i < sample_count; ++i, pos += 4)
        entries[i] = in.load32(pos);
    return uint32_t(pos);
}

ZVMp4Stz2Box::ZVMp4Stz2Box() : ZVMp4Box("stz2") {}

uint32_t ZVMp4Stz2Box::parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset)
{
    const uint64_t end = uint64_t(offset) + size;
    uint64_t pos = readFullBoxHeader(in, offset, end);
    // The field width in bits is the last byte of a four-byte group whose first three bytes are
    // not used.
    const uint8_t fieldSize = in.u8(pos + 3, end);
    if (fieldSize != 4 && fieldSize != 8 && fieldSize != 16)
        ZV_MP4_BAD("bad field size");
    pos += 4;
    const uint32_t count = in.u32(pos, end);
    pos += 4;
    // Entries may be half a byte, so readTableCount does not fit and the size is rounded up here:
    // five 4-bit entries take (5 * 4 + 7) / 8 = 3 bytes. The product is computed in 64 bits so
    // that a large count cannot wrap.
    const uint64_t tableBytes = (uint64_t(count) * fieldSize + 7) / 8;
    if (tableBytes > end - pos)
        ZV_MP4_BAD("Bad MP4: table count exceeds its box");
    in.need(pos, tableBytes, end);
    entries.resize(count);
    const uint8_t* p = in.at(pos);
    for (uint32_t i = 0; i < count; ++i) {
        if (fieldSize == 16)
            entries[i] = (uint32_t(p[2 * i]) << 8) | p[2 * i + 1];
        else if (fieldSize == 8)
            entries[i] = p[i];
        else
            entries[i] = (i & 1) ? (p[i / 2] & 0x0F) : (p[i / 2] >> 4);
    }
    return uint32_t(end);
}

ZVMp4StcoBox::ZVMp4StcoBox() : ZVMp4Box("stco") {}

// Returns the offset behind the last entry, which may lie before the end of the box.
uint32_t ZVMp4StcoBox::parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset)
{
    return uint32_t(readChunkOffsets<4>(in, offset, uint64_t(offset) + size, entries));
}

ZVMp4Co64Box::ZVMp4Co64Box() : ZVMp4Box("co64") {}

uint32_t ZVMp4Co64Box::parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset)
{
    const uint64_t end = uint64_t(offset) + size;
    readChunkOffsets<8>(in, offset, end, entries);
    // Unlike the other tables, the box's end.
    return uint32_t(end);
}

ZVMp4StssBox::ZVMp4StssBox() : ZVMp4Box("stss") {}

uint32_t ZVMp4StssBox::parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset)
{
    const uint64_t end = uint64_t(offset) + size;
    uint64_t pos = readFullBoxHeader(in, offset, end);
    const uint32_t count = readTableCount(in, pos, end, 4);
    pos += 4;
    entries.resize(count);
    for (uint32_t i = 0; i < count; ++i, pos += 4)
        entries[i] = in.load32(pos);
    return uint32_t(pos);
}

ZVMp4CttsBox::ZVMp4CttsBox() : ZVMp4Box("ctts") {}

uint32_t ZVMp4CttsBox::parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset)
{
    const uint64_t end = uint64_t(offset) + size;
    uint8_t version = 0;
    uint64_t pos = readFullBoxHeader(in, offset, end, &version);
    const uint32_t count = readTableCount(in, pos, end, 8);
    pos += 4;
    entries.resize(count);
    for (uint32_t i = 0; i < count; ++i, pos += 8) {
        entries[i].sample_count = in.load32(pos);
        const uint32_t raw = in.load32(pos + 4);
        // Version 1 offsets are signed. The raw value 0xFFFFFC18 means -1000 there and 4294966296
        // otherwise; going through int32_t is what extends the sign to 64 bits.
        entries[i].sample_offset = version == 1 ? int64_t(int32_t(raw)) : int64_t(raw);
    }
    return uint32_t(pos);
}

ZVMp4ElstBox::ZVMp4ElstBox() : ZVMp4Box("elst") {}

uint32_t ZVMp4ElstBox::parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset)
{
    const uint64_t end = uint64_t(offset) + size;
    uint8_t version = 0;
    uint64_t pos = readFullBoxHeader(in, offset, end, &version);
    const unsigned width = version == 1 ? 8 : 4;
    // An entry has two fields of the version's width and two 16-bit rate parts, which makes 12 or
    // 20 bytes.
    const uint32_t count = readTableCount(in, pos, end, 2 * width + 4);
    pos += 4;
    entries.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        entries[i].segment_duration = in.uw(pos, width, end);
        const uint64_t time = in.uw(pos + width, width, end);
        // The 4-byte form has to be narrowed before it is widened, so that 0xFFFFFFFF becomes -1,
        // the mark of an empty edit, and not 4294967295.
        entries[i].media_time = width == 8 ? int64_t(time) : int64_t(int32_t(uint32_t(time)));
        entries[i].media_rate_integer = int16_t(in.u16(pos + 2 * width, end));
        entries[i].media_rate_fraction = int16_t(in.u16(pos + 2 * width + 2, end));
        pos += 2 * width + 4;
    }
    return uint32_t(pos);
}

// ---- containers ----------------------------------------------------------

namespace {

// Walks the children of a container payload [offset, end), handing each to
// `keep`. A tail too short to hold a box header is padding (old QuickTime
// writers end some containers with four zero bytes) and is passed over.
template <class Keep>
void readChildren(ZVMp4Bytes const& in, uint64_t offset, uint64_t end, const char* parent,
                  Keep keep)
{
    uint64_t pos = offset;
    // A tail of eight or more zero bytes is not padding in this sense: it is read as a child of
    // size 0 and refused.
    while (pos < end && end - pos >= 8) {
        ReadBox r = readChild(in, pos, end, parent);
        pos = r.next;
        keep(r.box);
    }
}

// A field of a container that holds its children of one type: the last
// one read, or all of them in order.
template <class Field> struct ZVMp4ChildField;
// Matches a pointer to a member holding a single child. The general template has no body, so
// naming a field of an unsupported shape in a rule fails to compile. Owner lets childRule work out
// the container class from the field alone.
template <class Owner_, class T> struct ZVMp4ChildField<boost::shared_ptr<T> Owner_::*> {
    typedef Owner_ Owner;
    static void keep(boost::shared_ptr<T>& field, boost::shared_ptr<ZVMp4Box> const& box)
    {
        // The child's dynamic type decides. One of another type leaves the field alone, and a
        // later match replaces an earlier one.
        boost::shared_ptr<T> b = boost::dynamic_pointer_cast<T>(box);
        if (b)
            field = b;
    }
    static bool held(boost::shared_ptr<T> const& field) { return bool(field); }
};
// The list form: every matching child is added in file order, so duplicates are kept. It counts as
// held once it has at least one element.
template <class Owner_, class T> struct ZVMp4ChildField<std::vector<boost::shared_ptr<T> > Owner_::*> {
    typedef Owner_ Owner;
    static void keep(std::vector<boost::shared_ptr<T> >& field, boost::shared_ptr<ZVMp4Box> const& box)
    {
        boost::shared_ptr<T> b = boost::dynamic_pointer_cast<T>(box);
        if (b)
            field.push_back(b);
    }
    static bool held(std::vector<boost::shared_ptr<T> > const& field) { return !field.empty(); }
};

// One row of a container's table: which field takes a child, and the fault
// when the container ends without one (null: the child is optional).
template <class Box> struct ZVMp4ChildRule {
    // Plain function pointers, so rules for fields of different types share one type and can sit
    // in one array per container.
    void (*keep)(Box& box, boost::shared_ptr<ZVMp4Box> const& child);
    bool (*held)(Box const& box);
    const char* missing;
};

// Builds a rule from a member pointer given as a template argument. Because the field is known at
// compile time, the lambdas capture nothing and convert to function pointers.
template <auto Field>
ZVMp4ChildRule<typename ZVMp4ChildField<decltype(Field)>::Owner> childRule(const char* missing)
{
    typedef ZVMp4ChildField<decltype(Field)> F;
    typedef typename F::Owner Box;
    ZVMp4ChildRule<Box> rule;
    rule.keep = [](Box& box, boost::shared_ptr<ZVMp4Box> const& child) { F::keep(box.*Field, child); };
    rule.held = [](Box const& box) { return F::held(box.*Field); };
    rule.missing = missing;
    return rule;
}

// Reads a container's children into the fields its table names, then
// refuses it, in the table's order, for the first required child it lacks.
template <class Box, size_t N>
uint32_t readContainer(Box& box, ZVMp4Bytes const& in, uint32_t size, uint32_t offset, const char* parent,
                       const ZVMp4ChildRule<Box> (&rules)[N])
{
    const uint64_t end = uint64_t(offset) + size;
    // Every child is offered to every rule, and the casts sort out which field takes it. A child
    // that no rule takes has still been parsed by its own class, so a malformed one refuses the
    // container even though it would have been dropped.
    readChildren(in, offset, end, parent, [&box, &rules](boost::shared_ptr<ZVMp4Box> const& child) {
        for (const ZVMp4ChildRule<Box>& r : rules)
            r.keep(box, child);
    });
    // Runs only after all children were read, so their order in the file does not matter. If
    // several are missing, the first row of the table decides which message is given.
    for (const ZVMp4ChildRule<Box>& r : rules)
        if (r.missing != nullptr && !r.held(box))
            ZV_MP4_BAD(r.missing);
    return uint32_t(end);
}

}  // namespace

ZVMp4StsdBox::ZVMp4StsdBox() : ZVMp4Box("stsd") {}

uint32_t ZVMp4StsdBox::parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset)
{
    const uint64_t end = uint64_t(offset) + size;
    uint64_t pos = readFullBoxHeader(in, offset, end);
    // Every entry is a box of at least 8 bytes.
    const uint32_t count = readTableCount(in, pos, end, 8);
    pos += 4;
    // readBox adds a level of its own, so entries sit two levels below this box in the depth
    // count.
    ZVMp4Bytes inner = in.child();
    // The count governs, not the end of the box: fewer entries than announced make the next header
    // read fail, and bytes behind the last one are ignored. Entries of unknown type are kept as
    // generic boxes, so positions in the list match those in the file.
    for (uint32_t i = 0; i < count; ++i) {
        ReadBox r = readChild(inner, pos, end, "STSD");
        pos = r.next;
        entries.push_back(r.box);
    }
    return uint32_t(pos);
}

ZVMp4StblBox::ZVMp4StblBox() : ZVMp4Box("stbl") {}

uint32_t ZVMp4StblBox::parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset)
{
    typedef ZVMp4StblBox B;
    // The size and offset tables are optional as single rows because either form of each will do;
    // the pair tests below make one of them mandatory.
    static const ZVMp4ChildRule<B> rules[] = {
        childRule<&B::stsd>("no stsd box"), childRule<&B::stts>("no stts box"),
        childRule<&B::stsc>("no stsc box"), childRule<&B::stsz>(nullptr),
        childRule<&B::stz2>(nullptr),       childRule<&B::stco>(nullptr),
        childRule<&B::co64>(nullptr),       childRule<&B::stss>(nullptr),
        childRule<&B::ctts>(nullptr),
    };
    const uint32_t end = readContainer(*this, in, size, offset, "STBL", rules);
    // Exactly one of each pair of alternatives.
    if (bool(stsz) == bool(stz2))
        ZV_MP4_BAD("bad sample size boxes");
    if (bool(stco) == bool(co64))
        ZV_MP4_BAD("bad chunk offset boxes");
    return end;
}

ZVMp4MinfBox::ZVMp4MinfBox() : ZVMp4Box("minf") {}

uint32_t ZVMp4MinfBox::parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset)
{
    // Only the sample table is kept. Other children are read and dropped.
    static const ZVMp4ChildRule<ZVMp4MinfBox> rules[] = {childRule<&ZVMp4MinfBox::stbl>("no stbl box")};
    return readContainer(*this, in, size, offset, "MINF", rules);
}

ZVMp4MdiaBox::ZVMp4MdiaBox() : ZVMp4Box("mdia") {}

uint32_t ZVMp4MdiaBox::parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset)
{
    static const ZVMp4ChildRule<ZVMp4MdiaBox> rules[] = {childRule<&ZVMp4MdiaBox::mdhd>("no mdhd box"),
                                                         childRule<&ZVMp4MdiaBox::minf>("no minf box")};
    return readContainer(*this, in, size, offset, "MDIA", rules);
}

ZVMp4EdtsBox::ZVMp4EdtsBox() : ZVMp4Box("edts") {}

uint32_t ZVMp4EdtsBox::parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset)
{
    // The edit list is optional, so an empty edts box is accepted and leaves elst null.
    static const ZVMp4ChildRule<ZVMp4EdtsBox> rules[] = {childRule<&ZVMp4EdtsBox::elst>(nullptr)};
    return readContainer(*this, in, size, offset, "EDTS", rules);
}

ZVMp4TrakBox::ZVMp4TrakBox() : ZVMp4Box("trak") {}

uint32_t ZVMp4TrakBox::parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset)
{
    // The edit box is the only one a track may lack. A track with neither mdia nor tkhd is
    // reported for its mdia, the first row.
    static const ZVMp4ChildRule<ZVMp4TrakBox> rules[] = {childRule<&ZVMp4TrakBox::mdia>("no mdia box"),
                                                         childRule<&ZVMp4TrakBox::tkhd>("no tkhd box"),
                                                         childRule<&ZVMp4TrakBox::edts>(nullptr)};
    return readContainer(*this, in, size, offset, "TRAK", rules);
}

ZVMp4MoovBox::ZVMp4MoovBox() : ZVMp4Box("moov") {}

uint32_t ZVMp4MoovBox::parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset)
{
    // Both are required, so a parsed movie box has a header and at least one track. An iods child
    // has no row: it is parsed and then dropped, but a malformed one still refuses the movie.
    static const ZVMp4ChildRule<ZVMp4MoovBox> rules[] = {childRule<&ZVMp4MoovBox::mvhd>("missing mvhd box"),
                                                         childRule<&ZVMp4MoovBox::traks>("no trak box")};
    return readContainer(*this, in, size, offset, "MOOV", rules);
}

std::string ZVMp4MoovBox::dump() const
{
    return "MOOV Box";
}

// ---- factories -----------------------------------------------------------

std::pair<boost::shared_ptr<ZVMp4Box>, uint32_t> ZVMp4BoxFactory::parse(ZVBufChain const& chain,
                                                                        uint32_t offset)
{
    boost::shared_ptr<ZVBuf> keep;
    ZVMp4Bytes in(contiguous(chain, chain.size(), keep), chain.size());
    // Treated as a top-level box that is never final: a box of size 0 therefore throws for lack of
    // data, and so does one that is only partly in the chain. The second value returned is the
    // offset behind the box.
    ReadBox r = readBox(in, offset, in.held(), true, false);
    return std::make_pair(r.box, uint32_t(r.next));
}

std::pair<boost::shared_ptr<ZVMp4Descriptor>, uint32_t> ZVMp4DescriptorFactory::parse(
    ZVBufChain const& chain, uint32_t offset)
{
    boost::shared_ptr<ZVBuf> keep;
    ZVMp4Bytes in(contiguous(chain, chain.size(), keep), chain.size());
    // The chain's end is the only limit, as there is no enclosing box. The offset returned is the
    // one reported by the descriptor's own parseBytes.
    ReadDescriptor r = readDescriptor(in, offset, in.held());
    return std::make_pair(r.descriptor, uint32_t(r.next));
}

// ---- the top-level reader ------------------------------------------------

ZVMp4ParserListener::~ZVMp4ParserListener() {}

int ZVMp4ParserListener::onStartBox(uint64_t, std::string const&)
{
    return 0;
}

ZVMp4Parser::ZVMp4Parser(boost::shared_ptr<ZVMp4ParserListener>& listener, std::string const&)
    : m_listener(listener), m_reason(ZV_PARSE_REASON_NONE)
{
    // push sets this with the last buffer, and nothing here clears it again.
    m_chain.eof = false;
}

ZVMp4Parser::~ZVMp4Parser() {}

// Records the reason and so ends the parser for good: every later push sees it and returns
// ZV_PARSE_BAD without looking at its data.
ZVParseResult ZVMp4Parser::fail(ZVParseReason reason)
{
    m_reason = reason;
    return ZV_PARSE_BAD;
}

// Adds a buffer and delivers every box that is complete. ZV_PARSE_MORE means that an incomplete
// box waits in the chain. ZV_PARSE_DONE means either that the chain was used up or that the
// listener asked to stop, in which case bytes may remain for the next call.
ZVParseResult ZVMp4Parser::push(boost::shared_ptr<ZVBuf>& buf, bool final)
{
    if (m_reason != ZV_PARSE_REASON_NONE)
        return ZV_PARSE_BAD;
    if (final)
        m_chain.eof = true;
    // A null buffer is allowed, for example to signal the end without new bytes.
    if (buf)
        m_chain.add(buf);
    // The box readers refuse by throwing; nothing of that leaves push, and
    // the listener's calls stay outside the guarded reads.
    do {
        // The header is read from at most its 32 bytes, so a box that arrives
        // a byte at a time costs a few bytes per push, not the whole box.
        const uint32_t held = m_chain.size();
        BoxHeader h;
        try {
            boost::shared_ptr<ZVBuf> keep;
            const uint32_t headLen = held < 32 ? held : 32;
            ZVMp4Bytes headIn(contiguous(m_chain, headLen, keep), headLen);
            // The limit 0 is ignored for a top-level header. The full held length goes in last,
            // because the view covers at most 32 bytes and a box of size 0 must extend over the
            // whole chain.
            h = readBoxHeader(headIn, 0, 0, true, m_chain.eof, held);
        } catch (ZVResultException const& e) {
            // Returns without recording a reason, so the next push can try the same header again
            // with more bytes.
            if (e.result == ZV_ERR_EOF_EXCEEDED)
                return ZV_PARSE_MORE;
            if (ZVLog_logError)
                ZVLOG_OBJ_ERROR(this, "mp4 box header refused: %s", e.toStr().c_str());
            return fail(ZV_PARSE_REASON_SYNTAX);
        }
        // Called before the size limit and before the payload is complete, so a listener can stop
        // at a box that it does not want buffered or that is too large. Nothing is remembered
        // between pushes: while a box is still arriving it is announced again on each one, and
        // after a stop it stays in the chain.
        if (ZVFlow_fromStopCode(m_listener->onStartBox(h.size, h.type)) == ZV_STOP)
            return ZV_PARSE_DONE;
        // Decided from the header alone, so an oversized box is refused before its payload piles
        // up in the chain.
        if (h.size > ZV_MP4_MAX_BOX_SIZE) {
            ZVLOG_OBJ_ERROR(this, "Bad MP4: box too large to read");
            return fail(ZV_PARSE_REASON_TOO_LARGE);
        }
        if (h.size > held) {
            // Once the file's last bytes are in, a box that claims more can
            // never complete.
            if (m_chain.eof) {
                ZVLOG_OBJ_ERROR(this, "Bad MP4: box runs past the end of the file");
                return fail(ZV_PARSE_REASON_TRUNCATED);
            }
            return ZV_PARSE_MORE;
        }
        // From here h.size is at most held, a 32-bit number, so the casts of the size below lose
        // nothing.
        boost::shared_ptr<ZVMp4Box> box;
        try {
            boost::shared_ptr<ZVBuf> whole;
            // The view ends with this box. A child that claims too much runs into that end and
            // cannot reach the bytes of the next top-level box, even if they are already in the
            // chain.
            ZVMp4Bytes in(contiguous(m_chain, uint32_t(h.size), whole), h.size);
            box = readBox(in, 0, h.size, true, m_chain.eof).box;
        } catch (ZVResultException const& e) {
            if (ZVLog_logError)
                ZVLOG_OBJ_ERROR(this, "mp4 parse failed: %s", e.toStr().c_str());
            // Inside a whole box, running out of bytes is a child that
            // claims more than its parent holds.
            return fail(e.result == ZV_ERR_EOF_EXCEEDED ? ZV_PARSE_REASON_TRUNCATED : ZV_PARSE_REASON_SYNTAX);
        } catch (std::bad_alloc const&) {
            // Large tables are where this can arise, as their vectors are sized from counts in the
            // file. It is reported like an oversized box.
            if (ZVLog_logError)
                ZVLOG_OBJ_ERROR(this, "mp4 parse failed: out of memory");
            return fail(ZV_PARSE_REASON_TOO_LARGE);
        }
        // Only done once the view is out of scope, since it may have pointed into the chain's
        // front buffer. Doing it before onBox means that a listener that stops there leaves the
        // chain at the start of the next box.
        m_chain.consume(uint32_t(h.size));
        if (ZVFlow_fromStopCode(m_listener->onBox(box)) == ZV_STOP)
            return ZV_PARSE_DONE;
    } while (m_chain.size() > 0);
    return ZV_PARSE_DONE;
}

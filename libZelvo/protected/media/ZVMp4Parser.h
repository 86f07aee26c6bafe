#pragma once

// Incremental reader of ISO base media ("MP4") files, as far as playing H.264
// video and AAC audio needs them: the top-level boxes, the movie box with its
// tracks down to the sample tables and sample entries, and the MPEG-4
// descriptors inside "esds" and "iods".
//
// The owner pushes the file's bytes in order, in slices of any size. A
// top-level box is read only once it is buffered whole; before that the
// listener is asked whether the box is wanted at all, so the media data can be
// skipped without ever being buffered.
//
// push throws nothing on any file: it says ZV_PARSE_MORE when more bytes are
// needed and nothing was lost, and ZV_PARSE_BAD when the file cannot be read,
// after which every later push says BAD the same way. (The box readers below
// it throw ZVResultException; push is where that ends.)

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVBuf.h"
#include "ZVBufChain.h"
#include "ZVParseResult.h"

class ZVMp4Bytes;

// Largest top-level box the parser agrees to buffer and read. A movie box
// holds about eight bytes per sample, so this covers days of video; a larger
// declared size is a corrupt or hostile file, and waiting for it would hold
// that much memory.
static const uint64_t ZV_MP4_MAX_BOX_SIZE = 256ull * 1024 * 1024;

// Deepest nesting of boxes and descriptors that is read; real files nest
// about ten levels.
static const unsigned ZV_MP4_MAX_DEPTH = 32;

class ZVMp4Box {
public:
    explicit ZVMp4Box(std::string const& boxType);
    virtual ~ZVMp4Box();
    // Reads the payload of `size` bytes that starts `offset` bytes from the
    // chain's front; returns the offset at which reading ended.
    virtual uint32_t parse(ZVBufChain const& chain, uint32_t size, uint32_t offset);
    // One line for the debug log; the type in capitals unless a box says more.
    virtual std::string dump() const;

    // Reads the payload [offset, offset + size) out of bytes already in one
    // piece of memory; every box class implements this.
    virtual uint32_t parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset) = 0;

    std::string type;
};

class ZVMp4Descriptor {
public:
    ZVMp4Descriptor();
    virtual ~ZVMp4Descriptor();
    virtual uint32_t parse(ZVBufChain const& chain, uint32_t size, uint32_t offset);
    virtual std::string dump() const = 0;

    virtual uint32_t parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset) = 0;
};

class ZVMp4GenericBox : public ZVMp4Box {
public:
    ZVMp4GenericBox(uint64_t payloadSize, std::string const& boxType);
    uint32_t parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset) override;
    std::string dump() const override;

    uint64_t size;
};

class ZVMp4GenericDescriptor : public ZVMp4Descriptor {
public:
    explicit ZVMp4GenericDescriptor(uint8_t descrTag);
    uint32_t parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset) override;
    std::string dump() const override;

    uint8_t tag;
};

// ---- header boxes --------------------------------------------------------

class ZVMp4FtypBox : public ZVMp4Box {
public:
    ZVMp4FtypBox();
    uint32_t parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset) override;
    std::string dump() const override;

    boost::shared_ptr<ZVBuf> major_brand;
    boost::shared_ptr<ZVBuf> minor_version;
    std::vector<boost::shared_ptr<ZVBuf> > compatible_brands;
};

class ZVMp4MvhdBox : public ZVMp4Box {
public:
    ZVMp4MvhdBox();
    uint32_t parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset) override;
    std::string dump() const override;

    uint8_t version;
    boost::shared_ptr<ZVBuf> flags;
    uint64_t creation_time;
    uint64_t modification_time;
    uint32_t timescale;
    uint64_t duration;
    uint32_t rate;
    uint16_t volume;
    uint32_t next_track_ID;
};

class ZVMp4IodsBox : public ZVMp4Box {
public:
    ZVMp4IodsBox();
    uint32_t parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset) override;

    boost::shared_ptr<ZVMp4Descriptor> descriptor;
};

class ZVMp4TkhdBox : public ZVMp4Box {
public:
    ZVMp4TkhdBox();
    uint32_t parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset) override;

    boost::shared_ptr<ZVBuf> flags;
    uint32_t track_ID;
    uint64_t duration;
    double width;
    double height;
};

class ZVMp4MdhdBox : public ZVMp4Box {
public:
    ZVMp4MdhdBox();
    uint32_t parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset) override;

    uint32_t timescale;
    uint64_t duration;
};

// ---- descriptors ---------------------------------------------------------

class ZVMp4DecoderSpecificInfo : public ZVMp4Descriptor {
public:
    ZVMp4DecoderSpecificInfo();
    uint32_t parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset) override;
    std::string dump() const override;

    boost::shared_ptr<ZVBuf> info;
};

class ZVMp4DecoderConfigDescriptor : public ZVMp4Descriptor {
public:
    ZVMp4DecoderConfigDescriptor();
    uint32_t parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset) override;
    std::string dump() const override;

    boost::shared_ptr<ZVMp4DecoderSpecificInfo> decoderSpecificInfo;
};

class ZVMp4ESDescriptor : public ZVMp4Descriptor {
public:
    ZVMp4ESDescriptor();
    uint32_t parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset) override;
    std::string dump() const override;

    boost::shared_ptr<ZVMp4DecoderConfigDescriptor> decoderConfig;
};

class ZVMp4EsIdInc : public ZVMp4Descriptor {
public:
    ZVMp4EsIdInc();
    uint32_t parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset) override;
    std::string dump() const override;

    uint32_t Track_ID;
};

class ZVMp4InitialObjectDescriptor : public ZVMp4Descriptor {
public:
    ZVMp4InitialObjectDescriptor();
    uint32_t parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset) override;
    std::string dump() const override;
};

class ZVMp4ObjectDescriptor : public ZVMp4Descriptor {
public:
    ZVMp4ObjectDescriptor();
    uint32_t parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset) override;
    std::string dump() const override;
};

// ---- sample entries ------------------------------------------------------

class ZVMp4EsdsBox : public ZVMp4Box {
public:
    ZVMp4EsdsBox();
    uint32_t parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset) override;

    boost::shared_ptr<ZVMp4ESDescriptor> esDescriptor;
};

// H.264 visual sample entry. `extra` holds the entry's child boxes (the
// "avcC" box with the decoder configuration record among them); null when the
// entry has none.
class ZVMp4Avc1Box : public ZVMp4Box {
public:
    ZVMp4Avc1Box();
    uint32_t parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset) override;

    boost::shared_ptr<ZVBuf> extra;
};

// MPEG-4 audio sample entry. `esds` is null when the entry carries no
// readable "esds" box; that leaves the track without a decoder configuration
// instead of failing the whole movie.
class ZVMp4Mp4aBox : public ZVMp4Box {
public:
    ZVMp4Mp4aBox();
    uint32_t parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset) override;

    boost::shared_ptr<ZVMp4EsdsBox> esds;
};

// ---- sample tables -------------------------------------------------------

class ZVMp4SttsBox : public ZVMp4Box {
public:
    struct SampleData {
        uint32_t sample_count;
        uint32_t sample_delta;
    };
    ZVMp4SttsBox();
    uint32_t parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset) override;

    std::vector<SampleData> entries;
};

class ZVMp4StscBox : public ZVMp4Box {
public:
    struct SampleData {
        uint32_t first_chunk;
        uint32_t samples_per_chunk;
        uint32_t sample_description_index;
    };
    ZVMp4StscBox();
    uint32_t parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset) override;

    std::vector<SampleData> entries;
};

class ZVMp4StszBox : public ZVMp4Box {
public:
    ZVMp4StszBox();
    uint32_t parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset) override;

    uint32_t sample_size;
    uint32_t sample_count;
    std::vector<uint32_t> entries;
};

class ZVMp4Stz2Box : public ZVMp4Box {
public:
    ZVMp4Stz2Box();
    uint32_t parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset) override;

    std::vector<uint32_t> entries;
};

class ZVMp4StcoBox : public ZVMp4Box {
public:
    ZVMp4StcoBox();
    uint32_t parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset) override;

    std::vector<uint64_t> entries;
};

class ZVMp4Co64Box : public ZVMp4Box {
public:
    ZVMp4Co64Box();
    uint32_t parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset) override;

    std::vector<uint64_t> entries;
};

class ZVMp4StssBox : public ZVMp4Box {
public:
    ZVMp4StssBox();
    uint32_t parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset) override;

    std::vector<uint32_t> entries;  // sample numbers as written, counted from 1
};

// Composition offsets: how long after its decode time each sample is
// presented. Version 1 offsets are signed; version 0 ones are read as
// written, unsigned.
class ZVMp4CttsBox : public ZVMp4Box {
public:
    struct SampleData {
        uint32_t sample_count;
        int64_t sample_offset;
    };
    ZVMp4CttsBox();
    uint32_t parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset) override;

    std::vector<SampleData> entries;
};

// An edit list: which stretch of the track's media plays when on the
// movie's time line. media_time -1 is an empty edit (nothing plays).
class ZVMp4ElstBox : public ZVMp4Box {
public:
    struct Entry {
        uint64_t segment_duration;  // movie timescale
        int64_t media_time;         // track timescale
        int16_t media_rate_integer;
        int16_t media_rate_fraction;
    };
    ZVMp4ElstBox();
    uint32_t parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset) override;

    std::vector<Entry> entries;
};

// ---- containers ----------------------------------------------------------

class ZVMp4EdtsBox : public ZVMp4Box {
public:
    ZVMp4EdtsBox();
    uint32_t parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset) override;

    boost::shared_ptr<ZVMp4ElstBox> elst;  // null when the box holds none
};

class ZVMp4StsdBox : public ZVMp4Box {
public:
    ZVMp4StsdBox();
    uint32_t parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset) override;

    std::vector<boost::shared_ptr<ZVMp4Box> > entries;
};

class ZVMp4StblBox : public ZVMp4Box {
public:
    ZVMp4StblBox();
    uint32_t parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset) override;

    boost::shared_ptr<ZVMp4StsdBox> stsd;
    boost::shared_ptr<ZVMp4SttsBox> stts;
    boost::shared_ptr<ZVMp4StscBox> stsc;
    boost::shared_ptr<ZVMp4StszBox> stsz;
    boost::shared_ptr<ZVMp4Stz2Box> stz2;
    boost::shared_ptr<ZVMp4StcoBox> stco;
    boost::shared_ptr<ZVMp4Co64Box> co64;
    boost::shared_ptr<ZVMp4StssBox> stss;
    boost::shared_ptr<ZVMp4CttsBox> ctts;  // optional: absent means presented at decode time
};

class ZVMp4MinfBox : public ZVMp4Box {
public:
    ZVMp4MinfBox();
    uint32_t parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset) override;

    boost::shared_ptr<ZVMp4StblBox> stbl;
};

class ZVMp4MdiaBox : public ZVMp4Box {
public:
    ZVMp4MdiaBox();
    uint32_t parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset) override;

    boost::shared_ptr<ZVMp4MdhdBox> mdhd;
    boost::shared_ptr<ZVMp4MinfBox> minf;
};

class ZVMp4TrakBox : public ZVMp4Box {
public:
    ZVMp4TrakBox();
    uint32_t parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset) override;

    boost::shared_ptr<ZVMp4MdiaBox> mdia;
    boost::shared_ptr<ZVMp4TkhdBox> tkhd;
    boost::shared_ptr<ZVMp4EdtsBox> edts;  // optional
};

class ZVMp4MoovBox : public ZVMp4Box {
public:
    ZVMp4MoovBox();
    uint32_t parseBytes(ZVMp4Bytes const& in, uint32_t size, uint32_t offset) override;
    std::string dump() const override;

    boost::shared_ptr<ZVMp4MvhdBox> mvhd;
    std::vector<boost::shared_ptr<ZVMp4TrakBox> > traks;
};

// ---- factories -----------------------------------------------------------

class ZVMp4BoxFactory {
public:
    // Reads the whole box at `offset`; returns it with the offset just past it.
    static std::pair<boost::shared_ptr<ZVMp4Box>, uint32_t> parse(ZVBufChain const& chain,
                                                                  uint32_t offset);
};

class ZVMp4DescriptorFactory {
public:
    // Reads the whole descriptor at `offset`; returns it with the offset at
    // which its reading ended.
    static std::pair<boost::shared_ptr<ZVMp4Descriptor>, uint32_t> parse(ZVBufChain const& chain,
                                                                         uint32_t offset);
};

// ---- the top-level reader ------------------------------------------------

class ZVMp4ParserListener {
public:
    virtual ~ZVMp4ParserListener();
    // Before a top-level box is read: 1 makes push return at once without
    // reading or consuming it.
    virtual int onStartBox(uint64_t size, std::string const& type);
    // Each top-level box read: 1 makes push return at once.
    virtual int onBox(boost::shared_ptr<ZVMp4Box>& box) = 0;
};

class ZVMp4Parser : private boost::noncopyable {
public:
    ZVMp4Parser(boost::shared_ptr<ZVMp4ParserListener>& listener, std::string const& name);
    ~ZVMp4Parser();

    // The next bytes of the file; `final` when they end it. Runs on the
    // owner's thread, one call at a time. ZV_PARSE_DONE: every buffered box
    // was read, or the listener stopped; ZV_PARSE_MORE: a box is incomplete,
    // more bytes are needed; ZV_PARSE_BAD: the file cannot be read
    // (badReason says why).
    ZVParseResult push(boost::shared_ptr<ZVBuf>& buf, bool final);
    // ZV_PARSE_REASON_NONE until push said BAD.
    ZVParseReason badReason() const { return m_reason; }

private:
    ZVParseResult fail(ZVParseReason reason);

    ZVBufChain m_chain;  // its eof flag marks that the file's last bytes are in
    boost::shared_ptr<ZVMp4ParserListener> m_listener;
    ZVParseReason m_reason;
};

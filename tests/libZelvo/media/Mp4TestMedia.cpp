/*
 * Builds MP4 bytes by hand for tests, feeds them to the parser, asks ffmpeg and ffprobe for
 * reference answers, and rewrites existing files into rarer but equivalent box forms. The builders
 * nest as strings: each returns a complete box that the caller concatenates into its parent's
 * payload, so sizes are right without patching. The probe functions run a shell command and turn
 * its text into packets or streams, throwing when the command fails. Rewriting parses a file into
 * a tree, changes it, computes the new positions, corrects the chunk offsets and writes the tree
 * out; each of those steps relies on the one before it.
 */
#include "Mp4TestMedia.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/make_shared.hpp>

namespace mp4test {

// MP4 stores numbers big-endian, so the high byte goes first: 0x1234 becomes 12 34. The wider
// writers split their value into halves and end up here, which keeps the byte order in one place.
std::string be16(uint16_t v)
{
    std::string s(2, '\0');
    s[0] = char(v >> 8);
    s[1] = char(v);
    return s;
}

std::string be32(uint32_t v)
{
    return be16(uint16_t(v >> 16)) + be16(uint16_t(v));
}

std::string be64(uint64_t v)
{
    return be32(uint32_t(v >> 32)) + be32(uint32_t(v));
}

// The size field counts its own 8 header bytes too, so a 4-byte payload gives size 12. It is 32
// bits wide, and type must be exactly four characters or the payload would start at the wrong
// place.
std::string box(const std::string& type, const std::string& payload)
{
    return be32(uint32_t(8 + payload.size())) + type + payload;
}

std::string fullBox(const std::string& type, uint8_t version, uint32_t flags,
                    const std::string& payload)
{
    // Version takes one byte and flags the next three, so the top byte of the 32-bit flags is cut
    // off: flags 3 is written as 00 00 03.
    return box(type, std::string(1, char(version)) + be32(flags).substr(1) + payload);
}

// The length is written as a single byte. In MPEG-4 descriptors its high bit announces a further
// length byte, so the payload has to stay below 128 bytes.
std::string descriptor(uint8_t tag, const std::string& payload)
{
    return std::string(1, char(tag)) + std::string(1, char(payload.size())) + payload;
}

std::string mvhd(uint32_t timescale, uint64_t duration, uint8_t version)
{
    std::string p;
    // Version 1 widens the two times and the duration to 64 bits but leaves the timescale at 32,
    // so the fields after them start 12 bytes later than in version 0.
    if (version == 1)
        p = be64(1) + be64(2) + be32(timescale) + be64(duration);
    else
        p = be32(1) + be32(2) + be32(timescale) + be32(uint32_t(duration));
    // Rate 1.0 in 16.16 and volume 1.0 in 8.8 fixed point, then 70 zero bytes covering the
    // reserved fields, the matrix and the predefined fields, then the next track id.
    p += be32(0x00010000) + be16(0x0100) + std::string(70, '\0') + be32(3);
    return fullBox("mvhd", version, 0, p);
}

std::string tkhd(double width, double height, uint8_t version)
{
    // Creation time, modification time and duration share this width; the track id and the
    // reserved word between them stay at four bytes in both versions.
    const unsigned w = version == 1 ? 8 : 4;
    // Width and height close the box in 16.16 fixed point, so 320 is written as 0x01400000. The 52
    // zero bytes before them span everything from the reserved words to the end of the matrix.
    std::string p = std::string(2 * w, '\0') + be32(1) + be32(0) + std::string(w, '\0') +
                    std::string(52, '\0') + be32(uint32_t(width * 65536)) +
                    be32(uint32_t(height * 65536));
    return fullBox("tkhd", version, 3, p);
}

std::string mdhd(uint32_t timescale, uint64_t duration)
{
    return fullBox("mdhd", 0, 0,
                   be32(0) + be32(0) + be32(timescale) + be32(uint32_t(duration)) + be32(0));
}

// The fixed part of a video sample entry is 78 bytes: 6 reserved, the data reference index 1, and
// 70 for fields left at zero, the picture size among them. Child boxes must start right after it,
// because a reader finds them by that distance.
std::string avc1Entry(const std::string& children)
{
    return box("avc1", std::string(6, '\0') + be16(1) + std::string(70, '\0') + children);
}

// An audio entry has a shorter fixed part than a video one: 28 bytes before the children, with
// channel count and sample rate left at zero.
std::string mp4aEntry(const std::string& children)
{
    return box("mp4a", std::string(6, '\0') + be16(1) + std::string(20, '\0') + children);
}

// The descriptors are built from the inside out because each length covers the nested one: the
// codec's own config (5) sits in the decoder config (4), which sits in the elementary stream
// descriptor (3). Object type 0x40 means MPEG-4 audio; the 12 zero bytes after it hold the stream
// type, buffer size and bit rates.
std::string esds(const std::string& asc)
{
    const std::string dsi = descriptor(0x05, asc);
    const std::string dcd = descriptor(0x04, std::string(1, '\x40') + std::string(12, '\0') + dsi);
    const std::string es = descriptor(0x03, be16(1) + std::string(1, '\0') + dcd);
    return fullBox("esds", 0, 0, es);
}

// Each table is its entry count followed by the entries, taken from t without checking that they
// agree with one another, so a test can describe inconsistent tracks as well.
std::string trak(const Tables& t)
{
    std::string stts = be32(uint32_t(t.stts.size()));
    for (size_t i = 0; i < t.stts.size(); ++i)
        stts += be32(t.stts[i].first) + be32(t.stts[i].second);
    std::string stsc = be32(uint32_t(t.stscFirst.size()));
    // The last field of each entry is the sample description index; it is 1 because stsd below
    // holds a single entry.
    for (size_t i = 0; i < t.stscFirst.size(); ++i)
        stsc += be32(t.stscFirst[i]) + be32(t.stscPerChunk[i]) + be32(1);
    std::string stsz;
    // A non-zero common size stands for every sample and no list follows. Otherwise the size field
    // is zero, which tells a reader to expect one size per sample.
    if (t.constantSize)
        stsz = be32(t.constantSize) + be32(t.sampleCount);
    else {
        stsz = be32(0) + be32(uint32_t(t.sizes.size()));
        for (size_t i = 0; i < t.sizes.size(); ++i)
            stsz += be32(t.sizes[i]);
    }
    std::string co = be32(uint32_t(t.chunks.size()));
    for (size_t i = 0; i < t.chunks.size(); ++i)
        co += t.wide ? be64(t.chunks[i]) : be32(uint32_t(t.chunks[i]));
    std::string stbl = fullBox("stsd", 0, 0, be32(1) + t.sampleEntry) +
                       fullBox("stts", 0, 0, stts) + fullBox("stsc", 0, 0, stsc) +
                       fullBox("stsz", 0, 0, stsz) + fullBox(t.wide ? "co64" : "stco", 0, 0, co);
    // Leaving stss out and writing an empty one mean different things: without the box every
    // sample is a sync sample, with an empty one none is. Hence a flag rather than a test for an
    // empty list.
    if (t.hasStss) {
        std::string ss = be32(uint32_t(t.stss.size()));
        for (size_t i = 0; i < t.stss.size(); ++i)
            ss += be32(t.stss[i]);
        stbl += fullBox("stss", 0, 0, ss);
    }
    if (!t.ctts.empty()) {
        std::string ct = be32(uint32_t(t.ctts.size()));
        // The cast keeps the low 32 bits, so an offset of -1 is stored as FFFFFFFF. Whether a
        // reader takes that as negative depends on cttsVersion.
        for (size_t i = 0; i < t.ctts.size(); ++i)
            ct += be32(t.ctts[i].first) + be32(uint32_t(t.ctts[i].second));
        stbl += fullBox("ctts", t.cttsVersion, 0, ct);
    }
    std::string edts;
    if (!t.edits.empty()) {
        std::string el = be32(uint32_t(t.edits.size()));
        // Version 0 edits: duration, media time and a rate of 1.0 in 16.16. A media time of -1,
        // stored as FFFFFFFF, marks an empty edit.
        for (size_t i = 0; i < t.edits.size(); ++i)
            el += be32(t.edits[i].first) + be32(uint32_t(t.edits[i].second)) + be32(0x00010000);
        edts = box("edts", fullBox("elst", 0, 0, el));
    }
    return box("trak", tkhd(320, 240) + edts +
                           box("mdia", mdhd(t.timescale) + box("minf", box("stbl", stbl))));
}

std::string moov(const std::vector<std::string>& traks, uint32_t timescale, uint64_t duration)
{
    std::string p = mvhd(timescale, duration);
    for (size_t i = 0; i < traks.size(); ++i)
        p += traks[i];
    return box("moov", p);
}

namespace {

// Holds on to the box the parser hands over so that it can be read after parsing. A later box
// replaces an earlier one, so the last one delivered wins.
class KeepListener : public ZVMp4ParserListener {
public:
    int onBox(boost::shared_ptr<ZVMp4Box>& b) override
    {
        box = b;
        return 0;
    }
    // Within this class the name box means this field and hides the box() builder. It stays null
    // until the parser delivers something.
    boost::shared_ptr<ZVMp4Box> box;
};

}  // namespace

boost::shared_ptr<ZVMp4Box> parseTopLevel(const std::string& bytes)
{
    // Two pointers share one listener: the parser is given the base type, while this one still
    // reaches the stored box afterwards.
    boost::shared_ptr<KeepListener> keep = boost::make_shared<KeepListener>();
    boost::shared_ptr<ZVMp4ParserListener> listener = keep;
    ZVMp4Parser parser(listener, "test");
    boost::shared_ptr<ZVBuf> buf = boost::make_shared<ZVBuf>(bytes.data(), uint32_t(bytes.size()));
    // A refused box reads as none, which the callers' checks catch.
    if (parser.push(buf, true) == ZV_PARSE_BAD)
        return boost::shared_ptr<ZVMp4Box>();
    return keep->box;
}

// A file that cannot be opened reads as an empty string rather than as an error.
std::string readFile(const std::string& path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path.c_str(), std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string makeTempDir()
{
    // An empty TMPDIR counts as unset; otherwise the template would begin at the root directory.
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/zvmp4-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs a writable,
    // null-terminated copy. Removing the directory is left to the caller.
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    if (!mkdtemp(name.data()))
        throw std::runtime_error("mkdtemp failed");
    return std::string(name.data());
}

// Returns the command's exit code, or -1 when it could not be started or was ended by a signal.
// Standard output alone is captured; a command that wants its errors in the text has to redirect
// them.
int run(const std::string& command, std::string* out)
{
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return -1;
    std::string text;
    char chunk[65536];
    size_t n;
    // The pipe is drained before pclose waits for the child, since a child with more output than
    // the pipe holds would otherwise block.
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0)
        text.append(chunk, n);
    const int status = pclose(p);
    if (out)
        *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> topLevelTypes(const std::string& bytes)
{
    std::vector<std::string> types;
    auto be = [&bytes](size_t at, int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    size_t at = 0;
    // at never passes the end, because a box is stepped over only once its size is known to fit,
    // so this unsigned subtraction cannot wrap.
    while (bytes.size() - at >= 8) {
        uint64_t size = be(at, 4);
        // Size 1 points to a 64-bit size after the type, and size 0 means the box runs to the end.
        // If the 64-bit field is cut off, size stays 1 and the check below ends the walk.
        if (size == 1 && bytes.size() - at >= 16)
            size = be(at + 8, 8);
        else if (size == 0)
            size = bytes.size() - at;
        // A box that overruns the data is not listed: a complete 8-byte free box followed by an
        // mdat claiming 100 bytes with 20 left yields just free.
        if (size < 8 || size > bytes.size() - at)
            break;
        types.push_back(bytes.substr(at + 4, 4));
        at += size;
    }
    return types;
}

bool haveFfmpeg()
{
    return run("ffmpeg -version >/dev/null 2>&1 && ffprobe -version >/dev/null 2>&1") == 0;
}

std::vector<ProbePacket> probePackets(const std::string& path)
{
    std::string out;
    // Compact output without the section name puts each packet on one line, such as
    // stream_index=0|dts=512|pos=48|size=700|flags=K__, which the loop below splits at the bars.
    if (run("ffprobe -v error -show_packets -show_entries packet=stream_index,dts,pos,size,flags "
            "-of compact=p=0 '" + path + "'", &out) != 0)
        throw std::runtime_error("ffprobe failed on " + path);
    std::vector<ProbePacket> packets;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty())
            continue;
        std::map<std::string, std::string> kv;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '|')) {
            const size_t eq = field.find('=');
            if (eq != std::string::npos)
                kv[field.substr(0, eq)] = field.substr(eq + 1);
        }
        // Lines that carry no stream index do not describe a packet.
        if (!kv.count("stream_index"))
            continue;
        ProbePacket p;
        p.stream = std::atoi(kv["stream_index"].c_str());
        // Text that is not a number, such as ffprobe's N/A, parses as 0, and so does a field that
        // is absent, since the map then supplies an empty string.
        p.dts = std::strtoll(kv["dts"].c_str(), 0, 10);
        p.pos = std::strtoull(kv["pos"].c_str(), 0, 10);
        p.size = uint32_t(std::strtoul(kv["size"].c_str(), 0, 10));
        p.key = kv["flags"].find('K') != std::string::npos;
        p.discard = kv["flags"].find('D') != std::string::npos;
        packets.push_back(p);
    }
    return packets;
}

// ffprobe prints extradata as a hex dump: "00000000: 014d 400a ...  text".
std::string probeStreamsCommand(const std::string& path)
{
    return "ffprobe -v error -show_data -show_entries stream=index,codec_name,extradata -of default '" + path +
           "'";
}

std::vector<ProbeStream> probeStreams(const std::string& path)
{
    std::string out;
    if (run(probeStreamsCommand(path), &out) != 0)
        throw std::runtime_error("ffprobe failed on " + path);
    return parseProbeStreams(out);
}

// Works on text alone, so it can be exercised with canned output. inDump tracks whether the
// current line may belong to a hex dump; any line of another shape ends the dump.
std::vector<ProbeStream> parseProbeStreams(const std::string& out)
{
    std::vector<ProbeStream> streams;
    std::istringstream lines(out);
    std::string line;
    bool inDump = false;
    while (std::getline(lines, line)) {
        if (line == "[STREAM]") {
            streams.push_back(ProbeStream());
            inDump = false;
        } else if (streams.empty()) {
            // Nothing before the first stream header can be assigned, and back() needs a non-empty
            // list.
            continue;
        } else if (line.compare(0, 11, "codec_name=") == 0) {
            streams.back().codec = line.substr(11);
        } else if (line.compare(0, 10, "extradata=") == 0) {
            inDump = true;
        } else if (inDump && line.size() >= 10 && line[8] == ':') {
            // The hex groups stand between the offset and the text column.
            const std::string hex = line.substr(10, 40);
            // Eight groups of four digits, each with a space after it, fill the 40 characters.
            // Dropping the spaces gives plain digit pairs: 014d 400a becomes the bytes 01 4d 40
            // 0a. A short last line is padded with spaces, which vanish the same way.
            std::string digits;
            for (size_t i = 0; i < hex.size(); ++i)
                if (hex[i] != ' ')
                    digits += hex[i];
            for (size_t i = 0; i + 1 < digits.size(); i += 2)
                streams.back().extradata.push_back(
                    char(std::strtoul(digits.substr(i, 2).c_str(), 0, 16)));
        } else {
            inDump = false;
        }
    }
    return streams;
}

// ---- rewriting -----------------------------------------------------------

namespace {

uint32_t rd32(const std::string& s, size_t p)
{
    // Going through uint8_t keeps a byte of 0x80 or more from being sign-extended into the higher
    // bits. The caller must make sure four bytes exist at p.
    return (uint32_t(uint8_t(s[p])) << 24) | (uint32_t(uint8_t(s[p + 1])) << 16) |
           (uint32_t(uint8_t(s[p + 2])) << 8) | uint8_t(s[p + 3]);
}

// One box of the file being rewritten, either raw bytes (payload) or children (kids). The old
// positions stay as parsed, so chunk offsets can be translated after the layout has changed.
struct Node {
    std::string type;
    uint64_t oldStart = 0;
    uint64_t oldPayload = 0;  // file offset of the old payload
    // Not taken from the parsed header: a box read with a 16-byte header is written with an 8-byte
    // one unless transform sets this.
    bool wideHeader = false;
    std::string payload;      // leaves
    std::vector<Node> kids;   // containers
    bool container = false;
    // Filled while laying out.
    uint64_t newPayload = 0;
};

// Lists boxes whose payload is nothing but child boxes. Others, such as stsd with its fields ahead
// of its entries, must stay raw, or those fields would be read as a box header.
bool isContainer(const std::string& type)
{
    return type == "moov" || type == "trak" || type == "mdia" || type == "minf" ||
           type == "stbl" || type == "edts" || type == "dinf";
}

// Begin and end are offsets into the whole file even for nested boxes, which makes oldStart and
// oldPayload file positions. Sizes are used as they stand, so the input has to be well formed.
std::vector<Node> parseNodes(const std::string& s, uint64_t begin, uint64_t end)
{
    std::vector<Node> nodes;
    uint64_t p = begin;
    while (p + 8 <= end) {
        Node n;
        uint64_t size = rd32(s, p);
        uint64_t header = 8;
        n.type = s.substr(p + 4, 4);
        if (size == 1) {
            size = (uint64_t(rd32(s, p + 8)) << 32) | rd32(s, p + 12);
            header = 16;
        } else if (size == 0) {
            size = end - p;
        }
        n.oldStart = p;
        n.oldPayload = p + header;
        n.container = isContainer(n.type);
        if (n.container)
            n.kids = parseNodes(s, p + header, p + size);
        else
            n.payload = s.substr(p + header, size - header);
        nodes.push_back(n);
        p += size;
    }
    return nodes;
}

// Changes types, payloads and header widths, and with them box sizes, so it must run before
// layout. Offsets in the tables keep their old values here.
void transform(std::vector<Node>& nodes, const RewriteOptions& o)
{
    for (size_t i = 0; i < nodes.size(); ++i) {
        Node& n = nodes[i];
        if (n.container) {
            transform(n.kids, o);
            continue;
        }
        if (n.type == "mdat" && o.mdat64)
            n.wideHeader = true;
        if (n.type == "stco" && o.co64) {
            const uint32_t count = rd32(n.payload, 4);
            // The first 8 bytes, version, flags and entry count, are the same in both forms. Each
            // entry then grows from 4 to 8 bytes, so three chunks make the table 12 bytes longer.
            std::string p = n.payload.substr(0, 8);
            for (uint32_t k = 0; k < count; ++k)
                p += be64(rd32(n.payload, 8 + 4 * k));
            n.type = "co64";
            n.payload = p;
        }
        // A non-zero size field means one common size and no list; stz2 has no such form, so that
        // table is left alone.
        if (n.type == "stsz" && o.stz2 && rd32(n.payload, 4) == 0) {
            const uint32_t count = rd32(n.payload, 8);
            // Where stsz has its common size, stz2 has three reserved bytes and the entry width in
            // bits, here 16.
            std::string p = n.payload.substr(0, 4) + std::string(3, '\0') + std::string(1, '\x10') +
                            be32(count);
            for (uint32_t k = 0; k < count; ++k) {
                const uint32_t size = rd32(n.payload, 12 + 4 * k);
                if (size > 0xFFFF)
                    throw std::runtime_error("sample too large for a 16-bit stz2");
                p += be16(uint16_t(size));
            }
            n.type = "stz2";
            n.payload = p;
        }
    }
}

uint64_t headerLen(const Node& n)
{
    return n.wideHeader ? 16 : 8;
}

// Assigns payload positions depth first and returns the position just past the last box. With
// 8-byte headers from 0, a 24-byte payload sits at 8 and ends at 32, and the next payload starts
// at 40.
uint64_t layout(std::vector<Node>& nodes, uint64_t pos)
{
    for (size_t i = 0; i < nodes.size(); ++i) {
        Node& n = nodes[i];
        n.newPayload = pos + headerLen(n);
        pos = n.container ? layout(n.kids, n.newPayload) : n.newPayload + n.payload.size();
    }
    return pos;
}

// Where the byte at old file offset `o` lies now: top-level boxes move as a
// whole.
uint64_t moved(const std::vector<Node>& top, uint64_t o)
{
    for (size_t i = 0; i < top.size(); ++i) {
        const Node& n = top[i];
        // A box owns the offsets from its payload up to the next box's start, so an offset inside
        // a header matches none and throws. With an old payload at 1008 and a new one at 1100, old
        // offset 1050 becomes 1142.
        if (o >= n.oldPayload && (i + 1 == top.size() || o < top[i + 1].oldStart))
            return o - n.oldPayload + n.newPayload;
    }
    throw std::runtime_error("chunk offset outside every box");
}

// Entries are overwritten at their existing width, so no box changes size and the computed layout
// stays valid. nodes and top may be the same tree, since moved() reads positions alone and just
// payloads are altered.
void fixOffsets(std::vector<Node>& nodes, const std::vector<Node>& top)
{
    for (size_t i = 0; i < nodes.size(); ++i) {
        Node& n = nodes[i];
        if (n.container) {
            fixOffsets(n.kids, top);
        } else if (n.type == "stco") {
            const uint32_t count = rd32(n.payload, 4);
            for (uint32_t k = 0; k < count; ++k)
                n.payload.replace(8 + 4 * k, 4, be32(uint32_t(moved(top, rd32(n.payload, 8 + 4 * k)))));
        } else if (n.type == "co64") {
            const uint32_t count = rd32(n.payload, 4);
            for (uint32_t k = 0; k < count; ++k) {
                const uint64_t o = (uint64_t(rd32(n.payload, 8 + 8 * k)) << 32) |
                                   rd32(n.payload, 12 + 8 * k);
                n.payload.replace(8 + 8 * k, 8, be64(moved(top, o)));
            }
        }
    }
}

// Chunk offsets are rewritten from old positions, so remember them before
// the layout changes anything: co64 tables made from stco above still hold
// old offsets.
void serialize(const std::vector<Node>& nodes, std::string& out)
{
    for (size_t i = 0; i < nodes.size(); ++i) {
        const Node& n = nodes[i];
        std::string body;
        if (n.container)
            serialize(n.kids, body);
        else
            body = n.payload;
        // The header written here must be as long as headerLen says, or the data would not lie
        // where the corrected offsets point. The wide form puts 1 in the 32-bit size and the real
        // size, 16 header bytes included, after the type.
        if (n.wideHeader)
            out += be32(1) + n.type + be64(16 + body.size());
        else
            out += be32(uint32_t(8 + body.size())) + n.type;
        out += body;
    }
}

}  // namespace

std::string rewrite(const std::string& file, const RewriteOptions& options)
{
    std::vector<Node> top = parseNodes(file, 0, file.size());
    transform(top, options);
    layout(top, 0);
    // Needs both sets of positions: the old ones from parsing and the new ones from layout.
    // Serializing comes last because it copies the corrected tables.
    fixOffsets(top, top);
    std::string out;
    serialize(top, out);
    return out;
}

}  // namespace mp4test

#pragma once

// Helpers of the MP4 tests: byte builders for hand-made boxes, real files
// made by ffmpeg, ffprobe's view of them, and a rewriter that turns a file
// into the variants ffmpeg never writes on its own (64-bit mdat size, co64,
// stz2).

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZVMp4Parser.h"

namespace mp4test {

std::string be16(uint16_t v);
std::string be32(uint32_t v);
std::string be64(uint64_t v);
// A box with a 32-bit size; `type` is four characters.
std::string box(const std::string& type, const std::string& payload);
// A full box: version, 24-bit flags, then the payload.
std::string fullBox(const std::string& type, uint8_t version, uint32_t flags,
                    const std::string& payload);
// A descriptor with a one-byte size (payload below 128 bytes).
std::string descriptor(uint8_t tag, const std::string& payload);

// Minimal valid pieces of a movie box.
std::string mvhd(uint32_t timescale, uint64_t duration, uint8_t version = 0);
std::string tkhd(double width, double height, uint8_t version = 0);
std::string mdhd(uint32_t timescale, uint64_t duration = 0);
std::string avc1Entry(const std::string& children);
std::string mp4aEntry(const std::string& children);
std::string esds(const std::string& audioSpecificConfig);

struct Tables {
    std::string sampleEntry;                       // one stsd entry
    std::vector<std::pair<uint32_t, uint32_t> > stts;  // count, delta
    std::vector<uint32_t> stscFirst, stscPerChunk;
    uint32_t constantSize = 0;                     // stsz sample_size
    uint32_t sampleCount = 0;                      // with a constant size
    std::vector<uint32_t> sizes;                   // stsz entries
    std::vector<uint64_t> chunks;                  // stco (co64 when wide)
    bool wide = false;
    bool hasStss = false;
    std::vector<uint32_t> stss;
    uint32_t timescale = 1000;
    // Composition offsets (count, offset), written in ctts of this version
    // when not empty.
    std::vector<std::pair<uint32_t, int32_t> > ctts;
    uint8_t cttsVersion = 0;
    // Edits (segment duration, media time) of an edit list, when not empty.
    std::vector<std::pair<uint32_t, int32_t> > edits;
};
std::string trak(const Tables& t);
std::string moov(const std::vector<std::string>& traks, uint32_t timescale = 1000,
                 uint64_t duration = 0);

// Parses a whole top-level box held in `bytes` (pushed at once, final).
boost::shared_ptr<ZVMp4Box> parseTopLevel(const std::string& bytes);

// The types of a file's top-level boxes, in file order (a 64-bit size is
// followed; the walk stops at a size that does not fit).
std::vector<std::string> topLevelTypes(const std::string& bytes);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

// A fresh directory under the system's temporary directory; removed by the
// caller.
std::string makeTempDir();
bool haveFfmpeg();
// Runs a shell command; returns its exit status and fills `out` with its
// standard output.
int run(const std::string& command, std::string* out = 0);

struct ProbePacket {
    int stream;
    int64_t dts;
    uint64_t pos;
    uint32_t size;
    bool key;
    bool discard;  // before the edit list's start: decoded, never played
};
std::vector<ProbePacket> probePackets(const std::string& path);
struct ProbeStream {
    std::string codec;
    std::vector<char> extradata;
};
// The file's streams in ffprobe's order, with their codec configuration.
std::vector<ProbeStream> probeStreams(const std::string& path);
// The same from the text of ffprobe's stream listing (see probeStreams).
std::vector<ProbeStream> parseProbeStreams(const std::string& listing);
std::string probeStreamsCommand(const std::string& path);

struct RewriteOptions {
    bool mdat64 = false;  // the media data box gets a 64-bit size
    bool co64 = false;    // stco tables become co64
    bool stz2 = false;    // stsz tables become stz2 with 16-bit fields
};
// Rebuilds the file with the options applied and every chunk offset moved to
// where its bytes now lie.
std::string rewrite(const std::string& file, const RewriteOptions& options);

}  // namespace mp4test

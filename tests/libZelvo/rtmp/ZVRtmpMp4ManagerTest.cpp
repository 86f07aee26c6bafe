#include "ZVRtmpMp4Manager.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "Mp4TestMedia.h"
#include "ZVAmf0.h"
#include "ZVMediaManagerTestSupport.h"

namespace ZV_UNIT_ID {

using namespace mediatest;

namespace {

// One packet as ffprobe lists it, with times in seconds.
struct Packet {
    bool video;
    double pts, dts;
    uint64_t pos;
    uint32_t size;
    bool key;
    size_t order;  // place in the file
};

struct Movie {
    std::string bytes;
    std::vector<Packet> packets;
    std::string avcC, asc;  // codec configurations
};

std::map<std::string, std::string> fields(std::string const& line)
{
    std::map<std::string, std::string> f;
    std::istringstream in(line);
    std::string kv;
    while (std::getline(in, kv, '|')) {
        const size_t eq = kv.find('=');
        if (eq != std::string::npos)
            f[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return f;
}

double rational(std::string const& tb)
{
    const size_t slash = tb.find('/');
    return std::stod(tb.substr(0, slash)) / std::stod(tb.substr(slash + 1));
}

// The movie and ffprobe's listings of it, from the media cache.
Movie probeMovie(std::string const& path)
{
    Movie m;
    m.bytes = mp4test::readFile(path);
    const std::string out = mp4test::readFile(path + ".packets");
    std::map<int, double> timeBase;
    std::map<int, bool> isVideo;
    std::vector<std::map<std::string, std::string> > raw;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::map<std::string, std::string> f = fields(line);
        if (f.count("codec_type")) {
            timeBase[std::stoi(f["index"])] = rational(f["time_base"]);
            isVideo[std::stoi(f["index"])] = f["codec_type"] == "video";
        } else if (f.count("stream_index")) {
            raw.push_back(f);
        }
    }
    for (size_t i = 0; i < raw.size(); ++i) {
        const int s = std::stoi(raw[i]["stream_index"]);
        Packet p;
        p.video = isVideo[s];
        p.pts = std::stod(raw[i]["pts"]) * timeBase[s];
        p.dts = std::stod(raw[i]["dts"]) * timeBase[s];
        p.pos = std::stoull(raw[i]["pos"]);
        p.size = uint32_t(std::stoul(raw[i]["size"]));
        p.key = raw[i]["flags"].find('K') != std::string::npos;
        p.order = i;
        // What the edit list cuts (D: the AAC priming frame) is never
        // played, and the stream, which has no edit list, leaves it out.
        if (raw[i]["flags"].find('D') == std::string::npos)
            m.packets.push_back(p);
    }
    std::vector<mp4test::ProbeStream> streams = mp4test::parseProbeStreams(mp4test::readFile(path + ".streams"));
    for (size_t s = 0; s < streams.size(); ++s) {
        std::string extra(streams[s].extradata.begin(), streams[s].extradata.end());
        (isVideo[int(s)] ? m.avcC : m.asc) = extra;
    }
    return m;
}

// The sample movies of sampleMp4Dir: as is (""), with the movie box in
// front ("faststart") and with signed composition offsets ("negative").
Movie const& movie(std::string const& variant)
{
    static std::map<std::string, Movie> made;
    if (made.empty()) {
        const std::string& dir = sampleMp4Dir();
        made[""] = probeMovie(dir + "/plain.mp4");
        made["faststart"] = probeMovie(dir + "/faststart.mp4");
        made["negative"] = probeMovie(dir + "/negative.mp4");
    }
    return made.at(variant);
}

struct TopBox {
    uint64_t start, size;
    std::string type;
};

std::vector<TopBox> topBoxes(std::string const& file)
{
    std::vector<TopBox> boxes;
    uint64_t p = 0;
    while (p + 8 <= file.size()) {
        uint64_t size = (uint64_t(uint8_t(file[p])) << 24) | (uint64_t(uint8_t(file[p + 1])) << 16) |
                        (uint64_t(uint8_t(file[p + 2])) << 8) | uint8_t(file[p + 3]);
        if (size == 0)
            size = file.size() - p;
        TopBox b = {p, size, file.substr(p + 4, 4)};
        boxes.push_back(b);
        p += size;
    }
    return boxes;
}

uint32_t ms(double seconds)
{
    return uint32_t(std::floor(1000 * seconds + 0.5));
}

// The frames as the manager must send them: each track moved by its edit
// list (ffprobe's times, without what it cuts), the whole movie so that
// nothing starts before 0,
// ordered by decode time with video first among equals.
struct Expected {
    bool video;
    uint32_t timestamp;
    int32_t composition;
    bool key;
    std::string body;  // the file's bytes behind the FLV prefix
};

std::vector<Expected> expectedFrames(Movie const& m)
{
    double lowest = 0;
    for (Packet const& p : m.packets)
        lowest = std::min(lowest, p.dts);
    std::vector<Packet> sorted = m.packets;
    std::stable_sort(sorted.begin(), sorted.end(), [](Packet const& a, Packet const& b) {
        if (a.dts != b.dts)
            return a.dts < b.dts;
        if (a.video != b.video)
            return a.video;
        return a.order < b.order;
    });
    std::vector<Expected> out;
    for (Packet const& p : sorted) {
        Expected e;
        e.video = p.video;
        e.timestamp = ms(p.dts - lowest);
        e.composition = int32_t(ms(p.pts - lowest)) - int32_t(e.timestamp);
        e.key = p.key;
        e.body = m.bytes.substr(p.pos, p.size);
        out.push_back(e);
    }
    return out;
}

std::string prefix(Expected const& e)
{
    if (!e.video)
        return std::string("\xaf\x01", 2);
    const uint32_t c = uint32_t(e.composition) & 0xFFFFFF;
    std::string h(1, e.key ? '\x17' : '\x27');
    h += '\x01';
    h += char(c >> 16);
    h += char(c >> 8);
    h += char(c);
    return h;
}

typedef mediatest::ManagerPlayer<ZVRtmpMp4Manager> Player;

double metaNumber(std::string const& body, std::string const& key)
{
    unsigned long used = 0;
    ZVAmf0::DataPtr name = ZVAmf0::readValue(ZVByteRange(body), &used);
    ZVAmf0::DataPtr array = ZVAmf0::readValue(ZVByteRange(body.data() + used, uint32_t(body.size() - used)), 0);
    const ZVAmf0::Data* v = static_cast<ZVAmf0::ECMAArray const&>(*array).lookupProperty(key);
    if (!v || v->type() != ZVAmf0::NUMBER_MARKER)
        return -1;
    return static_cast<ZVAmf0::Number const*>(v)->value;
}

// The whole play: "onMetaData", each sequence header before the first frame
// of its kind, then every frame with its timestamp, composition time and the
// file's bytes, then the end.
void expectTranscript(std::vector<Event> const& events, Movie const& m, uint64_t moovAt)
{
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(Event::BW_DONE, events.front().kind);
    EXPECT_EQ(Event::COMPLETE, events.back().kind);
    std::vector<Event> sent = messages(events);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(18, sent[0].type);
    EXPECT_EQ(4, sent[0].chunkStream);
    EXPECT_EQ(double(moovAt), metaNumber(sent[0].body, "moovPosition"));
    EXPECT_EQ(320.0, metaNumber(sent[0].body, "width"));
    EXPECT_EQ(240.0, metaNumber(sent[0].body, "height"));
    EXPECT_NEAR(10.0, metaNumber(sent[0].body, "duration"), 0.1);

    const std::vector<Expected> frames = expectedFrames(m);
    size_t i = 1;
    bool sawVideo = false, sawAudio = false;
    size_t misordered = 0;
    for (size_t f = 0; f < frames.size(); ++f, ++i) {
        SCOPED_TRACE(f);
        Expected const& e = frames[f];
        bool& saw = e.video ? sawVideo : sawAudio;
        if (!saw) {
            saw = true;
            ASSERT_LT(i, sent.size());
            EXPECT_EQ(0u, sent[i].timestamp);
            EXPECT_FALSE(sent[i].hasOffset);
            EXPECT_EQ(e.video ? std::string("\x17\0\0\0\0", 5) + m.avcC : std::string("\xaf\x00", 2) + m.asc,
                      sent[i].body);
            ++i;
        }
        ASSERT_LT(i, sent.size());
        EXPECT_EQ(e.video ? 9 : 8, sent[i].type);
        EXPECT_EQ(e.video ? 5 : 6, sent[i].chunkStream);
        EXPECT_EQ(e.timestamp, sent[i].timestamp);
        EXPECT_TRUE(sent[i].hasOffset);
        EXPECT_EQ(int64_t(e.timestamp), sent[i].offsetMs);
        ASSERT_TRUE(prefix(e) + e.body == sent[i].body);
        misordered += e.composition != 0;
    }
    EXPECT_EQ(i, sent.size());
    // B-frames: most video frames are presented later than decoded.
    EXPECT_GT(misordered, frames.size() / 4);
}

}  // namespace

// Pieces arrive in random order; the movie box sits at the end, so the
// scan jumps over the media data by its size and reads only box headers and
// the movie box before the first frame.
TEST(ZVRtmpMp4ManagerTest, PlaysAMovieWhosePiecesArriveInRandomOrder)
{
    struct Case {
        const char* name;
        const char* flags;
    };
    const Case cases[] = {{"moov at the end", ""},
                          {"moov in front", "faststart"},
                          {"signed composition offsets", "negative"}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Movie const& m = movie(c.flags);
        std::vector<TopBox> boxes = topBoxes(m.bytes);
        uint64_t moovAt = 0, moovSize = 0;
        for (TopBox const& b : boxes)
            if (b.type == "moov") {
                moovAt = b.start;
                moovSize = b.size;
            }
        ASSERT_GT(moovSize, 0u);
        Player p(m.bytes);
        p.start();
        p.core.run([&p] { givePiecesShuffled(*p.core.core, *p.source, p.manager.get(), 7); });
        ASSERT_TRUE(p.recorder->waitForEnd());
        expectTranscript(p.recorder->events(), m, moovAt);
        EXPECT_EQ(moovAt, p.manager->moovPosition());

        // Before the first frame: reads at box starts or inside the moov.
        uint64_t firstFrame = UINT64_MAX;
        for (Packet const& pk : m.packets)
            firstFrame = std::min(firstFrame, pk.pos);
        std::vector<ReadRecord> reads = p.source->reads();
        size_t scan = 0;
        while (scan < reads.size() && !(reads[scan].offset() >= firstFrame && reads[scan].offset() < moovAt) &&
               !(moovAt < firstFrame && reads[scan].offset() >= firstFrame))
            ++scan;
        ASSERT_LT(scan, reads.size());
        uint64_t scanned = 0;
        for (size_t r = 0; r < scan; ++r) {
            const uint64_t at = reads[r].offset();
            bool boxStart = false;
            for (TopBox const& b : boxes)
                boxStart |= b.start == at;
            EXPECT_TRUE(boxStart || (at > moovAt && at < moovAt + moovSize)) << at;
            scanned += reads[r].length;
        }
        EXPECT_LE(scanned, moovSize + boxes.size() * PIECE);
        EXPECT_TRUE(p.source->sequentialStarts().front().second);
    }
}

TEST(ZVRtmpMp4ManagerTest, GetNextFrameBeforeTheMovieBoxIsIgnored)
{
    Movie const& m = movie("");
    Player p(m.bytes, false);
    p.start();
    p.core.run([&p] { p.manager->getNextFrame(false); });
    p.core.run([&p] { p.manager->seek(3000); });
    EXPECT_TRUE(p.recorder->events().empty());
    EXPECT_TRUE(p.source->reads().empty());
    p.source->giveAll();
    p.core.run([&p] { p.manager->pieceArrived(0); });
    ASSERT_TRUE(p.recorder->waitFor([](std::vector<Event> const& e) { return !e.empty(); }));
    EXPECT_EQ(Event::BW_DONE, p.recorder->events().front().kind);
}

// Seeks land on the video key frame at or before the asked time; the
// marker comes first, the time base restarts there, and the sequence
// headers are not sent again.
TEST(ZVRtmpMp4ManagerTest, SeeksToTheKeyFrameAtOrBefore)
{
    Movie const& m = movie("");
    const std::vector<Expected> frames = expectedFrames(m);
    struct Case {
        double ms;
        uint32_t keyMs;
    };
    const Case cases[] = {{5000, 4000}, {4000, 4000}, {3999, 2000}, {-100, 0}, {1e9, 8000}, {0, 0}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.ms);
        Player p(m.bytes, false);
        p.source->giveAll();
        p.start();
        ASSERT_TRUE(p.recorder->waitFor([](std::vector<Event> const& e) { return !e.empty(); }));
        // Metadata, a sequence header and two frames, then the seek.
        for (int n = 0; n < 3; ++n) {
            const size_t want = n == 0 ? 1 : n + 2;
            p.core.run([&p] { p.manager->getNextFrame(false); });
            ASSERT_TRUE(p.recorder->waitFor([want](std::vector<Event> const& e) { return messages(e).size() == want; }));
        }
        // A frame's read in flight is dropped by the seek.
        p.core.run([&p] {
            p.manager->getNextFrame(false);
            p.manager->seek(3000);
            p.manager->seek(0);
        });
        p.core.run([&p, &c] { p.manager->seek(c.ms); });
        p.recorder->setDrive(true);
        ASSERT_TRUE(p.recorder->waitForEnd());
        std::vector<Event> sent = messages(p.recorder->events());
        // Find the last marker: the messages behind it are the key frame's on.
        size_t marker = sent.size();
        for (size_t i = 0; i < sent.size(); ++i)
            if (sent[i].type == 8 && sent[i].body.empty())
                marker = i;
        ASSERT_LT(marker, sent.size());
        EXPECT_EQ(c.keyMs, sent[marker].timestamp);
        EXPECT_FALSE(sent[marker].hasOffset);
        size_t k = 0;
        while (!(frames[k].video && frames[k].key && frames[k].timestamp == c.keyMs))
            ++k;
        // The first audio frame lies behind the frames played before the
        // seek, so its sequence header comes after the marker, before the
        // first audio frame.
        const std::string audioConfig = std::string("\xaf\x00", 2) + m.asc;
        size_t configs = 0;
        for (size_t i = marker + 1; i < sent.size(); ++i) {
            if (sent[i].body == audioConfig) {
                ASSERT_LT(i + 1, sent.size());
                EXPECT_EQ(8, sent[i + 1].type);
                sent.erase(sent.begin() + i);
                ++configs;
            }
        }
        EXPECT_EQ(1u, configs);
        ASSERT_EQ(frames.size() - k, sent.size() - marker - 1);
        for (size_t f = k; f < frames.size(); ++f) {
            Event const& e = sent[marker + 1 + f - k];
            ASSERT_EQ(frames[f].timestamp, e.timestamp) << f;
            EXPECT_EQ(int64_t(frames[f].timestamp) - c.keyMs, e.offsetMs);
            ASSERT_TRUE(prefix(frames[f]) + frames[f].body == e.body);
        }
        // The start and the last seek each asked for a burst.
        size_t bursts = 0;
        for (auto const& start : p.source->sequentialStarts())
            bursts += start.second;
        EXPECT_GE(bursts, 2u);
    }
}

namespace {

// A hand-made movie: `videoSizes` H.264 samples of 25 fps in one chunk at
// `mdatAt` + 8, key frame every `gop`, an avcC, no audio.
std::string handMovie(std::vector<uint32_t> const& videoSizes, std::string* mdat, bool audio = false,
                      bool video = true)
{
    mp4test::Tables v;
    v.sampleEntry = mp4test::avc1Entry(mp4test::box("avcC", std::string("\x01\x64\x00\x1f\xff\xe1", 6)));
    v.stts.push_back(std::make_pair(uint32_t(videoSizes.size()), 40u));
    v.stscFirst.push_back(1);
    v.stscPerChunk.push_back(uint32_t(videoSizes.size()));
    v.sizes = videoSizes;
    v.timescale = 1000;
    mp4test::Tables a;
    a.sampleEntry = mp4test::mp4aEntry(mp4test::esds("\x12\x10"));
    a.stts.push_back(std::make_pair(2u, 1024u));
    a.stscFirst.push_back(1);
    a.stscPerChunk.push_back(2);
    a.sizes = {10, 10};
    a.timescale = 44100;
    const std::string ftyp = mp4test::box("ftyp", "isom" + mp4test::be32(0x200) + "isom");
    uint64_t payload = 0;
    for (uint32_t s : videoSizes)
        payload += s;
    // The movie box comes first; its chunk offsets point behind it.
    std::string moovBytes;
    for (int pass = 0; pass < 2; ++pass) {
        const uint64_t mdatAt = ftyp.size() + moovBytes.size();
        v.chunks = {mdatAt + 8};
        a.chunks = {mdatAt + 8 + payload};
        std::vector<std::string> traks;
        if (video)
            traks.push_back(mp4test::trak(v));
        if (audio)
            traks.push_back(mp4test::trak(a));
        moovBytes = mp4test::moov(traks, 1000, 40 * videoSizes.size());
    }
    *mdat = mp4test::be32(uint32_t(8 + payload + 20)) + "mdat";
    return ftyp + moovBytes;
}

}  // namespace

// Every file the manager cannot play, and every broken read, ends in
// onError; none leaves the viewer waiting.
TEST(ZVRtmpMp4ManagerTest, FaultsEndInAnError)
{
    const std::string ftyp = mp4test::box("ftyp", "isom" + mp4test::be32(0x200) + "isom");
    std::string mdat;
    const std::string good = handMovie({100, 50}, &mdat) + mdat + std::string(170, 'x');
    std::string fragmentedMdat;
    mp4test::Tables empty;
    empty.sampleEntry = mp4test::avc1Entry(mp4test::box("avcC", "\x01"));
    empty.stts.clear();
    empty.timescale = 1000;
    const std::string fragmented = ftyp + mp4test::moov({mp4test::trak(empty)}) +
                                   mp4test::box("moof", std::string(16, '\0')) + mp4test::box("mdat", "x");
    std::string audioOnlyMdat;
    const std::string audioOnly = handMovie({}, &audioOnlyMdat, true, false) + audioOnlyMdat + std::string(20, 'a');
    struct Case {
        const char* name;
        std::string file;
        unsigned failedReads;
    };
    const Case cases[] = {
        {"header larger than its box", mp4test::be32(4) + "ftyp" + good.substr(8), 0},
        {"box past the end of the file", ftyp + mp4test::be32(1 << 30) + "mdat" + good, 0},
        {"no movie box", ftyp + mp4test::box("free", "") + mp4test::box("mdat", "abc"), 0},
        {"movie box past the end", ftyp + mp4test::be32(5000) + "moov" + std::string(100, '\0'), 0},
        {"movie box without mvhd", ftyp + mp4test::box("moov", mp4test::box("free", "")), 0},
        {"fragmented movie", fragmented, 0},
        {"no video track", audioOnly, 0},
        {"three failed reads", good, 3},
        {"empty file", "", 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Player p(c.file);
        p.expectOneErrorThenSilence(c.failedReads);
    }
}

// Two failed reads are tried again and the movie plays; a frame larger
// than an RTMP message can carry is passed over.
TEST(ZVRtmpMp4ManagerTest, RetriesReadsAndRefusesFramesTooLargeForAMessage)
{
    std::string mdat;
    const uint32_t huge = 17 * 1024 * 1024;
    const std::string head = handMovie({100, huge, 50}, &mdat);
    std::string file = head + mdat + std::string(100, 'a');
    const uint64_t total = head.size() + 8 + 100 + huge + 50 + 20;
    // The large frame's bytes are the fake's zeros; the last frame's are
    // put behind them.
    Player p(file, true, total);
    p.source->failReads(2);
    p.source->giveAll();
    ZVMediaReadRetry quick;
    quick.retryDelayMs = 1;
    p.start(quick);
    ASSERT_TRUE(p.recorder->waitForEnd());
    std::vector<Event> ev = p.recorder->events();
    EXPECT_EQ(Event::COMPLETE, ev.back().kind);
    std::vector<Event> sent = messages(ev);
    ASSERT_EQ(4u, sent.size());  // metadata, sequence header, two frames
    EXPECT_EQ(std::string("\x17\x01\0\0\0", 5) + std::string(100, 'a'), sent[2].body);
    EXPECT_EQ(0u, sent[2].timestamp);
    EXPECT_EQ(5u + 50u, sent[3].body.size());
    EXPECT_EQ(80u, sent[3].timestamp);
}

// A frame cut by a piece boundary is read in two reads and sent whole once
// the second piece arrives.
TEST(ZVRtmpMp4ManagerTest, AFrameAcrossTwoPiecesWaitsForTheSecond)
{
    std::string mdat;
    std::string head = handMovie({10}, &mdat);
    // Pad the movie box's end out so that the frame starts 4 bytes before
    // the first piece's end.
    const uint64_t frameAt = PIECE - 4;
    std::string filler = mp4test::box("free", std::string(frameAt - 8 - head.size() - 8, '\0'));
    std::string dummy;
    std::string rebuilt;
    {
        // Chunk offsets must point at the frame: rebuild with the filler in.
        mp4test::Tables v;
        v.sampleEntry = mp4test::avc1Entry(mp4test::box("avcC", std::string("\x01\x64\x00\x1f\xff\xe1", 6)));
        v.stts.push_back(std::make_pair(1u, 40u));
        v.stscFirst.push_back(1);
        v.stscPerChunk.push_back(1);
        v.sizes = {10};
        v.chunks = {frameAt};
        rebuilt = mp4test::box("ftyp", "isom" + mp4test::be32(0x200) + "isom") + mp4test::moov({mp4test::trak(v)}, 1000, 40);
    }
    std::string file = rebuilt + mp4test::box("free", std::string(frameAt - 8 - rebuilt.size() - 8, '\0')) +
                       mp4test::be32(8 + 10) + "mdat" + "0123456789";
    ASSERT_EQ(frameAt + 10, file.size());
    Player p(file);
    p.start();
    p.arrive(0);
    ASSERT_TRUE(p.recorder->waitFor([](std::vector<Event> const& e) { return messages(e).size() == 2; }));
    p.core.run([] {});
    EXPECT_EQ(2u, messages(p.recorder->events()).size());  // metadata and sequence header only
    p.arrive(1);
    ASSERT_TRUE(p.recorder->waitForEnd());
    std::vector<Event> sent = messages(p.recorder->events());
    ASSERT_EQ(3u, sent.size());
    EXPECT_EQ(std::string("\x17\x01\0\0\0", 5) + "0123456789", sent[2].body);
    std::vector<ReadRecord> reads = p.source->reads();
    ASSERT_GE(reads.size(), 2u);
    EXPECT_EQ(frameAt, reads[reads.size() - 2].offset());
    EXPECT_EQ(4u, reads[reads.size() - 2].length);
    EXPECT_EQ(uint64_t(PIECE), reads.back().offset());
    EXPECT_EQ(6u, reads.back().length);
}

}  // namespace ZV_UNIT_ID

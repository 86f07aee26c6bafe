/*
 * Checks how Mp4Data turns a movie box into sample lists per track and one frame table in time
 * order. The hand-built tests fill in a Tables, turn it into bytes with trak and let dataOf parse
 * them, so a case only has to change the tables it is about. The probe tests have ffmpeg make real
 * files instead, find the movie box with scan and compare the samples with what ffprobe reports.
 * Those files lie in one temporary directory, held in s_dir, which is made before the first probe
 * test and removed after the last.
 */
#include "ZVRtmpMp4ManagerMp4Data.h"

#include <algorithm>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "Mp4TestMedia.h"
#include "ZVRtmpMp4Manager.h"
#include "ZVResultException.h"

namespace ZV_UNIT_ID {

using namespace mp4test;

typedef ZVRtmpMp4Manager::Mp4Data Mp4Data;

namespace {

// Takes the same way as a real file: the tracks are wrapped in a movie box of timescale 600 and
// duration 1200 (2 s), then parsed. The default file size is so large that only a sample whose end
// passes 2^64 can lie outside it.
Mp4Data dataOf(const std::vector<std::string>& traks, uint64_t fileSize = UINT64_MAX)
{
    boost::shared_ptr<ZVMp4MoovBox> m =
        boost::dynamic_pointer_cast<ZVMp4MoovBox>(parseTopLevel(moov(traks, 600, 1200)));
    // The cast gives null when the parsed box is not a movie box; throwing here fails the test
    // with a clear reason.
    if (!m)
        throw std::runtime_error("no moov");
    return Mp4Data(m, fileSize);
}

// Six samples of 100 bytes, one to a chunk, with the chunks 1000 bytes apart, so an offset tells
// at once which chunk it came from. A sample lasts 100 units, 0.1 s at the timescale of 1000.
Tables videoTables()
{
    Tables t;
    // The pasp box behind avcC is there to show that the video configuration ends where avcC ends.
    t.sampleEntry = avc1Entry(box("avcC", std::string("\x01\x64\x00\x1f", 4)) + box("pasp", be32(1) + be32(1)));
    t.stts = {{6, 100}};
    t.stscFirst = {1};
    t.stscPerChunk = {1};
    t.constantSize = 100;
    t.sampleCount = 6;
    t.chunks = {1000, 2000, 3000, 4000, 5000, 6000};
    return t;
}

// One chunk at 500 with four samples of different sizes. A sample lasts 1024 / 4096 = 0.25 s, so
// the times are exact in binary.
Tables audioTables()
{
    Tables t;
    t.sampleEntry = mp4aEntry(esds(std::string("\x12\x10", 2)));
    t.stts = {{4, 1024}};
    t.stscFirst = {1};
    t.stscPerChunk = {4};
    t.sizes = {5, 6, 7, 8};
    t.chunks = {500};
    t.timescale = 4096;
    return t;
}

std::vector<uint64_t> offsets(const std::vector<Mp4Data::SampleOffsetSize>& s)
{
    std::vector<uint64_t> o;
    for (size_t i = 0; i < s.size(); ++i)
        o.push_back(s[i].offset);
    return o;
}

// Gives the indexes of the key samples counted from 0, whereas stss entries normally count from 1.
std::vector<size_t> keys(const std::vector<Mp4Data::SampleOffsetSize>& s)
{
    std::vector<size_t> k;
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i].key)
            k.push_back(i);
    return k;
}

// An empty result means that the track expanded without an error, so a test that expects a message
// also fails when nothing is thrown.
std::string failure(const Mp4Data& d, size_t track)
{
    try {
        d.track_get_sample_offset_size(track);
        return "";
    } catch (ZVResultException const& e) {
        return e.message;
    }
}

}  // namespace

TEST(ZVRtmpMp4ManagerMp4DataTest, ChunksAndSamplesExpand)
{
    {
        SCOPED_TRACE("samples per chunk change at a first_chunk");
        Tables t = videoTables();
        t.chunks = {1000, 2000, 3000, 4000};
        // Chunks 1 and 2 hold two samples and chunks 3 and 4 one. The second sample of a chunk
        // lies 100 bytes, the constant size, behind the first.
        t.stscFirst = {1, 3};
        t.stscPerChunk = {2, 1};
        EXPECT_EQ((std::vector<uint64_t>{1000, 1100, 2000, 2100, 3000, 4000}),
                  offsets(dataOf({trak(t)}).track_get_sample_offset_size(0)));
    }
    {
        SCOPED_TRACE("a chunk of 0 samples is skipped");
        Tables t = videoTables();
        t.chunks = {1000, 2000};
        t.stscFirst = {1, 2};
        t.stscPerChunk = {3, 0};
        t.sampleCount = 3;
        EXPECT_EQ((std::vector<uint64_t>{1000, 1100, 1200}),
                  offsets(dataOf({trak(t)}).track_get_sample_offset_size(0)));
    }
    {
        SCOPED_TRACE("variable sizes run on inside a chunk");
        Tables t = audioTables();
        const std::vector<Mp4Data::SampleOffsetSize> s =
            dataOf({trak(t)}).track_get_sample_offset_size(0);
        // Sizes 5, 6, 7 and 8 from 500 on: 500 + 5 = 505, 505 + 6 = 511, 511 + 7 = 518.
        EXPECT_EQ((std::vector<uint64_t>{500, 505, 511, 518}), offsets(s));
        EXPECT_EQ(8u, s[3].size);
    }
    {
        SCOPED_TRACE("decode times: the last delta applies to every further sample");
        Tables t = videoTables();
        t.stts = {{2, 10}, {2, 20}};
        t.sampleCount = 5;
        t.chunks.resize(5);
        const std::vector<Mp4Data::SampleOffsetSize> s =
            dataOf({trak(t)}).track_get_sample_offset_size(0);
        ASSERT_EQ(5u, s.size());
        // A sample starts at the sum of the deltas before it: 10, 10 + 10 = 20, 20 + 20 = 40, 40 +
        // 20 = 60.
        const uint64_t want[] = {0, 10, 20, 40, 60};
        for (size_t i = 0; i < 5; ++i)
            EXPECT_EQ(want[i], s[i].time);
    }
    {
        SCOPED_TRACE("decode times do not wrap at 2^32");
        Tables t = videoTables();
        // The fourth sample already starts at 3 * 0x7FFFFFFF = 6442450941, past what 32 bits hold.
        t.stts = {{6, 0x7FFFFFFF}};
        const std::vector<Mp4Data::SampleOffsetSize> s =
            dataOf({trak(t)}).track_get_sample_offset_size(0);
        EXPECT_EQ(5ull * 0x7FFFFFFF, s[5].time);
    }
}

// All 40 samples lie in one chunk, so only the sync table differs between the cases. An entry of 0
// is what makes a table count from 0. In the last case the 7 comes after 11 and is dropped, while
// 21 still marks sample 20.
TEST(ZVRtmpMp4ManagerMp4DataTest, SyncSamples)
{
    struct Case {
        const char* name;
        // Tells a missing table from one that is present but empty; both make every sample a key.
        bool hasStss;
        std::vector<uint32_t> stss;
        std::vector<size_t> keys;
    };
    std::vector<size_t> all;
    for (size_t i = 0; i < 40; ++i)
        all.push_back(i);
    const Case cases[] = {
        {"no stss: every sample", false, {}, all},
        {"empty stss: every sample", true, {}, all},
        {"counted from 1", true, {1, 31}, {0, 30}},
        {"counted from 0", true, {0, 30}, {0, 30}},
        // The format counts from 1; a first key frame later than the first
        // sample does not make the table count from 0.
        {"first entry not 1", true, {5, 35}, {4, 34}},
        {"duplicates and disorder do not lose later keys", true, {1, 1, 11, 7, 21}, {0, 10, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tables t = videoTables();
        t.stts = {{40, 1}};
        t.sampleCount = 40;
        t.chunks = {1000};
        t.stscPerChunk = {40};
        t.hasStss = c.hasStss;
        t.stss = c.stss;
        EXPECT_EQ(c.keys, keys(dataOf({trak(t)}).track_get_sample_offset_size(0)));
    }
}

// A broken table makes track_get_sample_offset_size throw for that track, while get_frames leaves
// the track out and keeps the other one. Both sides are checked, since a file with one bad track
// should still play the good one.
TEST(ZVRtmpMp4ManagerMp4DataTest, TableErrorsCostOnlyTheirTrack)
{
    Tables shortSizes = audioTables();
    shortSizes.sizes.pop_back();  // chunks hold 4 samples, sizes only 3
    Tables shortConstant = videoTables();
    shortConstant.sampleCount = 5;  // chunks hold 6
    Tables noStts = videoTables();
    noStts.stts.clear();
    Tables noStsc = videoTables();
    noStsc.stscFirst.clear();
    noStsc.stscPerChunk.clear();
    Tables zeroTimescale = videoTables();
    // Has no message of its own below; it is checked only through get_frames.
    zeroTimescale.timescale = 0;
    Tables tooMany = videoTables();
    tooMany.sampleCount = 0xFFFFFFFF;
    // Six chunks of 0x20000000 samples make 0xC0000000, still below the sample count of
    // 0xFFFFFFFF. The size table is therefore not overrun, and it is the number itself that has to
    // be refused.
    tooMany.stscPerChunk = {0x20000000};  // 6 chunks of them

    EXPECT_EQ("out of bounds in stsz sizes", failure(dataOf({trak(shortSizes)}), 0));
    EXPECT_EQ("out of bounds in stsz sizes", failure(dataOf({trak(shortConstant)}), 0));
    EXPECT_EQ("empty stts", failure(dataOf({trak(noStts)}), 0));
    EXPECT_EQ("empty stsc", failure(dataOf({trak(noStsc)}), 0));
    EXPECT_EQ("too many samples", failure(dataOf({trak(tooMany)}), 0));
    // Six samples cannot lie in a file of five bytes, whatever their sizes.
    EXPECT_EQ("too many samples", failure(dataOf({trak(videoTables())}, 5), 0));

    // The four frames left must all be audio, which shows that not even part of the bad video
    // track got in.
    const Tables badVideo[] = {shortConstant, noStts, noStsc, zeroTimescale, tooMany};
    for (const Tables& v : badVideo) {
        const Mp4Data::Frames frames = dataOf({trak(v), trak(audioTables())}).get_frames();
        ASSERT_EQ(4u, frames.size());
        for (Mp4Data::Frames::const_iterator it = frames.begin(); it != frames.end(); ++it)
            EXPECT_EQ(Mp4Data::Frame::AUDIO, it->m_type);
    }
    // The other way round: with the audio broken, the six video frames remain.
    const Mp4Data::Frames frames = dataOf({trak(videoTables()), trak(shortSizes)}).get_frames();
    ASSERT_EQ(6u, frames.size());
    EXPECT_EQ(Mp4Data::Frame::VIDEO, frames.rbegin()->m_type);
}

// A sample that ends past the file is left out and the rest of the track stays. The last sample
// ends at 6000 + 100 = 6100: a file of that size keeps all six, one byte less keeps five.
TEST(ZVRtmpMp4ManagerMp4DataTest, SamplesPastTheFileAreRefused)
{
    Tables t = videoTables();  // six samples of 100 bytes at 1000 .. 6000
    EXPECT_EQ(6u, dataOf({trak(t)}, 6100).track_get_sample_offset_size(0).size());
    const std::vector<Mp4Data::SampleOffsetSize> s =
        dataOf({trak(t)}, 6099).track_get_sample_offset_size(0);
    EXPECT_EQ((std::vector<uint64_t>{1000, 2000, 3000, 4000, 5000}), offsets(s));
    t.wide = true;
    // The end of this sample wraps: 0xFFFFFFFFFFFFFFF0 + 100 is 84 in 64 bits, which would look
    // well inside the file if the sum were compared. Offsets this large need the wide table.
    t.chunks = {1000, 0xFFFFFFFFFFFFFFF0ull, 3000, 4000, 5000, 6000};
    EXPECT_EQ(5u, dataOf({trak(t)}).track_get_sample_offset_size(0).size());
}

TEST(ZVRtmpMp4ManagerMp4DataTest, FrameTableOrder)
{
    // Video at 0, 1/6, ... s; audio at multiples of 1/4 s: both have a frame
    // at 0 and at 0.5 s.
    Tables v = videoTables();
    // Makes a video sample last 100 / 600 = 1/6 s, so that the fourth one falls on 0.5 s together
    // with the third audio sample.
    v.timescale = 600;
    Tables a = audioTables();
    // The audio comes first in the file, so neither the track indexes nor the order at equal times
    // can come out right just by following the file.
    const Mp4Data d = dataOf({trak(a), trak(v)});
    EXPECT_EQ(1u, d.get_avc1_track_index());
    EXPECT_EQ(0u, d.get_mp4a_track_index());
    EXPECT_EQ("mp4a", d.track_format(0));
    EXPECT_EQ(320.0, d.track_width(1));
    EXPECT_EQ(600u, d.timescale());
    EXPECT_EQ(1200u, d.duration());
    const Mp4Data::Frames frames = d.get_frames();
    std::string order;
    // Below any time in the table, so the first comparison holds.
    double last = -1;
    for (Mp4Data::Frames::const_iterator it = frames.begin(); it != frames.end(); ++it) {
        order += it->m_type == Mp4Data::Frame::VIDEO ? 'v' : 'a';
        EXPECT_LE(last, it->m_timecode);
        last = it->m_timecode;
    }
    EXPECT_EQ("vavavvavav", order);  // at 0 and 0.5 s video comes first
    EXPECT_EQ(1000u, frames.begin()->m_offset);
    EXPECT_TRUE(frames.begin()->m_key);
}

// Composition offsets travel with their frames; edit lists move each track
// on the movie's time line and the whole movie so that nothing starts
// before 0; negative offsets move decoding earlier instead.
TEST(ZVRtmpMp4ManagerMp4DataTest, CompositionOffsetsAndEditLists)
{
    // The ctts pairs are a sample count and an offset in track units. The edit pairs are a
    // duration in movie units (1200 is 2 s) and a start in track units, where -1 marks an empty
    // edit. The expected values are in seconds.
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, int32_t> > ctts;
        uint8_t cttsVersion;
        std::vector<std::pair<uint32_t, int32_t> > videoEdits, audioEdits;
        std::vector<double> videoTimes, videoCompositions;
        double firstAudio;
    };
    // Video: 6 samples, 100 units each at timescale 1000; audio: 4 samples of
    // 1024 at 4096; the movie's timescale is 600.
    const Case cases[] = {
        {"none", {}, 0, {}, {}, {0, .1, .2, .3, .4, .5}, {0, 0, 0, 0, 0, 0}, 0},
        {"offsets, table shorter than the track", {{2, 200}, {1, 0}, {1, 100}}, 0, {}, {},
         {0, .1, .2, .3, .4, .5}, {.2, .2, 0, .1, 0, 0}, 0},
        // Video cut by 0.2 s, audio by 0.25 s: the audio's first frame
        // (priming) is cut whole and the second plays with the first
        // picture, at 0.2.
        {"encoder delay and priming", {{6, 200}}, 0, {{1200, 200}}, {{1200, 1024}},
         {0, .1, .2, .3, .4, .5}, {.2, .2, .2, .2, .2, .2}, .2},
        // An edit inside the first audio frame keeps it, 1000/4096 s early.
        {"edit inside the first audio frame", {}, 0, {}, {{1200, 1000}},
         {.244140625, .344140625, .444140625, .544140625, .644140625, .744140625}, {0, 0, 0, 0, 0, 0}, 0},
        // Decoding moves 0.1 s earlier, so the audio starts at 0.1.
        {"signed offsets", {{1, 100}, {1, -100}, {4, 0}}, 1, {}, {},
         {0, .1, .2, .3, .4, .5}, {.2, 0, .1, .1, .1, .1}, .1},
        {"empty edit delays the audio", {}, 0, {}, {{300, -1}, {1200, 0}}, {0, .1, .2, .3, .4, .5},
         {0, 0, 0, 0, 0, 0}, .5},
        {"edit beyond belief is ignored", {}, 0, {{1200, 0x7FFFFFFF}}, {}, {0, .1, .2, .3, .4, .5},
         {0, 0, 0, 0, 0, 0}, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Tables v = videoTables();
        v.ctts = c.ctts;
        v.cttsVersion = c.cttsVersion;
        v.edits = c.videoEdits;
        Tables a = audioTables();
        a.edits = c.audioEdits;
        const Mp4Data d = dataOf({trak(v), trak(a)});
        const Mp4Data::Frames frames = d.get_frames();
        std::vector<double> times, compositions;
        // Stands for no audio seen yet; it must be negative because 0 is a valid first time.
        double firstAudio = -1;
        for (Mp4Data::Frame const& f : frames) {
            if (f.m_type == Mp4Data::Frame::VIDEO) {
                times.push_back(f.m_timecode);
                compositions.push_back(f.m_composition);
            } else if (firstAudio < 0) {
                firstAudio = f.m_timecode;
            }
        }
        // Checked before the loop, which indexes both lists and would otherwise run past the
        // shorter one.
        ASSERT_EQ(c.videoTimes.size(), times.size());
        for (size_t i = 0; i < times.size(); ++i) {
            EXPECT_NEAR(c.videoTimes[i], times[i], 1e-9) << i;
            EXPECT_NEAR(c.videoCompositions[i], compositions[i], 1e-9) << i;
        }
        EXPECT_NEAR(c.firstAudio, firstAudio, 1e-9);
    }
}

TEST(ZVRtmpMp4ManagerMp4DataTest, CodecConfigurations)
{
    {
        SCOPED_TRACE("the avcC payload only, without the boxes behind it");
        const Mp4Data d = dataOf({trak(videoTables()), trak(audioTables())});
        EXPECT_EQ(std::vector<char>({'\x01', '\x64', '\x00', '\x1f'}), d.get_video_extra());
        EXPECT_EQ(std::vector<char>({'\x12', '\x10'}), d.get_audio_extra());
    }
    {
        SCOPED_TRACE("missing configurations give empty results");
        Tables v = videoTables();
        v.sampleEntry = avc1Entry(box("pasp", ""));
        Tables a = audioTables();
        a.sampleEntry = mp4aEntry("");
        const Mp4Data d = dataOf({trak(v), trak(a)});
        EXPECT_TRUE(d.get_video_extra().empty());
        EXPECT_TRUE(d.get_audio_extra().empty());
    }
    {
        SCOPED_TRACE("a later entry gives the configuration");
        Tables v = videoTables();
        v.sampleEntry = avc1Entry("") + avc1Entry(box("avcC", "AB"));
        const std::string t = trak(v);
        // The test builder writes one entry; patch the count to two.
        std::string patched = t;
        // Finds the type field of the box. Four bytes of type and four of version and flags lie
        // before the entry count, hence the 8.
        const size_t stsd = patched.find("stsd");
        patched.replace(stsd + 8, 4, be32(2));
        const Mp4Data d = dataOf({patched});
        EXPECT_EQ(std::vector<char>({'A', 'B'}), d.get_video_extra());
    }
    {
        SCOPED_TRACE("no such track");
        Tables empty = videoTables();
        // Without an entry and with a count of 0 the track has no format: track_format gives an
        // empty string, but asking for the video track or its configuration throws. The audio
        // still gives its four frames.
        empty.sampleEntry.clear();
        std::string t = trak(empty);
        t.replace(t.find("stsd") + 8, 4, be32(0));
        const Mp4Data d = dataOf({t, trak(audioTables())});
        EXPECT_EQ("", d.track_format(0));
        EXPECT_THROW(d.get_avc1_track_index(), ZVResultException);
        EXPECT_THROW(d.get_video_extra(), ZVResultException);
        EXPECT_EQ(4u, d.get_frames().size());
    }
}

// ---- against ffprobe on files made by ffmpeg -------------------------------

namespace {

// Makes the test files on demand in s_dir. Without the tools s_dir stays empty and SetUp fails the
// test instead of letting it pass unchecked.
class Mp4DataProbeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (haveFfmpeg())
            s_dir = makeTempDir();
    }
    // Each test runs in a process of its own, so files are made as a test
    // first asks for them.
    static std::string file(const std::string& name)
    {
        // An existing file is used again, so asking for the same name twice in a test runs ffmpeg
        // only once.
        const std::string path = s_dir + "/" + name + ".mp4";
        if (!readFile(path).empty())
            return path;
        const std::string src =
            "ffmpeg -v error -y -f lavfi -i testsrc2=size=96x64:rate=25 -f lavfi -i "
            "sine=frequency=440:sample_rate=22050 -t 2 -pix_fmt yuv420p -c:a aac -b:a 24k -ac 2 ";
        RewriteOptions o;
        if (name == "high")
            run(src + "-c:v libx264 -preset veryfast -profile:v high -bf 3 -g 20 '" + path + "'");
        else if (name == "base")
            run(src + "-c:v libx264 -preset veryfast -profile:v baseline -g 15 "
                      "-movflags +faststart '" + path + "'");
        else if (name == "high-mdat64")
            o.mdat64 = true;
        else if (name == "high-co64")
            o.co64 = true;
        else if (name == "high-stz2")
            o.stz2 = true;
        else if (name == "base-all")
            o.mdat64 = o.co64 = o.stz2 = true;
        // The part before the dash names the file to rewrite: "high-co64" is made from "high",
        // which the inner call makes first if needed. That name has no dash, so the recursion goes
        // one level deep.
        if (name.find('-') != std::string::npos)
            writeFile(path, rewrite(readFile(file(name.substr(0, name.find('-')))), o));
        return path;
    }
    static void TearDownTestSuite()
    {
        // With no directory made, there is nothing to remove.
        if (!s_dir.empty())
            run("rm -rf '" + s_dir + "'");
    }
    void SetUp() override { ASSERT_FALSE(s_dir.empty()) << "ffmpeg and ffprobe are needed (scripts/install-deps.sh)"; }

    static std::string s_dir;
};

std::string Mp4DataProbeTest::s_dir;

// Returns 1 to stop the parser, either at the start of a box to be skipped or once the movie box
// is complete, and 0 to let it go on into the movie box.
class MoovKeeper : public ZVMp4ParserListener {
public:
    // Skips everything but the movie box, as the media manager does.
    int onStartBox(uint64_t size, std::string const& type) override
    {
        if (type != "moov") {
            skip = size;
            return 1;
        }
        return 0;
    }
    int onBox(boost::shared_ptr<ZVMp4Box>& box) override
    {
        moov = boost::dynamic_pointer_cast<ZVMp4MoovBox>(box);
        return 1;
    }
    // The whole size of the box, counted from its start, since scan adds it to boxStart. 0 means
    // that no box was refused.
    uint64_t skip = 0;
    boost::shared_ptr<ZVMp4MoovBox> moov;
};

// Scans the file box by box in slices of 4000 bytes, like the media manager
// reading pieces, and returns its movie box.
boost::shared_ptr<ZVMp4MoovBox> scan(const std::string& file)
{
    boost::shared_ptr<MoovKeeper> keeper = boost::make_shared<MoovKeeper>();
    boost::shared_ptr<ZVMp4ParserListener> listener = keeper;
    uint64_t boxStart = 0;
    while (boxStart < file.size() && !keeper->moov) {
        // A fresh parser for each top-level box, because the last one was stopped at the start of
        // a box whose contents are never pushed.
        ZVMp4Parser parser(listener, "moov");
        uint64_t pos = boxStart;
        keeper->skip = 0;
        // Ends when the movie box is found, a box is to be skipped, or the file runs out.
        while (pos < file.size() && !keeper->moov && keeper->skip == 0) {
            const size_t n = std::min<size_t>(4000, file.size() - pos);
            boost::shared_ptr<ZVBuf> b =
                boost::make_shared<ZVBuf>(file.data() + pos, uint32_t(n));
            const ZVParseResult r = parser.push(b, pos + n == file.size());
            EXPECT_NE(ZV_PARSE_BAD, r) << ZVParseReason_name(parser.badReason());
            if (r == ZV_PARSE_BAD)
                break;
            pos += n;
        }
        // Nothing to skip means that the movie box was found, the parse failed or the file ended.
        // Going on would start at the same boxStart again without end.
        if (keeper->skip == 0)
            break;
        boxStart += keeper->skip;
    }
    return keeper->moov;
}

// Compares offset, size, key flag and decode time of each sample in both tracks with ffprobe's
// packets, then the length of the frame table and the codec configurations.
void expectSameAsProbe(const std::string& path)
{
    SCOPED_TRACE(path);
    const std::string file = readFile(path);
    ASSERT_FALSE(file.empty());
    boost::shared_ptr<ZVMp4MoovBox> moov = scan(file);
    ASSERT_TRUE(moov);
    const Mp4Data d(moov, file.size());

    const std::vector<ProbeStream> streamInfo = probeStreams(path);
    ASSERT_EQ(2u, streamInfo.size());
    // There are just two streams, 0 and 1, so 1 - videoStream is the audio.
    const int videoStream = streamInfo[0].codec == "h264" ? 0 : 1;
    EXPECT_EQ("aac", streamInfo[1 - videoStream].codec);
    const std::vector<ProbePacket> packets = probePackets(path);
    // Both arrays go by kind, 0 for video and 1 for audio, since track and stream numbers need not
    // agree.
    const size_t tracks[] = {d.get_avc1_track_index(), d.get_mp4a_track_index()};
    const int streams[] = {videoStream, 1 - videoStream};
    const Mp4Data::Frames frames = d.get_frames();
    // Counts audio packets that ffprobe marks as discarded. They are still in the sample list but
    // not in the frame table, so the two counts differ by exactly these.
    size_t total = 0, primingFrames = 0;
    for (int kind = 0; kind < 2; ++kind) {
        SCOPED_TRACE(kind == 0 ? "video" : "audio");
        std::vector<ProbePacket> want;
        for (size_t i = 0; i < packets.size(); ++i)
            if (packets[i].stream == streams[kind])
                want.push_back(packets[i]);
        const std::vector<Mp4Data::SampleOffsetSize> got =
            d.track_get_sample_offset_size(tracks[kind]);
        ASSERT_EQ(want.size(), got.size());
        ASSERT_FALSE(want.empty());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(want[i].pos, got[i].offset);
            EXPECT_EQ(want[i].size, got[i].size);
            EXPECT_EQ(want[i].key, got[i].key);
            // ffprobe shifts decode times by the edit list; the steps are the
            // same.
            EXPECT_EQ(uint64_t(want[i].dts - want[0].dts), got[i].time);
            if (kind == 1 && want[i].discard)
                ++primingFrames;
        }
        total += got.size();
    }
    // The stream leaves out the audio that the edit list cuts, as ffprobe
    // marks it.
    EXPECT_EQ(total - primingFrames, frames.size());
    EXPECT_EQ(streamInfo[videoStream].extradata, d.get_video_extra());
    EXPECT_EQ(streamInfo[1 - videoStream].extradata, d.get_audio_extra());
    EXPECT_FALSE(d.get_video_extra().empty());
    EXPECT_FALSE(d.get_audio_extra().empty());
}

}  // namespace

TEST_F(Mp4DataProbeTest, HighProfileWithBFramesMoovAtTheEnd)
{
    expectSameAsProbe(file("high"));
    // The fixture really is what it claims: High profile, B-frames, and the
    // movie box after the media data.
    const std::vector<char> avcC = probeStreams(file("high")).at(0).extradata;
    ASSERT_GT(avcC.size(), 2u);
    // Byte 1 of an avcC is the profile, and 100 stands for High.
    EXPECT_EQ(100, avcC[1]);
    std::string types;
    ASSERT_EQ(0, run("ffprobe -v error -select_streams v:0 -show_entries frame=pict_type -of csv=p=0 '" +
                         file("high") + "'",
                     &types));
    EXPECT_NE(std::string::npos, types.find('B')) << types;
    // Goes by the top-level boxes, as a plain search for the names could also hit bytes inside the
    // media data.
    const std::vector<std::string> top = topLevelTypes(readFile(file("high")));
    const auto moovAt = std::find(top.begin(), top.end(), "moov");
    const auto mdatAt = std::find(top.begin(), top.end(), "mdat");
    ASSERT_TRUE(moovAt != top.end() && mdatAt != top.end());
    EXPECT_GT(moovAt - top.begin(), mdatAt - top.begin());
}

TEST_F(Mp4DataProbeTest, BaselineMoovFirst)
{
    const std::string bytes = readFile(file("base"));
    EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));
    expectSameAsProbe(file("base"));
}

// The same media behind other box forms: a 64-bit mdat size, 64-bit chunk offsets, compact sample
// sizes, and all three at once with the movie box in front.
TEST_F(Mp4DataProbeTest, RewrittenVariants)
{
    expectSameAsProbe(file("high-mdat64"));
    expectSameAsProbe(file("high-co64"));
    expectSameAsProbe(file("high-stz2"));
    expectSameAsProbe(file("base-all"));
    const std::string all = readFile(file("base-all"));
    // Shows that the rewriting took effect; an unchanged file would pass the comparison just as
    // well.
    EXPECT_NE(std::string::npos, all.find("co64"));
    EXPECT_NE(std::string::npos, all.find("stz2"));
    EXPECT_EQ(std::string::npos, all.find("stco"));
}

}  // namespace ZV_UNIT_ID

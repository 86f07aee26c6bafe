#include "ZVRtmpFlvManager.h"

#include <cmath>
#include <limits>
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

struct FlvTag {
    uint64_t pos;  // of the tag header, behind its previous tag size
    int type;
    uint32_t timestamp;
    std::string data;
};

uint32_t be24(std::string const& s, size_t p)
{
    return (uint32_t(uint8_t(s[p])) << 16) | (uint32_t(uint8_t(s[p + 1])) << 8) | uint8_t(s[p + 2]);
}

// The file's tags as an FLV reader of our own finds them.
std::vector<FlvTag> walkTags(std::string const& file)
{
    std::vector<FlvTag> tags;
    size_t p = (uint32_t(uint8_t(file[5])) << 24) | be24(file, 6);
    while (p + 15 <= file.size()) {
        FlvTag t;
        t.pos = p + 4;
        t.type = uint8_t(file[p + 4]);
        const uint32_t size = be24(file, p + 5);
        t.timestamp = be24(file, p + 8) | (uint32_t(uint8_t(file[p + 11])) << 24);
        if (p + 15 + size > file.size())
            break;
        t.data = file.substr(p + 15, size);
        tags.push_back(t);
        p += 15 + size;
    }
    return tags;
}

// Ten seconds of 25 fps H.264 with a key frame every 2 s, AAC beside it,
// and the key frame index in its "onMetaData"; about 300 KB, five pieces.
std::string const& sampleFlv()
{
    static std::string file;
    if (file.empty()) {
        if (!mp4test::haveFfmpeg())
            throw std::runtime_error("ffmpeg and ffprobe are needed");
        const std::string cmd =
            "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
            "sine=frequency=440:sample_rate=44100 -t 10 -c:v libx264 -preset ultrafast -g 50 "
            "-c:a aac -b:a 64k -flvflags add_keyframe_index -f flv";
        const std::string dir = mediaCache(cmd, [&cmd](std::string const& work) {
            const std::string path = work + "/sample.flv";
            if (mp4test::run(cmd + " '" + path + "'") != 0)
                throw std::runtime_error("ffmpeg could not make the FLV sample");
            // The reference walker must agree with ffprobe on every packet.
            std::vector<mp4test::ProbePacket> probed = mp4test::probePackets(path);
            std::vector<FlvTag> tags = walkTags(mp4test::readFile(path));
            size_t t = 0;
            for (size_t i = 0; i < probed.size(); ++i) {
                while (t < tags.size() && tags[t].pos != probed[i].pos)
                    ++t;
                if (t == tags.size() || int64_t(tags[t].timestamp) != probed[i].dts)
                    throw std::runtime_error("the FLV walker disagrees with ffprobe");
            }
        });
        file = mp4test::readFile(dir + "/sample.flv");
    }
    return file;
}

int contentTypeOf(int tagType)
{
    return tagType;  // FLV tag types are the RTMP message types
}

int chunkStreamOf(int tagType)
{
    return tagType == 9 ? 5 : tagType == 8 ? 6 : 4;
}

typedef mediatest::ManagerPlayer<ZVRtmpFlvManager> Player;

void expectTags(std::vector<Event> const& sent, std::vector<FlvTag> const& tags)
{
    ASSERT_EQ(tags.size(), sent.size());
    for (size_t i = 0; i < tags.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(contentTypeOf(tags[i].type), sent[i].type);
        EXPECT_EQ(chunkStreamOf(tags[i].type), sent[i].chunkStream);
        EXPECT_EQ(tags[i].timestamp, sent[i].timestamp);
        EXPECT_FALSE(sent[i].hasOffset);
        ASSERT_TRUE(tags[i].data == sent[i].body);
    }
}

// --- hand-made files -------------------------------------------------------

std::string be32s(uint32_t v)
{
    return mp4test::be32(v);
}

std::string flvHeader(uint32_t dataOffset = 9)
{
    return std::string("FLV\x01\x05", 5) + be32s(dataOffset);
}

std::string tag(int type, uint32_t timestamp, std::string const& data)
{
    std::string t(1, char(type));
    t += be32s(uint32_t(data.size())).substr(1);
    t += be32s(timestamp).substr(1);
    t += char(timestamp >> 24);
    t += std::string(3, '\0');
    return be32s(0) + t + data;  // the previous tag size is never checked
}

std::string amfNumber(double v)
{
    ZVAmf0::Number n(v);
    return n.emit()->str();
}

// "onMetaData" with a key frame index of the given times (seconds) and
// positions; `positions` may be shorter or hold odd doubles.
std::string metadata(std::vector<double> const& times, std::vector<double> const& positions)
{
    std::string s = ZVAmf0::String("onMetaData").emit()->str();
    std::string e = std::string(1, '\x08') + be32s(0);
    e += mp4test::be16(9) + "keyframes" + "\x03";
    e += mp4test::be16(5) + "times" + "\x0A" + be32s(uint32_t(times.size()));
    for (double t : times)
        e += amfNumber(t);
    e += mp4test::be16(13) + "filepositions" + "\x0A" + be32s(uint32_t(positions.size()));
    for (double p : positions)
        e += amfNumber(p);
    e += std::string("\0\0\x09", 3);
    e += std::string("\0\0\x09", 3);
    return s + e;
}

}  // namespace

// Pieces arrive in random order while the player asks; the messages are
// the file's tags, byte for byte, in file order, and the stream ends.
TEST(ZVRtmpFlvManagerTest, PlaysEveryTagOfAFileWhosePiecesArriveInRandomOrder)
{
    const std::string& file = sampleFlv();
    const std::vector<FlvTag> tags = walkTags(file);
    for (unsigned seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE(seed);
        Player p(file);
        p.start();
        p.core.run([&p, seed] { givePiecesShuffled(*p.core.core, *p.source, p.manager.get(), seed); });
        ASSERT_TRUE(p.recorder->waitForEnd());
        std::vector<Event> ev = p.events();
        ASSERT_EQ(Event::INITIALIZED, ev.front().kind);
        EXPECT_EQ(Event::COMPLETE, ev.back().kind);
        EXPECT_EQ(0u, p.recorder->count(Event::ERROR));
        EXPECT_EQ(1u, p.recorder->count(Event::INITIALIZED));
        expectTags(messages(ev), tags);
    }
}

TEST(ZVRtmpFlvManagerTest, WaitsForMissingPiecesWithoutReportingReady)
{
    const std::string& file = sampleFlv();
    Player p(file);
    p.start();
    // Only the last piece: nothing can be read yet.
    p.arrive(p.source->pieceCount() - 1);
    p.core.run([] {});
    EXPECT_TRUE(p.events().empty());
    EXPECT_TRUE(p.source->reads().empty());
    // The download is pointed at the start all the same.
    ASSERT_FALSE(p.source->sequentialStarts().empty());
    EXPECT_EQ(0u, p.source->sequentialStarts().front().first);
    EXPECT_TRUE(p.source->sequentialStarts().front().second);
    p.arriveAll();
    ASSERT_TRUE(p.recorder->waitForEnd());
    EXPECT_EQ(Event::COMPLETE, p.events().back().kind);
}

TEST(ZVRtmpFlvManagerTest, DestroyedWithAReadQueuedDeliversNothing)
{
    const std::string& file = sampleFlv();
    Player p(file);
    p.source->holdReads();
    p.source->giveAll();
    p.start();
    p.core.run([] {});
    ASSERT_EQ(1u, p.source->reads().size());
    p.core.run([&p] { p.manager.reset(); });
    p.source->release();
    p.core.run([] {});
    EXPECT_TRUE(p.events().empty());
}

// Asking again while a read is under way starts no second read and sends
// nothing twice: the player gets every tag once, in order.
TEST(ZVRtmpFlvManagerTest, RequestsWhileAReadIsUnderWayAreIgnored)
{
    const std::string& file = sampleFlv();
    const std::vector<FlvTag> tags = walkTags(file);
    Player p(file, false);
    p.source->holdReads();
    p.source->giveAll();
    p.start();
    p.core.run([&p] {
        for (int i = 0; i < 3; ++i)
            p.manager->getNextFrame(false);
    });
    EXPECT_EQ(1u, p.source->reads().size());
    EXPECT_TRUE(p.events().empty());
    p.source->release();
    ASSERT_TRUE(p.recorder->waitFor([](std::vector<Event> const& e) { return !e.empty(); }));
    p.recorder->setDrive(true);
    p.core.run([&p] { p.manager->getNextFrame(false); });
    ASSERT_TRUE(p.recorder->waitForEnd());
    const std::vector<Event> ev = p.events();
    EXPECT_EQ(1u, p.recorder->count(Event::INITIALIZED));
    EXPECT_EQ(1u, p.recorder->count(Event::COMPLETE));
    expectTags(messages(ev), tags);
}

bool isKeyFrameTag(FlvTag const& t)
{
    return t.type == 9 && t.data.size() > 1 && (uint8_t(t.data[0]) >> 4) == 1 && uint8_t(t.data[1]) == 1;
}

// Key frames every 2 s of the sample; a seek lands on the one at or
// before the asked time (the first one when none is), sends its marker
// first, then plays from that key frame's tag, dropping what was parsed
// before.
TEST(ZVRtmpFlvManagerTest, SeeksToTheKeyFrameAtOrBefore)
{
    const std::string& file = sampleFlv();
    const std::vector<FlvTag> tags = walkTags(file);
    std::vector<size_t> keys;
    for (size_t i = 0; i < tags.size(); ++i)
        if (isKeyFrameTag(tags[i]))
            keys.push_back(i);
    ASSERT_EQ(5u, keys.size());
    for (size_t k = 0; k < keys.size(); ++k)
        ASSERT_NEAR(2000.0 * k, tags[keys[k]].timestamp, 40.0);
    struct Case {
        double ms;
        size_t key;
    };
    const Case cases[] = {{5000, 2}, {0, 0}, {3999, 1}, {6100, 3}, {60000, 4}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.ms);
        Player p(file, false);
        p.source->giveAll();
        p.start();
        ASSERT_TRUE(p.recorder->waitFor([](std::vector<Event> const& e) { return !e.empty(); }));
        // One message, so the first piece's other tags wait in the queue.
        p.core.run([&p] { p.manager->getNextFrame(false); });
        ASSERT_TRUE(p.recorder->waitFor([](std::vector<Event> const& e) { return messages(e).size() == 1; }));
        p.core.run([&p, &c] { p.manager->seek(c.ms); });
        p.recorder->setDrive(true);
        ASSERT_TRUE(p.recorder->waitForEnd());
        EXPECT_EQ(Event::COMPLETE, p.events().back().kind);
        std::vector<Event> sent = messages(p.events());
        ASSERT_GE(sent.size(), 3u);
        const FlvTag& key = tags[keys[c.key]];
        EXPECT_EQ(8, sent[1].type);
        EXPECT_EQ(6, sent[1].chunkStream);
        // The marker carries the index's time; ffmpeg writes whole seconds
        // there while the tags sit 23 ms later behind the AAC priming.
        EXPECT_EQ(2000u * c.key, sent[1].timestamp);
        EXPECT_NEAR(double(key.timestamp), double(sent[1].timestamp), 40.0);
        EXPECT_TRUE(sent[1].body.empty());
        std::vector<Event> rest(sent.begin() + 2, sent.end());
        expectTags(rest, std::vector<FlvTag>(tags.begin() + keys[c.key], tags.end()));
    }
}

// The key frame index of hand-made metadata: the marker's time and the
// position reading restarts at.
TEST(ZVRtmpFlvManagerTest, SeekPositionsFromTheKeyFrameIndex)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<double> times, positions;
        double ms;
        uint32_t markerMs;
        uint64_t readFrom;  // 0: the data offset, the file's first tag
    };
    const Case cases[] = {
        {"between", {0, 2, 4}, {100, 5000, 9000}, 3000, 2000, 4996},
        {"first", {0, 2, 4}, {100, 5000, 9000}, 0, 0, 96},
        {"past the last", {0, 2, 4}, {100, 5000, 9000}, 10000, 4000, 8996},
        {"positions short", {0, 2, 4}, {100}, 3000, 0, 0},
        {"NaN position", {0, 2, 4}, {100, nan, 9000}, 3000, 0, 0},
        {"negative position", {0, 2, 4}, {100, -5000, 9000}, 3000, 0, 0},
        {"huge position", {0, 2, 4}, {100, 1e300, 9000}, 3000, 0, 0},
        {"infinite time", {0, inf, 4}, {100, 5000, 9000}, 3000, 0, 0},
        {"position past the file", {0, 2, 4}, {100, 5000, 20000}, 5000, 0, 0},
        {"position inside the header", {0, 2, 4}, {100, 5000, 9000}, 0, 0, 0},
        {"empty times", {}, {}, 3000, 0, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> positions = c.positions;
        if (std::string(c.name) == "position inside the header")
            positions[0] = 12;  // below data offset + 4
        std::string file = flvHeader() + tag(18, 0, metadata(c.times, positions));
        file += tag(9, 0, "\x17\x01\0\0\0frame");
        file.resize(10000, '\0');
        Player p(file, false);
        p.source->giveAll();
        p.start();
        ASSERT_TRUE(p.recorder->waitFor([](std::vector<Event> const& e) { return !e.empty(); }));
        const size_t readsBefore = p.source->reads().size();
        std::vector<Event> sent;
        std::vector<ReadRecord> reads;
        // Looked at on the core thread, before the seek's read comes back.
        p.core.run([&] {
            p.manager->seek(c.ms);
            sent = messages(p.events());
            reads = p.source->reads();
        });
        ASSERT_EQ(1u, sent.size());
        EXPECT_EQ(c.markerMs, sent[0].timestamp);
        EXPECT_TRUE(sent[0].body.empty());
        ASSERT_EQ(readsBefore + 1, reads.size());
        EXPECT_EQ(c.readFrom == 0 ? 9u : c.readFrom, reads.back().offset());
        EXPECT_TRUE(p.source->sequentialStarts().back().second);
    }
}

// Every unusable file and every broken read ends in onError, never in a
// stream that waits for ever.
TEST(ZVRtmpFlvManagerTest, FaultsEndInAnError)
{
    const std::string meta = tag(18, 0, metadata({0}, {13}));
    struct Case {
        const char* name;
        std::string file;
        unsigned failedReads;
    };
    const Case cases[] = {
        {"data offset 0", flvHeader(0) + meta, 0},
        {"shorter than its header", std::string("FLV\x01\x05", 5), 0},
        {"data offset past the end", flvHeader(100000) + meta, 0},
        {"no script data tag", flvHeader() + tag(9, 0, "\x17\x01") + tag(8, 0, "\xaf\x01"), 0},
        {"unexpected tag type", flvHeader() + meta + tag(7, 0, "x"), 0},
        {"tag type with the filter bit", flvHeader() + tag(0x29, 0, "x") + meta, 0},
        {"script data that is not AMF0", flvHeader() + tag(18, 0, "\x02\xff\xff"), 0},
        {"three failed reads", flvHeader() + meta, 3},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Player p(c.file);
        p.expectOneErrorThenSilence(c.failedReads);
    }
}

TEST(ZVRtmpFlvManagerTest, FailedReadsAreRetriedAndPlaybackGoesOn)
{
    const std::string& file = sampleFlv();
    Player p(file);
    p.source->failReads(2);
    p.source->giveAll();
    ZVMediaReadRetry quick;
    quick.retryDelayMs = 1;
    p.start(quick);
    ASSERT_TRUE(p.recorder->waitForEnd());
    EXPECT_EQ(Event::COMPLETE, p.events().back().kind);
    expectTags(messages(p.events()), walkTags(file));
}

// A transfer whose first file is the FLV and whose second file follows
// it: the stream ends with the first file, and a tag cut by that end is
// not sent.
TEST(ZVRtmpFlvManagerTest, EndsWithThePlayedFile)
{
    std::string flv = flvHeader() + tag(18, 0, metadata({0}, {13})) + tag(9, 0, "\x17\x01\0\0\0abc") +
                      tag(8, 5, "\xaf\x01xyz");
    std::string transfer = flv + tag(8, 9, "\xaf\x01 belongs to the next file");
    transfer.resize(3 * PIECE, 'n');
    Player p(transfer);
    p.source->setFileLength(flv.size() + 6);  // and a cut tag header
    p.source->giveAll();
    p.start();
    ASSERT_TRUE(p.recorder->waitForEnd());
    EXPECT_EQ(Event::COMPLETE, p.events().back().kind);
    expectTags(messages(p.events()), walkTags(flv));
    for (ReadRecord const& r : p.source->reads())
        EXPECT_LE(r.offset() + r.length, flv.size() + 6);
}

TEST(ZVRtmpFlvManagerTest, ATagAcrossTwoPiecesIsSentWhole)
{
    std::string file = flvHeader() + tag(18, 0, metadata({0}, {13}));
    // A 300-byte video tag across the first piece's end.
    file += tag(8, 1, std::string(PIECE - file.size() - 15 - 150, 'a'));
    const std::string big = "\x17\x01" + std::string(298, 'v');
    file += tag(9, 2, big);
    Player p(file);
    p.start();
    p.arrive(0);
    ASSERT_TRUE(p.recorder->waitFor([](std::vector<Event> const& e) { return messages(e).size() == 2; }));
    p.core.run([] {});
    EXPECT_EQ(2u, messages(p.events()).size());
    p.arrive(1);
    ASSERT_TRUE(p.recorder->waitForEnd());
    std::vector<Event> sent = messages(p.events());
    ASSERT_EQ(3u, sent.size());
    EXPECT_TRUE(sent[2].body == big);
}

TEST(ZVRtmpFlvManagerTest, NotifyEndPieceChangesNothing)
{
    const std::string& file = sampleFlv();
    Player p(file);
    p.source->giveAll();
    p.start();
    p.core.run([&p] { p.manager->notifyEndPiece(3); });
    ASSERT_TRUE(p.recorder->waitForEnd());
    EXPECT_EQ(Event::COMPLETE, p.events().back().kind);
    expectTags(messages(p.events()), walkTags(file));
}

}  // namespace ZV_UNIT_ID

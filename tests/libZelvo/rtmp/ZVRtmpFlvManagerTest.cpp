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

// The messages are the file's tags, byte for byte, in file order, and the
// stream ends (pieces in any order play the same: ZVRtmpMediaManagerTest).
TEST(ZVRtmpFlvManagerTest, PlaysEveryTagOfTheFile)
{
    const std::string& file = sampleFlv();
    const std::vector<FlvTag> tags = walkTags(file);
    Player p(file);
    p.source->giveAll();
    p.start();
    ASSERT_TRUE(p.recorder->waitForEnd());
    std::vector<Event> ev = p.events();
    ASSERT_EQ(Event::INITIALIZED, ev.front().kind);
    EXPECT_EQ(Event::COMPLETE, ev.back().kind);
    EXPECT_EQ(0u, p.recorder->count(Event::ERROR));
    EXPECT_EQ(1u, p.recorder->count(Event::INITIALIZED));
    expectTags(messages(ev), tags);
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

bool isSequenceHeader(FlvTag const& t)
{
    return t.data.size() > 1 && t.data[1] == 0 &&
           ((t.type == 9 && (uint8_t(t.data[0]) & 0x0F) == 7) || (t.type == 8 && (uint8_t(t.data[0]) >> 4) == 10));
}

// The tags a seek to `time` sends after its marker when the player has had
// none of `had`: the configuration before the key frame (on the seek's
// time line), then the file from the key frame on.
std::vector<FlvTag> seekTags(std::vector<FlvTag> const& tags, size_t key, uint32_t time, bool scriptHad)
{
    std::vector<FlvTag> out;
    for (size_t i = 0; i < key; ++i) {
        if (isSequenceHeader(tags[i]) || (tags[i].type == 18 && !scriptHad && i == 0)) {
            out.push_back(tags[i]);
            out.back().timestamp = time;
        }
    }
    out.insert(out.end(), tags.begin() + key, tags.end());
    return out;
}

// Key frames every 2 s of the sample; a seek lands on the one at or
// before the asked time (the first one when none is), sends its marker
// first, then the sequence headers the player has not had yet (it has had
// the script data tag), then plays from that key frame's tag, dropping what
// was parsed before. Without a key frame index the tags show where the key
// frames are.
TEST(ZVRtmpFlvManagerTest, SeeksToTheKeyFrameAtOrBefore)
{
  for (const bool index : {true, false}) {
    SCOPED_TRACE(index ? "key frame index" : "no key frame index");
    const std::string& file = sampleFlv(index);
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
        // Found by reading, it is the key frame's own time.
        EXPECT_EQ(index ? 2000u * c.key : key.timestamp, sent[1].timestamp);
        EXPECT_NEAR(double(key.timestamp), double(sent[1].timestamp), 40.0);
        EXPECT_TRUE(sent[1].body.empty());
        std::vector<Event> rest(sent.begin() + 2, sent.end());
        expectTags(rest, seekTags(tags, keys[c.key], sent[1].timestamp, true));
    }
  }
}

// A player that asks for its start with the play asks before anything of
// the file is in: the seek waits for the metadata, and the stream starts
// with the marker, the script data tag and the sequence headers, then the
// key frame, with or without a key frame index.
TEST(ZVRtmpFlvManagerTest, ASeekWithThePlayStartsWithTheConfiguration)
{
    for (const bool index : {true, false}) {
        SCOPED_TRACE(index ? "key frame index" : "no key frame index");
        const std::string& file = sampleFlv(index);
        const std::vector<FlvTag> tags = walkTags(file);
        size_t key = 0;
        for (size_t i = 0; i < tags.size(); ++i)
            if (isKeyFrameTag(tags[i]) && tags[i].timestamp <= 7000)
                key = i;
        ASSERT_GT(tags[key].timestamp, 5000u);
        Player p(file, false);
        p.start();
        p.core.run([&p] {
            p.manager->getNextFrame(false);
            p.manager->seek(7000);
        });
        EXPECT_TRUE(messages(p.events()).empty());
        p.arriveAll();
        p.recorder->setDrive(true);
        p.core.run([&p] { p.manager->getNextFrame(false); });
        ASSERT_TRUE(p.recorder->waitForEnd());
        EXPECT_EQ(Event::COMPLETE, p.events().back().kind);
        EXPECT_EQ(1u, p.recorder->count(Event::INITIALIZED));
        const std::vector<Event> sent = messages(p.events());
        ASSERT_GE(sent.size(), 5u);
        EXPECT_EQ(8, sent[0].type);
        EXPECT_TRUE(sent[0].body.empty());
        EXPECT_EQ(index ? 6000u : tags[key].timestamp, sent[0].timestamp);
        const std::vector<FlvTag> want = seekTags(tags, key, sent[0].timestamp, false);
        ASSERT_EQ(18, want[0].type);
        expectTags(std::vector<Event>(sent.begin() + 1, sent.end()), want);
    }
}

// A file of audio alone without an index, played from its start: a seek
// goes to the audio tag at most a second before the asked time, found among
// the tags already read or by reading on; the player has had the AAC
// configuration, which is not sent again.
TEST(ZVRtmpFlvManagerTest, SeeksInAudioWithoutAnIndexByReadingTheTags)
{
    std::string file = flvHeader() + tag(18, 0, ZVAmf0::String("onCuePoint").emit()->str());
    file += tag(8, 0, std::string("\xAF\x00\x12\x10", 4));
    // A tag each 250 ms, some 11 to a piece.
    for (uint32_t t = 0; t <= 9000; t += 250) {
        file += tag(8, t, std::string("\xAF\x01", 2) + std::string(6000, char(t / 250)));
    }
    const std::vector<FlvTag> tags = walkTags(file);
    ASSERT_EQ(39u, tags.size());
    struct Case {
        const char* name;
        double ms;
        uint32_t marker;
    };
    const Case cases[] = {
        {"among the tags read", 1200, 1000},
        {"read on to find", 6900, 6000},
        {"before the first", 0, 0},
        {"past the end", 60000, 9000},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Player p(file, false);
        p.source->giveAll();
        p.start();
        ASSERT_TRUE(p.recorder->waitFor([](std::vector<Event> const& e) { return !e.empty(); }));
        // The script data tag, the configuration and the first two seconds.
        for (int i = 0; i < 11; ++i) {
            p.core.run([&p] { p.manager->getNextFrame(false); });
            ASSERT_TRUE(p.recorder->waitFor([i](std::vector<Event> const& e) { return messages(e).size() > size_t(i); }));
        }
        p.core.run([&p, &c] { p.manager->seek(c.ms); });
        p.recorder->setDrive(true);
        p.core.run([&p] { p.manager->getNextFrame(false); });
        ASSERT_TRUE(p.recorder->waitForEnd());
        const std::vector<Event> sent = messages(p.events());
        ASSERT_GT(sent.size(), 12u);
        EXPECT_EQ(c.marker, sent[11].timestamp);
        EXPECT_TRUE(sent[11].body.empty());
        const size_t from = 2 + c.marker / 250;
        expectTags(std::vector<Event>(sent.begin() + 12, sent.end()),
                   std::vector<FlvTag>(tags.begin() + from, tags.end()));
    }
}

// The key frame index of hand-made metadata: the marker's time and the
// position reading restarts at. An index that cannot be used makes the
// manager read the tags instead, which find the file's one key frame.
TEST(ZVRtmpFlvManagerTest, SeekPositionsFromTheKeyFrameIndex)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<double> times, positions;
        double ms;
        uint32_t markerMs;
        uint64_t readFrom;  // 0: the key frame's tag, found by reading the tags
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
        const uint64_t keyAt = file.size();
        file += tag(9, 0, "\x17\x01\0\0\0frame");
        // A frame far past the asked times fills the file to 10000 bytes.
        file += tag(9, 20000, std::string("\x27\x01\0\0\0", 5) + std::string(10000 - file.size() - 20, 'f'));
        ASSERT_EQ(10000u, file.size());
        Player p(file, false);
        p.source->giveAll();
        p.start();
        ASSERT_TRUE(p.recorder->waitFor([](std::vector<Event> const& e) { return !e.empty(); }));
        p.core.run([&] { p.manager->seek(c.ms); });
        ASSERT_TRUE(p.recorder->waitFor([](std::vector<Event> const& e) { return !messages(e).empty(); }));
        std::vector<Event> sent;
        std::vector<ReadRecord> reads;
        p.core.run([&] {
            sent = messages(p.events());
            reads = p.source->reads();
        });
        EXPECT_EQ(c.markerMs, sent[0].timestamp);
        EXPECT_TRUE(sent[0].body.empty());
        // Playing goes on from the read that followed the marker.
        EXPECT_EQ(c.readFrom == 0 ? keyAt : c.readFrom, reads.back().offset());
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

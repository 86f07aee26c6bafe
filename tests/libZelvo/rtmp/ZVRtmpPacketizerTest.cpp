/*
 * Checks how RTMP messages are cut into chunks, first byte by byte and then by letting real
 * players read a served stream. The byte tests build a message, pass it through chunksOf() and
 * compare the returned strings with literal headers and sizes. The player tests turn an
 * ffmpeg-made FLV into a session plus the packet lines expected from it, serve that session on a
 * local port and compare what ffprobe reports. Both player tests shift the clip so that its times
 * cross 0xFFFFFF, where the 3-byte timestamp field runs out.
 */
#include "ZVRtmpPacketizer.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "ZVFlv.h"
#include "ZVRtmpTestPeer.h"

namespace ZV_UNIT_ID {

namespace {

// Runs one message through a fresh packetizer and returns what the listener received, one string
// per chunk in sending order. The chunk size has to be set before send(), since the cutting
// happens there.
std::vector<std::string> chunksOf(const boost::shared_ptr<ZVRtmp::Object>& message, uint32_t chunkSize)
{
    struct Split : public ZVRtmpPacketizerListener {
        // The copy takes an explicit length because chunk headers are full of zero bytes, which
        // would end a C string early.
        void onPacket(boost::shared_ptr<ZVBuf>& chunk) override { chunks.push_back(std::string(chunk->data, chunk->length)); }
        std::vector<std::string> chunks;
    };
    boost::shared_ptr<Split> split = boost::make_shared<Split>();
    ZVRtmpPacketizer p(split);
    p.chunkSize = chunkSize;
    p.send(message);
    return split->chunks;
}

// An AMF0 string takes a marker byte and a 2-byte length before its text, so 200 gives 197
// characters and encodes to exactly 200 bytes. The size must be at least 3, or the subtraction
// wraps around.
ZVAmf0::DataList bodyOfSize(size_t size)
{
    return ZVAmf0::DataList(1, boost::make_shared<ZVAmf0::String>(std::string(size - 3, 'i')));
}

// The audio and video tags of an ffmpeg-made FLV as RTMP messages moved to
// start at `base`, and the "codec_type,pts" lines ffprobe must report.
void sessionFromFlv(const std::string& file, uint32_t base, ZVRtmpTestServer::Session& session,
                    std::multiset<std::string>& expected)
{
    // The FLV file header is consumed first so that the chain starts at the first tag. The loop
    // then ends at the first parse result other than done, which includes running out of data.
    ZVBufChain chain;
    chain.put(ZVByteRange(file));
    chain.consume(ZVFlv::getDataOffset(ZVByteRange(file)));
    boost::shared_ptr<ZVFlv::Tag> tag;
    ZVParseReason why = ZV_PARSE_REASON_NONE;
    while (ZVFlv::Tag::parse(chain, &tag, &why) == ZV_PARSE_DONE) {
        // This is the tag's decode time, while ffprobe prints the presentation time. The two agree
        // only for frames whose composition offset is zero, so the clip must have no reordered
        // frames.
        const uint32_t ts = base + tag->timestamp;
        if (tag->type() == ZVFlv::Tag::VIDEO) {
            const ZVBuf& d = static_cast<ZVFlv::VideoTag&>(*tag).data;
            session.media.push_back(boost::make_shared<ZVRtmp::VideoData>(6, ts, false, 1, ZVByteRange(d)));
            // sequence headers become codec data and the end-of-sequence
            // marker is dropped: only NAL unit messages are packets
            if (d.length > 1 && d.data[1] == 1)
                expected.insert("video," + std::to_string(ts));
        } else if (tag->type() == ZVFlv::Tag::AUDIO) {
            const ZVBuf& d = static_cast<ZVFlv::AudioTag&>(*tag).data;
            session.media.push_back(boost::make_shared<ZVRtmp::AudioData>(4, ts, false, 1, ZVByteRange(d)));
            // For AAC the second byte is 0 for the decoder configuration and 1 for raw frames, so
            // the same test as for video picks the real packets.
            if (d.length > 1 && d.data[1] == 1)
                expected.insert("audio," + std::to_string(ts));
        }
    }
}

// A multiset ignores the order in which audio and video lines interleave but still counts
// duplicates, so a packet delivered twice shows up as a difference.
std::multiset<std::string> linesOf(const std::string& text)
{
    std::istringstream lines(text);
    std::multiset<std::string> got;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            got.insert(line);
    return got;
}

} // namespace

TEST(ZVRtmpPacketizerTest, CutsCommandsIntoChunks)
{
    const ZVAmf0::DataList values = bodyOfSize(200);
    std::vector<std::string> c =
        chunksOf(boost::make_shared<ZVRtmp::Invoke>(3, 0, false, 200, 0, values), 128);
    ASSERT_EQ(2u, c.size());
    // Full header: format 0 on chunk stream 3, a 3-byte timestamp, the length 0x0000C8 = 200, type
    // 0x14 for a command and a 4-byte stream id. The literal needs its length given because of the
    // embedded zeros.
    EXPECT_EQ(std::string("\x03\x00\x00\x00\x00\x00\xC8\x14\x00\x00\x00\x00", 12), c[0].substr(0, 12));
    EXPECT_EQ(12u + 128, c[0].size());
    // A continuation chunk has a 1-byte header, format 3 in the top two bits: 0xC0 | 3 = 0xC3. It
    // carries the remaining 200 - 128 = 72 bytes.
    EXPECT_EQ('\xC3', c[1][0]);
    EXPECT_EQ(1u + 72, c[1].size());

    // With the third argument true the header drops the stream id and uses format 1: 0x40 | 3 =
    // 0x43, 8 bytes in all.
    c = chunksOf(boost::make_shared<ZVRtmp::Invoke>(3, 0, true, 200, 0, values), 128);
    ASSERT_EQ(2u, c.size());
    EXPECT_EQ(std::string("\x43\x00\x00\x00\x00\x00\xC8\x14", 8), c[0].substr(0, 8));
    EXPECT_EQ(8u + 128, c[0].size());

    // an empty body is one chunk: the header alone
    c = chunksOf(boost::make_shared<ZVRtmp::Invoke>(3, 0, false, 0, 0, ZVAmf0::DataList()), 128);
    ASSERT_EQ(1u, c.size());
    EXPECT_EQ(12u, c[0].size());

    // This body needs more than 16 bits of length and leaves 70000 - 65536 = 4464 bytes for the
    // second chunk.
    const std::string big(70000, 'b');
    c = chunksOf(boost::make_shared<ZVRtmp::FlvTags>(7, 0u, false, 1, ZVByteRange(big)), 65536);
    ASSERT_EQ(2u, c.size());
    EXPECT_EQ(12u + 65536, c[0].size());
    EXPECT_EQ(1u + 4464, c[1].size());
}

TEST(ZVRtmpPacketizerTest, HeaderForms)
{
    boost::shared_ptr<ZVRtmp::BytesRead> br = boost::make_shared<ZVRtmp::BytesRead>(2, 0, true, 4, 0);
    br->count = 0x01020304;
    std::vector<std::string> c = chunksOf(br, 128);
    ASSERT_EQ(1u, c.size());
    EXPECT_EQ(std::string("\x42\x00\x00\x00\x00\x00\x04\x03\x01\x02\x03\x04", 12), c[0]);

    // user control messages always take the 8-byte header
    c = chunksOf(boost::make_shared<ZVRtmp::Ping>(ZVRtmp::Ping::CLEAR_STREAM, 1), 128);
    ASSERT_EQ(1u, c.size());
    EXPECT_EQ(std::string("\x42\x00\x00\x00\x00\x00\x06\x04\x00\x00\x00\x00\x00\x01", 14), c[0]);

    // The 6-byte body is a 2-byte event type and a 4-byte stream id. A chunk size of 4 cuts
    // through the id, leaving its last two bytes for the second chunk.
    c = chunksOf(boost::make_shared<ZVRtmp::Ping>(ZVRtmp::Ping::CLEAR_STREAM, 1), 4);
    ASSERT_EQ(2u, c.size());
    EXPECT_EQ(std::string("\x42\x00\x00\x00\x00\x00\x06\x04\x00\x00\x00\x00", 12), c[0]);
    EXPECT_EQ(std::string("\xC2\x00\x01", 3), c[1]);

    // the message stream id is little-endian in the 12-byte header
    c = chunksOf(boost::make_shared<ZVRtmp::FlvTags>(5, 0x123456u, false, 0x01020304, ZVByteRange(std::string("x"))),
                 128);
    EXPECT_EQ(std::string("\x05\x12\x34\x56\x00\x00\x01\x16\x04\x03\x02\x01x", 13), c[0]);
}

TEST(ZVRtmpPacketizerTest, ExtendedTimestampInEveryChunk)
{
    struct Case {
        int32_t timestamp;
        std::string field;      // the 3 header bytes
        std::string extended;   // behind each header
    };
    // 0xFFFFFF in the field is the mark that a 4-byte time follows, so that value itself must
    // already use the extended form. 0xFFFFFE is the last time that fits the field directly.
    const Case cases[] = {
        {16777216, "\xFF\xFF\xFF", std::string("\x01\x00\x00\x00", 4)},
        {0xFFFFFF, "\xFF\xFF\xFF", std::string("\x00\xFF\xFF\xFF", 4)},
        {0xFFFFFE, "\xFF\xFF\xFE", ""},
        {-5, std::string("\x00\x00\x00", 3), ""},   // clamped to 0
    };
    // At 128 bytes per chunk this makes 128 + 128 + 44, so there are two continuation chunks to
    // check.
    const std::string payload(300, 'p');
    for (const Case& k : cases) {
        SCOPED_TRACE(k.timestamp);
        std::vector<std::string> c =
            chunksOf(boost::make_shared<ZVRtmp::FlvTags>(6, static_cast<uint32_t>(k.timestamp), false, 1,
                                                         ZVByteRange(payload)), 128);
        ASSERT_EQ(3u, c.size());
        EXPECT_EQ(k.field, c[0].substr(1, 3));
        EXPECT_EQ(k.extended, c[0].substr(12, k.extended.size()));
        EXPECT_EQ(12 + k.extended.size() + 128, c[0].size());
        // Continuation chunks repeat the extended time after their 1-byte header. A reader that
        // expects it there would otherwise take four payload bytes for it.
        for (size_t i = 1; i < c.size(); ++i) {
            EXPECT_EQ('\xC6', c[i][0]);
            EXPECT_EQ(k.extended, c[i].substr(1, k.extended.size()));
        }
        EXPECT_EQ(1 + k.extended.size() + 44, c[2].size());
    }
}

// The writer's stream, with timestamps running across 0xFFFFFF, played to
// ffprobe by a small test server: the packets come back with our times.
TEST(ZVRtmpPacketizerTest, FfprobeReadsTimestampsAroundTheExtendedLimit)
{
    ZVRtmpTestDir dir;
    const std::string flv = dir.makeFlv("src.flv");
    ASSERT_FALSE(flv.empty());
    ZVRtmpTestServer::Session session;
    std::multiset<std::string> expected;
    // A tag at 400 ms lands exactly on 0xFFFFFF, so earlier tags use the plain field and later
    // ones the extended form within one stream.
    sessionFromFlv(ZVRtmpTest_readFile(flv), 0xFFFFFF - 400, session, expected);
    // Guards against a clip that yields few or no packets, where the comparison below would prove
    // little.
    ASSERT_GT(expected.size(), 20u);

    ZVRtmpTestServer server;
    ASSERT_TRUE(server.listen());
    // The port has to be listening before the player starts, and the session is served before
    // wait() because the player needs the stream to finish.
    ZVRtmpTestProcess probe("ffprobe -v error -rw_timeout 3000000 -show_entries packet=codec_type,pts -of csv=p=0 "
                            "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/app/stream 2>/dev/null");
    ASSERT_TRUE(server.serve(session)) << server.error;
    const std::multiset<std::string> got = linesOf(probe.wait());
    std::vector<std::string> missing, extra;
    // set_difference needs both ranges sorted, which the multisets guarantee. Taking it both ways
    // tells lost packets from invented or mistimed ones.
    std::set_difference(expected.begin(), expected.end(), got.begin(), got.end(), std::back_inserter(missing));
    std::set_difference(got.begin(), got.end(), expected.begin(), expected.end(), std::back_inserter(extra));
    EXPECT_TRUE(missing.empty()) << "first missing: " << (missing.empty() ? "" : missing.front());
    EXPECT_TRUE(extra.empty()) << "first extra: " << (extra.empty() ? "" : extra.front());
}

// rtmpdump records the served stream (our own chunk size announced first) to
// an FLV file, and ffprobe finds every packet in it at its time.
TEST(ZVRtmpPacketizerTest, RtmpdumpRecordsTheServedStream)
{
    ZVRtmpTestDir dir;
    const std::string flv = dir.makeFlv("src.flv");
    ASSERT_FALSE(flv.empty());
    ZVRtmpTestServer::Session session;
    session.outChunkSize = 4096;
    std::multiset<std::string> expected;
    sessionFromFlv(ZVRtmpTest_readFile(flv), 0xFFFFFF - 400, session, expected);
    ASSERT_GT(expected.size(), 20u);

    ZVRtmpTestServer server;
    ASSERT_TRUE(server.listen());
    const std::string out = dir.file("dump.flv");
    ZVRtmpTestProcess dump("rtmpdump -q -m 3 -r rtmp://127.0.0.1:" + std::to_string(server.port()) +
                           "/app/stream -o '" + out + "' 2>&1");
    ASSERT_TRUE(server.serve(session)) << server.error;
    // The recorder must have exited before ffprobe opens its file, or the tail could still be
    // unwritten.
    dump.wait();
    ZVRtmpTestProcess probe("ffprobe -v error -show_entries packet=codec_type,pts -of csv=p=0 '" + out + "'");
    EXPECT_EQ(expected, linesOf(probe.wait()));
}

}  // namespace ZV_UNIT_ID

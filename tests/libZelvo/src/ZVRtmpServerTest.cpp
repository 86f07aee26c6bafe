#include "ZVRtmpServer.h"

#include <gtest/gtest.h>

#include <sstream>

#include "ZVRtmpServerTestSupport.h"
#include "ZVRtmpTestPeer.h"

using zvrtmp::Tag;

namespace {

// A 12-second H.264 + AAC clip with a key frame every second, as the
// synthetic manager's fixed frames.
class ZVRtmpPlayerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new ZVRtmpTestDir();
        const std::string flv = s_dir->makeFlv("clip.flv", "-t 12 -g 25");
        s_frames = new std::vector<Tag>(zvrtmp::readFlvTags(ZVRtmpTest_readFile(flv)));
    }
    static void TearDownTestSuite()
    {
        delete s_frames;
        delete s_dir;
    }
    void SetUp() override
    {
        ASSERT_GT(s_frames->size(), 300u) << "ffmpeg made no clip";
        h.access->frames = s_frames;
        hash = h.addTorrent(torrent);
    }

    std::string url() const { return "rtmp://127.0.0.1:" + std::to_string(h.port) + "/app/clip"; }
    std::string tcUrl() const { return h.tcUrl("mimeType=video/x-flv&torrentId=" + hash.longHex()); }

    // The frames a player turns into packets: (kind, dts) of every AVC NAL
    // unit tag and AAC raw tag.
    static std::vector<std::string> packetsOf(const std::vector<Tag>& tags, uint32_t from = 0)
    {
        std::vector<std::string> out;
        for (size_t i = 0; i < tags.size(); ++i) {
            const Tag& t = tags[i];
            if ((t.type != 8 && t.type != 9) || t.body.size() < 2 || t.body[1] != 1 || t.timestamp < from)
                continue;
            const size_t header = t.type == 9 ? 5 : 2;
            std::ostringstream line;
            line << (t.type == 9 ? "video," : "audio,") << t.timestamp << "," << t.body.size() - header;
            out.push_back(line.str());
        }
        return out;
    }

    static ZVRtmpTestDir* s_dir;
    static std::vector<Tag>* s_frames;
    zvrtmp::ServerHarness h;
    zvrtmp::FakeTorrent torrent;
    ZVTorrentHash hash;
};

ZVRtmpTestDir* ZVRtmpPlayerTest::s_dir = 0;
std::vector<Tag>* ZVRtmpPlayerTest::s_frames = 0;

TEST_F(ZVRtmpPlayerTest, FfprobeListsEveryPacketOfTheStream)
{
    ZVRtmpTestProcess probe("ffprobe -v error -rtmp_tcurl '" + tcUrl() + "' -show_entries packet=codec_type,dts,size"
                            " -of csv=p=0 '" + url() + "' 2>&1");
    const std::string out = probe.wait();
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    std::vector<std::string> want = packetsOf(*s_frames);
    std::sort(want.begin(), want.end());
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(want, lines) << out.substr(0, 2000);
    EXPECT_EQ(1, h.access->adopted);
}

} // namespace

namespace {

// rtmpdump's file holds the tags it received, header and all: it must be
// the stream as the manager sent it, from the first tag to the last.
struct RtmpdumpCase {
    const char* name;
    const char* options;   // -w/-x ask for the digest handshake
};

TEST_F(ZVRtmpPlayerTest, RtmpdumpWritesAFileEqualToTheStream)
{
    const RtmpdumpCase cases[] = {
        {"plain handshake", ""},
        {"digest handshake", "-w 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef -x 4096"},
    };
    for (const RtmpdumpCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = s_dir->file(std::string("dump-") + (c.options[0] ? "digest" : "plain") + ".flv");
        ZVRtmpTestProcess dump("rtmpdump -q -r '" + url() + "' -t '" + tcUrl() + "' " + c.options + " -o '" + out +
                               "' 2>&1; echo exit=$?");
        const std::string log = dump.wait();
        // rtmpdump keeps every tag but the closing end-of-sequence one, and
        // calls a file whose last time falls short of the metadata's
        // duration by a frame "incomplete" (exit 2): both are its own ways.
        EXPECT_TRUE(log.find("exit=0") != std::string::npos || log.find("exit=2") != std::string::npos) << log;
        const std::vector<Tag> got = zvrtmp::readFlvTags(ZVRtmpTest_readFile(out));
        std::vector<Tag> want;
        for (size_t i = 0; i < s_frames->size(); ++i)
            if (!((*s_frames)[i].type == 9 && (*s_frames)[i].body.size() > 1 && (*s_frames)[i].body[1] == 2))
                want.push_back((*s_frames)[i]);
        ASSERT_EQ(want.size(), got.size()) << log;
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(want[i].type, got[i].type) << "tag " << i;
            ASSERT_EQ(want[i].timestamp, got[i].timestamp) << "tag " << i;
            ASSERT_TRUE(want[i].body == got[i].body) << "tag " << i;
        }
    }
    EXPECT_EQ(2, h.access->adopted);
}

TEST_F(ZVRtmpPlayerTest, RtmpdumpStartsAtTheRequestedSecond)
{
    const std::string out = s_dir->file("from10.flv");
    ZVRtmpTestProcess dump("rtmpdump -q -r '" + url() + "' -t '" + tcUrl() + "' -A 10 -o '" + out + "' 2>&1");
    const std::string log = dump.wait();
    std::vector<Tag> got = zvrtmp::readFlvTags(ZVRtmpTest_readFile(out));
    // rtmpdump counts the file's clock from the start it asked for.
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i].type != 18)
            got[i].timestamp -= 10000;
    uint32_t keyFrame = 0;
    for (size_t i = 0; i < s_frames->size(); ++i)
        if (zvrtmp::isVideoKeyFrame((*s_frames)[i]) && (*s_frames)[i].body[1] == 1 && (*s_frames)[i].timestamp <= 10000)
            keyFrame = (*s_frames)[i].timestamp;
    ASSERT_GT(keyFrame, 8000u);
    EXPECT_EQ(packetsOf(*s_frames, keyFrame), packetsOf(got)) << log;
    ASSERT_TRUE(h.withManager(0, [](zvrtmp::SyntheticManager& m) {
        EXPECT_EQ(1, m.seeks);
        EXPECT_EQ(10000, m.lastSeek);
    }));
}

} // namespace

/*
 * Runs real RTMP clients against an in-process server and compares what they receive with the
 * frames the synthetic manager was given. Each fixture points the harness at a frame list and
 * registers a fake torrent, whose hash then goes into the tcUrl that binds a connection to the
 * transfer. ffprobe and rtmpdump check content, timing and start position; a python script steers
 * seek, pause and refused connects and prints lines the tests examine. The last test uses bare
 * sockets to check the limit on unbound connections.
 */
#include "ZVRtmpServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include <boost/asio/ip/tcp.hpp>

#include "ZVRtmpServerTestSupport.h"
#include "ZVRtmpTestPeer.h"
#include "ZVTestCommand.h"

namespace ZV_UNIT_ID {

using zvrtmp::Tag;

namespace {

// A 12-second H.264 + AAC clip with a key frame every second, as the
// synthetic manager's fixed frames.
class ZVRtmpPlayerTest : public ::testing::Test {
protected:
    // The clip is generated once and read into memory for all tests of the suite, which share it
    // and must not change it. Each test still gets its own harness and torrent.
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
        // A fatal failure in SetUp() keeps the test body from running, so no player is started
        // against an empty stream.
        ASSERT_GT(s_frames->size(), 300u) << "ffmpeg made no clip";
        h.access->frames = s_frames;
        hash = h.addTorrent(torrent);
    }

    std::string url() const { return "rtmp://127.0.0.1:" + std::to_string(h.port) + "/app/clip"; }
    // The transfer is chosen by the torrentId in this query, not by the path in url(), so each
    // player must be handed both.
    std::string tcUrl() const { return h.tcUrl("mimeType=video/x-flv&torrentId=" + hash.longHex()); }

    // The frames a player turns into packets: (kind, dts) of every AVC NAL
    // unit tag and AAC raw tag.
    static std::vector<std::string> packetsOf(const std::vector<Tag>& tags, uint32_t from = 0)
    {
        // Sizes are counted without the codec header, as a demuxer reports them. A video tag of
        // 1005 body bytes at 40 ms becomes "video,40,1000".
        std::vector<std::string> out;
        for (size_t i = 0; i < tags.size(); ++i) {
            const Tag& t = tags[i];
            if ((t.type != 8 && t.type != 9) || t.body.size() < 2 || t.body[1] != 1 || t.timestamp < from)
                continue;
            // Video has a frame and codec byte, a packet type and a 3-byte composition offset
            // before the data; AAC has a format byte and a packet type.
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
    // Error output is merged into the listing, so any complaint from ffprobe becomes an extra line
    // and fails the comparison.
    ZVRtmpTestProcess probe("ffprobe -v error -rtmp_tcurl '" + tcUrl() + "' -show_entries packet=codec_type,dts,size"
                            " -of csv=p=0 '" + url() + "' 2>&1");
    const std::string out = probe.wait();
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    std::vector<std::string> want = packetsOf(*s_frames);
    // Both sides are sorted because ffprobe may interleave audio and video differently; a missing,
    // extra or altered packet still shows.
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
        // The shell appends the exit status to the output, which lets the check below read it from
        // the log.
        ZVRtmpTestProcess dump("rtmpdump -q -r '" + url() + "' -t '" + tcUrl() + "' " + c.options + " -o '" + out +
                               "' 2>&1; echo exit=$?");
        const std::string log = dump.wait();
        // rtmpdump keeps every tag but the closing end-of-sequence one, and
        // calls a file whose last time falls short of the metadata's
        // duration by a frame "incomplete" (exit 2): both are its own ways.
        EXPECT_TRUE(log.find("exit=0") != std::string::npos || log.find("exit=2") != std::string::npos) << log;
        const std::vector<Tag> got = zvrtmp::readFlvTags(ZVRtmpTest_readFile(out));
        // The expected list leaves out video tags with packet type 2, the end-of-sequence marker
        // that rtmpdump does not write.
        std::vector<Tag> want;
        for (size_t i = 0; i < s_frames->size(); ++i)
            if (!((*s_frames)[i].type == 9 && (*s_frames)[i].body.size() > 1 && (*s_frames)[i].body[1] == 2))
                want.push_back((*s_frames)[i]);
        // Must be fatal: the loop below indexes want by positions in got.
        ASSERT_EQ(want.size(), got.size()) << log;
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(want[i].type, got[i].type) << "tag " << i;
            ASSERT_EQ(want[i].timestamp, got[i].timestamp) << "tag " << i;
            ASSERT_TRUE(want[i].body == got[i].body) << "tag " << i;
        }
    }
    // Both handshake cases ran against the same harness, one adoption for each.
    EXPECT_EQ(2, h.access->adopted);
}

// Playback has to begin on a key frame, so the stream is expected from the last one at or before
// the requested second, not from the second itself.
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
    // Later matches overwrite earlier ones, leaving the last key frame not after 10000 ms. The
    // packet type check skips the sequence header, which also carries the key frame flag.
    uint32_t keyFrame = 0;
    for (size_t i = 0; i < s_frames->size(); ++i)
        if (zvrtmp::isVideoKeyFrame((*s_frames)[i]) && (*s_frames)[i].body[1] == 1 && (*s_frames)[i].timestamp <= 10000)
            keyFrame = (*s_frames)[i].timestamp;
    // The clip has a key frame every second, so a much earlier result would mean that the search
    // or the clip went wrong.
    ASSERT_GT(keyFrame, 8000u);
    // Compared unsorted, so the order of the packets in the file counts too.
    EXPECT_EQ(packetsOf(*s_frames, keyFrame), packetsOf(got)) << log;
    // The manager gets the requested position in milliseconds, 10 s as 10000, in a single seek.
    ASSERT_TRUE(h.withManager(0, [](zvrtmp::SyntheticManager& m) {
        EXPECT_EQ(1, m.seeks);
        EXPECT_EQ(10000, m.lastSeek);
    }));
}

} // namespace

namespace {

// The test's own python player, steering a long synthetic stream.
class ZVRtmpPythonClientTest : public ::testing::Test {
protected:
    ZVRtmpPythonClientTest() : frames(zvrtmp::fixedFrames(3600, 2000))
    {
        h.access->frames = &frames;
        hash = h.addTorrent(torrent);
    }
    // The client's lines without their times; times[i] is line i's.
    std::vector<std::string> run(const std::string& query, const std::string& steps)
    {
        // The script takes the port, the tcUrl and then the steps to perform in order. Its error
        // output is merged in, so a python traceback ends up among the returned lines.
        ZVRtmpTestProcess client("python3 " ZV_TEST_DATA_DIR "/rtmp/rtmp_client.py " + std::to_string(h.port) + " '" +
                                 h.tcUrl(query) + "' " + steps + " 2>&1");
        std::vector<std::string> lines;
        times.clear();
        std::istringstream in(client.wait());
        for (std::string line; std::getline(in, line);) {
            // A line such as "0.25 closed" is split into the time 0.25 and the text "closed". A
            // line without a space is kept whole, so both vectors stay the same length.
            const size_t space = line.find(' ');
            times.push_back(std::atof(line.substr(0, space).c_str()));
            lines.push_back(space == std::string::npos ? line : line.substr(space + 1));
        }
        return lines;
    }
    std::vector<double> times;
    static bool has(const std::vector<std::string>& lines, const std::string& line)
    {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    static std::string after(const std::vector<std::string>& lines, const std::string& prefix)
    {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].compare(0, prefix.size(), prefix) == 0)
                return lines[i].substr(prefix.size());
        return "<none>";
    }

    // Declared before the harness, which holds a pointer to it: members are destroyed in reverse
    // order, so the frames outlive the server reading them.
    std::vector<Tag> frames;
    zvrtmp::ServerHarness h;
    zvrtmp::FakeTorrent torrent;
    ZVTorrentHash hash;
};

TEST_F(ZVRtmpPythonClientTest, SeekPauseAndUnpause)
{
    const std::vector<std::string> lines =
        run("mimeType=video/mp4&torrentId=" + hash.longHex(), "play clip media 20 seek 1800500 media 60 pause unpause media 200");
    ASSERT_FALSE(lines.empty());
    std::string all;
    for (size_t i = 0; i < lines.size(); ++i)
        all += lines[i] + "\n";
    // "done" as the last line shows that the script got through its steps; otherwise the whole
    // transcript is printed.
    ASSERT_EQ("done", lines.back()) << all;
    EXPECT_TRUE(has(lines, "status NetStream.Seek.Notify|Seeking 1800500 (stream ID: 1).")) << lines.size();
    // The seek to 1800500 falls between key frames, so video resumes from the one 500 ms earlier.
    EXPECT_EQ("1800000", after(lines, "first-video-after-seek "));
    EXPECT_TRUE(has(lines, "status NetStream.Pause.Notify|"));
    EXPECT_TRUE(has(lines, "status NetStream.Unpause.Notify|"));
    // Nothing follows the pause notice until the player unpauses.
    const int paused = std::atoi(after(lines, "counted ").c_str());
    // The first "counted" line belongs to the pause and the second to the unpause, so equal
    // numbers mean no media arrived in between. If the second line is missing, this stays empty
    // and the comparison fails.
    std::string unpausedAt;
    for (size_t i = 0, seen = 0; i < lines.size(); ++i)
        if (lines[i].compare(0, 8, "counted ") == 0 && ++seen == 2)
            unpausedAt = lines[i].substr(8);
    EXPECT_EQ(std::to_string(paused), unpausedAt);
    ASSERT_TRUE(h.withManager(0, [](zvrtmp::SyntheticManager& m) { EXPECT_EQ(1, m.resumes); }));
}

TEST_F(ZVRtmpPythonClientTest, BadKeyIsRefusedWithinASecond)
{
    torrent.encryptsOnDisk = true;
    const std::vector<std::string> lines = run("mimeType=video/mp4&key=0011&torrentId=" + hash.longHex(), "closed");
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ("_error 1 NetConnection.Connect.Rejected", lines[0]);
    EXPECT_EQ("closed", lines[1]);
    EXPECT_EQ("done", lines[2]);
    // times[1] belongs to the "closed" line, so this bounds how long the server takes to drop the
    // refused player.
    EXPECT_LT(times[1], 1.0);

    // An unsupported MIME type must be refused in the same way. run() refills times, so the check
    // below measures this second connection.
    const std::vector<std::string> mime = run("mimeType=video/avi&torrentId=" + hash.longHex(), "closed");
    ASSERT_GE(mime.size(), 2u);
    EXPECT_EQ("_error 1 NetConnection.Connect.Rejected", mime[0]);
    EXPECT_EQ("closed", mime[1]);
    EXPECT_LT(times[1], 1.0);
}

} // namespace

// Connections that never bind to a transfer may each hold megabytes of
// unfinished messages: only so many are held at once, the next is closed,
// and a place frees when one goes.
TEST(ZVRtmpServerLimitTest, HoldsABoundedNumberOfUnboundConnections)
{
    zvrtmp::ServerHarness h;
    boost::asio::io_context io;
    // These sockets connect but send nothing, so they stay unbound and hold their places until
    // destroyed.
    std::vector<std::unique_ptr<boost::asio::ip::tcp::socket> > held;
    const boost::asio::ip::tcp::endpoint server(boost::asio::ip::address_v4::loopback(), h.port);
    for (size_t i = 0; i < ZVRtmpServer::MAX_UNBOUND_CONNS; ++i) {
        held.emplace_back(new boost::asio::ip::tcp::socket(io));
        held.back()->connect(server);
    }
    // connect() can return before the server has accepted the socket, so the count is awaited
    // before the limit is tried.
    ASSERT_TRUE(zvtest::waitUntil([&] { return h.serverConns() == ZVRtmpServer::MAX_UNBOUND_CONNS; }, 10000));
    // The read blocks until the server acts. Either an orderly end or a reset counts as closed,
    // while received data would make this false.
    const auto closedAtOnce = [&] {
        boost::asio::ip::tcp::socket extra(io);
        extra.connect(server);
        char c;
        boost::system::error_code ec;
        extra.read_some(boost::asio::buffer(&c, 1), ec);
        return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
    };
    EXPECT_TRUE(closedAtOnce());
    EXPECT_EQ(ZVRtmpServer::MAX_UNBOUND_CONNS, h.serverConns());

    // Destroying the socket closes it. The drop in the count must be seen before the next connect,
    // or the newcomer could still meet a full server and be closed.
    held.pop_back();
    ASSERT_TRUE(zvtest::waitUntil([&] { return h.serverConns() == ZVRtmpServer::MAX_UNBOUND_CONNS - 1; }, 10000));
    boost::asio::ip::tcp::socket next(io);
    next.connect(server);
    EXPECT_TRUE(zvtest::waitUntil([&] { return h.serverConns() == ZVRtmpServer::MAX_UNBOUND_CONNS; }, 10000));
}

}  // namespace ZV_UNIT_ID

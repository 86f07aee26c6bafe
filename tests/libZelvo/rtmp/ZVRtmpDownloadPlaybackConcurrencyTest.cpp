#include "ZVRtmpMp4Manager.h"
#include "ZVRtmpFlvManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "ZVConnMan.h"
#include "ZVCore.h"
#include "ZVCoreTestSupport.h"
#include "ZVDownloadTestSupport.h"
#include "ZVExtensionManager.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVPackageTestSupport.h"
#include "ZVSeedAndViewer.h"
#include "ZVPackager.h"
#include "ZVPlayerProcess.h"
#include "ZVTorrent.h"
#include "ZVTrackerResponse.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;

namespace {

// One packet as ffprobe lists it, on a millisecond time line.
struct Packet {
    long long pts;
    long long dts;
    bool key;
    unsigned long size;
    bool operator==(const Packet& o) const { return pts == o.pts && dts == o.dts && key == o.key && size == o.size; }
};

std::ostream& operator<<(std::ostream& out, const Packet& p)
{
    return out << "{pts " << p.pts << ", dts " << p.dts << (p.key ? ", key" : "") << ", " << p.size << " bytes}";
}

// The packets of a file by stream kind, in decoding order, moved so that
// the earliest decoding time is 0: an MP4's edit lists may start decoding
// before 0, which an FLV stream cannot carry, and players shift such a
// stream as a whole.
std::map<std::string, std::vector<Packet> > packetTable(const std::string& path)
{
    int status = -1;
    const std::string out = zvtest::run("ffprobe -v error -show_entries packet=codec_type,pts_time,dts_time,flags,size"
                                        " -of csv=p=0 '" + path + "' 2>&1",
                                        &status);
    std::map<std::string, std::vector<Packet> > table;
    EXPECT_EQ(0, status) << "ffprobe must be installed: " << out;
    struct Row {
        std::string kind;
        double pts, dts;
        bool key;
        unsigned long size;
    };
    std::vector<Row> rows;
    double first = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string v; std::getline(fields, v, ',');)
            f.push_back(v);
        if (f.size() < 5 || (f[0] != "video" && f[0] != "audio"))
            continue;
        // The flags' discard mark names what an MP4's edit list cuts (the
        // AAC priming frame): the stream, which has no edit list, leaves it
        // out rather than have it played.
        if (f[4].find('D') != std::string::npos)
            continue;
        const Row r = {f[0], std::stod(f[1]), std::stod(f[2]), f[4].find('K') != std::string::npos,
                       std::stoul(f[3])};
        if (rows.empty() || r.dts < first)
            first = r.dts;
        rows.push_back(r);
    }
    for (const Row& r : rows)
        table[r.kind].push_back(Packet{std::llround((r.pts - first) * 1000), std::llround((r.dts - first) * 1000), r.key,
                                       r.size});
    return table;
}

// Two engines on 127.0.0.1: a seed that holds the media files and sends at
// a capped rate, so pieces trickle in while the player reads, and a viewer
// engine whose local server plays its transfers over RTMP.
class ZVRtmpDownloadPlaybackConcurrencyTest : public ::testing::Test, public zvtest::SeedAndViewer {
protected:
    static const unsigned int SEED_RATE = 512 * 1024;

    ZVRtmpDownloadPlaybackConcurrencyTest() : SeedAndViewer(SEED_RATE)
    {
        static const ZVResult registered = ZVExtensionManager::initApp();
        (void)registered;
        if (getenv("ZV_TEST_DEBUG"))
            ZVLog_logLevels(true, true, true, true);
    }
    // A clip made by ffmpeg: H.264 with its default B-frames and AAC, in
    // the muxer's own layout (an MP4's movie box after the media data).
    std::string makeClip(const std::string& name)
    {
        const std::string path = (dir / name).string();
        int status = -1;
        const std::string out = zvtest::run(
            "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25"
            " -f lavfi -i sine=frequency=440:sample_rate=44100 -t 8 -c:v libx264 -preset veryfast -pix_fmt yuv420p"
            " -b:v 1M -g 50 -c:a aac -ac 2 -b:a 64k '" + path + "' 2>&1",
            &status);
        EXPECT_EQ(0, status) << "ffmpeg must be installed: " << out;
        return status == 0 ? path : std::string();
    }

    // An FLV of H.264 and AAC with a key frame every 2 s, with or without
    // ffmpeg's key frame index in its metadata.
    std::string makeFlv(const std::string& name, int seconds, bool index)
    {
        const std::string path = (dir / name).string();
        int status = -1;
        const std::string out = zvtest::run(
            "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25"
            " -f lavfi -i sine=frequency=" + std::to_string(index ? 440 : 660) + ":sample_rate=44100 -t " +
            std::to_string(seconds) + " -c:v libx264 -preset veryfast -pix_fmt yuv420p -b:v 300k -g 50"
            " -c:a aac -ac 2 -b:a 64k" + (index ? " -flvflags add_keyframe_index" : "") + " '" + path + "' 2>&1",
            &status);
        EXPECT_EQ(0, status) << "ffmpeg must be installed: " << out;
        return status == 0 ? path : std::string();
    }


    uint64_t bytesHave(unsigned int id)
    {
        uint64_t have = 0;
        for (const zvtest::CoreEvent& e : viewerListener->events("bytesArrived"))
            if (e.id == id)
                have = std::max<uint64_t>(have, e.value);
        return have;
    }

    // Whether a player's connection has bound to the transfer (core thread).
    bool playing(unsigned int id)
    {
        ZVTorrent* t = viewer->lookupTorrent(id);
        bool streamed = false;
        if (t != nullptr)
            t->getNetCore()->schedBlock([&] { streamed = t->beingStreamed(); }, true);
        return streamed;
    }

    // How often the viewer engine has said it is busy (false) or idle (true).
    size_t idleReports(bool idle)
    {
        size_t n = 0;
        for (const zvtest::CoreEvent& e : viewerListener->events("idle"))
            n += (e.value != 0) == idle ? 1 : 0;
        return n;
    }

    // ffmpeg copying the transfer's stream from the viewer's local server
    // into an FLV file, as a player reads it.
    std::vector<std::string> copyCommand(const zvtest::MadePackage& p, const std::string& mime, const std::string& out)
    {
        const std::string server = "rtmp://127.0.0.1:" + std::to_string(localPort) + "/app";
        return {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-rtmp_tcurl",
                server + "?mimeType=" + mime + "&torrentId=" + p.hash.longHex(), "-i", server + "/clip", "-c", "copy",
                "-f", "flv", out};
    }

};

}  // namespace

// ffmpeg plays an FLV and a B-frame MP4 through the viewer engine's local
// RTMP server while the viewer downloads them from the seed engine, starting
// before a single piece is there. The engine says it is busy while the
// player watches; the stream ends by itself, and its copy holds every packet
// of the file with the same times, key flags and sizes (composition times
// too, for the B-frames).
TEST_F(ZVRtmpDownloadPlaybackConcurrencyTest, PlaysFlvAndMp4WhileTheyDownloadFromAnotherEngine)
{
    struct Case {
        const char* file;
        const char* mime;
    };
    const Case cases[] = {{"clip.flv", "video/x-flv"}, {"clip.mp4", "video/mp4"}};
    std::vector<zvtest::MadePackage> packages;
    for (const Case& c : cases) {
        const std::string clip = makeClip(c.file);
        ASSERT_FALSE(clip.empty());
        packages.push_back(zvtest::makePackageOfFile(clip, dir / "packages"));
        ASSERT_FALSE(packages.back().packageFile.empty());
        fs::create_directories(dir / "sent");
        fs::copy_file(clip, dir / "sent" / c.file);
    }
    const std::map<std::string, std::vector<Packet> > mp4Source = packetTable((dir / "clip.mp4").string());
    ASSERT_GT(mp4Source.at("video").size(), 150u);
    bool reordered = false;
    for (const Packet& p : mp4Source.at("video"))
        reordered = reordered || p.pts != p.dts;
    ASSERT_TRUE(reordered) << "the MP4 clip has B-frames";

    ASSERT_NO_FATAL_FAILURE(startSeed(packages));
    ASSERT_NO_FATAL_FAILURE(startViewer());
    for (size_t i = 0; i < packages.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.file);
        const zvtest::MadePackage& p = packages[i];
        const unsigned int id = download(p, false);
        ASSERT_NE(0u, id);
        const std::string copy = (dir / (std::string("copy-") + c.file + ".flv")).string();
        zvtest::PlayerProcess player(copyCommand(p, c.mime, copy));
        ASSERT_TRUE(player.started()) << "ffmpeg must be installed";
        ASSERT_TRUE(zvtest::waitUntil([&] { return playing(id); }, 60000)) << "the player never bound";
        // A watched engine is not idle, and is again once its viewer has gone.
        EXPECT_TRUE(zvtest::waitUntil([&] { return idleReports(false) > i; }, 20000));
        EXPECT_EQ(0u, bytesHave(id)) << "playing starts before any piece is in";
        announceSeed(id);
        EXPECT_EQ(0, player.waitExit(120000)) << "the stream ends by itself";
        EXPECT_GT(bytesHave(id), 0u);
        EXPECT_TRUE(zvtest::waitUntil([&] { return idleReports(true) > i; }, 20000));

        const std::map<std::string, std::vector<Packet> > want = packetTable((dir / c.file).string());
        const std::map<std::string, std::vector<Packet> > got = packetTable(copy);
        for (const char* kind : {"video", "audio"}) {
            SCOPED_TRACE(kind);
            ASSERT_TRUE(want.count(kind));
            ASSERT_TRUE(got.count(kind)) << "no " << kind << " in the copy";
            EXPECT_EQ(want.at(kind), got.at(kind));
        }
    }
}

// rtmpdump asks for a start 40 s into an FLV with the play, before the
// viewer has a piece of it, for an FLV with a key frame index and one
// without: the file it writes starts at the key frame at or before 40 s,
// behind the script data tag and the sequence headers, so ffmpeg decodes it
// whole without a complaint.
TEST_F(ZVRtmpDownloadPlaybackConcurrencyTest, RtmpdumpFromASecondOfAnFlvWhileItDownloads)
{
    ASSERT_TRUE(zvtest::haveTool("rtmpdump")) << "rtmpdump must be installed";
    const bool indexes[] = {true, false};
    std::vector<zvtest::MadePackage> packages;
    for (const bool index : indexes) {
        const std::string name = index ? "indexed.flv" : "plain.flv";
        const std::string clip = makeFlv(name, 48, index);
        ASSERT_FALSE(clip.empty());
        ASSERT_EQ(index, zvtest::readFile(clip).find("filepositions") != std::string::npos);
        packages.push_back(zvtest::makePackageOfFile(clip, dir / "packages"));
        ASSERT_FALSE(packages.back().packageFile.empty());
        fs::create_directories(dir / "sent");
        fs::copy_file(clip, dir / "sent" / name);
    }
    ASSERT_NO_FATAL_FAILURE(startSeed(packages));
    ASSERT_NO_FATAL_FAILURE(startViewer());
    for (size_t i = 0; i < packages.size(); ++i) {
        SCOPED_TRACE(indexes[i] ? "key frame index" : "no key frame index");
        const zvtest::MadePackage& p = packages[i];
        const unsigned int id = download(p, false);
        ASSERT_NE(0u, id);
        const std::string out = (dir / ("dump-" + std::to_string(i) + ".flv")).string();
        const std::string server = "rtmp://127.0.0.1:" + std::to_string(localPort) + "/app";
        zvtest::PlayerProcess dump({"rtmpdump", "-q", "-r", server + "/clip", "-t",
                     server + "?mimeType=video/x-flv&torrentId=" + p.hash.longHex(), "-A", "40", "-o", out});
        ASSERT_TRUE(dump.started());
        ASSERT_TRUE(zvtest::waitUntil([&] { return playing(id); }, 60000)) << "rtmpdump never bound";
        EXPECT_EQ(0u, bytesHave(id)) << "the play comes before any piece is in";
        announceSeed(id);
        // 2: rtmpdump finds the file shorter than the metadata's duration.
        const int exit = dump.waitExit(120000);
        EXPECT_TRUE(exit == 0 || exit == 2) << exit;

        int status = -1;
        const std::string start = zvtest::run("ffprobe -v error -show_entries format=start_time:stream=codec_name,width"
                                              " -of csv=p=0 '" + out + "' 2>&1", &status);
        EXPECT_EQ(0, status) << start;
        EXPECT_NE(std::string::npos, start.find("h264,320")) << start;
        EXPECT_NE(std::string::npos, start.find("aac")) << start;
        const std::string decoded = zvtest::run("ffmpeg -hide_banner -v error -i '" + out + "' -f null - 2>&1", &status);
        EXPECT_EQ(0, status) << decoded;
        EXPECT_TRUE(decoded.empty()) << decoded.substr(0, 2000);
        // rtmpdump's clock counts from the start it asked for (80 s for
        // tags sent at 40 s); the media is the source's from its key frame
        // at or before 40 s on, every video packet of it.
        EXPECT_NEAR(80.0, std::atof(start.substr(start.rfind('\n', start.size() - 2) + 1).c_str()), 2.1) << start;
        const std::string sent = (dir / "sent" / (indexes[i] ? "indexed.flv" : "plain.flv")).string();
        const std::vector<Packet> source = packetTable(sent).at("video");
        long long key = -1;
        for (const Packet& v : source)
            if (v.key && v.dts <= 40000)
                key = v.dts;
        ASSERT_GE(key, 38000);
        std::vector<Packet> want;
        for (const Packet& v : source)
            if (v.dts >= key)
                want.push_back(Packet{v.pts - key, v.dts - key, v.key, v.size});
        const std::map<std::string, std::vector<Packet> > got = packetTable(out);
        ASSERT_TRUE(got.count("video"));
        ASSERT_TRUE(got.count("audio"));
        EXPECT_EQ(want, got.at("video"));
    }
}

}  // namespace ZV_UNIT_ID

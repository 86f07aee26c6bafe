#include "ZVHttpStreamOut.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "ZVConnMan.h"
#include "ZVCore.h"
#include "ZVCoreTestSupport.h"
#include "ZVExtensionManager.h"
#include "ZVHttpTestServers.h"
#include "ZVLog.h"
#include "ZVMetaInfo.h"
#include "ZVNetCore.h"
#include "ZVPackageTestSupport.h"
#include "ZVPlayerProcess.h"
#include "ZVSeedAndViewer.h"
#include "ZVTorrent.h"
#include "ZVTrackerResponse.h"
#include "ZVUrlEncoder.h"
#include "ZVTestCommand.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;
typedef std::chrono::steady_clock Clock;

namespace {

double secondsSince(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

uint64_t fileSize(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Two engines on 127.0.0.1: a seed that holds the media and sends at a
// capped rate, and a viewer engine that downloads it with in-order download
// asked for and serves it on its local server while it arrives.
class ZVHttpPlayersConcurrencyTest : public ::testing::Test, public zvtest::SeedAndViewer {
protected:
    static const unsigned int SEED_RATE = 200 * 1000;

    ZVHttpPlayersConcurrencyTest() : SeedAndViewer(SEED_RATE)
    {
        static const ZVResult registered = ZVExtensionManager::initApp();
        (void)registered;
        if (getenv("ZV_TEST_DEBUG"))
            ZVLog_logLevels(true, true, true, true);
    }
    // Seconds of H.264 and AAC at about 130 kB/s, so that the capped seed
    // sends it a little faster than it plays.
    // Each with a tone of its own: transfers of equal content are one.
    std::string makeClip(const std::string& name, double seconds, bool moovFirst, int tone)
    {
        const std::string path = (dir / name).string();
        int status = -1;
        const std::string out = zvtest::run(
            "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25"
            " -f lavfi -i sine=frequency=" + std::to_string(tone) + ":sample_rate=44100 -t " + std::to_string(seconds) +
            " -c:v libx264 -preset veryfast -pix_fmt yuv420p -b:v 1000k -minrate 1000k -maxrate 1000k"
            " -bufsize 500k -x264-params nal-hrd=cbr -g 50 -c:a aac -ac 2 -b:a 64k" +
            (moovFirst ? " -movflags +faststart" : "") + " '" + path + "' 2>&1",
            &status);
        EXPECT_EQ(0, status) << "ffmpeg must be installed: " << out;
        return status == 0 ? path : std::string();
    }

    // Seconds of H.264 (a key frame a second) and AAC in an FLV, at the
    // MP4 clips' rate.
    std::string makeFlvClip(const std::string& name, double seconds, int tone)
    {
        const std::string path = (dir / name).string();
        int status = -1;
        const std::string out = zvtest::run(
            "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25"
            " -f lavfi -i sine=frequency=" + std::to_string(tone) + ":sample_rate=44100 -t " + std::to_string(seconds) +
            " -c:v libx264 -preset veryfast -pix_fmt yuv420p -b:v 1000k -maxrate 1000k -bufsize 500k -g 25"
            " -c:a aac -ac 2 -b:a 64k -f flv '" + path + "' 2>&1",
            &status);
        EXPECT_EQ(0, status) << "ffmpeg must be installed: " << out;
        return status == 0 ? path : std::string();
    }

    // A package of the one file, under the name, with the file in the
    // seed's folder.
    zvtest::MadePackage package(const std::string& clip, const std::string& name)
    {
        zvtest::MadePackage out;
        fs::create_directories(dir / "sent");
        fs::create_directories(dir / "packages");
        const fs::path file = dir / "sent" / name;
        fs::copy_file(clip, file);
        const std::wstring wname = fs::path(name).wstring();
        out.packageFile = dir / "packages" / (wname + L".zelvo");
        ZVPackagerAttributes attributes;
        ZVBuf keyCheck(ZV_KEYCHECK_PLAINTEXT, ZV_KEYCHECK_SIZE);
        ZVBuf pwdCheck(ZV_PASSWORDCHECK_PLAINTEXT, ZV_PASSWORDCHECK_SIZE);
        attributes[ZV_KEYCHECK_ATTRIBUTE] = boost::shared_ptr<ZVBuf>(new ZVBuf(keyCheck));
        bool cancel = false;
        const ZVResult r = ZVPackager_packageFileList(
            {file.wstring()}, {wname}, wname, out.packageFile.wstring(), "http://127.0.0.1:1/announce", L"",
            std::wstring(), attributes, attributes[ZV_KEYCHECK_ATTRIBUTE].get(), &pwdCheck, nullptr, &cancel,
            ZVPackagerProgress(), std::wstring(), false);
        EXPECT_EQ(ZV_OK, r);
        boost::shared_ptr<ZVMetaInfo> mi;
        EXPECT_EQ(ZV_OK, ZVMetaInfo::createFromFile(out.packageFile.wstring(), &mi));
        if (mi)
            out.hash = mi->m_info.m_infoHash;
        out.contents.push_back(zvtest::readFile(file));
        return out;
    }


    uint64_t bytesHave(unsigned int id)
    {
        uint64_t have = 0;
        for (const zvtest::CoreEvent& e : viewerListener->events("bytesArrived"))
            if (e.id == id)
                have = std::max<uint64_t>(have, e.value);
        return have;
    }

    // Whether a stream of the transfer has started (core thread).
    bool streamed(unsigned int id)
    {
        ZVTorrent* t = viewer->lookupTorrent(id);
        bool on = false;
        if (t != nullptr)
            t->getNetCore()->schedBlock([&] { on = t->beingStreamed(); }, true);
        return on;
    }

    std::string streamUrl(const zvtest::MadePackage& p, const std::string& name)
    {
        return "http://127.0.0.1:" + std::to_string(localPort) + "/stream/" + p.hash.longHex() + "/" + name +
               "?mimeType=video/mp4";
    }

};

// VLC refuses to run as root: it runs as an unprivileged user, with a home
// of its own.
std::string vlcCommand(const std::string& home)
{
    const std::string env = "env HOME='" + home + "' XDG_CONFIG_HOME='" + home + "' XDG_CACHE_HOME='" + home + "'";
    return geteuid() == 0 ? "runuser -u nobody -- " + env + " cvlc" : env + " cvlc";
}

}  // namespace

// ffmpeg, mpv and VLC play an MP4 (movie box first, and last, where the
// player reads the end first) over /stream while the viewer downloads it
// from the capped seed: each ends by itself within 1.3 times the media's
// length after the first byte, and VLC never finds its clock late. A plain
// GET of the whole file gets its body from the start while it downloads.
TEST_F(ZVHttpPlayersConcurrencyTest, PlayersPlayMp4WhileItDownloads)
{
    for (const char* tool : {"ffmpeg", "mpv", "cvlc", "curl"})
        ASSERT_TRUE(zvtest::haveTool(tool)) << tool << " must be installed";
    const double seconds = 12;

    const fs::path vlcHome = dir / "vlc-home";
    fs::create_directories(vlcHome);
    ASSERT_EQ(0, ::chmod(vlcHome.string().c_str(), 0777));
    ASSERT_EQ(0, ::chmod(dir.path().string().c_str(), 0755));
    struct Case {
        std::string name, command;
        bool moovFirst;
    };
    const std::string vlc = vlcCommand(vlcHome.string()) +
                            " -I dummy --play-and-exit --vout=dummy --aout=dummy --no-video-title-show -v";
    // vlc-bin alone has no modules: VLC then ends at once, having played
    // nothing. Its cases fail, the others still run.
    int listed = -1;
    const std::string modules = zvtest::run(vlcCommand(vlcHome.string()) + " --list 2>&1", &listed);
    const bool vlcPlays = listed == 0 && modules.find("mp4") != std::string::npos &&
                          modules.find("avcodec") != std::string::npos;
    std::vector<Case> cases;
    for (const bool moovFirst : {true, false}) {
        const std::string layout = moovFirst ? "first" : "last";
        cases.push_back({"ffmpeg-" + layout + ".mp4", "ffmpeg -hide_banner -loglevel error -i", moovFirst});
        cases.push_back({"mpv-" + layout + ".mp4", "mpv --no-config --vo=null --ao=null", moovFirst});
        cases.push_back({"vlc-" + layout + ".mp4", vlc, moovFirst});
    }
    cases.push_back({"curl-last.mp4", "curl -s -o", false});
    std::vector<zvtest::MadePackage> packages;
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string clip = makeClip(cases[i].name, seconds, cases[i].moovFirst, 300 + 40 * int(i));
        ASSERT_FALSE(clip.empty());
        const std::string bytes = zvtest::readFile(clip);
        ASSERT_EQ(cases[i].moovFirst, bytes.find("moov") < bytes.size() / 2) << "where the movie box is";
        ASSERT_GT(bytes.size(), 1500000u);
        packages.push_back(package(clip, cases[i].name));
    }
    ASSERT_NO_FATAL_FAILURE(startSeed(packages));
    ASSERT_NO_FATAL_FAILURE(startViewer());

    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        if (c.command == vlc && !vlcPlays) {
            ADD_FAILURE() << "VLC cannot play here: its modules (vlc-plugin-base) must be installed";
            continue;
        }
        const zvtest::MadePackage& p = packages[i];
        const uint64_t size = p.contents[0].size();
        const unsigned int id = download(p, true);
        ASSERT_NE(0u, id);
        const std::string url = streamUrl(p, c.name);
        const std::string log = (dir / (c.name + ".log")).string();
        const std::string body = (dir / (c.name + ".body")).string();
        const bool isCurl = c.command.compare(0, 4, "curl") == 0;
        std::string command = c.command + " '" + url + "'";
        if (isCurl)
            command = c.command + " '" + body + "' '" + url + "'";
        else if (c.command.compare(0, 6, "ffmpeg") == 0)
            command += " -f null -";
        zvtest::PlayerProcess player(command, log);
        ASSERT_TRUE(player.started());
        ASSERT_TRUE(zvtest::waitUntil([&] { return streamed(id); }, 20000)) << "the player never asked";
        announceSeed(id);
        ASSERT_TRUE(zvtest::waitUntil([&] { return bytesHave(id) > 0; }, 20000)) << "nothing came from the seed";
        const Clock::time_point firstByte = Clock::now();
        if (isCurl) {
            // Half of the file in: the player has most of it already.
            ASSERT_TRUE(zvtest::waitUntil([&] { return bytesHave(id) >= size / 2; }, 60000));
            const uint64_t got = fileSize(body);
            EXPECT_GE(got, size / 4) << "the body trails the download: " << got << " of " << bytesHave(id);
        }
        const int exit = player.waitExit(static_cast<int>(seconds * 1300) + 20000);
        const double took = secondsSince(firstByte);
        const std::string output = zvtest::readFile(log);
        EXPECT_EQ(0, exit) << output.substr(0, 2000);
        if (isCurl) {
            EXPECT_TRUE(zvtest::readFile(body) == p.contents[0]);
            continue;
        }
        EXPECT_LE(took, seconds * 1.3) << output.substr(0, 2000);
        if (c.command.compare(0, 6, "ffmpeg") != 0) {
            // Played, in real time, to the end, rather than given up early.
            EXPECT_GE(took, seconds * 0.9) << output.substr(0, 2000);
        }
        EXPECT_EQ(std::string::npos, output.find("PCR is called too late")) << output.substr(0, 2000);
        if (c.command.compare(0, 3, "mpv") == 0) {
            EXPECT_NE(std::string::npos, output.find("(End of file)")) << output.substr(0, 2000);
            EXPECT_NE(std::string::npos, output.find("Video --vid=1")) << output.substr(0, 2000);
            EXPECT_NE(std::string::npos, output.find("Audio --aid=1")) << output.substr(0, 2000);
        }
    }
}

namespace {

struct KeyTag {
    uint64_t pos;  // of the tag, behind its previous tag size
    uint32_t timestamp;
};

// The first AVC key frame tag at or after the time.
KeyTag keyFrameFrom(const std::string& flv, uint32_t ms)
{
    auto be = [&flv](size_t p, int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i)
            v = (v << 8) | uint8_t(flv[p + i]);
        return v;
    };
    for (size_t p = be(5, 4); p + 17 <= flv.size(); p += 15 + be(p + 5, 3)) {
        const uint32_t time = be(p + 8, 3) | (uint32_t(uint8_t(flv[p + 11])) << 24);
        if (flv[p + 4] == 9 && uint8_t(flv[p + 15]) == 0x17 && flv[p + 16] == 1 && time >= ms)
            return KeyTag{p + 4, time};
    }
    return KeyTag{0, 0};
}

}  // namespace

// ffprobe, ffmpeg and mpv read an H.264/AAC FLV from a key frame's position
// over /flvPseudoStream while the viewer downloads it from the capped seed:
// the stream starts with the file's configuration and then the key frame,
// so each decodes both streams from that key frame to the end.
TEST_F(ZVHttpPlayersConcurrencyTest, PlayersDecodeAnFlvFromAPositionWhileItDownloads)
{
    for (const char* tool : {"ffprobe", "ffmpeg", "mpv"})
        ASSERT_TRUE(zvtest::haveTool(tool)) << tool << " must be installed";
    const double seconds = 12;
    const std::vector<std::string> tools = {"ffprobe", "ffmpeg", "mpv"};
    std::vector<zvtest::MadePackage> packages;
    std::vector<KeyTag> keys;
    for (size_t i = 0; i < tools.size(); ++i) {
        const std::string clip = makeFlvClip(tools[i] + ".flv", seconds, 500 + 40 * int(i));
        ASSERT_FALSE(clip.empty());
        const std::string bytes = zvtest::readFile(clip);
        keys.push_back(keyFrameFrom(bytes, 6000));
        ASSERT_GT(keys.back().pos, bytes.size() / 3) << "a key frame half way";
        packages.push_back(package(clip, tools[i] + ".flv"));
    }
    ASSERT_NO_FATAL_FAILURE(startSeed(packages));
    ASSERT_NO_FATAL_FAILURE(startViewer());

    for (size_t i = 0; i < tools.size(); ++i) {
        const std::string& tool = tools[i];
        SCOPED_TRACE(tool);
        const zvtest::MadePackage& p = packages[i];
        const unsigned int id = download(p, true);
        ASSERT_NE(0u, id);
        const std::string file = "http://127.0.0.1:" + std::to_string(localPort) + "/stream/" + p.hash.longHex() +
                                 "/" + tool + ".flv";
        const std::string url = "http://127.0.0.1:" + std::to_string(localPort) + "/flvPseudoStream?file=" +
                                ZVUrlEncoder_encode(ZVByteRange(file), false) + "&pos=" + std::to_string(keys[i].pos);
        std::string command = "mpv --no-config --vo=null --ao=null '" + url + "'";
        if (tool == "ffprobe")
            command = "ffprobe -v error -show_entries packet=codec_type,dts_time,flags -of csv=p=0 '" + url + "'";
        else if (tool == "ffmpeg")
            command = "ffmpeg -hide_banner -v error -i '" + url + "' -f null -";
        const std::string log = (dir / (tool + ".log")).string();
        zvtest::PlayerProcess player(command, log);
        ASSERT_TRUE(player.started());
        ASSERT_TRUE(zvtest::waitUntil([&] { return streamed(id); }, 20000)) << "the player never asked";
        EXPECT_EQ(0u, bytesHave(id)) << "the player asks before any piece is in";
        announceSeed(id);
        const int exit = player.waitExit(static_cast<int>(seconds * 1300) + 40000);
        const std::string output = zvtest::readFile(log);
        EXPECT_EQ(0, exit) << output.substr(0, 2000);
        EXPECT_EQ(std::string::npos, output.find("rror")) << output.substr(0, 2000);
        if (tool == "ffprobe") {
            // The first video packet is the key frame, at its time (B-frames
            // present it later).
            char want[48];
            std::snprintf(want, sizeof want, "video,%.6f,K", keys[i].timestamp / 1000.0);
            EXPECT_EQ(output.find("video,"), output.find(want)) << output.substr(0, 300);
            EXPECT_NE(std::string::npos, output.find("audio,")) << output.substr(0, 300);
            EXPECT_GT(std::count(output.begin(), output.end(), '\n'), 200) << "to the end";
        } else if (tool == "ffmpeg") {
            EXPECT_EQ("", output.substr(0, 2000));
        } else {
            EXPECT_NE(std::string::npos, output.find("(End of file)")) << output.substr(0, 2000);
            EXPECT_NE(std::string::npos, output.find("Video --vid=1")) << output.substr(0, 2000);
            EXPECT_NE(std::string::npos, output.find("Audio --aid=1")) << output.substr(0, 2000);
        }
    }
}

namespace {

// The frames ffmpeg's progress report says it has decoded so far (its last
// "frame=" line), 0 before the first.
long progressFrames(const std::string& report)
{
    const size_t at = report.rfind("frame=");
    return at == std::string::npos ? 0 : std::atol(report.c_str() + at + 6);
}

}  // namespace

namespace {

// An ordinary .torrent (mktorrent, 64 KiB pieces, so the stream moves on
// piece by piece while it plays) of the clip, with a python3-libtorrent seed
// of it held to the seed rate; the seed's port, 0 when it did not start.
uint16_t seedWithLibtorrent(const fs::path& dir, const std::string& clip, unsigned int rate, zvtest::MadePackage& p,
                            zvtest::ChildProcess& ltSeed)
{
    const std::string name = fs::path(clip).filename().string();
    fs::create_directories(dir / "ltseed");
    fs::copy_file(clip, dir / "ltseed" / name);
    const std::string torrent = (dir / "lt.torrent").string();
    EXPECT_EQ(0, zvtest::shellStatus("mktorrent -l 16 -a http://127.0.0.1:1/announce -o '" + torrent + "' '" +
                                     (dir / "ltseed" / name).string() + "' >/dev/null"));
    p.packageFile = torrent;
    boost::shared_ptr<ZVMetaInfo> mi;
    EXPECT_EQ(ZV_OK, ZVMetaInfo::createFromFile(p.packageFile.wstring(), &mi));
    if (!mi)
        return 0;
    p.hash = mi->m_info.m_infoHash;
    p.contents.push_back(zvtest::readFile(clip));
    if (!ltSeed.start({"/usr/bin/python3", std::string(ZV_TEST_DATA_DIR) + "/download/lt_seed.py", torrent,
                       (dir / "ltseed").string(), "--upload-limit", std::to_string(rate)}))
        return 0;
    const std::string line = ltSeed.readLine(120000);
    EXPECT_EQ(0u, line.find("port ")) << "python3-libtorrent must be installed: " << line;
    return line.find("port ") == 0 ? static_cast<uint16_t>(std::atoi(line.c_str() + 5)) : 0;
}

// What each decoded frame of a framecrc listing holds, without its times:
// stream, size and checksum, one line a frame. The times are the stream's
// time base, which a container and an RTMP stream of the same frames may
// count in differently.
std::string frameChecksums(const std::string& listing)
{
    std::istringstream lines(listing);
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string v; std::getline(fields, v, ',');)
            f.push_back(v.substr(v.find_first_not_of(' ') == std::string::npos ? 0 : v.find_first_not_of(' ')));
        if (f.size() >= 6)
            out += f[0] + "," + f[4] + "," + f[5] + "\n";
    }
    return out;
}

}  // namespace

// ffmpeg plays a clip of an ordinary .torrent from the viewer while the
// viewer downloads it from python3-libtorrent, held to the seed rate: over
// /stream (an MP4) and over RTMP from the local server (an FLV). Each asks
// before any piece is in, has decoded frames while the transfer is still
// incomplete, and ends without a word on its error output having decoded
// every frame and audio block of the file, checksum for checksum what ffmpeg
// decodes from the file itself.
TEST_F(ZVHttpPlayersConcurrencyTest, FfmpegPlaysAnOrdinaryTorrentWhileALibtorrentSeedSendsIt)
{
    for (const char* tool : {"ffmpeg", "mktorrent"})
        ASSERT_TRUE(zvtest::haveTool(tool)) << tool << " must be installed";
    struct Case {
        const char* name;
        bool rtmp;
    };
    const double seconds = 12;
    for (const Case& c : {Case{"/stream", false}, Case{"RTMP", true}}) {
        SCOPED_TRACE(c.name);
        const std::string clip = c.rtmp ? makeFlvClip("lt.flv", seconds, 760) : makeClip("lt.mp4", seconds, true, 700);
        ASSERT_FALSE(clip.empty());
        zvtest::MadePackage p;
        zvtest::ChildProcess ltSeed;
        const uint16_t ltPort = seedWithLibtorrent(dir.path() / (c.rtmp ? "rtmp" : "stream"), clip, SEED_RATE, p, ltSeed);
        ASSERT_NE(0, ltPort);
        const uint64_t size = p.contents[0].size();
        ASSERT_GT(size, 1500000u);

        const std::string reference = (dir / "reference.crc").string();
        ASSERT_EQ(0, zvtest::shellStatus("ffmpeg -hide_banner -loglevel error -y -i '" + clip + "' -f framecrc '" +
                                         reference + "'"));
        const std::string want = zvtest::readFile(reference);
        ASSERT_GT(std::count(want.begin(), want.end(), '\n'), int(seconds * 25));

        ASSERT_NO_FATAL_FAILURE(startViewer());
        const unsigned int id = download(p, true);
        ASSERT_NE(0u, id);
        const std::string got = (dir / "played.crc").string();
        const std::string progress = (dir / "progress.txt").string();
        const std::string log = (dir / "ffmpeg.log").string();
        fs::remove(got);
        fs::remove(progress);
        const std::string rtmpServer = "rtmp://127.0.0.1:" + std::to_string(localPort) + "/app";
        const std::string input =
            c.rtmp ? "-rtmp_tcurl '" + rtmpServer + "?mimeType=video/x-flv&torrentId=" + p.hash.longHex() + "' -i '" +
                         rtmpServer + "/clip'"
                   : "-i '" + streamUrl(p, "lt.mp4") + "'";
        zvtest::PlayerProcess player("ffmpeg -hide_banner -loglevel error -progress '" + progress + "' " + input +
                          " -f framecrc '" + got + "'",
                      log);
        ASSERT_TRUE(player.started());
        ASSERT_TRUE(zvtest::waitUntil([&] { return streamed(id); }, 20000)) << "the player never asked";
        EXPECT_EQ(0u, bytesHave(id)) << "the player asks before any piece is in";
        announcePeer(id, ltPort);
        ASSERT_TRUE(zvtest::waitUntil([&] { return bytesHave(id) > 0; }, 30000)) << "nothing came from libtorrent";
        uint64_t haveWhenPlaying = 0;
        ASSERT_TRUE(zvtest::waitUntil(
            [&] {
                if (progressFrames(zvtest::readFile(progress)) == 0)
                    return false;
                haveWhenPlaying = bytesHave(id);
                return true;
            },
            static_cast<int>(seconds * 1300) + 40000))
            << "ffmpeg decoded nothing: " << zvtest::readFile(log).substr(0, 2000);
        EXPECT_LT(haveWhenPlaying, size) << "frames were decoded while the transfer was incomplete";
        const int exit = player.waitExit(static_cast<int>(seconds * 1300) + 40000);
        const std::string output = zvtest::readFile(log);
        EXPECT_EQ(0, exit) << output.substr(0, 2000);
        EXPECT_EQ("", output.substr(0, 2000));
        const std::string played = zvtest::readFile(got);
        const std::string wantFrames = frameChecksums(want), playedFrames = frameChecksums(played);
        EXPECT_EQ(std::count(wantFrames.begin(), wantFrames.end(), '\n'),
                  std::count(playedFrames.begin(), playedFrames.end(), '\n'))
            << "every frame and audio block";
        EXPECT_TRUE(wantFrames == playedFrames) << "the frames decoded from the viewer differ from the file's";
        // Over /stream the container is the file itself: its times too.
        if (!c.rtmp) {
            EXPECT_TRUE(played == want) << "the frame times over /stream differ from the file's";
        }
        EXPECT_TRUE(zvtest::waitUntil([&] { return bytesHave(id) == size; }, 60000)) << bytesHave(id) << " of " << size;
        viewer.reset();
    }
}

}  // namespace ZV_UNIT_ID

#include "ZVHttpStreamOut.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Mp4TestMedia.h"
#include "ZVFlvHttpStreamOut.h"
#include "ZVHttpStreamOutTestSupport.h"
#include "ZVMediaManagerTestSupport.h"
#include "ZVRuntime.h"
#include "ZVStreamKeyTestSupport.h"
#include "ZVUrlEncoder.h"
#include "ZVUtil.h"

namespace ZV_UNIT_ID {

using namespace streamtest;

namespace {

std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng());
    return s;
}

const uint32_t PIECE = mediatest::PIECE;

// A whole-file request, a request from a byte, a bounded range, and the
// ranges that cannot be served.
TEST(ZVHttpStreamOutConcurrencyTest, RangeTableWithCurl)
{
    ASSERT_EQ(0, zvtest::runCommand("curl --version").exitCode) << "curl is missing";
    Fixture f;
    const uint64_t L = 3 * PIECE + 1234;
    Transfer& big = f.add(randomBytes(L, 1), 1);
    Transfer& small = f.add(randomBytes(1000, 2), 2);
    Transfer& empty = f.add("", 3);
    f.giveAll(big);
    f.giveAll(small);
    const std::string l = std::to_string(L);

    struct Case {
        const char* name;
        Transfer* t;
        std::string range;  // empty: no Range header
        std::string status;
        uint64_t from, to;  // expected body: bytes [from, to)
        std::string contentRange;
    };
    const Case cases[] = {
        {"whole file", &big, "", "HTTP/1.1 200 OK", 0, L, ""},
        {"from 100", &big, "bytes=100-", "HTTP/1.1 206 OK", 100, L, "bytes 100-" + std::to_string(L - 1) + "/" + l},
        {"first 100", &big, "bytes=0-99", "HTTP/1.1 206 OK", 0, 100, "bytes 0-99/" + l},
        {"across pieces", &big, "bytes=65000-140000", "HTTP/1.1 206 OK", 65000, 140001,
         "bytes 65000-140000/" + l},
        {"last byte", &big, "bytes=" + std::to_string(L - 1) + "-", "HTTP/1.1 206 OK", L - 1, L,
         "bytes " + std::to_string(L - 1) + "-" + std::to_string(L - 1) + "/" + l},
        {"several ranges: the first", &big, "bytes=0-99,200-299", "HTTP/1.1 206 OK", 0, 100, "bytes 0-99/" + l},
        {"end past the file", &small, "bytes=0-5000", "HTTP/1.1 206 OK", 0, 1000, "bytes 0-999/1000"},
        {"suffix range", &big, "bytes=-500", "HTTP/1.1 206 OK", L - 500, L,
         "bytes " + std::to_string(L - 500) + "-" + std::to_string(L - 1) + "/" + l},
        {"suffix longer than the file", &small, "bytes=-5000", "HTTP/1.1 206 OK", 0, 1000, "bytes 0-999/1000"},
        {"empty suffix", &big, "bytes=-0", "HTTP/1.1 416 Requested Range Not Satisfiable", 0, 0, "bytes */" + l},
        // Ranges that name nothing servable are ignored: the whole file.
        {"backwards", &big, "bytes=9-5", "HTTP/1.1 200 OK", 0, L, ""},
        {"other unit", &big, "items=0-1", "HTTP/1.1 200 OK", 0, L, ""},
        {"no numbers", &big, "bytes=-", "HTTP/1.1 200 OK", 0, L, ""},
        {"huge number", &big, "bytes=99999999999999999999-", "HTTP/1.1 416 Requested Range Not Satisfiable", 0, 0,
         "bytes */" + l},
        {"huge end", &big, "bytes=10-99999999999999999999", "HTTP/1.1 206 OK", 10, L,
         "bytes 10-" + std::to_string(L - 1) + "/" + l},
        {"at the length", &big, "bytes=" + l + "-", "HTTP/1.1 416 Requested Range Not Satisfiable", 0, 0,
         "bytes */" + l},
        {"past the length", &big, "bytes=" + std::to_string(L + 1) + "-",
         "HTTP/1.1 416 Requested Range Not Satisfiable", 0, 0, "bytes */" + l},
        {"empty file", &empty, "", "HTTP/1.1 200 OK", 0, 0, ""},
        {"range of an empty file", &empty, "bytes=0-", "HTTP/1.1 416 Requested Range Not Satisfiable", 0, 0,
         "bytes */0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string args = c.range.empty() ? "" : "-H 'Range: " + c.range + "'";
        const Reply r = f.curl(c.t->path("f.bin"), args);
        ASSERT_EQ(0, r.exit);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.contentRange, r.header("Content-Range"));
        if (r.status.find(" 20") == std::string::npos) {
            if (r.status.find("416") != std::string::npos) {
                EXPECT_EQ("Start of byte range was greater than the length of the file", r.body);
            }
            continue;
        }
        EXPECT_EQ(std::to_string(c.to - c.from), r.header("Content-Length"));
        EXPECT_TRUE(r.body == c.t->bytes.substr(c.from, c.to - c.from)) << r.body.size() << " bytes";
        EXPECT_EQ("bytes", r.header("Accept-Ranges"));
        EXPECT_EQ("nosniff", r.header("X-Content-Type-Options"));
        EXPECT_EQ("application/octet-stream", r.header("Content-Type"));
        EXPECT_EQ("Zelvo/2.5.1.4", r.header("Server"));
    }

    // No validator is ever sent, so a range under If-Range never applies.
    for (const char* ifRange : {"\"abc\"", "Sat, 19 Dec 2026 05:00:00 GMT"}) {
        SCOPED_TRACE(ifRange);
        const Reply r = f.curl(big.path(), "-H 'Range: bytes=0-99' -H 'If-Range: " + std::string(ifRange) + "'");
        EXPECT_EQ("HTTP/1.1 200 OK", r.status);
        EXPECT_EQ(l, r.header("Content-Length"));
        EXPECT_TRUE(r.body == big.bytes);
    }

    // HEAD: the head a GET gets, and no body.
    struct Head {
        const char* name;
        std::string args, status, length, contentRange;
    };
    const Head heads[] = {
        {"whole", "", "HTTP/1.1 200 OK", l, ""},
        {"range", "-H 'Range: bytes=100-199'", "HTTP/1.1 206 OK", "100", "bytes 100-199/" + l},
        {"suffix", "-H 'Range: bytes=-10'", "HTTP/1.1 206 OK", "10",
         "bytes " + std::to_string(L - 10) + "-" + std::to_string(L - 1) + "/" + l},
        {"past the end", "-H 'Range: bytes=" + l + "-'", "HTTP/1.1 416 Requested Range Not Satisfiable", "59", "bytes */" + l},
    };
    for (const Head& h : heads) {
        SCOPED_TRACE(h.name);
        const Reply r = f.curl(big.path(), "-I " + h.args);
        EXPECT_EQ(0, r.exit);
        EXPECT_EQ(h.status, r.status);
        EXPECT_EQ(h.length, r.header("Content-Length"));
        EXPECT_EQ(h.contentRange, r.header("Content-Range"));
        EXPECT_EQ("", r.body);
    }
    // A HEAD streams nothing: the transfer is never told a player reads it.
    const size_t assignedBefore = f.assigned().size();
    EXPECT_EQ("HTTP/1.1 200 OK", f.curl(small.path(), "-I").status);
    EXPECT_EQ(assignedBefore, f.assigned().size());

    // The fields go out sorted by name.
    const Reply r = f.curl(big.path(), "-H 'Range: bytes=5-9'");
    const std::vector<std::string> order = {"Accept-Ranges", "Connection", "Content-Length", "Content-Range",
                                            "Content-Type",  "Date",       "Server",         "X-Content-Type-Options"};
    EXPECT_EQ(order, r.names);

    // Ids from the parameter, 40 or 64 characters, and ids that are none.
    EXPECT_EQ("HTTP/1.1 200 OK", f.curl("/stream?torrentId=" + small.hash.shortHex()).status);
    EXPECT_EQ("HTTP/1.1 200 OK", f.curl("/stream?torrentId=" + small.hash.longHex()).status);
    EXPECT_EQ("HTTP/1.1 404 Not Found", f.curl("/stream?torrentId=12345").status);
    EXPECT_EQ("HTTP/1.1 404 Not Found", f.curl("/stream/" + small.hash.longHex() + "x/name").status);
    EXPECT_EQ("HTTP/1.1 404 Not Found", f.curl("/stream").status);
}

// Pieces come in a random order while two players read: every byte arrives
// right, and no stream ever has two reads out.
TEST(ZVHttpStreamOutConcurrencyTest, ServesPiecesAsTheyArriveOneReadAtATime)
{
    Fixture f;
    const uint64_t L = 40 * PIECE + 777;
    Transfer& t = f.add(randomBytes(L, 3), 4);
    const std::string whole = zvtest::makeTempFile();
    const std::string ranged = zvtest::makeTempFile();
    // The pieces begin once both streams have begun: however slowly curl
    // starts, each stream waits for pieces.
    f.trickle(t, 7, 3, 2);
    const std::string base = "curl -s --max-time 60 -o ";
    const std::string cmd = "(" + base + whole + " '" + f.url(t.path()) + "' & " + base + ranged +
                            " -H 'Range: bytes=1500000-2000000' '" + f.url(t.path()) + "'; wait)";
    ASSERT_EQ(0, zvtest::runCommand(cmd).exitCode);
    f.join();
    EXPECT_TRUE(zvtest::readWholeFile(whole) == t.bytes);
    EXPECT_TRUE(zvtest::readWholeFile(ranged) == t.bytes.substr(1500000, 500001));
    std::remove(whole.c_str());
    std::remove(ranged.c_str());
    {
        boost::mutex::scoped_lock l(t.lock);
        EXPECT_LE(t.maxInFlight, 2);  // two streams, one read each
        EXPECT_GT(t.reads, 40);
        EXPECT_EQ(2, t.opened);       // the package-open notice, once per stream
    }
    // The download was pointed at each start, with a burst, and again,
    // without one, wherever a stream waited for a piece.
    const std::vector<std::pair<uint64_t, bool> > starts = t.source.sequentialStarts();
    std::vector<uint64_t> bursts;
    for (const std::pair<uint64_t, bool>& s : starts)
        if (s.second)
            bursts.push_back(s.first);
    std::sort(bursts.begin(), bursts.end());
    EXPECT_EQ((std::vector<uint64_t>{0, 1500000}), bursts);
    EXPECT_GT(starts.size(), 2u);
    EXPECT_TRUE(zvtest::pollUntil([&] { return f.closings() == 2; }));
}

// A player that gives up while it waits for a piece: the stream goes, with
// its read killed and nothing left posted.
TEST(ZVHttpStreamOutConcurrencyTest, PlayerThatLeavesEndsTheStream)
{
    Fixture f;
    Transfer& t = f.add(randomBytes(4 * PIECE, 5), 5);
    f.give(t, 0);
    const Reply r = f.curl(t.path(), "--max-filesize 1 --max-time 3");
    EXPECT_NE(0, r.exit);
    EXPECT_TRUE(zvtest::pollUntil([&] { return f.closings() == 1; }));
    EXPECT_EQ(std::vector<ZVTorrent*>{t.ptr()}, f.closedWith());
}

// A read that fails after the head went out closes the connection: the
// player sees a short answer at once instead of waiting for ever.
TEST(ZVHttpStreamOutConcurrencyTest, FailedReadClosesTheConnection)
{
    Fixture f;
    Transfer& t = f.add(randomBytes(3 * PIECE, 6), 6);
    f.giveAll(t);
    t.source.failReads(1);
    const int64_t before = PR_Now();
    const Reply r = f.curl(t.path(), "--max-time 20");
    EXPECT_EQ(18, r.exit);  // curl: transfer closed with data outstanding
    EXPECT_EQ("HTTP/1.1 200 OK", r.status);
    EXPECT_LT(PR_Now() - before, 10 * 1000000);
    EXPECT_TRUE(zvtest::pollUntil([&] { return f.closings() == 1; }));
}

// The transfer is looked for a few times, then the answer is 404; one that
// turns up in time is served; an expired one is refused and never assigned.
TEST(ZVHttpStreamOutConcurrencyTest, LooksForTheTransferAndChecksExpiry)
{
    Fixture f;
    Transfer& late = f.add(randomBytes(1000, 7), 7);
    f.giveAll(late);
    late.visibleAfter = 3;
    Reply r = f.curl(late.path());
    EXPECT_EQ("HTTP/1.1 200 OK", r.status);
    EXPECT_TRUE(r.body == late.bytes);
    EXPECT_EQ(4, late.lookupCount());

    Transfer& never = f.add("abc", 8);
    never.visible = false;
    r = f.curl(never.path());
    EXPECT_EQ("HTTP/1.1 404 Not Found", r.status);
    EXPECT_EQ("ZVHttpStreamOut: did not find matching torrent", r.body);
    EXPECT_EQ(5, never.lookupCount());

    Transfer& expired = f.add("abc", 9);
    f.giveAll(expired);
    expired.lastPlayTime = PR_Now() - 1000000;
    r = f.curl(expired.path());
    EXPECT_EQ("HTTP/1.1 403 Forbidden", r.status);
    EXPECT_EQ("ZVHttpStreamOut: Expired: can no longer stream", r.body);
    EXPECT_TRUE(zvtest::pollUntil([&] { return f.closings() == 3; }));
    // Told of the end only for transfers it was given.
    const std::vector<ZVTorrent*> closed = f.closedWith();
    EXPECT_EQ((std::vector<ZVTorrent*>{late.ptr(), nullptr, nullptr}), closed);
    EXPECT_EQ(std::vector<ZVTorrent*>{late.ptr()}, f.assigned());

    expired.lastPlayTime = PR_Now() + 3600LL * 1000000;
    EXPECT_EQ("HTTP/1.1 200 OK", f.curl(expired.path()).status);

    // A live transfer has no file to send: the player hears where to go
    // instead of getting an empty one, and the download is left alone.
    Transfer& live = f.add("", 14);
    live.live = true;
    const size_t assignedBefore = f.assigned().size();
    for (const std::string& path : {live.path(), "/stream?torrentId=" + live.hash.longHex()}) {
        SCOPED_TRACE(path);
        r = f.curl(path);
        EXPECT_EQ("HTTP/1.1 400 Bad request", r.status);
        EXPECT_EQ("ZVHttpStreamOut: a live transfer streams over RTMP, not over HTTP", r.body);
    }
    EXPECT_EQ(assignedBefore, f.assigned().size());
}

TEST(ZVHttpStreamOutConcurrencyTest, StreamKeys)
{
    Fixture f;
    Transfer& t = f.add(randomBytes(2 * PIECE, 10), 10);
    const std::string keyHex = ZVUtil_hexEncode(std::string(32, '\x5a'));
    t.key = ZVUtil_hexDecode(keyHex);
    t.encrypted = true;
    f.giveAll(t);
    struct Case {
        const char* name;
        std::string key;  // the "key" parameter
        bool packageKeyFits;
        std::string status, body;
        bool encrypter;
    };
    const Case cases[] = {
        {"right key", zvtest::scrambledStreamKey(keyHex, t.hash), true, "HTTP/1.1 200 OK", "", true},
        {"wrong key", zvtest::scrambledStreamKey(ZVUtil_hexEncode(std::string(32, 'x')), t.hash), true, "HTTP/1.1 403 Forbidden",
         "Bad encryption key in URL", false},
        {"short key", zvtest::scrambledStreamKey(ZVUtil_hexEncode(std::string(16, '\x5a')), t.hash), true,
         "HTTP/1.1 403 Forbidden", "Bad encryption key in URL", false},
        {"key of another transfer", zvtest::scrambledStreamKey(keyHex, f.add("", 11).hash), true, "HTTP/1.1 404 Not Found",
         "ZVHttpStreamOut: bad request", false},
        {"not hexadecimal", "zz", true, "HTTP/1.1 404 Not Found", "ZVHttpStreamOut: bad request", false},
        {"no key, package key fits", "", true, "HTTP/1.1 200 OK", "", false},
        {"no key, package key does not", "", false, "HTTP/1.1 403 Forbidden", "Bad encryption key in zelvo file",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        t.packageKeyFits = c.packageKeyFits;
        {
            boost::mutex::scoped_lock l(t.lock);
            t.encrypterGiven.clear();
        }
        const Reply r = f.curl(t.path() + (c.key.empty() ? "" : "?key=" + c.key));
        EXPECT_EQ(c.status, r.status);
        if (c.body.empty()) {
            EXPECT_TRUE(r.body == t.bytes);
        } else {
            EXPECT_EQ(c.body, r.body);
        }
        boost::mutex::scoped_lock l(t.lock);
        if (c.status == "HTTP/1.1 200 OK") {
            // The probe for the length, then the pieces the data comes from.
            ASSERT_EQ(2u, t.encrypterGiven.size());
            EXPECT_EQ(c.encrypter, t.encrypterGiven[1]);
        }
    }
    // A transfer kept plain takes no key at all.
    t.encrypted = false;
    EXPECT_EQ("HTTP/1.1 200 OK", f.curl(t.path() + "?key=" + zvtest::scrambledStreamKey("00", t.hash)).status);
}

// What the parameters put in the head: media types only, no line ends, the
// name quoted and in UTF-8.
TEST(ZVHttpStreamOutConcurrencyTest, HeadCarriesNoInjectedFields)
{
    Fixture f;
    Transfer& t = f.add("0123456789", 12);
    f.giveAll(t);
    struct Case {
        const char* name;
        std::string path, query;
        std::string type, disposition;
    };
    const std::string id = t.hash.longHex();
    const Case cases[] = {
        {"video type", t.path(), "mimeType=video%2Fmp4", "video/mp4", ""},
        {"audio type", t.path(), "mimeType=audio/mpeg", "audio/mpeg", ""},
        {"CR LF in type", t.path(), "mimeType=video%2Fmp4%0D%0AX-Evil%3A%201", "application/octet-stream", ""},
        {"LF in type", t.path(), "mimeType=video/mp4%0ASet-Cookie:%20a=b", "application/octet-stream", ""},
        {"html", t.path(), "mimeType=text/html", "application/octet-stream", ""},
        {"svg", t.path(), "mimeType=image/svg%2Bxml", "application/octet-stream", ""},
        {"type with parameters", t.path(), "mimeType=video/mp4;%20x=%22%3Cscript%3E%22", "application/octet-stream",
         ""},
        {"name from path", t.path("50%25.mp4"), "disposition=1", "application/octet-stream",
         "attachment; filename=\"50%.mp4\"; filename*=UTF-8''50%25.mp4"},
        {"UTF-8 name", t.path("caf%C3%A9.mp4"), "disposition=1", "application/octet-stream",
         "attachment; filename=\"caf__.mp4\"; filename*=UTF-8''caf%C3%A9.mp4"},
        {"no name in path", t.path(), "disposition=1", "application/octet-stream",
         "attachment; filename=\"zelvoData\"; filename*=UTF-8''zelvoData"},
        {"CR LF in name", t.path(), "disposition=a%0D%0AX-Evil:%201%22.mp4", "application/octet-stream",
         "attachment; filename=\"a__X-Evil_ 1_.mp4\"; filename*=UTF-8''a__X-Evil%3A%201_.mp4"},
        {"disposition 0", t.path(), "disposition=0", "application/octet-stream", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply r = f.curl(c.path + "?" + c.query);
        EXPECT_EQ("HTTP/1.1 200 OK", r.status);
        EXPECT_EQ(c.type, r.header("Content-Type"));
        EXPECT_EQ(c.disposition, r.header("Content-Disposition"));
        EXPECT_EQ("", r.header("X-Evil"));
        EXPECT_EQ("", r.header("Set-Cookie"));
        EXPECT_EQ("0123456789", r.body);
    }
}

// A deferred answer that the owner hands over with a transfer id (either
// form) and a key, as the engine does for pages that asked it first.
TEST(ZVHttpStreamOutConcurrencyTest, DeferredHandOverNamesTheTransfer)
{
    Fixture f;
    Transfer& t = f.add("hand over", 13);
    f.giveAll(t);
    for (const std::string& id : {t.hash.shortHex(), t.hash.longHex()}) {
        SCOPED_TRACE(id);
        const Reply r = f.curl("/later?handover=" + id);
        EXPECT_EQ("HTTP/1.1 200 OK", r.status);
        EXPECT_EQ("hand over", r.body);
    }
    EXPECT_EQ("HTTP/1.1 404 Not Found", f.curl("/later?handover=abc").status);
}

// ---- Real players while the pieces trickle in

struct Media {
    std::string path, bytes;
};

Media makeMedia(const std::string& name, const std::string& args)
{
    if (!mp4test::haveFfmpeg())
        throw std::runtime_error("ffmpeg and ffprobe are needed");
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=640x360:rate=25 -t 10 " + args;
    const std::string dir = mediatest::mediaCache(cmd, [&](const std::string& work) {
        if (mp4test::run(cmd + " '" + work + "/" + name + "'") != 0)
            throw std::runtime_error("ffmpeg could not make " + name);
    });
    Media m;
    m.path = dir + "/" + name;
    m.bytes = mp4test::readFile(m.path);
    return m;
}

std::string frameCount(const std::string& input)
{
    std::string out;
    mp4test::run("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 '" +
                     input + "'",
                 &out);
    return out;
}

TEST(ZVHttpStreamOutConcurrencyTest, FfmpegPlaysMp4AndFlvWhilePiecesArrive)
{
    ASSERT_TRUE(mp4test::haveFfmpeg()) << "ffmpeg and ffprobe are needed";
    // moov at the end: the player reads the start, jumps to the end, comes back.
    // About 2.5 MB each: some forty pieces that arrive over a second or so.
    const Media mp4 = makeMedia("late-moov.mp4", "-c:v libx264 -preset ultrafast -g 25 -b:v 2M -f mp4");
    const Media flv = makeMedia("video.flv", "-c:v flv1 -g 25 -b:v 2M -f flv");
    ASSERT_NE(std::string::npos, mp4.bytes.find("moov", mp4.bytes.size() / 2));
    Fixture f;
    Transfer& a = f.add(mp4.bytes, 20);
    Transfer& b = f.add(flv.bytes, 21);
    f.context.lookups = 31;
    f.trickle(a, 1, 25);
    f.trickle(b, 2, 25);
    const std::string mp4Url = f.url(a.path("movie.mp4") + "?mimeType=video/mp4");
    const std::string flvUrl = f.url("/flvPseudoStream?file=" + ZVUrlEncoder_encode(ZVByteRange(b.path("clip.flv")), false));
    const std::string want = frameCount(mp4.path);
    ASSERT_EQ("250\n", want);
    EXPECT_EQ(want, frameCount(mp4Url));
    EXPECT_EQ(want, frameCount(flvUrl));
    f.join();
    // And both decode whole once everything is there.
    EXPECT_EQ(0, mp4test::run("ffmpeg -v error -i '" + mp4Url + "' -f null -"));
    EXPECT_EQ(0, mp4test::run("ffmpeg -v error -i '" + flvUrl + "' -f null -"));
}

// ---- FLV pseudo-streaming

struct FlvTag {
    uint64_t pos;
    int type;
    uint32_t timestamp;
    bool key;
};

std::vector<FlvTag> walkFlv(const std::string& f)
{
    std::vector<FlvTag> tags;
    size_t p = 13;
    while (p + 11 <= f.size()) {
        const unsigned char* b = reinterpret_cast<const unsigned char*>(f.data() + p);
        const uint32_t size = (b[1] << 16) | (b[2] << 8) | b[3];
        const uint32_t ts = ((b[4] << 16) | (b[5] << 8) | b[6]) | (uint32_t(b[7]) << 24);
        const bool key = b[0] == 9 && p + 11 < f.size() && (b[11] >> 4) == 1;
        tags.push_back(FlvTag{p, b[0], ts, key});
        p += 15 + size;
    }
    return tags;
}

TEST(ZVHttpStreamOutConcurrencyTest, FlvFromAPosition)
{
    Fixture f;
    const std::string file = randomBytes(5000, 30);
    Transfer& t = f.add(file, 30);
    f.giveAll(t);
    const std::string header("FLV\x01\x01\x00\x00\x00\x09\x00\x00\x00\x00", 13);
    const std::string fileParam = "file=" + ZVUrlEncoder_encode(ZVByteRange(t.path("x.flv")), false);
    struct Case {
        const char* name;
        std::string query, range;
        std::string status;
        std::string body;
    };
    const Case cases[] = {
        {"no position", "", "", "HTTP/1.1 200 OK", file},
        {"pos 0", "&pos=0", "", "HTTP/1.1 200 OK", file},
        {"pos 1000", "&pos=1000", "", "HTTP/1.1 200 OK", header + file.substr(1000)},
        {"pos wins over start", "&pos=1000&start=2000", "", "HTTP/1.1 200 OK", header + file.substr(1000)},
        {"empty pos, start", "&pos=&start=2000", "", "HTTP/1.1 200 OK", header + file.substr(2000)},
        {"pos at the end", "&pos=5000", "", "HTTP/1.1 200 OK", header},
        {"pos past the end", "&pos=5001", "", "HTTP/1.1 416 Requested Range Not Satisfiable", ""},
        {"pos not a number", "&pos=abc", "", "HTTP/1.1 404 Not Found", "ZVHttpStreamOut: bad request"},
        {"negative pos", "&pos=-1", "", "HTTP/1.1 404 Not Found", "ZVHttpStreamOut: bad request"},
        {"a Range is ignored", "&pos=1000", "bytes=3000-3999", "HTTP/1.1 200 OK", header + file.substr(1000)},
        {"a bad Range too", "", "bytes=-5", "HTTP/1.1 200 OK", file},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply r =
            f.curl("/flvPseudoStream?" + fileParam + c.query, c.range.empty() ? "" : "-H 'Range: " + c.range + "'");
        EXPECT_EQ(c.status, r.status);
        if (c.status == "HTTP/1.1 416 Requested Range Not Satisfiable") {
            EXPECT_EQ("bytes */5000", r.header("Content-Range"));
            continue;
        }
        EXPECT_TRUE(r.body == c.body) << r.body.size() << " bytes";
        if (c.status != "HTTP/1.1 200 OK")
            continue;
        EXPECT_EQ(std::to_string(c.body.size()), r.header("Content-Length"));
        EXPECT_EQ("video/x-flv", r.header("Content-Type"));
        EXPECT_EQ("", r.header("Content-Range"));
        EXPECT_EQ((std::vector<std::string>{"Content-Length", "Content-Type", "Date", "Server",
                                            "X-Content-Type-Options"}),
                  r.names);
    }
    EXPECT_EQ("HTTP/1.1 404 Not Found", f.curl("/flvPseudoStream?file=/nothing.flv").status);
    EXPECT_EQ("HTTP/1.1 200 OK", f.curl("/flvPseudoStream?torrentId=" + t.hash.shortHex()).status);
}

TEST(ZVHttpStreamOutConcurrencyTest, FlvFromAKeyFrameStartsThere)
{
    ASSERT_TRUE(mp4test::haveFfmpeg()) << "ffmpeg and ffprobe are needed";
    const Media flv = makeMedia("video.flv", "-c:v flv1 -g 25 -b:v 2M -f flv");
    const std::vector<FlvTag> tags = walkFlv(flv.bytes);
    const FlvTag* seek = nullptr;
    for (const FlvTag& t : tags)
        if (t.key && t.timestamp >= 3000) {
            seek = &t;
            break;
        }
    ASSERT_NE(nullptr, seek);
    Fixture f;
    Transfer& t = f.add(flv.bytes, 31);
    f.giveAll(t);
    const std::string url = f.url("/flvPseudoStream?file=" + ZVUrlEncoder_encode(ZVByteRange(t.path("clip.flv")), false) +
                                  "&pos=" + std::to_string(seek->pos));
    std::string out;
    ASSERT_EQ(0, mp4test::run("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,flags -of csv=p=0 '" +
                                  url + "'",
                              &out));
    // The first packet is the key frame at the position's time.
    char want[32];
    std::snprintf(want, sizeof want, "%.6f,K", seek->timestamp / 1000.0);
    EXPECT_EQ(0u, out.find(want)) << out.substr(0, 200);
    size_t frames = 0;
    for (const FlvTag& tag : tags)
        frames += tag.type == 9 && tag.pos >= seek->pos;
    EXPECT_EQ(frames, static_cast<size_t>(std::count(out.begin(), out.end(), '\n')));
}

// An ffmpeg-made H.264/AAC FLV from a key frame: ffprobe, ffmpeg and mpv
// decode it, from the key frame's time on, with both streams; the pieces of
// the file's start come after the request, so the head waits for them.
TEST(ZVHttpStreamOutConcurrencyTest, FlvOfH264AndAacFromAPositionDecodes)
{
    ASSERT_TRUE(mp4test::haveFfmpeg()) << "ffmpeg and ffprobe are needed";
    ASSERT_EQ(0, zvtest::runCommand("mpv --version").exitCode) << "mpv is needed";
    const Media flv = makeMedia("h264-aac.flv", "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 10 -c:v libx264 "
                                                "-preset ultrafast -g 25 -b:v 500k -c:a aac -b:a 64k -f flv");
    const std::vector<FlvTag> tags = walkFlv(flv.bytes);
    const FlvTag* seek = nullptr;
    for (const FlvTag& t : tags)
        if (t.key && t.timestamp >= 6000) {
            seek = &t;
            break;
        }
    ASSERT_NE(nullptr, seek);
    Fixture f;
    Transfer& t = f.add(flv.bytes, 32);
    // Everything but the file's first piece, which comes while the stream waits.
    for (uint32_t p = 1; p < t.source.pieceCount(); ++p)
        f.give(t, p);
    const std::string url = f.url("/flvPseudoStream?file=" + ZVUrlEncoder_encode(ZVByteRange(t.path("clip.flv")), false) +
                                  "&pos=" + std::to_string(seek->pos));
    std::thread late([&] {
        zvtest::pollUntil([&] { return !t.source.sequentialStarts().empty(); });
        f.give(t, 0);
    });
    std::string out;
    const int probed = mp4test::run("ffprobe -v error -show_entries packet=codec_type,pts_time,flags -of csv=p=0 '" +
                                        url + "' 2>&1",
                                    &out);
    late.join();
    ASSERT_EQ(0, probed) << out.substr(0, 500);
    EXPECT_EQ(std::string::npos, out.find("rror")) << out.substr(0, 500);
    // The first video packet is the key frame at the position's time; audio
    // is there too.
    char want[48];
    std::snprintf(want, sizeof want, "video,%.6f,K", seek->timestamp / 1000.0);
    EXPECT_NE(std::string::npos, out.find(want)) << out.substr(0, 300);
    EXPECT_EQ(out.find("video,"), out.find(want)) << out.substr(0, 300);
    EXPECT_NE(std::string::npos, out.find("audio,")) << out.substr(0, 300);
    // Every video packet of the file from there on (its tags hold the
    // sequence's end too, which is no packet).
    std::string whole;
    ASSERT_EQ(0, mp4test::run("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 '" +
                                  flv.path + "'",
                              &whole));
    size_t frames = 0;
    std::istringstream lines(whole);
    for (std::string line; std::getline(lines, line);)
        frames += !line.empty() && std::stod(line) * 1000 >= seek->timestamp - 0.5;
    size_t videoPackets = 0;
    for (size_t at = out.find("video,"); at != std::string::npos; at = out.find("video,", at + 1))
        ++videoPackets;
    EXPECT_EQ(frames, videoPackets);

    // Decoded whole by ffmpeg, without a complaint.
    std::string decoded;
    EXPECT_EQ(0, mp4test::run("ffmpeg -v error -i '" + url + "' -f null - 2>&1", &decoded));
    EXPECT_EQ("", decoded.substr(0, 500));
    // And played by mpv to the end, both streams.
    std::string played;
    EXPECT_EQ(0, mp4test::run("mpv --no-config --vo=null --ao=null --speed=20 '" + url + "' 2>&1", &played));
    EXPECT_NE(std::string::npos, played.find("(End of file)")) << played.substr(0, 1000);
    EXPECT_NE(std::string::npos, played.find("Video --vid=1")) << played.substr(0, 1000);
    EXPECT_NE(std::string::npos, played.find("Audio --aid=1")) << played.substr(0, 1000);
    EXPECT_EQ(std::string::npos, played.find("rror")) << played.substr(0, 1000);
}

}  // namespace

// ---- Overlapping reads with sending, and kept connections

namespace {

// The stream's request side, recorded: what was queued and how it ended.
class QueueRecorder : public ZVHttpStreamOutListener {
public:
    explicit QueueRecorder(Transfer& t) : m_t(t) {}
    ZVTorrent* onTorrentLookup(const ZVTorrentHash&) override { return m_t.ptr(); }
    void onAssignTorrent(ZVHttpTransferStream*, ZVTorrent*) override {}
    void onClosing(ZVHttpTransferStream&, ZVTorrent*) override {}
    void onRespond(unsigned int status, const std::string&, const std::vector<char>&) override { respondedWith = status; }
    void onPutFlush(const boost::shared_ptr<ZVBuf>& buf) override
    {
        boost::mutex::scoped_lock l(lock);
        if (headDone)
            body.append(buf->data, buf->length);
        else
            headDone = true;  // the empty line that ends the head
    }
    void onPut(const std::vector<char>&) override {}
    void onAbort() override { aborted = true; }
    using ZVHttpStreamOutListener::onPutFlush;

    size_t bodySize()
    {
        boost::mutex::scoped_lock l(lock);
        return body.size();
    }

    boost::mutex lock;
    std::string body;
    bool headDone = false;
    unsigned respondedWith = 0;
    bool aborted = false;

private:
    Transfer& m_t;
};

}  // namespace

// No write completion comes (a player that does not read): the stream reads
// piece after piece, one at a time, while the queue holds up to its limit,
// then stops; a completion that finds the queue drained brings the rest, and only
// an empty queue at the end completes the answer.
TEST(ZVHttpStreamOutConcurrencyTest, ReadsAheadOfTheSocketWithinTheQueueLimit)
{
    const uint64_t limit = 1024 * 1024;
    const uint32_t pieces = 24;
    Transfer t(randomBytes(uint64_t(pieces) * PIECE, 21), 21);
    t.source.giveAll();
    ZVHttpStreamOutContext context;
    context.streams = &Transfer::streams;
    context.pieces = [&t](ZVTorrent*, ZVStreamEncrypter*) {
        return boost::shared_ptr<ZVMediaPieceSource>(new CountingPieces(t));
    };
    context.packageOpened = [](ZVTorrent*) {};
    context.readAheadBytes = limit;
    zvtest::CoreHolder holder(false);
    boost::shared_ptr<QueueRecorder> rec(new QueueRecorder(t));
    boost::shared_ptr<ZVHttpTransferStream> stream;
    std::map<std::string, std::string> params, headers;
    params["torrentId"] = t.hash.shortHex();
    holder.run([&] {
        stream = ZVHttpStreamOut::create(ZVHttpTransferStream::ZV_STREAM_FILE, "/stream", params, headers,
                                         *holder.core, rec, "", "", context);
    });
    ASSERT_TRUE(stream);
    // The first read does not wait for the head to leave, nor each next one
    // for the piece before.
    const size_t ahead = static_cast<size_t>((limit / PIECE + 1) * PIECE);
    ASSERT_TRUE(zvtest::pollUntil([&] { return rec->bodySize() >= ahead; }))
        << rec->bodySize() << " bytes, " << t.source.reads().size() << " reads, aborted " << rec->aborted;
    holder.run([] {});  // the last completion has run on the core
    EXPECT_EQ(ahead, rec->bodySize());
    EXPECT_EQ(ahead / PIECE, t.source.reads().size());
    bool complete = true;
    holder.run([&] { complete = stream->onBytesSent(static_cast<unsigned>(limit + 1)); });
    EXPECT_FALSE(complete);
    EXPECT_EQ(ahead / PIECE, t.source.reads().size());

    // Room for one more read: just one, the queue is full again after it.
    holder.run([&] { complete = stream->onBytesSent(static_cast<unsigned>(limit)); });
    EXPECT_FALSE(complete);
    ASSERT_TRUE(zvtest::pollUntil([&] { return rec->bodySize() == ahead + PIECE; }));
    holder.run([] {});
    EXPECT_EQ(ahead / PIECE + 1, t.source.reads().size());
    holder.run([&] { complete = stream->onBytesSent(0); });
    EXPECT_FALSE(complete);
    ASSERT_TRUE(zvtest::pollUntil([&] { return rec->bodySize() == t.bytes.size(); }));
    holder.run([&] { complete = stream->onBytesSent(1); });
    EXPECT_FALSE(complete);
    holder.run([&] { complete = stream->onBytesSent(0); });
    EXPECT_TRUE(complete);
    EXPECT_TRUE(rec->body == t.bytes);
    EXPECT_EQ(0u, rec->respondedWith);
    EXPECT_FALSE(rec->aborted);
    {
        boost::mutex::scoped_lock l(t.lock);
        EXPECT_EQ(1, t.maxInFlight);
    }
    holder.run([&] { stream.reset(); });
}

// A source that reads across pieces gets one read for the held pieces that
// follow, up to the span: never into a missing piece, never past the range.
TEST(ZVHttpStreamOutConcurrencyTest, ReadsRunOnThroughHeldPiecesUpToTheSpan)
{
    Fixture f;
    f.context.readSpanBytes = 4 * PIECE;
    Transfer& t = f.add(randomBytes(24 * PIECE + 777, 31), 31);
    t.source.readAcrossPieces();
    for (uint32_t p = 0; p < t.source.pieceCount(); ++p)
        if (p != 10 && p != 11)
            f.give(t, p);
    const uint64_t first = PIECE + 100, last = 22 * uint64_t(PIECE) + 49;
    Reply reply;
    std::thread player([&] {
        reply = f.curl(t.path(), "-H 'Range: bytes=" + std::to_string(first) + "-" + std::to_string(last) + "'");
    });
    const bool stalled = zvtest::pollUntil([&] { return t.source.reads().size() == 3; }, 20000);
    const size_t readsAtStall = t.source.reads().size();
    f.give(t, 11);
    f.give(t, 10);
    player.join();
    ASSERT_TRUE(stalled) << readsAtStall << " reads";
    EXPECT_EQ("HTTP/1.1 206 OK", reply.status);
    EXPECT_TRUE(reply.body == t.bytes.substr(first, last - first + 1));
    const std::vector<mediatest::ReadRecord> reads = t.source.reads();
    const mediatest::ReadRecord expected[] = {{1, 100, 4 * PIECE - 100}, {5, 0, 4 * PIECE}, {9, 0, PIECE},
                                              {10, 0, 4 * PIECE},        {14, 0, 4 * PIECE}, {18, 0, 4 * PIECE},
                                              {22, 0, 50}};
    ASSERT_EQ(sizeof(expected) / sizeof(expected[0]), reads.size());
    for (size_t i = 0; i < reads.size(); ++i) {
        EXPECT_EQ(expected[i].piece, reads[i].piece) << "read " << i;
        EXPECT_EQ(expected[i].begin, reads[i].begin) << "read " << i;
        EXPECT_EQ(expected[i].length, reads[i].length) << "read " << i;
    }
    boost::mutex::scoped_lock l(t.lock);
    EXPECT_EQ(1, t.maxInFlight);
}

namespace {

struct Fetched {
    std::string code, connects, size, bytes;
};

// One curl run over several transfers on its handle (so it reuses the
// connection when the server keeps it): code, new connections and bytes of each.
std::vector<Fetched> fetchInOneRun(Fixture& f, const std::vector<std::pair<std::string, std::string> >& steps)
{
    std::string cmd = "curl -s --max-time 30";
    std::vector<std::string> files;
    for (size_t i = 0; i < steps.size(); ++i) {
        files.push_back(zvtest::makeTempFile());
        if (i > 0)
            cmd += " --next";
        cmd += " " + steps[i].second + " -o " + files.back() +
               " -w '%{http_code} %{num_connects} %{size_download}\\n' '" + f.url(steps[i].first) + "'";
    }
    const zvtest::CommandResult r = zvtest::runCommand(cmd);
    std::vector<Fetched> out;
    std::istringstream lines(r.out);
    for (size_t i = 0; i < steps.size(); ++i) {
        Fetched x;
        lines >> x.code >> x.connects >> x.size;
        x.bytes = zvtest::readWholeFile(files[i]);
        std::remove(files[i].c_str());
        out.push_back(x);
    }
    return out;
}

}  // namespace

// A player asking for range after range keeps one connection: every answer
// is exact, a 416 keeps it too, and the connection ends where the client or
// the answer asks for it (Connection: close, HTTP/1.0, an error answer).
TEST(ZVHttpStreamOutConcurrencyTest, KeptConnectionServesRangeAfterRange)
{
    ASSERT_EQ(0, zvtest::runCommand("curl --version").exitCode) << "curl is missing";
    Fixture f;
    const uint64_t L = 10 * PIECE + 99;
    Transfer& t = f.add(randomBytes(L, 22), 22);
    f.giveAll(t);
    const std::string p = t.path("f.bin");
    const std::string l = std::to_string(L);
    const std::vector<std::pair<std::string, std::string> > steps = {
        {p, "-r 0-99999"},
        {p, "-r 100000-300000"},
        {p, "-r " + l + "-"},                           // 416, still kept
        {p, "-r " + std::to_string(L - 10) + "-"},
        {p, "-H 'Connection: close'"},                  // the client ends it
        {p, "-r 5-9"},
        {p, "-0 -r 10-19"},                             // HTTP/1.0: closed after
        {p, "-r 20-29"},
        {p, "-H 'Range: bytes=9-5'"},                   // ignored: the whole file
        {p, "-H 'Range: items=0-1'"},                   // the same
        {p, "-r 30-39"},
    };
    struct Want {
        const char* code;
        const char* connects;
        uint64_t from, to;
    };
    const Want want[] = {
        {"206", "1", 0, 100000}, {"206", "0", 100000, 300001}, {"416", "0", 0, 0}, {"206", "0", L - 10, L},
        {"200", "0", 0, L},      {"206", "1", 5, 10},          {"206", "0", 10, 20}, {"206", "1", 20, 30},
        {"200", "0", 0, L},      {"200", "0", 0, L},           {"206", "0", 30, 40},
    };
    const std::vector<Fetched> got = fetchInOneRun(f, steps);
    ASSERT_EQ(steps.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(want[i].code, got[i].code);
        EXPECT_EQ(want[i].connects, got[i].connects);
        if (want[i].code[0] == '2') {
            EXPECT_TRUE(got[i].bytes == t.bytes.substr(want[i].from, want[i].to - want[i].from))
                << got[i].bytes.size() << " bytes";
        }
    }
    // The head says which: kept for an HTTP/1.1 client, closed otherwise.
    EXPECT_EQ("keep-alive", f.curl(p, "-r 0-0").header("Connection"));
    EXPECT_EQ("close", f.curl(p, "-r 0-0 -H 'Connection: close'").header("Connection"));
    EXPECT_EQ("close", f.curl(p, "-0").header("Connection"));
    EXPECT_TRUE(zvtest::pollUntil([&] { return f.closings() == 14; }));
}

namespace {

// Everything the server sends on a connection until it closes it.
std::string readToClose(boost::asio::ip::tcp::socket& s, boost::system::error_code& ec)
{
    std::string all;
    char buf[65536];
    for (;;) {
        const size_t n = s.read_some(boost::asio::buffer(buf), ec);
        all.append(buf, n);
        if (ec)
            return all;
    }
}

}  // namespace

// Requests that arrive together, the second while the first is answered:
// the second waits its turn on the same connection and is answered in order.
// A kept connection on which no next request comes is closed after the
// server's request time.
TEST(ZVHttpStreamOutConcurrencyTest, PipelinedRequestsAreAnsweredInOrder)
{
    Fixture f(300);
    Transfer& t = f.add(randomBytes(6 * PIECE, 23), 23);
    f.giveAll(t);
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect(zvtest::loopback(f.port));
    const std::string host = "Host: 127.0.0.1:" + std::to_string(f.port) + "\r\n";
    const std::string reqs = "GET " + t.path() + " HTTP/1.1\r\n" + host + "Range: bytes=1000-299999\r\n\r\n" +
                             "GET " + t.path() + " HTTP/1.1\r\n" + host +
                             "Range: bytes=7-16\r\nConnection: close\r\n\r\n";
    boost::asio::write(s, boost::asio::buffer(reqs));
    boost::system::error_code ec;
    const std::string all = readToClose(s, ec);
    EXPECT_EQ(boost::asio::error::eof, ec);
    const std::string::size_type firstEnd = all.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, firstEnd);
    const Reply first = parseReply(0, all.substr(0, firstEnd + 4 + 299000));
    EXPECT_EQ("HTTP/1.1 206 OK", first.status);
    EXPECT_EQ("keep-alive", first.header("Connection"));
    EXPECT_TRUE(first.body == t.bytes.substr(1000, 299000));
    const Reply second = parseReply(0, all.substr(firstEnd + 4 + 299000));
    EXPECT_EQ("HTTP/1.1 206 OK", second.status);
    EXPECT_EQ("close", second.header("Connection"));
    EXPECT_EQ(t.bytes.substr(7, 10), second.body);

    // The second head split across writes, the rest sent only once the
    // first answer is under way: the next request's parser reads it whole.
    const std::string secondHead =
        "GET " + t.path() + " HTTP/1.1\r\n" + host + "Range: bytes=7-16\r\nConnection: close\r\n\r\n";
    const std::string first1 = "GET " + t.path() + " HTTP/1.1\r\n" + host + "Range: bytes=1000-299999\r\n\r\n";
    const struct {
        const char* name;
        std::string::size_type cut;
    } splits[] = {
        {"after the request line", secondHead.find("\r\n") + 2},
        {"inside a header", secondHead.find("Range:") + 3},
    };
    for (const auto& split : splits) {
        SCOPED_TRACE(split.name);
        boost::asio::ip::tcp::socket p(io);
        p.connect(zvtest::loopback(f.port));
        boost::asio::write(p, boost::asio::buffer(first1 + secondHead.substr(0, split.cut)));
        char head[16];
        boost::asio::read(p, boost::asio::buffer(head), ec);
        ASSERT_FALSE(ec) << "the first answer did not begin";
        boost::asio::write(p, boost::asio::buffer(secondHead.substr(split.cut)));
        const std::string rest = std::string(head, sizeof head) + readToClose(p, ec);
        EXPECT_EQ(boost::asio::error::eof, ec);
        const std::string::size_type end = rest.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, end);
        const Reply r1 = parseReply(0, rest.substr(0, end + 4 + 299000));
        EXPECT_EQ("HTTP/1.1 206 OK", r1.status);
        EXPECT_TRUE(r1.body == t.bytes.substr(1000, 299000));
        const Reply r2 = parseReply(0, rest.substr(std::min(rest.size(), end + 4 + 299000)));
        EXPECT_EQ("HTTP/1.1 206 OK", r2.status);
        EXPECT_EQ(t.bytes.substr(7, 10), r2.body);
    }

    boost::asio::ip::tcp::socket idle(io);
    idle.connect(zvtest::loopback(f.port));
    const std::string one = "GET " + t.path() + " HTTP/1.1\r\n" + host + "Range: bytes=0-9\r\n\r\n";
    boost::asio::write(idle, boost::asio::buffer(one));
    const std::string answer = readToClose(idle, ec);
    EXPECT_EQ(boost::asio::error::eof, ec);
    const Reply kept = parseReply(0, answer);
    EXPECT_EQ("keep-alive", kept.header("Connection"));
    EXPECT_EQ(t.bytes.substr(0, 10), kept.body);
}

}  // namespace ZV_UNIT_ID

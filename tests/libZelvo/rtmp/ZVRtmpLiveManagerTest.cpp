#include "ZVRtmpLiveManager.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <gtest/gtest.h>

#include "ZVAmf0.h"
#include "ZVMediaManagerTestSupport.h"
#include "ZVTestCommand.h"

namespace ZV_UNIT_ID {

using namespace mediatest;

namespace {

const uint64_t RATE_US = 2000000;  // 2 s pieces

std::string be(uint64_t v, int bytes)
{
    std::string s;
    for (int i = bytes - 1; i >= 0; --i)
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

std::string frameSection(uint8_t first, uint32_t ts, uint8_t type, const std::string& payload)
{
    const std::string f = std::string(1, char(first)) + be(ts, 4) + char(type) + be(1, 4) + payload;
    return be(1, 2) + be(f.size(), 4) + f;
}

std::string piece(const std::string& body, uint32_t flags = 0, uint64_t continuation = 0)
{
    return std::string(1, '\x01') + be(0, 8) + be(continuation, 8) + be(25 + body.size(), 4) + be(flags, 4) +
           body;
}

const std::string KEY = "\x17\x01\x00\x00\x00kf";
const std::string INTER = "\x27\x01\x00\x00\x00if";
const std::string AUDIO = "\xaf\x01" "aa";

std::string headerPiece(bool avc)
{
    ZVAmf0::Object meta;
    meta.addProperty("width", 320.0);
    const std::string name = ZVByteRange(*ZVAmf0::String("onMetaData").emit()).toStr();
    const std::string data = name + ZVByteRange(*meta.emit()).toStr();
    std::string body = frameSection(4, 0, 18, data);
    if (avc)
        body += frameSection(5, 0, 9,
                             std::string("\x17\x00\x00\x00\x00", 5) +
                                 std::string("\x01\x64\x00\x1F\xFF\xE1\x00\x05\x67\x64\x00\x1F\xAC\x01\x00\x04\x68"
                                             "\xEE\x3C\x80",
                                             20));
    else
        body += frameSection(5, 0, 9, "\x22\x00");  // H.263 key frame
    return piece(body);
}

// A live transfer the test controls: its timing, its header piece (handed
// over when the test says so) and pieces that arrive on request. Reads
// complete at once; the manager posts them to its core as always.
class FakeLive : public ZVLiveMediaSource {
public:
    uint64_t fileLength() override { return ZV_UNKNOWN_LENGTH; }
    uint32_t pieceForOffset(uint64_t) override { return ZV_NO_PIECE; }
    uint64_t pieceOffset(uint32_t) override { return 0; }
    uint32_t pieceLength(uint32_t p) override
    {
        boost::mutex::scoped_lock l(lock);
        return pieces.count(p) ? uint32_t(pieces[p].size()) : 0;
    }
    bool hasPiece(uint32_t p) override
    {
        boost::mutex::scoped_lock l(lock);
        return have.count(p) != 0;
    }
    void setSequentialStart(uint64_t, bool) override {}
    void read(uint32_t p, uint32_t, uint32_t, void*, ReadDone const& done) override
    {
        boost::shared_ptr<ZVBuf> buf;
        {
            boost::mutex::scoped_lock l(lock);
            reads.push_back(p);
            // An expired piece's file has gone: its read fails, as the
            // storage's does once the layout has let the piece go.
            if (p < first && expiredFilesGo) {
            } else if (failures > 0) {
                --failures;
                if (firstAfterFailure != 0)
                    first = expired = firstAfterFailure;
            } else {
                buf = boost::make_shared<ZVBuf>(pieces[p].data(), uint32_t(pieces[p].size()));
            }
        }
        done(buf ? ZV_OK : ZV_FAILURE, buf);
    }
    void cancelReads(void*) override {}
    uint64_t pieceRateUs() override { return rateUs; }
    uint32_t firstLive() override { return first; }
    uint32_t highPlayableIndex() override { return high; }
    uint32_t lastPiece() override { return last; }
    uint32_t expiredBelow() override { return expired; }
    void fetchHeaderPiece(const HeaderDone& done) override { header = done; }
    void setSequentialStartPiece(uint32_t, bool) override {}

    std::vector<uint32_t> readLog()
    {
        boost::mutex::scoped_lock l(lock);
        return reads;
    }

    boost::mutex lock;
    std::map<uint32_t, std::string> pieces;
    std::set<uint32_t> have;
    std::vector<uint32_t> reads;
    unsigned failures = 0;
    // The window moves on while a failing read is under way.
    uint32_t firstAfterFailure = 0;
    bool expiredFilesGo = false;
    uint64_t rateUs = RATE_US;
    uint32_t first = 0;
    uint32_t expired = 0;
    uint32_t high = ZV_NO_PIECE;
    uint32_t last = ZV_NO_PIECE;
    HeaderDone header;
};

struct Sent {
    int type;
    int chunkStream;
    int32_t timestamp;
    bool relative;
    std::string body;
    bool timed;
    int64_t offsetMs;
};

// Plays like a connection whose socket always drains: asks for the next
// message after onInitialized and after every message.
class Viewer : public ZVRtmpMediaManagerListener {
public:
    explicit Viewer(ZVNetCore& core) : m_core(core) {}
    ~Viewer() override { m_core.unschedule(this, false); }
    void onInitialized() override
    {
        note([this] { ++initialized; });
        ask();
    }
    void sendBWDone() override {}
    void send(boost::shared_ptr<ZVRtmp::Object> const& m, boost::posix_time::time_duration const& offset) override
    {
        Sent s = {m->contentType(), m->chunkStreamId, m->timestamp, m->relative,
                  std::string(m->body.data, m->body.length), !offset.is_special(),
                  offset.is_special() ? 0 : int64_t(offset.total_milliseconds())};
        note([this, s] { sent.push_back(s); });
        ask();
    }
    void sendComplete() override
    {
        note([this] { ++completes; });
    }
    void onError() override
    {
        note([this] { ++errors; });
    }
    void onSeek(double ms) override
    {
        note([this, ms] { seeks.push_back(ms); });
    }
    void ask()
    {
        if (drive)
            m_core.schedImmediate([this] {
                if (manager && drive)
                    manager->getNextFrame(false);
            },
                                  this);
    }
    bool waitFor(std::function<bool()> const& pred)
    {
        boost::mutex::scoped_lock l(lock);
        return changed.timed_wait(l, boost::posix_time::seconds(20), pred);
    }
    std::vector<Sent> sentCopy()
    {
        boost::mutex::scoped_lock l(lock);
        return sent;
    }
    std::vector<double> seeksCopy()
    {
        boost::mutex::scoped_lock l(lock);
        return seeks;
    }
    size_t frames()
    {
        boost::mutex::scoped_lock l(lock);
        return sent.size();
    }

    void note(std::function<void()> const& f)
    {
        boost::mutex::scoped_lock l(lock);
        f();
        changed.notify_all();
    }

    ZVNetCore& m_core;
    boost::mutex lock;
    boost::condition_variable changed;
    std::vector<Sent> sent;
    std::vector<double> seeks;
    int initialized = 0;
    int errors = 0;
    int completes = 0;
    bool drive = true;  // core thread
    ZVRtmpLiveManager* manager = nullptr;
};

struct Player {
    Player() : live(boost::make_shared<FakeLive>()), viewer(boost::make_shared<Viewer>(*core.core)) {}
    ~Player()
    {
        core.run([this] {
            viewer->manager = nullptr;
            manager.reset();
        });
    }
    void start(bool atEnd, ZVMediaReadRetry retry = ZVMediaReadRetry())
    {
        core.run([this, atEnd, retry] {
            manager.reset(new ZVRtmpLiveManager(*core.core, live, atEnd, viewer, retry));
            viewer->manager = manager.get();
        });
    }
    void header(bool avc = true)
    {
        core.run([this, avc] {
            const std::string h = headerPiece(avc);
            live->header(ZV_OK, ZVByteRange(h));
        });
    }
    void add(uint32_t index, const std::string& bytes, bool arrive = true)
    {
        core.run([this, index, bytes, arrive] {
            {
                boost::mutex::scoped_lock l(live->lock);
                live->pieces[index] = bytes;
                live->have.insert(index);
            }
            if (arrive && manager)
                manager->pieceArrived(index);
        });
    }
    template <class T>
    T on(std::function<T()> const& f)
    {
        T r;
        core.run([&] { r = f(); });
        return r;
    }

    Core core;
    boost::shared_ptr<FakeLive> live;
    boost::shared_ptr<Viewer> viewer;
    boost::scoped_ptr<ZVRtmpLiveManager> manager;
};

} // namespace

TEST(ZVRtmpLiveManagerTest, StartPieceAndStartTime)
{
    const struct {
        bool atEnd;
        uint32_t high, first, startPiece;
        int64_t startMs;
    } cases[] = {
        {true, 12, 3, 7, 14000}, {true, 4, 3, 3, 6000}, {true, 4, 0, 0, 0},
        {true, 5, 0, 0, 0},      {false, 12, 3, 3, 6000},
    };
    for (const auto& c : cases) {
        Player p;
        p.live->high = c.high;
        p.live->first = c.first;
        p.start(c.atEnd);
        EXPECT_EQ(c.startPiece, p.on<uint32_t>([&] { return p.manager->startPiece(); })) << c.high;
        EXPECT_EQ(c.startMs, p.on<int64_t>([&] { return p.manager->startTime(); })) << c.high;
        EXPECT_EQ(7u, p.on<uint32_t>([&] { return p.manager->timestamp2Index(14999); }));
        EXPECT_EQ(0u, p.on<uint32_t>([&] { return p.manager->timestamp2Index(-5); }));
        EXPECT_EQ(0xFFFFFFFFu, p.on<uint32_t>([&] { return p.manager->timestamp2Index(1e300); }));
    }
}

// Start piece 7 has no key frame, piece 6 has one in its second section:
// playback starts there, after the metadata, the start-time marker and the
// sequence header, re-timed to the stream time of piece 7 (14 s).
TEST(ZVRtmpLiveManagerTest, SearchesBackForKeyFrameAndRetimes)
{
    Player p;
    p.live->high = 12;
    p.live->first = 3;
    p.start(true);
    p.header();
    p.add(7, piece(frameSection(5, 300000, 9, INTER)));
    p.add(6, piece(frameSection(6, 100000, 8, AUDIO) + frameSection(5, 100000, 9, KEY) +
                   frameSection(0x45, 40, 9, INTER) + frameSection(0x45, 40, 9, INTER) +
                   frameSection(5, 130040, 9, INTER)));
    ASSERT_TRUE(p.viewer->waitFor([&] { return p.viewer->sent.size() >= 7; }));
    EXPECT_EQ(1, p.viewer->initialized);
    const std::vector<uint32_t> reads = p.live->readLog();
    ASSERT_GE(reads.size(), 2u);
    EXPECT_EQ(7u, reads[0]);
    EXPECT_EQ(6u, reads[1]);

    const std::vector<Sent> s = p.viewer->sentCopy();
    // metadata, alone and untimed
    EXPECT_EQ(ZVRtmp::NOTIFY, s[0].type);
    EXPECT_EQ(4, s[0].chunkStream);
    EXPECT_FALSE(s[0].timed);
    EXPECT_NE(std::string::npos, s[0].body.find("onMetaData"));
    // the start-time marker, then the sequence header at the start time
    EXPECT_EQ(ZVRtmp::AUDIO_DATA, s[1].type);
    EXPECT_EQ(14000, s[1].timestamp);
    EXPECT_TRUE(s[1].body.empty());
    ASSERT_EQ(1u, p.viewer->seeksCopy().size());
    EXPECT_EQ(14000, p.viewer->seeksCopy()[0]);
    EXPECT_EQ(ZVRtmp::VIDEO_DATA, s[2].type);
    EXPECT_EQ(14000, s[2].timestamp);
    EXPECT_EQ('\x00', s[2].body[1]);
    // the key frame: source time 100000 lands on the stream time
    EXPECT_EQ(KEY, s[3].body);
    EXPECT_EQ(5, s[3].chunkStream);
    EXPECT_EQ(14000, s[3].timestamp);
    EXPECT_FALSE(s[3].relative);
    EXPECT_EQ(0, s[3].offsetMs);
    // relative 40 ms frames stay relative on the outgoing stream
    for (int i = 4; i <= 5; ++i) {
        EXPECT_TRUE(s[i].relative) << i;
        EXPECT_EQ(40, s[i].timestamp) << i;
        EXPECT_EQ(40 * (i - 3), s[i].offsetMs) << i;
    }
    // an absolute jump of 30 s on the established channel lands 40 ms later
    EXPECT_FALSE(s[6].relative);
    EXPECT_EQ(14120, s[6].timestamp);
    EXPECT_EQ(120, s[6].offsetMs);
}

TEST(ZVRtmpLiveManagerTest, NoKeyFrameBackToFirstLiveSearchesForward)
{
    Player p;
    p.live->high = 9;
    p.live->first = 3;
    p.start(true);  // start piece 4
    p.header();
    p.add(4, piece(frameSection(5, 8000, 9, INTER)));
    p.add(3, piece(frameSection(5, 6000, 9, INTER)));
    p.add(5, piece(frameSection(5, 10000, 9, INTER) + frameSection(5, 10040, 9, KEY)));
    ASSERT_TRUE(p.viewer->waitFor([&] { return p.viewer->sent.size() >= 4; }));
    const std::vector<uint32_t> reads = p.live->readLog();
    ASSERT_GE(reads.size(), 3u);
    EXPECT_EQ((std::vector<uint32_t>{4, 3, 5}), std::vector<uint32_t>(reads.begin(), reads.begin() + 3));
    // metadata, start-time marker, sequence header, then the key frame:
    // the inter frame before it in piece 5 is never played
    EXPECT_EQ(KEY, p.viewer->sentCopy()[3].body);
}

// The search back from the start piece (7) for a key frame meets a piece no
// peer has (6). Once later pieces have overtaken it for the manager's
// patience, the search goes on forward from past the start piece, where the
// key frame is, and never back into the hole: a search that went back to it
// again would wait there until the stream expired under it.
TEST(ZVRtmpLiveManagerTest, ABackwardSearchMeetingAMissingPieceGoesOnForward)
{
    Player p;
    p.live->high = 12;
    p.live->first = 3;
    p.live->rateUs = 100000;  // a patience of 2 s
    p.add(7, piece(frameSection(5, 14000, 9, INTER)), false);
    p.add(8, piece(frameSection(5, 16000, 9, INTER)), false);
    p.add(9, piece(frameSection(5, 18000, 9, KEY)), false);
    p.start(true);
    p.header();
    // Later pieces keep arriving while the manager waits for piece 6.
    ASSERT_TRUE(zvtest::waitUntil(
        [&] {
            p.add(10, piece(frameSection(5, 20000, 9, INTER)));
            return p.viewer->sentCopy().size() >= 4;
        },
        15000))
        << "no key frame was played; reads: " << ::testing::PrintToString(p.live->readLog());
    EXPECT_EQ(KEY, p.viewer->sentCopy()[3].body);
    const std::vector<uint32_t> reads = p.live->readLog();
    ASSERT_GE(reads.size(), 3u);
    EXPECT_EQ((std::vector<uint32_t>{7, 8, 9}), std::vector<uint32_t>(reads.begin(), reads.begin() + 3));
}

// Backfilled pieces are skipped to their continuation; one that points at
// or before itself moves on by one instead of replaying.
TEST(ZVRtmpLiveManagerTest, BackfilledPiecesJumpAhead)
{
    const struct {
        uint64_t continuation;
        uint32_t next;
    } cases[] = {{20, 20}, {1, 3}, {2, 3}, {0xFFFFFFFFFFull, 3}};
    for (const auto& c : cases) {
        Player p;
        p.live->high = 1;
        p.start(true);  // start piece 0
        p.header();
        p.add(1, piece(frameSection(5, 0, 9, KEY), 2, 0));
        p.add(0, piece(frameSection(5, 0, 9, KEY)));
        p.add(2, piece(frameSection(5, 4000, 9, INTER), 2, c.continuation));
        p.add(c.next, piece(frameSection(5, 4000, 9, KEY)));
        ASSERT_TRUE(p.viewer->waitFor([&] {
            for (const Sent& s : p.viewer->sent)
                if (s.type == ZVRtmp::VIDEO_DATA && s.body == KEY && s.timestamp >= 4000)
                    return true;
            return false;
        })) << c.continuation;
        const std::vector<uint32_t> reads = p.live->readLog();
        EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, c.next}), reads) << c.continuation;
        for (const Sent& s : p.viewer->sentCopy())
            EXPECT_NE(INTER, s.body) << "a backfilled section was played";
    }
}

// The stream's last piece is played to its end, then the player hears the
// end of the stream, once, and nothing further is read: as its header says
// (alone, or together with the backfill flag, when none of it is played),
// or as the transfer knows it when playback has gone past it.
TEST(ZVRtmpLiveManagerTest, TheLastPieceEndsTheStream)
{
    const struct {
        const char* name;
        uint32_t flags;     // of piece 2
        uint32_t knownLast; // what the transfer says
        uint32_t reads;     // pieces read in all
        bool lastPlayed;    // piece 2's frame went out
    } cases[] = {
        {"flagged last", 1, ZV_NO_PIECE, 3, true},
        {"flagged last and backfilled", 3, ZV_NO_PIECE, 3, false},
        {"known last, not flagged", 0, 2, 3, true},
        {"known last one before", 0, 1, 2, false},
    };
    const std::string LAST("\x27\x01\x00\x00\x00lf", 7);
    for (const auto& c : cases) {
        Player p;
        p.live->high = 0;
        p.live->last = c.knownLast;
        p.start(true);
        p.header();
        p.add(0, piece(frameSection(5, 0, 9, KEY)));
        p.add(1, piece(frameSection(5, 2000, 9, INTER)));
        p.add(2, piece(frameSection(5, 4000, 9, LAST), c.flags));
        ASSERT_TRUE(p.viewer->waitFor([&] { return p.viewer->completes > 0; })) << c.name;
        // Another piece arriving, and the player asking on, change nothing.
        p.add(3, piece(frameSection(5, 6000, 9, KEY)));
        p.core.run([&] { p.manager->getNextFrame(false); });
        p.core.run([] {});
        EXPECT_EQ(1, p.viewer->completes) << c.name;
        EXPECT_EQ(0, p.viewer->errors) << c.name;
        EXPECT_EQ(c.reads, p.live->readLog().size()) << c.name;
        EXPECT_EQ(ZVRtmpLiveManager::STREAM_ENDED, p.on<int>([&] { return int(p.manager->pieceState()); }))
            << c.name;
        bool played = false;
        for (const Sent& m : p.viewer->sentCopy())
            played = played || m.body == LAST;
        EXPECT_EQ(c.lastPlayed, played) << c.name;
    }
}

// A stream that ends before any key frame to start from has nothing to
// play: the player gets the error (its connection is refused), not an end
// of a stream it never had.
TEST(ZVRtmpLiveManagerTest, AStreamEndingBeforeAKeyFrameIsAnError)
{
    Player p;
    p.live->high = 0;
    p.start(true);
    p.header();
    p.add(0, piece(frameSection(5, 0, 9, INTER)));
    p.add(1, piece(frameSection(5, 2000, 9, KEY), 1));
    ASSERT_TRUE(p.viewer->waitFor([&] { return p.viewer->errors == 1; }));
    EXPECT_EQ(0, p.viewer->initialized);
    EXPECT_EQ(0, p.viewer->completes);
}

TEST(ZVRtmpLiveManagerTest, FailedReadsRetryThenError)
{
    ZVMediaReadRetry retry;
    retry.retryDelayMs = 5;
    retry.maxFailures = 3;
    {
        Player p;
        p.live->high = 0;
        p.live->failures = 2;
        p.start(true, retry);
        p.header();
        p.add(0, piece(frameSection(5, 0, 9, KEY)));
        ASSERT_TRUE(p.viewer->waitFor([&] { return p.viewer->initialized == 1; }));
        EXPECT_EQ(0, p.viewer->errors);
        EXPECT_EQ(3u, p.live->readLog().size());
    }
    {
        Player p;
        p.live->high = 0;
        p.live->failures = 3;
        p.start(true, retry);
        p.header();
        p.add(0, piece(frameSection(5, 0, 9, KEY)));
        ASSERT_TRUE(p.viewer->waitFor([&] { return p.viewer->errors == 1; }));
        EXPECT_EQ(0, p.viewer->initialized);
        EXPECT_EQ(3u, p.live->readLog().size());
    }
}

// A viewer that fell behind the stream's window (its piece 2 expired before
// it came to it, or while its read was under way) goes on from the oldest
// piece still live, at that window's first key frame: piece 5 holds none,
// piece 6 does. Its stream neither ends nor stalls, and nothing of the piece
// between its last frame and that key frame is played.
TEST(ZVRtmpLiveManagerTest, AViewerBehindTheWindowGoesOnFromTheFirstLivePiece)
{
    const std::string LOST("\x27\x01\x00\x00\x00lo", 7);
    const std::string KEY6("\x17\x01\x00\x00\x00k6", 7);
    const struct {
        const char* name;
        bool expiredBeforeRead;  // else the window moves during the read
    } cases[] = {{"expired before its read", true}, {"expired during its read", false}};
    ZVMediaReadRetry retry;
    retry.retryDelayMs = 5;
    for (const auto& c : cases) {
        Player p;
        p.live->high = 0;
        p.live->expiredFilesGo = true;
        p.start(true, retry);
        p.header();
        p.add(0, piece(frameSection(5, 0, 9, KEY)));
        p.add(1, piece(frameSection(5, 2000, 9, INTER)));
        ASSERT_TRUE(p.viewer->waitFor([&] {
            for (const Sent& s : p.viewer->sent)
                if (s.body == INTER)
                    return true;
            return false;
        })) << c.name;
        p.core.run([&] {
            boost::mutex::scoped_lock l(p.live->lock);
            p.live->pieces[5] = piece(frameSection(5, 10000, 9, LOST));
            p.live->have.insert(5);
            p.live->pieces[6] = piece(frameSection(5, 12000, 9, KEY6));
            p.live->have.insert(6);
            if (c.expiredBeforeRead) {
                p.live->first = p.live->expired = 5;
            } else {
                p.live->failures = 1;
                p.live->firstAfterFailure = 5;
            }
        });
        p.add(2, piece(frameSection(5, 4000, 9, LOST)));
        ASSERT_TRUE(p.viewer->waitFor([&] {
            if (p.viewer->errors > 0 || p.viewer->completes > 0)
                return true;
            for (const Sent& s : p.viewer->sent)
                if (s.body == KEY6)
                    return true;
            return false;
        })) << c.name;
        EXPECT_EQ(0, p.viewer->errors) << c.name;
        EXPECT_EQ(0, p.viewer->completes) << c.name;
        bool key6 = false;
        for (const Sent& s : p.viewer->sentCopy()) {
            EXPECT_NE(LOST, s.body) << c.name;
            key6 = key6 || s.body == KEY6;
        }
        EXPECT_TRUE(key6) << c.name;
        const std::vector<uint32_t> reads = p.live->readLog();
        ASSERT_FALSE(reads.empty());
        EXPECT_EQ(6u, reads.back()) << c.name;
        // Before its read, an expired piece is not even asked for.
        EXPECT_EQ(c.expiredBeforeRead ? 0 : 1, std::count(reads.begin(), reads.end(), 2u)) << c.name;
    }
}

// Without expiry the first live piece runs with the clock while every piece
// stays: a viewer behind it plays on from where it is.
TEST(ZVRtmpLiveManagerTest, WithoutExpiryAViewerBehindTheFirstLivePiecePlaysOn)
{
    const std::string LATE("\x27\x01\x00\x00\x00la", 7);
    Player p;
    p.live->high = 0;
    p.start(true);
    p.header();
    p.add(0, piece(frameSection(5, 0, 9, KEY)));
    p.core.run([&] { p.live->first = 5; });
    p.add(1, piece(frameSection(5, 2000, 9, INTER)));
    p.add(2, piece(frameSection(5, 4000, 9, LATE)));
    ASSERT_TRUE(p.viewer->waitFor([&] {
        for (const Sent& s : p.viewer->sent)
            if (s.body == LATE)
                return true;
        return p.viewer->errors > 0;
    }));
    EXPECT_EQ(0, p.viewer->errors);
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2}), p.live->readLog());
}

// The connection asks for frames once a key frame is found; the metadata
// waits for the header piece instead of going out empty.
TEST(ZVRtmpLiveManagerTest, MetadataWaitsForHeaderPiece)
{
    Player p;
    p.live->high = 0;
    p.start(true);
    p.add(0, piece(frameSection(5, 0, 9, KEY) + frameSection(0x45, 40, 9, INTER)));
    p.core.run([&] { p.manager->getNextFrame(false); });
    ASSERT_TRUE(p.viewer->waitFor([&] { return p.viewer->initialized == 1; }));
    p.core.run([] {});
    EXPECT_EQ(0u, p.viewer->frames());
    p.header(false);
    ASSERT_TRUE(p.viewer->waitFor([&] { return p.viewer->sent.size() >= 3; }));
    // H.263: no sequence header and no start-time marker
    const std::vector<Sent> s = p.viewer->sentCopy();
    EXPECT_EQ(ZVRtmp::NOTIFY, s[0].type);
    EXPECT_EQ(KEY, s[1].body);
    EXPECT_EQ(INTER, s[2].body);
    EXPECT_TRUE(p.viewer->seeksCopy().empty());
}

TEST(ZVRtmpLiveManagerTest, BadHeaderPiecesEndPlayback)
{
    const std::string noMeta = piece(frameSection(5, 0, 9, "\x22\x00"));
    const std::string cut = headerPiece(true).substr(0, 40);
    const struct {
        const char* name;
        ZVResult result;
        std::string bytes;
    } cases[] = {{"failed fetch", ZV_FAILURE, ""}, {"empty", ZV_OK, ""},
                 {"no onMetaData", ZV_OK, noMeta}, {"cut section", ZV_OK, cut},
                 {"too short", ZV_OK, "abc"}};
    for (const auto& c : cases) {
        Player p;
        p.live->high = 0;
        p.start(true);
        p.core.run([&] { p.live->header(c.result, ZVByteRange(c.bytes)); });
        ASSERT_TRUE(p.viewer->waitFor([&] { return p.viewer->errors == 1; })) << c.name;
    }
}

// A viewer that starts before the live timing is known waits; the
// tracker's timing starts it.
TEST(ZVRtmpLiveManagerTest, StartsWhenTimingArrives)
{
    Player p;
    p.start(true);
    EXPECT_EQ(ZVRtmpLiveManager::NO_START_PIECE, p.on<int>([&] { return int(p.manager->pieceState()); }));
    p.header();
    p.core.run([&] { p.manager->getNextFrame(false); });
    EXPECT_EQ(ZVRtmpLiveManager::WAITING_FOR_TRACKER, p.on<int>([&] { return int(p.manager->pieceState()); }));
    p.add(8, piece(frameSection(5, 16000, 9, KEY)), false);
    p.core.run([&] {
        p.live->high = 13;
        p.manager->notifyTracker();
    });
    ASSERT_TRUE(p.viewer->waitFor([&] { return p.viewer->sent.size() >= 4; }));
    EXPECT_EQ(8u, p.on<uint32_t>([&] { return p.manager->startPiece(); }));
    EXPECT_EQ(16000, p.viewer->sentCopy()[3].timestamp);
}

// A seek drops the piece being played and starts again at a key frame of
// the sought piece, re-timed to the sought time.
TEST(ZVRtmpLiveManagerTest, SeekSearchesKeyFrameAgain)
{
    Player p;
    p.live->high = 0;
    p.start(true);
    p.header();
    p.add(0, piece(frameSection(5, 0, 9, KEY) + frameSection(0x45, 40, 9, INTER)));
    ASSERT_TRUE(p.viewer->waitFor([&] { return p.viewer->sent.size() >= 4; }));
    p.core.run([&] {
        p.viewer->drive = false;
        p.live->high = 10;
    });
    p.add(10, piece(frameSection(5, 500000, 9, INTER) + frameSection(5, 500040, 9, KEY)), false);
    const size_t before = p.viewer->frames();
    p.core.run([&] {
        p.manager->seek(20500);
        EXPECT_FALSE(p.manager->keyFrameFound());
        EXPECT_EQ(10u, p.manager->pieceNumber());
        p.viewer->drive = true;
        p.manager->getNextFrame(false);
    });
    ASSERT_TRUE(p.viewer->waitFor([&] { return p.viewer->sent.size() > before; }));
    const Sent s = p.viewer->sentCopy()[before];
    EXPECT_EQ(KEY, s.body);
    EXPECT_EQ(20500, s.timestamp);
    EXPECT_EQ(0, s.offsetMs);
}

// The header fetch may still run when the viewer goes.
TEST(ZVRtmpLiveManagerTest, HeaderAfterDestructionIsDropped)
{
    Player p;
    p.live->high = 0;
    p.start(true);
    p.core.run([&] {
        p.viewer->manager = nullptr;
        p.manager.reset();
    });
    p.header();
    EXPECT_EQ(0, p.viewer->errors);
    EXPECT_EQ(0u, p.viewer->frames());
}

}  // namespace ZV_UNIT_ID

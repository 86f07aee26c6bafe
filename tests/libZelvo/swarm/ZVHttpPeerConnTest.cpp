// HTTP/CDN sources against real servers: nginx, and a python range server
// that breaks the protocol in one way per run. The transfers are real
// encrypted packages, so a block reaches storage only when it is the right
// plain bytes encrypted at the right offset: the piece hashes cover
// ciphertext.

#include "ZVHttpPeerConn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "ZVBufChain.h"
#include "ZVByteRange.h"
#include "ZVCDNProfile.h"
#include "ZVConnMan.h"
#include "ZVCore.h"
#include "ZVCoreTestSupport.h"
#include "ZVCoreThread.h"
#include "ZVDnsResolver.h"
#include "ZVHttpDownload.h"
#include "ZVHttpPacket.h"
#include "ZVHttpTestServers.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVPeerConnListener.h"
#include "ZVStorage.h"
#include "ZVTorrent.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;

namespace {

// Waits for a condition, checking it every few milliseconds.
bool httpPeerWaitFor(const std::function<bool()>& cond, int ms = 20000)
{
    for (int waited = 0; waited < ms; waited += 5) {
        if (cond())
            return true;
        usleep(5000);
    }
    return cond();
}

class RecordingConnListener : public ZVPeerConnListener {
public:
    void onClose(ZVPeerConn*) override { ++closes; }
    std::atomic<int> closes{0};
};

// The python range server of tests/data/httpcdn.
class RangeServer {
public:
    bool start(const std::string& file, const std::string& mode)
    {
        if (!m_proc.start({"/usr/bin/python3", ZV_TEST_DATA_DIR "/httpcdn/range_server.py", "127.0.0.2", file, mode,
                           m_dir.file("log")}))
            return false;
        m_port = static_cast<unsigned short>(atoi(m_proc.readLine().c_str()));
        return m_port != 0;
    }
    std::string url(const std::string& path = "/content") const
    {
        return "http://127.0.0.2:" + std::to_string(m_port) + path;
    }
    std::string log() const { return zvtest::readWholeFile(m_dir.file("log")); }
    int count(const std::string& prefix) const
    {
        const std::string l = log();
        int n = 0;
        for (std::string::size_type p = 0; (p = l.find(prefix, p)) != std::string::npos; p += prefix.size())
            if (p == 0 || l[p - 1] == '\n')
                ++n;
        return n;
    }

private:
    zvtest::TempDir m_dir;
    zvtest::ChildProcess m_proc;
    unsigned short m_port = 0;
};

// One encrypted single-file package, a running engine and the transfer,
// started asleep so that its connection manager starts no source of its own.
class ZVHttpPeerConnTest : public ::testing::Test {
protected:
    void SetUp() override { makeTransfer(300000); }

    // Each transfer gets folders of its own: a second one made into the
    // first one's destination would find its files and never start afresh.
    void makeTransfer(size_t size, const std::string& folder = "first")
    {
        if (getenv("ZV_TEST_DEBUG"))
            ZVLog_logLevels(true, true, true, true);
        const fs::path top = m_dir / folder;
        m_top = top;
        m_package = zvtest::makePackage(top / "src", L"Pkg", {size}, 17);
        ASSERT_FALSE(m_package.packageFile.empty());
        fs::create_directories(top / "dest");
        m_listener = new zvtest::RecordingCoreListener();
        m_core.reset(ZVCore::create(m_listener, nullptr, (top / "data").wstring(), zvtest::freePort(100), 0, false,
                                    std::vector<char>(), zvtest::loopbackOptions()));
        ASSERT_NE(nullptr, m_core.get());
        ZVMetaInfoTorrentArgs args;
        args.packageFile = m_package.packageFile;
        args.destDir = top / "dest";
        ASSERT_EQ(ZV_OK, m_core->createTorrent(args, &m_id));
        m_core->startTorrent(m_id, false, true);
        ASSERT_TRUE(m_listener->waitFor("started", m_id));
        m_torrent = m_core->lookupTorrent(m_id);
        ASSERT_NE(nullptr, m_torrent);
        // Fast enough that requests follow each other at once.
        m_core->setTargetRates(m_id, 50000000, 50000000);
    }

    void TearDown() override
    {
        onCore([this] { m_sources.clear(); });
        if (m_core)
            m_core->destroyTorrent(m_id, nullptr, nullptr, nullptr);
        m_core.reset();
    }

    void onCore(const std::function<void()>& f)
    {
        if (m_core)
            m_core->getCoreThread()->getNetCore().schedBlock(f, false);
    }

    struct Source {
        ZVCDNProfile profile;
        boost::shared_ptr<RecordingConnListener> listener{new RecordingConnListener()};
        boost::shared_ptr<ZVHttpPeerConn> conn;
        ZVResult initiated = ZV_FAILURE;
    };

    // A source on url, outside the connection manager; the transfer's piece
    // strategy hands it its blocks.
    Source* startSource(const std::string& url, uint32_t stallMs = ZVHttpPeerConn::ZV_HTTP_PEER_STALL_MS)
    {
        m_sources.push_back(std::unique_ptr<Source>(new Source()));
        Source* s = m_sources.back().get();
        onCore([this, s, url, stallMs] {
            m_torrent->setSourceUrl(url);
            s->conn.reset(new ZVHttpPeerConn(m_resolver, *m_torrent, s->listener, s->profile));
            s->conn->setStallTimeout(stallMs);
            s->initiated = s->conn->initiate();
        });
        return s;
    }

    uint64_t amountLeft()
    {
        uint64_t left = 0;
        onCore([this, &left] { left = m_torrent->getStorage()->getAmountLeft(); });
        return left;
    }

    bool closed(Source* s) { return httpPeerWaitFor([s] { return s->listener->closes.load() > 0; }); }

    // The plain bytes written for the package's one file (a one-file
    // package keeps its name as the file's).
    std::string stored()
    {
        const fs::path base = m_top / "dest" / "Pkg";
        if (fs::exists(base))
            return zvtest::readFile(base);
        return zvtest::readFile(base.string() + ".downloading");
    }

    zvtest::ScratchDir m_dir;
    fs::path m_top;
    ZVDnsResolver m_resolver;
    zvtest::MadePackage m_package;
    zvtest::RecordingCoreListener* m_listener = nullptr;
    std::unique_ptr<ZVCore> m_core;
    unsigned int m_id = 0;
    ZVTorrent* m_torrent = nullptr;
    std::vector<std::unique_ptr<Source> > m_sources;
};

// Writes a package's plain content where a web server can serve it.
std::string servedCopy(const zvtest::TempDir& dir, const std::string& bytes)
{
    zvtest::writeWholeFile(dir.file("content"), bytes);
    chmod(dir.file("content").c_str(), 0644);
    return dir.file("content");
}

} // namespace

TEST(ZVHttpPeerConnFormatTest, RangeValueCoversTheBlockInclusively)
{
    EXPECT_EQ("bytes=802816-819199", ZVHttpPeerConn::rangeValue(3ULL * 262144, 16384, 16384));
    EXPECT_EQ("bytes=0-0", ZVHttpPeerConn::rangeValue(0, 0, 1));
    // Past 4 GiB the offsets stay exact.
    EXPECT_EQ("bytes=5368709120-5368725503", ZVHttpPeerConn::rangeValue(5368709120ULL, 0, 16384));
}

TEST(ZVHttpPeerConnFormatTest, HeadSizeCheck)
{
    struct Case {
        const char* contentLength;
        bool ok;
    } cases[] = {
        {"", true},           {"1000", true},      {" 1000 ", true}, {"999", false},
        {"1001", false},      {"1000x", false},    {"-1000", false}, {"abc", false},
        {"99999999999999999999", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contentLength);
        long long advertised = 0;
        EXPECT_EQ(c.ok, ZVHttpPeerConn::headSizeMatches(c.contentLength, 1000, &advertised));
    }
}

// Answers to "bytes=100-109" as they come off the wire.
TEST(ZVHttpPeerConnFormatTest, OnlyTheExactPartialAnswerIsTaken)
{
    const std::string body10 = "0123456789";
    struct Case {
        const char* name;
        std::string answer;
        bool ok;
    } cases[] = {
        {"exact", "HTTP/1.1 206 Partial\r\nContent-Range: bytes 100-109/1000\r\nContent-Length: 10\r\n\r\n" + body10,
         true},
        {"unknown total", "HTTP/1.1 206 P\r\nContent-Range: bytes 100-109/*\r\nContent-Length: 10\r\n\r\n" + body10,
         true},
        {"whole resource", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + body10, false},
        {"no range", "HTTP/1.1 206 P\r\nContent-Length: 10\r\n\r\n" + body10, false},
        {"other start", "HTTP/1.1 206 P\r\nContent-Range: bytes 101-110/1000\r\nContent-Length: 10\r\n\r\n" + body10,
         false},
        {"one short", "HTTP/1.1 206 P\r\nContent-Range: bytes 100-108/1000\r\nContent-Length: 9\r\n\r\n012345678",
         false},
        {"short body claimed whole",
         "HTTP/1.1 206 P\r\nContent-Range: bytes 100-109/1000\r\nContent-Length: 9\r\n\r\n012345678", false},
        {"no length", "HTTP/1.1 206 P\r\nContent-Range: bytes 100-109/1000\r\n\r\n", false},
        {"total inside range",
         "HTTP/1.1 206 P\r\nContent-Range: bytes 100-109/105\r\nContent-Length: 10\r\n\r\n" + body10, false},
        {"trailing junk",
         "HTTP/1.1 206 P\r\nContent-Range: bytes 100-109/1000;x\r\nContent-Length: 10\r\n\r\n" + body10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZVHttpPacket response(boost::shared_ptr<ZVHttpPacketListener>(), false);
        ZVBufChain chain;
        chain.put(ZVByteRange(c.answer));
        uint32_t consumed = 0;
        ASSERT_EQ(ZV_PARSE_DONE, response.parseStream(chain, &consumed));
        std::string why;
        EXPECT_EQ(c.ok, ZVHttpPeerConn::rangeAnswerMatches(response, 100, 10, &why)) << why;
    }
}

TEST(ZVHttpDownloadRateTest, SteeringStepsAndLimits)
{
    struct Case {
        const char* name;
        int64_t desired, achieved, swarm, target, want;
    } cases[] = {
        {"rises by four fifths of the gap", 50000, 0, 0, 110000, 98000},
        {"falls by a third", 80000, 0, 0, 50000, 70000},
        {"capped by what the source proved", 50000, 40000, 0, 110000, 46667},
        {"swarm covers the target", 10000, 0, 200000, 110000, 0},
        // 19 x 200 MB/s leaves 32 bits: the swarm covers the target, so the
        // source is asked for nothing rather than for a wrapped huge rate.
        {"fast swarm", 0, 0, 200000000, 110000000, 0},
        {"fast target", 0, 0, 0, 3000000000LL, 2400000000LL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.want, ZVHttpDownload::nextDesiredRate(c.desired, c.achieved, c.swarm, c.target));
    }
}

TEST(ZVHttpDownloadRateTest, BlockSizeAndPipeline)
{
    EXPECT_EQ(4096u, ZVHttpDownload::blockSizeFor(5000, 0));
    EXPECT_EQ(4096u, ZVHttpDownload::blockSizeFor(1000, -5));
    EXPECT_EQ(500000u, ZVHttpDownload::blockSizeFor(5000, 100000));
    // Never more than one answer the HTTP client takes.
    EXPECT_EQ(ZVHttpDownload::ZV_HTTP_DOWNLOAD_MAX_BLOCK, ZVHttpDownload::blockSizeFor(10000, 3000000000LL));
    EXPECT_EQ(1u, ZVHttpDownload::outstandingFor(0));
    EXPECT_EQ(6u, ZVHttpDownload::outstandingFor(5));
    EXPECT_EQ(10u, ZVHttpDownload::outstandingFor(10));
}

// The request timer on a clock the cases set: a late run takes its lateness
// off the next wait, so the pace holds however late the timer fires.
TEST(ZVHttpDownloadRateTest, LateTimerIsMadeUpByTheNextWaits)
{
    const uint32_t cap = ZVHttpDownload::ZV_HTTP_DOWNLOAD_MAX_CATCH_UP_MS;
    struct Case {
        const char* name;
        uint32_t planned, now, delay, wait, nextPlanned;
    } cases[] = {
        {"on time", 1000, 1000, 50, 50, 1050},
        {"late by less than the delay", 1000, 1012, 50, 38, 1050},
        {"late by more than the delay: the next one at once", 1000, 1012, 2, 0, 1002},
        {"late by exactly the delay", 1000, 1050, 50, 0, 1050},
        {"early counts as on time", 1000, 990, 50, 50, 1040},
        {"no more than the cap is made up", 1000, 1000 + 5000, 50, 0, 1000 + 5000 - cap + 50},
        {"a long delay keeps its lateness", 1000, 1000 + cap + 10, 5000, 5000 - cap, 1000 + 10 + 5000},
        {"across the clock's wrap", 0xFFFFFFF0u, 0x10u, 50, 18, 0x22u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t next = 0;
        EXPECT_EQ(c.wait, ZVHttpDownload::nextWait(c.planned, c.now, c.delay, &next));
        EXPECT_EQ(c.nextPlanned, next);
    }
    // Runs each 12 ms late against a 2 ms pace: after the first, every run
    // owes six requests, and over a second the planned times stay on pace.
    uint32_t planned = 0;
    uint32_t now = 0;
    unsigned int sent = 0;
    while (now < 1000) {
        uint32_t wait;
        do {
            wait = ZVHttpDownload::nextWait(planned, now, 2, &planned);
            ++sent;
        } while (wait == 0);
        now += wait + 12;
    }
    EXPECT_GE(sent, 490u);
    EXPECT_LE(sent, 510u);
}

TEST_F(ZVHttpPeerConnTest, NginxAloneFillsTheTransferByteForByte)
{
    zvtest::NginxServer nginx;
    ASSERT_TRUE(nginx.start());
    nginx.addFile("pkg.bin", m_package.contents[0]);
    Source* s = startSource(nginx.url("/pkg.bin"));
    ASSERT_EQ(ZV_OK, s->initiated);
    ASSERT_TRUE(httpPeerWaitFor([this] { return amountLeft() == 0; })) << amountLeft();
    EXPECT_TRUE(httpPeerWaitFor([this] { return stored() == m_package.contents[0]; }));
    bool good = false;
    onCore([&] { good = s->conn->getGotGoodBlock() && s->conn->getReconnectDelay() == 0; });
    EXPECT_TRUE(good);
    // One HEAD, then ranged GETs on the same kept-alive connection.
    const std::string log = nginx.accessLog();
    EXPECT_NE(std::string::npos, log.find("\"HEAD /pkg.bin HTTP/1.1\" 200"));
    EXPECT_NE(std::string::npos, log.find("\"GET /pkg.bin HTTP/1.1\" 206"));
    EXPECT_EQ(std::string::npos, log.find("\" 200\n", log.find("GET")));
}

// Each broken server is left with nothing stored and the full wait before
// the next source, having seen one connection and few requests; another
// source then completes the transfer with the right bytes.
TEST_F(ZVHttpPeerConnTest, BrokenServersStoreNothingAndAnotherSourceCompletes)
{
    const char* modes[] = {"ignore-range", "416", "short", "wrong-range", "head-plus", "head-minus", "stall"};
    zvtest::TempDir files;
    const std::string path = servedCopy(files, m_package.contents[0]);
    const uint64_t total = m_package.contents[0].size();
    for (const char* mode : modes) {
        SCOPED_TRACE(mode);
        RangeServer server;
        ASSERT_TRUE(server.start(path, mode));
        Source* s = startSource(server.url(), 300);
        ASSERT_EQ(ZV_OK, s->initiated);
        ASSERT_TRUE(closed(s));
        uint64_t delay = 0;
        onCore([&] { delay = s->conn->getReconnectDelay(); });
        EXPECT_EQ(300000000u, delay) << "300 s after a source that never delivered a good block";
        EXPECT_EQ(total, amountLeft());
        EXPECT_EQ(1, server.count("CONN"));
        EXPECT_EQ(1, server.count("HEAD"));
        // The two on the wire, and the one the first answer let out.
        EXPECT_LE(server.count("GET"), 3);
        onCore([s] { s->conn.reset(); });
        EXPECT_EQ(1, s->listener->closes.load()) << "the owner hears of the end once";
    }
    zvtest::NginxServer nginx;
    ASSERT_TRUE(nginx.start());
    nginx.addFile("pkg.bin", m_package.contents[0]);
    startSource(nginx.url("/pkg.bin"));
    ASSERT_TRUE(httpPeerWaitFor([this] { return amountLeft() == 0; }));
    EXPECT_TRUE(httpPeerWaitFor([this] { return stored() == m_package.contents[0]; }));
}

TEST_F(ZVHttpPeerConnTest, RedirectedSourceKeepsItsNameAndFetchesFromTheNewPlace)
{
    zvtest::TempDir files;
    RangeServer server;
    ASSERT_TRUE(server.start(servedCopy(files, m_package.contents[0]), "redirect"));
    Source* s = startSource(server.url("/content"));
    ASSERT_TRUE(httpPeerWaitFor([this] { return amountLeft() == 0; }));
    EXPECT_TRUE(httpPeerWaitFor([this] { return stored() == m_package.contents[0]; }));
    std::string name, url;
    onCore([&] {
        name = s->conn->getName();
        url = s->conn->getUrl();
    });
    EXPECT_EQ(server.url("/content"), name);
    EXPECT_EQ(server.url("/moved"), url);
    EXPECT_EQ(0, server.count("GET /content"));
    EXPECT_GE(server.count("GET /moved bytes="), 1);
}

// A HEAD answered without Content-Length is taken; the GET that follows
// then fails with a 404, which drops the source with the full wait.
TEST_F(ZVHttpPeerConnTest, HeadWithoutLengthIsAcceptedAndAnErrorStatusDropsTheSource)
{
    zvtest::ScriptedServer server;
    zvtest::ServerScript noLength;
    noLength.connection()
        .expect(1)
        .send("HTTP/1.1 204 No Content\r\n\r\n")
        .expect(1)
        .send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        .hold();
    ASSERT_TRUE(server.start(noLength));
    Source* s = startSource("http://127.0.0.2:" + std::to_string(server.port()) + "/x");
    ASSERT_TRUE(closed(s));
    bool didConnect = false;
    uint64_t delay = 0;
    onCore([&] {
        didConnect = s->conn->getDidConnect();
        delay = s->conn->getReconnectDelay();
        s->conn.reset();
    });
    EXPECT_TRUE(didConnect);
    EXPECT_EQ(300000000u, delay) << "300 s after a source that never delivered a good block";
    // The swarm strategy picks where to begin, so any range will do.
    EXPECT_NE(std::string::npos, server.finishedLog().find("Range: bytes="));
}

// The connection manager's HTTP slots, on an awake transfer whose manager
// checks for sources every 20 ms.
class ZVConnManHttpTest : public ZVHttpPeerConnTest {
protected:
    void wake(const std::string& url, unsigned int idleRate)
    {
        m_core->setTargetRates(m_id, idleRate, idleRate);
        onCore([this, url] {
            m_torrent->setSourceUrl(url);
            m_torrent->getConnMan()->setHttpCheckPeriod(20);
        });
        m_core->wakeTorrent(m_id);
    }
    template <class T> T query(const std::function<T(ZVConnMan&)>& f)
    {
        T out = T();
        onCore([&] { out = f(*m_torrent->getConnMan()); });
        return out;
    }
};

TEST_F(ZVConnManHttpTest, ASourceWhoseSizeIsWrongIsDroppedAndNotTriedAgainForItsDelay)
{
    zvtest::TempDir files;
    RangeServer server;
    ASSERT_TRUE(server.start(servedCopy(files, m_package.contents[0]), "head-minus"));
    wake(server.url(), 100000);
    ASSERT_TRUE(httpPeerWaitFor([&] { return server.count("HEAD") == 1; }));
    ASSERT_TRUE(httpPeerWaitFor([&] {
        return query<int>([](ZVConnMan& m) { return m.httpConnCount(); }) == 0;
    }));
    // The full delay holds the next check back; nothing was stored.
    EXPECT_EQ(0u, query<unsigned int>([](ZVConnMan& m) { return m.newHttpConns(); }));
    EXPECT_EQ(1, server.count("CONN"));
    EXPECT_EQ(m_package.contents[0].size(), amountLeft());
}

TEST_F(ZVConnManHttpTest, SourcesFillTheirSlotsAndAGoneOneLeavesThemPacked)
{
    // The server answers each HEAD and never a GET: every source stays
    // established with its first block outstanding, so none leaves on its
    // own (a source other than slot 0 is let go after each answer) while
    // the slots are looked at.
    zvtest::TempDir files;
    RangeServer server;
    ASSERT_TRUE(server.start(servedCopy(files, m_package.contents[0]), "stall"));
    // 1.2 MB/s asks for three sources.
    wake(server.url(), 1200000);
    ASSERT_TRUE(httpPeerWaitFor([&] {
        return query<bool>([](ZVConnMan& m) {
            return m.httpConnCount() == 3 && m.httpEstablished(0) && m.httpEstablished(1) && m.httpEstablished(2);
        });
    }));
    ZVHttpPeerConn* second = nullptr;
    ZVHttpPeerConn* third = nullptr;
    ZVCDNProfile* thirdProfile = nullptr;
    onCore([&] {
        ZVConnMan& m = *m_torrent->getConnMan();
        second = m.httpConn(1);
        third = m.httpConn(2);
        thirdProfile = m.cdnProfile(2);
        EXPECT_EQ(3u, m.totalConnCount());
        EXPECT_TRUE(m.isActive(server.url()));
        // Only the first source is kept once the others have done their part,
        // and only while the swarm falls short; a burst keeps them all.
        EXPECT_TRUE(m.needHttpConnection(m.httpConn(0)));
        EXPECT_FALSE(m.needHttpConnection(m.httpConn(1)));
        m.startBurst();
        EXPECT_TRUE(m.needHttpConnection(m.httpConn(1)));
        m.finishBurst();
        // The manager hears of a close within it: the source leaves its slot
        // at once, yet stays alive (closing, asking for nothing) until this
        // call has returned; a second close tells nobody.
        ZVHttpPeerConn* first = m.httpConn(0);
        first->scheduleDeletion();
        EXPECT_EQ(2, m.httpConnCount());
        EXPECT_EQ(third, m.httpConn(0));
        EXPECT_EQ(ZVHttpPeerConn::State::Closing, first->getState());
        first->scheduleDeletion();
        EXPECT_EQ(2, m.httpConnCount());
        EXPECT_EQ(ZV_OK, first->sendRequestBlock(ZVBlock(0, 0, 16384)));
    });
    // The gone source never delivered, so its full reconnect delay keeps a
    // replacement from taking the freed slot.
    onCore([&] {
        ZVConnMan& m = *m_torrent->getConnMan();
        EXPECT_EQ(2, m.httpConnCount());
        EXPECT_EQ(third, m.httpConn(0));
        EXPECT_TRUE(m.httpEstablished(0));
        EXPECT_EQ(thirdProfile, m.cdnProfile(0));
        EXPECT_EQ(second, m.httpConn(1));
        EXPECT_TRUE(m.httpEstablished(1));
        EXPECT_EQ(nullptr, m.httpConn(2));
        EXPECT_EQ(0u, m.newHttpConns());
    });
    EXPECT_EQ(3, server.count("HEAD"));
    m_core->sleepTorrent(m_id);
    EXPECT_TRUE(httpPeerWaitFor([&] { return query<int>([](ZVConnMan& m) { return m.httpConnCount(); }) == 0; }));
}

// A transfer with no peers at all, 100 MiB, filled by the sources its
// connection manager starts because the idle target asks for HTTP.
TEST_F(ZVConnManHttpTest, NoPeersAndAHundredMebibytesFromNginxAlone)
{
    m_core->destroyTorrent(m_id, nullptr, nullptr, nullptr);
    m_core.reset();
    m_torrent = nullptr;
    // A transfer that fails to start leaves nothing to drive.
    ASSERT_NO_FATAL_FAILURE(makeTransfer(100u << 20, "second"));
    zvtest::NginxServer nginx;
    ASSERT_TRUE(nginx.start());
    nginx.addFile("pkg.bin", m_package.contents[0]);
    wake(nginx.url("/pkg.bin"), 50000000);
    ASSERT_TRUE(httpPeerWaitFor([this] { return amountLeft() == 0; }, 240000)) << amountLeft();
    EXPECT_TRUE(httpPeerWaitFor([this] { return stored() == m_package.contents[0]; }));
    const ZVPeerTypeMap stats = m_core->getRawStats(m_id);
    EXPECT_GE(stats.getVal(ZVPeerType::peerHttp), static_cast<uint64_t>(100u << 20));
}

}  // namespace ZV_UNIT_ID

/*
 * Runs ZVStuntTest against a scripted local server and ZVHoleSocket against a local acceptor. The
 * fixture creates, starts and deletes each ZVStuntTest through holder.run, while the test body
 * waits on a StuntRec for the reported result. The server's JSON settings choose which cases get
 * an answer, and its logged REQ lines then show how many cases were tried and from which ports. A
 * recorder keeps its first result at the front, so a test that starts several runs needs a new one
 * for each.
 */
#include "ZVStuntTest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <boost/algorithm/hex.hpp>

#include "ZVConnectivityTestSupport.h"
#include "ZVDnsResolver.h"
#include "ZVResultException.h"

namespace ZV_UNIT_ID {

using zvtest::CoreHolder;
using zvtest::StuntServer;

namespace {

// Folds both callbacks into one int, the type or -1 for onFailure, so a test compares a single
// value. Results pile up in heard, which lets count() expose a second report.
class StuntRec : public ZVStuntTestListener {
public:
    void onSuccess(ZVStuntType type) override { note(int(type)); }
    void onFailure() override { note(-1); }
    void note(int v)
    {
        boost::mutex::scoped_lock lock(events.mutex);
        heard.push_back(v);
        events.notify();
    }
    // -2 when nothing came in time.
    int wait(unsigned int timeoutMs)
    {
        events.waitUntil([&] { return !heard.empty(); }, timeoutMs);
        // The outcome of the wait is not used: heard is read again under the lock, and a list
        // still empty means the time ran out.
        boost::mutex::scoped_lock lock(events.mutex);
        return heard.empty() ? -2 : heard.front();
    }
    size_t count()
    {
        boost::mutex::scoped_lock lock(events.mutex);
        return heard.size();
    }
    zvtest::Events events;
    std::vector<int> heard;
};

class ZVStuntTestTest : public ::testing::Test {
protected:
    ZVStuntTestTest() : holder(true), rec(new StuntRec()) {}
    // The body runs before any member is destroyed, so the test is deleted while holder, resolver
    // and rec still exist.
    ~ZVStuntTestTest() override { drop(); }

    void start(const std::string& list, unsigned int caseMs)
    {
        holder.run([&] {
            boost::shared_ptr<ZVStuntTestListener> l(rec);
            // Overwrites the pointer, so a second start() in one test needs drop() first.
            test = new ZVStuntTest(*holder.core, list, "127.0.0.1:0", l, resolver);
            test->setCaseMs(caseMs);
            test->run();
        });
    }
    void drop()
    {
        // The null check lets a test call drop() itself and the destructor call it again.
        if (test != nullptr)
            holder.run([&] { delete test; });
        test = nullptr;
    }
    // The local port each case asked the server to connect back to.
    // The ports of the requests the server logged: first the ones expected
    // (the server logs each as it reads it, maybe after our result), then
    // any more that follow.
    static std::vector<int> requestedPorts(StuntServer& server, size_t expected)
    {
        server.waitForCount("REQ ", expected);
        std::vector<int> ports;
        for (const std::string& l : server.drain()) {
            // The search is on hex digits, so case matters: bindSamePort also ends in "Porti", but
            // its capital P is 50, not 70, and only the port key matches.
            const size_t at = l.find("706f727469");   // "porti"
            if (l.compare(0, 4, "REQ ") != 0 || at == std::string::npos)
                continue;
            std::string text;
            // Skips the 10 hex digits of the key's five characters. For port 13000 the decoded
            // text starts "13000e5:token", and atoi stops at the e.
            boost::algorithm::unhex(l.substr(at + 10), std::back_inserter(text));
            ports.push_back(std::atoi(text.c_str()));
        }
        return ports;
    }

    CoreHolder holder;
    ZVDnsResolver resolver;
    boost::shared_ptr<StuntRec> rec;
    ZVStuntTest* test = nullptr;
};

} // namespace

// Empty entries are skipped, so ";;" fails just as "" does. An entry with no colon is a list
// error; a colon followed by nothing, by letters or by 65536, one above the uint16_t limit, is a
// port error.
TEST(ZVStuntTestListTest, ServerListEntries)
{
    CoreHolder holder(false);
    ZVDnsResolver resolver;
    struct Case {
        const char* list;
        const char* error;   // null: accepted
        const char* host;
        uint16_t port;
    } const cases[] = {
        {";;h:3478;", nullptr, "h", 3478},
        {"h:3478", nullptr, "h", 3478},
        {"h", "Bad stunt check server list", "", 0},
        {"", "Bad stunt check server list", "", 0},
        {";;", "Bad stunt check server list", "", 0},
        {"h:x", "Bad stunt check server port", "", 0},
        {"h:", "Bad stunt check server port", "", 0},
        {"h:65536", "Bad stunt check server port", "", 0},
    };
    for (const Case& c : cases) {
        holder.run([&] {
            boost::shared_ptr<ZVStuntTestListener> none;
            try {
                ZVStuntTest t(*holder.core, c.list, "", none, resolver);
                EXPECT_EQ(nullptr, c.error) << c.list;
                EXPECT_EQ(c.host, t.host()) << c.list;
                EXPECT_EQ(c.port, t.port()) << c.list;
            } catch (const ZVResultException& e) {
                // This ASSERT leaves only the lambda, so later rows still run. It also keeps a
                // null error from being compared with a string.
                ASSERT_NE(nullptr, c.error) << c.list << ": " << e.message;
                EXPECT_EQ(c.error, e.message) << c.list;
                EXPECT_EQ(ZV_FAILURE, e.result);
            }
        });
    }
}

// Fixes the exact bencoded bytes. Lengths run into the text before them: 9:ZVSTUNT01 is followed
// by 7:version, then i1e and the e that closes the dictionary.
TEST(ZVStuntTestListTest, CheckRequestBytes)
{
    EXPECT_EQ("d12:bindSamePorti0e4:porti13000e5:token9:ZVSTUNT017:versioni1ee",
              ZVStuntTest::checkRequest(13000, false, "ZVSTUNT01"));
    EXPECT_EQ("d12:bindSamePorti1e4:porti22455e5:token9:ZVSTUNT017:versioni1ee",
              ZVStuntTest::checkRequest(22455, true, "ZVSTUNT01"));
}

TEST_F(ZVStuntTestTest, FirstCaseAnsweredPassesAtOnce)
{
    StuntServer server("{\"answer\": [1]}");
    ASSERT_NE(0, server.port) << "python3 STUNT server did not start";
    const boost::posix_time::ptime t0 = boost::posix_time::microsec_clock::universal_time();
    start(server.entry(), 5000);
    EXPECT_EQ(int(STUNT_INDEPENDENT), rec->wait(5000));
    // Far below the 5000 ms case limit, so the answer and not a timer ended the case.
    EXPECT_LT((boost::posix_time::microsec_clock::universal_time() - t0).total_milliseconds(), 1000);
    const std::string req = server.waitFor("REQ 1 ");
    ASSERT_FALSE(req.empty());
    // Counts the same request again from the drained log, so a second one would show here.
    const std::vector<int> ports = requestedPorts(server, 1);
    ASSERT_EQ(1u, ports.size());
    EXPECT_GE(ports[0], 12456);
    EXPECT_LE(ports[0], 22455);
    // The port is not known beforehand, so the expected line is rebuilt from the one just parsed.
    EXPECT_EQ("REQ 1 " + boost::algorithm::hex_lower(ZVStuntTest::checkRequest(uint16_t(ports[0]), false, ZV_STUNT_TOKEN)),
              req);
    EXPECT_EQ(1u, rec->count());
}

// Cases run in order until one is answered, so the request count tells where the run stopped.
TEST_F(ZVStuntTestTest, CaseOutcomes)
{
    struct Case {
        const char* name;
        std::string conf;
        int want;
        size_t requests;
    } const cases[] = {
        {"only case 3 answered", R"({"answer": [3]})", int(STUNT_PORT_DEPENDENT), 3},
        {"case 2 answered: case 3 never tried", R"({"answer": [2]})", int(STUNT_ADDRESS_DEPENDENT), 2},
        {"token in two pieces", R"({"answer": [1], "split": true})", int(STUNT_INDEPENDENT), 1},
        {"token behind a wrong one in one write", R"({"answer": [1], "token": "NOTATOKENZVSTUNT01"})",
         int(STUNT_INDEPENDENT), 1},
        {"silence", R"({"answer": []})", int(STUNT_NONE), 3},
    };
    for (const Case& k : cases) {
        StuntServer server(k.conf);
        ASSERT_NE(0, server.port) << k.name;
        // wait() returns the first value heard, so a reused recorder would give the previous row's
        // result.
        rec.reset(new StuntRec());
        // Long enough for a loaded machine's fixture to connect back in time.
        start(server.entry(), 1500);
        // Silence is the slowest row: three cases of 1500 ms make 4500 ms, just inside this limit.
        EXPECT_EQ(k.want, rec->wait(5000)) << k.name;
        drop();
        std::vector<int> ports = requestedPorts(server, k.requests);
        EXPECT_EQ(k.requests, ports.size()) << k.name;
        // Every case listens on a port of its own.
        std::sort(ports.begin(), ports.end());
        EXPECT_EQ(ports.end(), std::adjacent_find(ports.begin(), ports.end())) << k.name;
    }
}

TEST_F(ZVStuntTestTest, WrongTokenThenCloseMovesOnWithoutWaiting)
{
    StuntServer server(R"({"token": "NOTATOKEN"})");
    ASSERT_NE(0, server.port);
    // Long cases: only the closes can end them this soon.
    start(server.entry(), 20000);
    // Even one case running its full 20000 ms would outlast this wait.
    EXPECT_EQ(int(STUNT_NONE), rec->wait(10000));
    EXPECT_EQ(3u, requestedPorts(server, 3).size());
}

TEST_F(ZVStuntTestTest, NameIsResolvedOffTheCoreThread)
{
    StuntServer server("{\"answer\": [1], \"hold\": 2}");
    ASSERT_NE(0, server.port);
    start(server.entry("localhost"), 5000);
    EXPECT_EQ(int(STUNT_INDEPENDENT), rec->wait(10000));
    // The connection back is still open: ending the test now must not let
    // its later close reach a freed test.
    drop();
    // Waiting for this line puts the count below after the connection back was logged, so a late
    // extra report would be seen.
    EXPECT_FALSE(server.waitFor("BACK 1 ", 5000).empty());
    EXPECT_EQ(1u, rec->count());
}

namespace {

class BoundRec : public ZVHoleSocketListener {
public:
    void onBound() override { bound = true; }
    // Atomic because the test thread polls it while the callback may run on the core's thread.
    std::atomic<bool> bound{false};
};

class NoConnections : public ZVTcpServListener {
public:
    void onConn(const boost::shared_ptr<ZVTcpSock>&) override {}
};

} // namespace

// The attempt is what opens a NAT's mapping, so its first packet must be out
// before the hole gives it up and listens.
TEST(ZVHoleSocketTest, AttemptReachesThePeerBeforeThePortListens)
{
    CoreHolder holder(true);
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor peer(io, zvtest::loopback(0));
    // With no attempt queued, accept then returns an error instead of hanging the test.
    peer.non_blocking(true);
    const uint16_t local = zvtest::freePort("0.0.0.0");
    boost::shared_ptr<BoundRec> rec(new BoundRec());
    ZVHoleSocket* hole = nullptr;
    holder.run([&] {
        hole = new ZVHoleSocket(*holder.core, peer.local_endpoint(),
                                boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), local));
        EXPECT_EQ(ZV_OK, hole->bind(boost::shared_ptr<ZVTcpServListener>(new NoConnections()), rec));
    });
    ASSERT_TRUE(zvtest::pollUntil([&] { return rec->bound.load(); }));
    bool listening = false;
    holder.run([&] { listening = hole->listening(); });
    EXPECT_TRUE(listening);
    // The peer saw the attempt, from the hole's own port.
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    // The system completes the handshake in the acceptor's backlog, so the attempt can be picked
    // up here although the hole has already moved on to listening.
    peer.accept(s, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(local, s.remote_endpoint(ec).port());
    holder.run([&] { delete hole; });
}

}  // namespace ZV_UNIT_ID

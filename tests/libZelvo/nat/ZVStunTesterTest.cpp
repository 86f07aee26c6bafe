/*
 * Runs ZVStunTester against STUN servers on loopback and checks its NAT verdict, mapping and
 * keep-alives. The servers are a python script told how to answer, sockets the test answers by
 * hand, and a real stund. A test creates the tester with make(), begins a run with startRun() and
 * waits for the recorder to get the result. The tester is created, driven and deleted inside
 * holder.run(), so tests fetch its state through read() or recorded(). A test can use several
 * testers in turn, but drop() has to come before the next make().
 */
#include "ZVStunTester.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "ZVConnectivityPublisher.h"
#include "ZVHttpTestServers.h"
#include "ZVSockTestUtil.h"
#include "ZVUdpTestUtil.h"
#include "ZVStunTesterListener.h"
#include "ZVUdpSocket.h"

namespace ZV_UNIT_ID {

using boost::asio::ip::udp;
using zvtest::CoreHolder;
using zvtest::freeUdpPort;
using zvtest::udpAt;

namespace {

struct Result {
    ZVNatType type;
    bool preservePort;
    bool hairpin;
    udp::endpoint mapping;
};

// The tester reports while the test thread waits or reads, so results is guarded by the mutex in
// events and at() hands out a copy.
class ResultRec : public ZVStunTesterListener {
public:
    void onResult(ZVNatType type, bool preservePort, bool hairpin, uint16_t port, uint32_t address) override
    {
        boost::mutex::scoped_lock lock(events.mutex);
        results.push_back(Result{type, preservePort, hairpin, udp::endpoint(boost::asio::ip::address_v4(address), port)});
        events.notify();
    }
    bool waitResults(size_t n, unsigned int timeoutMs = 15000)
    {
        return events.waitUntil([&] { return results.size() >= n; }, timeoutMs);
    }
    // Throws when that result has not been reported yet, so call waitResults(i + 1) first.
    Result at(size_t i)
    {
        boost::mutex::scoped_lock lock(events.mutex);
        return results.at(i);
    }
    size_t count()
    {
        boost::mutex::scoped_lock lock(events.mutex);
        return results.size();
    }

    zvtest::Events events;
    std::vector<Result> results;
};

// tests/data/stun/stun_server.py: a STUN server on 127.0.0.1 and 127.0.0.2
// that answers as its configuration says and reports every request.
class ScriptedStun {
public:
    // The script's first line is one word and then the three ports. When the script cannot be
    // started or prints no such line, primary stays 0, which a test can check.
    explicit ScriptedStun(const std::string& json) : primary(0), alternate(0), relay(0)
    {
        if (!m_proc.start({"/usr/bin/python3", ZV_TEST_DATA_DIR "/stun/stun_server.py", json}))
            return;
        std::istringstream line(m_proc.readLine());
        std::string word;
        line >> word >> primary >> alternate >> relay;
    }
    std::string entry() const { return "127.0.0.1:" + std::to_string(primary); }
    // The test numbers of the requests that came in, in order: what has
    // arrived until a short pause, or a second at most.
    std::vector<int> requests(unsigned int pauseMs = 300)
    {
        // Keep-alives can come in closer together than the pause, and then there would always be
        // another line to read; the deadline ends the loop.
        const boost::system_time until = boost::get_system_time() + boost::posix_time::seconds(1);
        for (std::string l = m_proc.readLine(int(pauseMs)); !l.empty(); l = m_proc.readLine(int(pauseMs))) {
            if (l.compare(0, 4, "REQ ") == 0)
                m_seen.push_back(std::atoi(l.c_str() + 4));
            if (boost::get_system_time() > until)
                break;
        }
        // The list is not cleared between calls, so a count covers the server's whole life and not
        // the time since the last call.
        return m_seen;
    }
    void stop() { m_proc.stop(); }

    uint16_t primary, alternate, relay;

private:
    zvtest::ChildProcess m_proc;
    std::vector<int> m_seen;
};

// A STUN server the test answers by hand, on 127.0.0.1 and 127.0.0.2 at one
// port: it says when each answer goes out, so an answer can come after the
// tester moved on.
class HandStun {
public:
    struct Request {
        int test;
        std::string tid;
        udp::endpoint from;
    };
    // A port that is free on one address may be taken on the other, so up to 20 are tried. Each
    // try takes new sockets, since a bound one cannot be bound again. port stays 0 when none
    // worked.
    HandStun() : m_primary(m_io), m_other(m_io)
    {
        for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
            const uint16_t p = freeUdpPort();
            boost::system::error_code ec1, ec2;
            m_primary = udp::socket(m_io);
            m_other = udp::socket(m_io);
            m_primary.open(udp::v4());
            m_other.open(udp::v4());
            m_primary.bind(udpAt("127.0.0.1", p), ec1);
            m_other.bind(udpAt("127.0.0.2", p), ec2);
            if (!ec1 && !ec2)
                port = p;
        }
        m_primary.non_blocking(true);
    }
    std::string entry() const { return "127.0.0.1:" + std::to_string(port); }
    // The next request to 127.0.0.1, or none within the time.
    bool next(Request& r, int timeoutMs = 100)
    {
        pollfd fd = {m_primary.native_handle(), POLLIN, 0};
        if (::poll(&fd, 1, timeoutMs) <= 0)
            return false;
        char buf[600];
        boost::system::error_code ec;
        const size_t n = m_primary.receive_from(boost::asio::buffer(buf), r.from, 0, ec);
        if (ec || n < 20)
            return false;
        r.test = static_cast<unsigned char>(buf[4]);
        r.tid.assign(buf + 4, 16);
        return true;
    }
    // A binding answer with the sender's own address as its mapping, from
    // 127.0.0.2 when the request asked for another address.
    void answer(const Request& r)
    {
        // Test 2 asks for another address, so its answer has to leave from 127.0.0.2. Only test 1
        // gets CHANGED-ADDRESS (type 5), which makes its attributes 24 bytes long and the length
        // field 0x00 0x18.
        const bool otherAddress = r.test == 2;
        std::string attrs = address(1, r.from);
        if (r.test == 1)
            attrs += address(5, udpAt("127.0.0.2", port));
        std::string msg("\x01\x01", 2);
        msg += char(attrs.size() >> 8);
        msg += char(attrs.size() & 0xff);
        msg += r.tid + attrs;
        (otherAddress ? m_other : m_primary).send_to(boost::asio::buffer(msg), r.from);
    }

    uint16_t port = 0;

private:
    static std::string address(uint16_t type, const udp::endpoint& ep)
    {
        const uint32_t a = ep.address().to_v4().to_uint();
        const char bytes[] = {char(type >> 8), char(type), 0, 8, 0, 1, char(ep.port() >> 8), char(ep.port()),
                              char(a >> 24), char(a >> 16), char(a >> 8), char(a)};
        return std::string(bytes, sizeof(bytes));
    }

    // Declared before the sockets, which are built on it and must be destroyed first. It is never
    // run, as the socket calls here are synchronous.
    boost::asio::io_context m_io;
    udp::socket m_primary, m_other;
};

size_t countOf(const std::vector<int>& v, int test)
{
    size_t n = 0;
    for (int t : v)
        n += t == test;
    return n;
}

// The mapped addresses the python server hands out (127.0.0.3) stand for a
// NAT's outside address: no local bind may decide that one is ours.
bool natProbe(const udp::endpoint& ep)
{
    return ep.address() != boost::asio::ip::make_address_v4("127.0.0.3") && ZVStunTester::isOwnAddress(ep);
}

class ZVStunTesterTest : public ::testing::Test {
protected:
    ZVStunTesterTest()
        : holder(false), tester(nullptr), rec(new ResultRec()), publisher(new ZVConnectivityPublisher()),
          udpPort(freeUdpPort())
    {
    }
    ~ZVStunTesterTest() override { drop(); }

    // The default of 60000 ms spaces keep-alives wider than the 15 s a waitResults() call lasts by
    // default, so a test about missed keep-alives passes a shorter one. The pointer to a tester
    // still in place would be overwritten, so drop() that one first.
    ZVResult make(const std::string& list, unsigned int cycleMs = 40, unsigned int keepAliveMs = 60000)
    {
        ZVResult r = ZV_FAILURE;
        holder.run([&] {
            tester = new ZVStunTester(*holder.core, udpPort);
            tester->setTimings(cycleMs, keepAliveMs);
            tester->setPublisher(publisher);
            tester->setAddressProbe(&natProbe);
            r = tester->init(list.c_str(), rec);
        });
        return r;
    }
    void startRun()
    {
        holder.run([&] {
            tester->InitStunTests();
            tester->RunStunTests();
        });
    }
    void drop()
    {
        if (tester)
            holder.run([&] { delete tester; });
        tester = nullptr;
    }
    // A getter may return a reference into the tester. Decay makes v a plain copy, taken on the
    // core thread, so the test thread holds nothing that the tester may still change.
    template <class T> typename std::decay<T>::type read(T (ZVStunTester::*get)() const)
    {
        typename std::decay<T>::type v = typename std::decay<T>::type();
        holder.run([&] { v = (tester->*get)(); });
        return v;
    }
    udp::endpoint recorded()
    {
        udp::endpoint v;
        holder.run([&] { v = tester->recordedMapping(); });
        return v;
    }

    CoreHolder holder;
    ZVStunTester* tester;
    boost::shared_ptr<ResultRec> rec;
    boost::shared_ptr<ZVConnectivityPublisher> publisher;
    uint16_t udpPort;
};

} // namespace

TEST_F(ZVStunTesterTest, ClassifiesEachBehaviourOfTheScriptedServer)
{
    struct Case {
        const char* name;
        std::string conf;
        ZVNatType want;
        bool preservePort, hairpin;
        // "own": 127.0.0.1 at the UDP port; "relay": 127.0.0.3 at the
        // server's relay port; "nat-own-port": 127.0.0.3 at the UDP port.
        const char* mapping;
    };
    // With an own address, an answer to test 2 means open and none means failure. Behind a NAT, an
    // answer to test 2 means independent, to test 3 but not 2 a dependent filter, and to neither
    // port dependent. A mapping that changes with the destination, or no second address to compare
    // with, overrides these and gives a dependent mapping. An error answer to test 2 still shows
    // that the path is open, so it counts.
    const Case cases[] = {
        {"no NAT, all answered", "{}", ZV_NAT_OPEN, true, true, "own"},
        {"no NAT, test 2 unanswered", R"({"answer": [1, 3, 10]})", ZV_NAT_FAILURE, true, true, "own"},
        {"full cone with hairpin", R"({"nat": {"hairpin": true}})", ZV_NAT_INDEPENDENT, false, true, "relay"},
        {"full cone keeping the port", R"({"nat": {"preserve": true}})", ZV_NAT_INDEPENDENT, true, false,
         "nat-own-port"},
        {"restricted", R"({"nat": {}, "answer": [1, 3, 10]})", ZV_NAT_DEPENDENT_FILTER, false, false, "relay"},
        {"port restricted", R"({"nat": {}, "answer": [1, 10]})", ZV_NAT_PORT_DEPENDENT, false, false, "relay"},
        {"symmetric", R"({"nat": {"dependent": true}})", ZV_NAT_DEPENDENT_MAPPING, false, false, "relay"},
        {"no CHANGED-ADDRESS: no test 10", R"({"nat": {}, "changed": false})", ZV_NAT_DEPENDENT_MAPPING, false,
         false, "relay"},
        {"error answer to test 2 counts", R"({"nat": {}, "answer": [1, 3, 10], "error": [2]})",
         ZV_NAT_INDEPENDENT, false, false, "relay"},
        {"forged answers change nothing", R"({"nat": {}, "forge": true})", ZV_NAT_INDEPENDENT, false, false,
         "relay"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedStun server(c.conf);
        ASSERT_NE(0, server.primary);
        // A new recorder makes at(0) this case's result, and a new port keeps the last tester's
        // traffic away. Both must be replaced before make(), which hands them to the tester.
        rec.reset(new ResultRec());
        udpPort = freeUdpPort();
        ASSERT_EQ(ZV_OK, make(server.entry()));
        startRun();
        ASSERT_TRUE(rec->waitResults(1));
        const Result r = rec->at(0);
        EXPECT_EQ(c.want, r.type);
        EXPECT_EQ(c.preservePort, r.preservePort);
        EXPECT_EQ(c.hairpin, r.hairpin);
        const std::string m = c.mapping;
        const udp::endpoint want = m == "own" ? udpAt("127.0.0.1", udpPort)
                                 : m == "relay" ? udpAt("127.0.0.3", server.relay)
                                                : udpAt("127.0.0.3", udpPort);
        EXPECT_EQ(want, r.mapping);
        EXPECT_EQ(c.want, read(&ZVStunTester::natType));
        const boost::shared_ptr<const ZVConnectivitySnapshot> s = publisher->current();
        ASSERT_TRUE(s);
        EXPECT_EQ(c.want, s->natType);
        EXPECT_EQ(ZVNatType_isAccessible(c.want), s->accessible);
        EXPECT_EQ(want.port(), s->mappedPort);
        // Tied to the word in the case's name, so keep it when renaming that row. Without a second
        // address from the server there is nowhere to send test 10.
        if (std::string(c.name).find("CHANGED") != std::string::npos) {
            EXPECT_EQ(0u, countOf(server.requests(), 10));
        }
        drop();
    }
}

TEST_F(ZVStunTesterTest, SilentServerGivesBlockedAfterNineCyclesOfTests123)
{
    ScriptedStun server(R"({"answer": []})");
    ASSERT_EQ(ZV_OK, make(server.entry()));
    startRun();
    ASSERT_TRUE(rec->waitResults(1));
    const Result r = rec->at(0);
    EXPECT_EQ(ZV_NAT_BLOCKED, r.type);
    EXPECT_EQ(udpAt("0.0.0.0", 0), r.mapping);
    EXPECT_FALSE(r.preservePort);
    // The server also reports requests it does not answer, so nine cycles of tests 1, 2 and 3 show
    // as 27 lines. Tests 10 and 11 do not go out when nothing was answered.
    const std::vector<int> seen = server.requests();
    EXPECT_EQ(9u, countOf(seen, 1));
    EXPECT_EQ(9u, countOf(seen, 2));
    EXPECT_EQ(9u, countOf(seen, 3));
    EXPECT_EQ(0u, countOf(seen, 10) + countOf(seen, 11));
    EXPECT_EQ(nullptr, read(&ZVStunTester::secondSocket));
}

TEST_F(ZVStunTesterTest, ErrorAnswersKeepTheMappingLearnedBefore)
{
    ScriptedStun server(R"({"test1_limit": 1, "then_error": true})");
    ASSERT_EQ(ZV_OK, make(server.entry()));
    startRun();
    ASSERT_TRUE(rec->waitResults(1));
    EXPECT_EQ(ZV_NAT_OPEN, rec->at(0).type);
    holder.run([&] { tester->setIsFirewalled(false); });   // no keep-alives in between
    startRun();
    ASSERT_TRUE(rec->waitResults(2));
    const Result r = rec->at(1);
    EXPECT_EQ(ZV_NAT_BLOCKED, r.type);
    EXPECT_EQ(udpAt("127.0.0.1", udpPort), r.mapping);
    EXPECT_EQ(udpAt("127.0.0.1", udpPort), recorded());
}

TEST_F(ZVStunTesterTest, ThirdMissedKeepAliveStopsAdvertisingAndTestsAgain)
{
    ScriptedStun server(R"({"nat": {}, "test1_limit": 1})");
    // Cycles long enough that test 1 is asked once: every later test-1
    // request is a keep-alive or the new run's.
    ASSERT_EQ(ZV_OK, make(server.entry(), 200, 30));
    startRun();
    ASSERT_TRUE(rec->waitResults(1));
    EXPECT_EQ(ZV_NAT_INDEPENDENT, rec->at(0).type);
    // There is no second startRun(): the tester begins this run by itself once its keep-alives go
    // unanswered.
    ASSERT_TRUE(rec->waitResults(2));
    const Result r = rec->at(1);
    EXPECT_EQ(ZV_NAT_BLOCKED, r.type);
    EXPECT_EQ(udpAt("127.0.0.3", server.relay), r.mapping);
    EXPECT_FALSE(read(&ZVStunTester::isAccessible));
    EXPECT_FALSE(publisher->current()->accessible);
    // One answered, three keep-alives unanswered, then nine of the new run.
    EXPECT_EQ(1u + 3u + 9u, countOf(server.requests(), 1));
}

TEST_F(ZVStunTesterTest, KeepAlivesWatchTheMappingAndOnlyItsServerMovesIt)
{
    {
        SCOPED_TRACE("forged answers to keep-alives");
        ScriptedStun server(R"({"nat": {}, "forge": true})");
        ASSERT_EQ(ZV_OK, make(server.entry(), 40, 20));
        startRun();
        ASSERT_TRUE(rec->waitResults(1));
        EXPECT_EQ(ZV_NAT_INDEPENDENT, rec->at(0).type);
        EXPECT_TRUE(read(&ZVStunTester::isAccessible));
        EXPECT_TRUE(publisher->current()->accessible);
        // Let a good number of keep-alives and their forgeries go by.
        const size_t before = countOf(server.requests(), 1);
        // The body is empty because requests() does the waiting. Its counts are totals, so before
        // + 8 means eight more test-1 requests. The limit of 100 rounds keeps a silent tester from
        // holding the test forever.
        for (int i = 0; i < 100 && countOf(server.requests(100), 1) < before + 8; ++i) {
        }
        EXPECT_GE(countOf(server.requests(100), 1), before + 8);
        // A forgery taken for an answer would show another mapping and so start a second run.
        EXPECT_EQ(1u, rec->count());
        EXPECT_EQ(udpAt("127.0.0.3", server.relay), recorded());
        // The newest keep-alive may still wait for its answer when this is read, so one is
        // allowed.
        EXPECT_LE(read(&ZVStunTester::unansweredKeepAlives), 1u);
        drop();
    }
    {
        SCOPED_TRACE("a new mapping starts a new run");
        rec.reset(new ResultRec());
        udpPort = freeUdpPort();
        // Between the runs the mapping moves from the relay port to the relay port plus 1000. A
        // keep-alive's answer shows it, and the second run follows without startRun().
        ScriptedStun server(R"({"nat": {}, "remap_after": 1})");
        ASSERT_EQ(ZV_OK, make(server.entry(), 40, 20));
        startRun();
        ASSERT_TRUE(rec->waitResults(2));
        EXPECT_EQ(udpAt("127.0.0.3", server.relay), rec->at(0).mapping);
        const Result r = rec->at(1);
        EXPECT_EQ(ZV_NAT_INDEPENDENT, r.type);
        EXPECT_EQ(udpAt("127.0.0.3", uint16_t(server.relay + 1000)), r.mapping);
        EXPECT_EQ(r.mapping, recorded());
    }
}

TEST_F(ZVStunTesterTest, StundOnTwoLoopbackAddresses)
{
    // stund needs two ports on each address; take a pair that is free.
    uint16_t port = 0;
    zvtest::ChildProcess stund;
    boost::asio::io_context io;
    udp::socket ask(io, udpAt("127.0.0.1", 0));
    ask.non_blocking(true);
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
        const uint16_t p = freeUdpPort();
        // The second port is p + 1, and 65536 is not a port.
        if (p >= 65535)
            continue;
        ASSERT_TRUE(stund.start({"stund", "-h", "127.0.0.1", "-a", "127.0.0.2", "-p", std::to_string(p), "-o",
                                 std::to_string(p + 1)}));
        // Ready once it answers a bare binding request.
        const std::string req = std::string("\x00\x01\x00\x00", 4) + std::string(16, '\x07');
        const bool up = zvtest::pollUntil(
            [&] {
                boost::system::error_code ec;
                ask.send_to(boost::asio::buffer(req), udpAt("127.0.0.1", p), 0, ec);
                char buf[600];
                udp::endpoint from;
                boost::this_thread::sleep(boost::posix_time::milliseconds(20));
                return ask.receive_from(boost::asio::buffer(buf), from, 0, ec) > 0 && !ec;
            },
            3000);
        // stund may have failed because p + 1 was taken, or p on 127.0.0.2. It is stopped so that
        // start() can try another pair.
        if (up)
            port = p;
        else
            stund.stop();
    }
    ASSERT_NE(0, port) << "stund did not start";
    ASSERT_EQ(ZV_OK, make("127.0.0.1:" + std::to_string(port), 100));
    holder.run([&] { tester->setAddressProbe(&ZVStunTester::isOwnAddress); });
    startRun();
    ASSERT_TRUE(rec->waitResults(1));
    const Result r = rec->at(0);
    EXPECT_EQ(ZV_NAT_OPEN, r.type);
    EXPECT_EQ(udpAt("127.0.0.1", udpPort), r.mapping);
    EXPECT_TRUE(r.preservePort);
    EXPECT_TRUE(r.hairpin);
    drop();
    stund.stop();
}

TEST_F(ZVStunTesterTest, AnotherServerIsAskedAfterABlockedRun)
{
    ScriptedStun a("{}"), b("{}");
    ASSERT_EQ(ZV_OK, make(a.entry() + ";" + b.entry()));
    startRun();
    ASSERT_TRUE(rec->waitResults(1));
    EXPECT_EQ(ZV_NAT_OPEN, rec->at(0).type);
    // Which of the two is chosen is not fixed, so the test asks the tester and then stops that
    // one.
    const std::string first = read(&ZVStunTester::server);
    holder.run([&] { tester->setIsFirewalled(false); });
    (first == a.entry() ? a : b).stop();
    startRun();
    ASSERT_TRUE(rec->waitResults(2));
    EXPECT_EQ(ZV_NAT_BLOCKED, rec->at(1).type);
    EXPECT_NE(first, read(&ZVStunTester::server));
    startRun();
    ASSERT_TRUE(rec->waitResults(3));
    EXPECT_EQ(ZV_NAT_OPEN, rec->at(2).type);
}

// The keep-alive after a run may be answered only once the next run began:
// that run is answered by its own requests or not at all, and a silent
// server is blocked, so the next run asks another one.
TEST_F(ZVStunTesterTest, AKeepAliveAnsweredLateIsNoAnswerToTheNextRun)
{
    HandStun server;
    ASSERT_NE(0, server.port);
    ASSERT_EQ(ZV_OK, make(server.entry()));
    startRun();
    // An open host's mapping is kept alive: its first keep-alive is a test-1
    // request with a transaction of its own, which goes out as the run ends.
    HandStun::Request r, keepAlive;
    std::string runTid;
    const boost::system_time until = boost::get_system_time() + boost::posix_time::seconds(15);
    // This thread plays the server while the tester runs. The first test-1 id is taken as the
    // run's; repeats within the run are expected to carry it too, so another id marks the
    // keep-alive. That request is held back, tests 1 and 2 of the run are answered, and the rest
    // is ignored. Both the result and the keep-alive are needed to go on, within 15 s.
    while ((rec->count() == 0 || keepAlive.tid.empty()) && boost::get_system_time() < until) {
        if (!server.next(r))
            continue;
        if (r.test == 1 && runTid.empty())
            runTid = r.tid;
        if (r.test == 1 && r.tid != runTid)
            keepAlive = r;
        else if (r.test == 1 || r.test == 2)
            server.answer(r);
    }
    ASSERT_TRUE(rec->waitResults(1));
    ASSERT_EQ(ZV_NAT_OPEN, rec->at(0).type);
    ASSERT_FALSE(keepAlive.tid.empty());
    startRun();
    // Well formed and with an id the tester did send, but one that belongs to the earlier
    // keep-alive. Nothing else is answered in this run, so a verdict other than blocked would mean
    // that this answer was taken for the run's.
    server.answer(keepAlive);
    ASSERT_TRUE(rec->waitResults(2));
    EXPECT_EQ(ZV_NAT_BLOCKED, rec->at(1).type);
    EXPECT_FALSE(read(&ZVStunTester::isAccessible));
}

TEST_F(ZVStunTesterTest, InitChoosesOnlyUsableEntriesOnce)
{
    struct Case {
        const char* list;
        ZVResult want;
        const char* endpoint;   // of the chosen server, when one was
    };
    const Case cases[] = {
        {"", ZV_FAILURE, nullptr},
        {";;", ZV_FAILURE, nullptr},
        {"192.0.2.1:80", ZV_ERR_INVALID_IP, nullptr},
        {"stun.example.org", ZV_ERR_INVALID_IP, nullptr},
        {"192.0.2.1:65536;192.0.2.1:12a;192.0.2.1:", ZV_ERR_INVALID_IP, nullptr},
        {"192.0.2.1", ZV_OK, "192.0.2.1:3478"},
        {"192.0.2.1:1024", ZV_OK, "192.0.2.1:1024"},
        {"stun.example.org;192.0.2.7:80;;192.0.2.9:5000;", ZV_OK, "192.0.2.9:5000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(c.want, make(c.list));
        auto chosen = [&] {
            std::string text;
            holder.run([&] {
                if (!tester->server().empty())
                    text = tester->serverEndpoint().address().to_string() + ":" +
                           std::to_string(tester->serverEndpoint().port());
            });
            return text;
        };
        EXPECT_EQ(c.endpoint ? c.endpoint : "", chosen());
        // Once chosen, the server stays; a list without a usable entry chose
        // nothing, so the next one is taken.
        ZVResult again = ZV_FAILURE;
        holder.run([&] { again = tester->init("192.0.2.200", rec); });
        EXPECT_EQ(ZV_OK, again);
        EXPECT_EQ(c.endpoint ? c.endpoint : "192.0.2.200:3478", chosen());
        drop();
    }
    // A single call could hit the right entry by luck; fifty make a wrong choice likely to show.
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ("192.0.2.9:5000", chooseServer("bad;192.0.2.7:1023;192.0.2.9:5000;host:5000"));
}

TEST_F(ZVStunTesterTest, RegisteredIdentifiersBypassTheParser)
{
    ScriptedStun server(R"({"answer": []})");
    ASSERT_EQ(ZV_OK, make(server.entry()));
    zvtest::Events events;
    std::vector<std::string> got;
    // name is captured by value because the parameter is gone by the time the handler is called.
    // The text skips the four identifier bytes, so 9 followed by "one" is recorded as "ptcp one",
    // the peer's port and "socket".
    auto handler = [&](const char* name) {
        return ZVStunTester::Handler(
            [&, name](const std::vector<char>& data, const udp::endpoint& from, boost::shared_ptr<ZVUdpSocket>& s) {
                boost::mutex::scoped_lock lock(events.mutex);
                got.push_back(std::string(name) + " " + std::string(data.begin(), data.end()).substr(4) + " " +
                              std::to_string(from.port()) + (s ? " socket" : " none"));
                events.notify();
            });
    };
    holder.run([&] {
        tester->registerListener(9, handler("ptcp"));
        tester->registerListener(11, handler("sih"));
        tester->registerListener(9, handler("second"));   // the first stays
        tester->InitStunTests();
    });
    boost::asio::io_context io;
    udp::socket peer(io, udpAt("127.0.0.1", 0));
    const udp::endpoint primary = udpAt("127.0.0.1", udpPort);
    // The first four bytes, high byte first, are the identifier: 00 00 00 09 is 9 and 00 00 00 0b
    // is 11. The explicit lengths are needed because a plain C string would end at the first zero
    // byte.
    peer.send_to(boost::asio::buffer(std::string("\x00\x00\x00\x09one", 7)), primary);
    peer.send_to(boost::asio::buffer(std::string("\x00\x00\x00", 3)), primary);          // too short for a key
    peer.send_to(boost::asio::buffer(std::string("\x00\x00\x00\x0btwo", 7)), primary);
    peer.send_to(boost::asio::buffer(std::string("\x00\x00\x00\x0athree", 9)), primary);  // no handler: STUN
    ASSERT_TRUE(events.waitUntil([&] { return got.size() >= 2; }));
    // The handlers refer to this frame's locals: no datagram may reach them later.
    drop();
    const std::string port = std::to_string(peer.local_endpoint().port());
    EXPECT_EQ((std::vector<std::string>{"ptcp one " + port + " socket", "sih two " + port + " socket"}), got);
}

}  // namespace ZV_UNIT_ID

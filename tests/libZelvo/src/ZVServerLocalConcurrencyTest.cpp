#include "ZVServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/write.hpp>
#include <boost/filesystem.hpp>

#include "ZVCore.h"
#include "ZVCoreTestSupport.h"
#include "ZVHttpTestPeers.h"
#include "ZVLog.h"
#include "ZVPackageTestSupport.h"
#include "ZVServerTestSupport.h"
#include "ZVUtil.h"

namespace fs = boost::filesystem;
using namespace zvservertest;

namespace {

// A whole engine whose local server is on a free loopback port, seeding one
// plain package whose file is in place, with a REST handler registered from
// the test's thread.
class EngineFixture : public ::testing::Test {
protected:
    EngineFixture() : port(zvtest::freePort(100)), localPort(zvtest::freePort()) {}
    ~EngineFixture() override { core.reset(); }

    void start(size_t size = 300000)
    {
        if (getenv("ZV_TEST_DEBUG"))
            ZVLog_logLevels(true, true, true, true);
        package = zvtest::makePackage(dir / "src", L"Seed", {size}, 7, true);
        ASSERT_FALSE(package.packageFile.empty());
        fs::create_directories(dir / "dest");
        zvtest::writeFile(dir / "dest" / "Seed", package.contents[0]);
        listener = new zvtest::RecordingCoreListener();
        ZVCoreOptions options = zvtest::loopbackOptions();
        // Leaves start-up mode, which holds complete transfers back, at once.
        options.clock = [] {
            static std::atomic<uint32_t> ms{0};
            return ms += 60000;
        };
        core.reset(ZVCore::create(listener, nullptr, (dir / "data").wstring(), port, localPort, false,
                                  std::vector<char>(), options));
        ASSERT_NE(nullptr, core);
        rest.reset(new RecordingRest());
        core->registerRestHandler(rest);
        ASSERT_EQ(ZV_OK, core->createTorrent(package.packageFile.wstring(), (dir / "dest").wstring(), std::string(),
                                             0, fs::wpath(), &id, nullptr, false, 0, nullptr, false, false, false));
        core->startTorrent(id, true, false);
        zvtest::CoreEvent e;
        ASSERT_TRUE(listener->waitFor("started", id, 20000, &e));
        ASSERT_EQ(size, e.value) << "the file in place makes a complete transfer";
    }
    CurlReply get(const std::string& path, const std::string& args = "") { return curlGet(localPort, path, args); }
    // /data through jq.
    std::string jq(const std::string& filter)
    {
        const zvtest::CommandResult r = zvtest::runCommand("jq -c '" + filter + "'", get("/data").body);
        EXPECT_EQ(0, r.exitCode) << "jq must be installed";
        return r.out;
    }

    zvtest::ScratchDir dir;
    uint16_t port;
    uint16_t localPort;
    unsigned int id = 0;
    zvtest::MadePackage package;
    zvtest::RecordingCoreListener* listener = nullptr;
    boost::shared_ptr<RecordingRest> rest;
    std::unique_ptr<ZVCore> core;
};

typedef EngineFixture ZVServerLocalConcurrencyTest;

}  // namespace

// Answers given through the engine from threads of the application's own
// reach the requests they name, however many wait at once and in whatever
// order the answers come.
TEST_F(ZVServerLocalConcurrencyTest, RestAnswersFromOtherThreadsReachTheirRequests)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const int n = 12;
    std::vector<CurlReply> got(n);
    std::vector<std::thread> clients;
    for (int i = 0; i < n; ++i)
        clients.emplace_back([&, i] { got[i] = get("/rest/echo?n=" + std::to_string(i)); });
    ASSERT_TRUE(rest->waitFor(n));
    std::vector<RestCall> calls(n);
    for (int i = 0; i < n; ++i)
        rest->waitFor(i + 1, &calls[i]);
    // Answered from two threads, the later calls first.
    std::vector<std::thread> answerers;
    for (int half = 0; half < 2; ++half)
        answerers.emplace_back([&, half] {
            for (int i = n - 1 - half; i >= 0; i -= 2)
                core->sendHttpResponse(calls[i].id, 200, "text/plain", ZVUtil_makeVector("n=" + calls[i].params["n"]));
        });
    for (std::thread& t : answerers)
        t.join();
    for (std::thread& t : clients)
        t.join();
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(200, got[i].status);
        EXPECT_EQ("n=" + std::to_string(i), got[i].body);
    }
}

// Streams handed over by the application (sendHttpStream from its thread)
// serve the transfer's file while other streams open and close around them;
// the owner hears "busy" at each start and "idle" once, when the last ends.
TEST_F(ZVServerLocalConcurrencyTest, HandedOverStreamsServeWhileOthersOpenAndClose)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::atomic<bool> stop{false};
    std::thread answerer([&] {
        size_t answered = 0;
        while (!stop) {
            RestCall call;
            if (!rest->waitFor(answered + 1, &call, 100))
                continue;
            ++answered;
            core->sendHttpStream(call.id, package.hash.longHex(), std::string());
        }
    });
    const int n = 6;
    std::vector<CurlReply> got(n);
    std::vector<std::thread> clients;
    const std::string direct = "/stream/" + package.hash.longHex() + "/Seed";
    for (int i = 0; i < n; ++i)
        clients.emplace_back([&, i] {
            // Half are handed over by the application, half served directly;
            // every other one hangs up after its first bytes.
            const std::string path = i % 2 == 0 ? "/stream?packageUrl=http%3A%2F%2Fh%2F" + std::to_string(i) : direct;
            got[i] = get(path, i % 4 < 2 ? "--limit-rate 200k" : "--max-filesize 1 -r 0-99999");
        });
    for (std::thread& t : clients)
        t.join();
    stop = true;
    answerer.join();
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        if (i % 4 < 2) {
            EXPECT_EQ(200, got[i].status);
            EXPECT_TRUE(got[i].body == package.contents[0]) << got[i].body.size();
        } else {
            EXPECT_EQ(206, got[i].status);
        }
    }
    // Every stream has ended once the owner is told it is idle.
    ASSERT_TRUE(zvtest::pollUntil([&] {
        const std::vector<zvtest::CoreEvent> e = listener->events("idle");
        return !e.empty() && e.back().value == 1;
    }, 10000));
    const std::vector<zvtest::CoreEvent> idle = listener->events("idle");
    ASSERT_FALSE(idle.empty());
    EXPECT_EQ(0u, idle.front().value) << "busy at the first stream";
    size_t busy = 0;
    for (const zvtest::CoreEvent& e : idle)
        busy += e.value == 0 ? 1 : 0;
    EXPECT_GE(busy, 1u);
    EXPECT_LE(busy, static_cast<size_t>(n));
}

// Streams that overlap make one busy report each and a single idle report
// after the last of them.
TEST_F(ZVServerLocalConcurrencyTest, IdleIsReportedOnceAfterTheLastStream)
{
    // Larger than what the loopback's socket buffers hold: a client that
    // reads nothing keeps its stream open until it hangs up.
    ASSERT_NO_FATAL_FAILURE(start(24 << 20));
    const std::string direct = "/stream/" + package.hash.longHex() + "/Seed";
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket held(io);
    held.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), localPort));
    const std::string request = "GET " + direct + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(localPort) + "\r\n\r\n";
    boost::asio::write(held, boost::asio::buffer(request));
    ASSERT_TRUE(zvtest::pollUntil([&] { return !listener->events("idle").empty(); }, 10000));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(206, get(direct, "-r 0-999").status);
    EXPECT_EQ(3u, listener->events("idle").size() - 1) << "no idle report while the first stream is open";
    held.close();
    ASSERT_TRUE(zvtest::pollUntil([&] {
        const std::vector<zvtest::CoreEvent> e = listener->events("idle");
        return !e.empty() && e.back().value == 1;
    }, 10000));
    std::vector<uint64_t> seen;
    for (const zvtest::CoreEvent& e : listener->events("idle"))
        seen.push_back(e.value);
    EXPECT_EQ((std::vector<uint64_t>{0, 0, 0, 0, 1}), seen);
}

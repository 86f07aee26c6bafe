#include <gtest/gtest.h>

#include "ZVTcpServ.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ZVByteRange.h"
#include "ZVLog.h"
#include "ZVResultException.h"
#include "ZVSockTestUtil.h"
#include "ZVTcpSock.h"

extern char** environ;

namespace ZV_UNIT_ID {

using namespace zvtest;
using boost::posix_time::milliseconds;
using boost::posix_time::seconds;

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZV_CLANG_SANITIZED 1
#endif
#endif
#ifndef ZV_CLANG_SANITIZED
#define ZV_CLANG_SANITIZED 0
#endif

namespace {

// Keeps (or drops) each accepted socket and can install a recording listener
// on it, as an owner attaching its own listener would.
class ServRec : public ZVTcpServListener {
public:
    ServRec() : keep(true), dropOnClose(false), conns(0), serverCloses(0), serverCloseResult(ZV_OK) {}
    void onConn(const boost::shared_ptr<ZVTcpSock>& sock) override
    {
        boost::shared_ptr<RecListener> r;
        {
            boost::mutex::scoped_lock lock(events.mutex);
            ++conns;
            if (keep) {
                r = boost::make_shared<RecListener>();
                r->core = &sock->netCore;
                recs.push_back(r);
                socks.push_back(sock);
                if (dropOnClose) {
                    ZVTcpSock* raw = sock.get();
                    r->onCloseHook = [this, raw] {
                        for (size_t i = 0; i < socks.size(); ++i) {
                            if (socks[i].get() == raw) {
                                boost::shared_ptr<ZVTcpSock> dropped(socks[i]);
                                socks.erase(socks.begin() + i);
                                ZVSockBase::release(dropped);
                                break;
                            }
                        }
                    };
                }
            }
        }
        if (r)
            sock->listener = r;
        if (onConnHook)
            onConnHook(*sock);
        events.notify();
    }
    void onServerClose(ZVResult result) override
    {
        {
            boost::mutex::scoped_lock lock(events.mutex);
            ++serverCloses;
            serverCloseResult = result;
        }
        events.notify();
    }
    template <class Pred> bool waitUntil(Pred pred, unsigned int timeoutMs = 5000)
    {
        return events.waitUntil(pred, timeoutMs);
    }

    Events events;
    bool keep;
    bool dropOnClose;
    int conns;
    int serverCloses;
    ZVResult serverCloseResult;
    std::vector<boost::shared_ptr<RecListener>> recs;
    std::vector<boost::shared_ptr<ZVTcpSock>> socks;
    boost::function<void(ZVTcpSock&)> onConnHook;
};

struct ServFixture {
    ServFixture() : h(false), rec(boost::make_shared<ServRec>()) {}
    ~ServFixture()
    {
        h.run([this] {
            ZVTcpServ::release(serv);
            rec->socks.clear();
        });
    }
    void listenOn(const tcp::endpoint& ep)
    {
        h.run([this, ep] { serv.reset(new ZVTcpServ(*h.core, ep, rec)); });
    }
    uint16_t port()
    {
        uint16_t p = 0;
        h.run([this, &p] { p = serv->getPort(); });
        return p;
    }

    CoreHolder h;
    boost::shared_ptr<ServRec> rec;
    boost::shared_ptr<ZVTcpServ> serv;
};

pid_t spawn(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

} // namespace

// Port 0 by endpoint: the system's port is reported, accepted sockets reach
// onConn with their peer filled in and read into the owner's listener.
TEST(ZVTcpServConcurrencyTest, AcceptsOnPortZero)
{
    ServFixture f;
    f.listenOn(loopback(0));
    const uint16_t port = f.port();
    ASSERT_NE(0, port);
    boost::asio::io_context io;
    tcp::socket client(io);
    client.connect(loopback(port));
    ASSERT_TRUE(f.rec->waitUntil([&] { return f.rec->conns == 1; }));
    boost::asio::write(client, boost::asio::buffer(std::string("hi")));
    boost::shared_ptr<RecListener> r = f.rec->recs.at(0);
    ASSERT_TRUE(r->waitUntil([&] { return r->data == "hi"; }));
    uint16_t remotePort = 0;
    f.h.run([&] { remotePort = f.rec->socks[0]->remoteEndpoint.port(); });
    EXPECT_EQ(client.local_endpoint().port(), remotePort);
}

// The range constructor takes the first port that binds and never portHigh;
// ranges without a free port, empty or inverted, throw.
TEST(ZVTcpServConcurrencyTest, PortRange)
{
    boost::asio::io_context io;
    tcp::acceptor taken(io, tcp::endpoint(boost::asio::ip::address_v4::any(), 0));
    const uint16_t p = taken.local_endpoint().port();
    const struct {
        const char* name;
        uint16_t low, high;
        bool binds;
    } cases[] = {
        {"first port taken", p, static_cast<uint16_t>(p + 100), true},
        {"only port taken", p, static_cast<uint16_t>(p + 1), false},
        {"empty range", static_cast<uint16_t>(p + 1), static_cast<uint16_t>(p + 1), false},
        {"inverted range", static_cast<uint16_t>(p + 2), static_cast<uint16_t>(p + 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServFixture f;
        std::string error;
        f.h.run([&] {
            try {
                f.serv.reset(new ZVTcpServ(*f.h.core, c.low, c.high, f.rec));
            } catch (const ZVResultException& e) {
                error = e.message;
            }
        });
        if (!c.binds) {
            EXPECT_EQ("could not bind to port in range", error);
            continue;
        }
        ASSERT_EQ("", error);
        const uint16_t got = f.port();
        EXPECT_GT(got, p);
        EXPECT_LT(got, p + 100);
        tcp::socket client(io);
        client.connect(loopback(got));
        EXPECT_TRUE(f.rec->waitUntil([&] { return f.rec->conns == 1; }));
    }
}

// A server destroyed with its accept pending calls nobody; a listener that
// keeps nothing lets the accepted socket close at once.
TEST(ZVTcpServConcurrencyTest, DestroyWithAcceptPendingAndUnkeptSockets)
{
    boost::asio::io_context io;
    {
        ServFixture f;
        f.listenOn(loopback(0));
        const uint16_t port = f.port();
        f.h.run([&] { ZVTcpServ::release(f.serv); });
        f.h.run([] {});
        tcp::socket client(io);
        boost::system::error_code ec;
        client.connect(loopback(port), ec);
        EXPECT_TRUE(ec);
        EXPECT_EQ(0, f.rec->conns);
    }
    {
        ServFixture f;
        f.rec->keep = false;
        f.listenOn(loopback(0));
        tcp::socket client(io);
        client.connect(loopback(f.port()));
        EXPECT_EQ("", readAll(client));
        EXPECT_TRUE(f.rec->waitUntil([&] { return f.rec->conns == 1; }));
    }
}

// Out of descriptors, accept fails; the listener waits, accepts again and
// hands over the connection once descriptors are free.
TEST(ZVTcpServConcurrencyTest, SurvivesRunningOutOfDescriptors)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || ZV_CLANG_SANITIZED
    // The sanitizers' runtime checks open descriptors of their own (a pipe to
    // probe memory, the memory map for type checks) and fail when there are
    // none; the optimised build runs it.
    GTEST_SKIP() << "needs a process without sanitizer runtime";
#endif
    ServFixture f;
    f.listenOn(loopback(0));
    const uint16_t port = f.port();
    boost::asio::io_context io;
    tcp::socket client(io);
    client.open(tcp::v4());

    // Nothing may need a descriptor meanwhile: the log sink's file stream
    // and the sanitizers' own checks would fail with the accept.
    const bool logE = ZVLog_logError, logW = ZVLog_logWarn, logI = ZVLog_logInfo, logD = ZVLog_logDebug;
    ZVLog_logLevels(false, false, false, false);
    rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    const int probe = open("/dev/null", O_RDONLY);
    ASSERT_GE(probe, 0);
    close(probe);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(probe) + 8;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    std::vector<int> fillers;
    for (;;) {
        const int fd = open("/dev/null", O_RDONLY);
        if (fd < 0)
            break;
        fillers.push_back(fd);
    }
    client.connect(loopback(port));
    // The accept has nothing to put the connection in: the server tells why
    // it failed, and nothing was handed over.
    boost::system::error_code failed;
    const bool sawFailure = pollUntil([&] {
        f.h.run([&] { failed = f.serv->lastAcceptError(); });
        return bool(failed);
    });
    int connsWhileOut = -1;
    f.h.run([&] { connsWhileOut = f.rec->conns; });
    for (int fd : fillers)
        close(fd);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    ZVLog_logLevels(logE, logW, logD, logI);
    EXPECT_TRUE(sawFailure);
    EXPECT_EQ(boost::asio::error::no_descriptors, failed) << failed.message();
    EXPECT_EQ(0, connsWhileOut);
    EXPECT_TRUE(f.rec->waitUntil([&] { return f.rec->conns == 1; }));
}

// An accepted socket flushes 20,000 bytes with disconnect-on-flush to socat,
// which writes what it read to a file: everything arrives, the close is ZV_OK.
TEST(ZVTcpServConcurrencyTest, AcceptedSocketFlushesToSocat)
{
    ServFixture f;
    std::string payload(20000, '\0');
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 7 + i / 251);
    f.rec->dropOnClose = true;
    f.rec->onConnHook = [&payload](ZVTcpSock& s) {
        s.putFlush(ZVByteRange(payload));
        s.markDisconnectOnFlush();
    };
    f.listenOn(loopback(0));
    const boost::filesystem::path out =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("zvsock-%%%%%%%%.bin");
    std::ostringstream target;
    target << "TCP:127.0.0.1:" << f.port();
    const pid_t pid = spawn({"socat", "-T", "5", "-u", target.str(), "CREATE:" + out.string()});
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(out.string().c_str(), std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    boost::filesystem::remove(out);
    EXPECT_EQ(payload.size(), got.size());
    EXPECT_TRUE(payload == got);
    boost::shared_ptr<RecListener> r;
    ASSERT_TRUE(f.rec->waitUntil([&] {
        if (f.rec->conns == 1)
            r = f.rec->recs.at(0);
        return r != nullptr;
    }));
    ASSERT_TRUE(r->waitClosed());
    EXPECT_EQ(ZV_OK, r->closeResult);
    EXPECT_LE(r->maxSent, 8192u);
}

// An owner may let go of its server inside onConn: the call returns into a
// live server, which accepts nothing more; the connection handed over works
// on, and the port is free at once for the owner's next server there.
TEST(ZVTcpServConcurrencyTest, OwnerLetsGoInsideOnConn)
{
    ServFixture f;
    f.listenOn(loopback(0));
    const uint16_t port = f.port();
    boost::shared_ptr<ServRec> second = boost::make_shared<ServRec>();
    boost::shared_ptr<ZVTcpServ> next;
    std::string rebindError;
    f.rec->onConnHook = [&](ZVTcpSock&) {
        ZVTcpServ::release(f.serv);
        try {
            next.reset(new ZVTcpServ(*f.h.core, loopback(port), second));
        } catch (const ZVResultException& e) {
            rebindError = e.message;
        }
    };
    boost::asio::io_context io;
    tcp::socket client(io);
    client.connect(loopback(port));
    ASSERT_TRUE(f.rec->waitUntil([&] { return f.rec->conns == 1; }));
    boost::asio::write(client, boost::asio::buffer(std::string("hi")));
    boost::shared_ptr<RecListener> r = f.rec->recs.at(0);
    ASSERT_TRUE(r->waitUntil([&] { return r->data == "hi"; }));
    bool released = false, rebound = false;
    f.h.run([&] {
        released = !f.serv;
        rebound = next && next->getPort() == port;
    });
    EXPECT_TRUE(released);
    EXPECT_TRUE(rebound) << rebindError;
    // The next connection reaches the new server, not the released one.
    tcp::socket again(io);
    again.connect(loopback(port));
    EXPECT_TRUE(second->waitUntil([&] { return second->conns == 1; }));
    EXPECT_EQ(1, f.rec->conns);
    f.h.run([&] {
        ZVTcpServ::release(next);
        second->socks.clear();
    });
}

// An owner with no room holds accepts from inside onConn: the next
// clients wait in the backlog with their bytes, and each resume takes
// exactly the one it has room for.
TEST(ZVTcpServConcurrencyTest, HeldAcceptsLeaveClientsInTheBacklogUntilResumed)
{
    ServFixture f;
    f.listenOn(loopback(0));
    const uint16_t port = f.port();
    f.rec->onConnHook = [&](ZVTcpSock&) { f.serv->holdAccepts(); };
    boost::asio::io_context io;
    std::vector<boost::shared_ptr<tcp::socket> > clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(boost::make_shared<tcp::socket>(io));
        clients.back()->connect(loopback(port));
        boost::asio::write(*clients.back(), boost::asio::buffer("c" + std::to_string(i)));
    }
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(f.rec->waitUntil([&] { return f.rec->conns == i + 1; }));
        boost::shared_ptr<RecListener> r = f.rec->recs.at(i);
        // Accepted in connection order, bytes whole; a socket's own reads
        // go on while the server holds.
        EXPECT_TRUE(r->waitUntil([&] { return r->data == "c" + std::to_string(i); })) << r->received();
        bool held = false;
        int conns = 0;
        f.h.run([&] {
            held = f.serv->acceptsHeld();
            conns = f.rec->conns;
        });
        EXPECT_TRUE(held);
        EXPECT_EQ(i + 1, conns);
        f.h.run([&] { f.serv->resumeAccepts(); });
    }
    // Stopped, a resume takes nobody.
    f.h.run([&] {
        f.serv->holdAccepts();
        f.serv->stop();
        f.serv->resumeAccepts();
    });
    tcp::socket late(io);
    late.connect(loopback(port));
    f.h.run([&] { EXPECT_EQ(3, f.rec->conns); });
}

// A listening socket shut down under the server fails its accept for good
// (EINVAL, not a passing shortage): the server stops and its listener hears
// so once; the owner's stop after that tells it nothing more.
TEST(ZVTcpServConcurrencyTest, AcceptFailingForGoodClosesOnce)
{
    ServFixture f;
    f.listenOn(loopback(0));
    const uint16_t port = f.port();
    const int fd = listeningFd(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ::shutdown(fd, SHUT_RD));
    ASSERT_TRUE(f.rec->waitUntil([&] { return f.rec->serverCloses > 0; }));
    EXPECT_EQ(ZV_FAILURE, f.rec->serverCloseResult);
    ZVTcpServ::State state = ZVTcpServ::State::Listening;
    f.h.run([&] {
        state = f.serv->state();
        f.serv->stop();
    });
    EXPECT_EQ(ZVTcpServ::State::Closing, state);
    f.h.run([&f] { ZVTcpServ::release(f.serv); });
    EXPECT_EQ(1, f.rec->serverCloses);
    EXPECT_EQ(0, f.rec->conns);
}

}  // namespace ZV_UNIT_ID

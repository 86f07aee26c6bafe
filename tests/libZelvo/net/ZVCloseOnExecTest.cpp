// A program the engine's process starts inherits none of the engine's
// sockets: not the server's listening socket, not the connections it
// accepted, not a dial to an address or to a name, not a datagram socket.
// Each is looked for in the descriptor table of a real child process.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ZVCloseOnExec.h"
#include "ZVSockTestUtil.h"
#include "ZVTcpServ.h"
#include "ZVTcpServListener.h"
#include "ZVTcpSock.h"
#include "ZVTestCommand.h"
#include "ZVTestPorts.h"
#include "ZVUdpSocket.h"
#include "ZVUdpSocketListener.h"

extern char** environ;

namespace ZV_UNIT_ID {

using namespace zvtest;
using boost::posix_time::seconds;

namespace {

class KeepConns : public ZVTcpServListener {
public:
    void onConn(const boost::shared_ptr<ZVTcpSock>& sock) override
    {
        {
            boost::mutex::scoped_lock lock(events.mutex);
            socks.push_back(sock);
        }
        events.notify();
    }
    void onServerClose(ZVResult) override {}
    Events events;
    std::vector<boost::shared_ptr<ZVTcpSock>> socks;
};

class QuietUdp : public ZVUdpSocketListener {
public:
    void onPacket(const ZVByteRange&, const boost::asio::ip::udp::endpoint&) override {}
    void onClose() override {}
};

ino_t inodeOf(int fd)
{
    struct stat st;
    return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) ? st.st_ino : 0;
}

// The socket inodes in the descriptor table of a child started by
// posix_spawn with no file actions but its output: what any program the
// engine's process starts (a browser, a thumbnailer) would hold.
std::set<ino_t> socketsAChildHolds(std::string& listing)
{
    const std::string out = makeTempFile();
    std::vector<std::string> args = {"ls", "-l", "/proc/self/fd/"};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_TRUNC, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    std::set<ino_t> inodes;
    int status = -1;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        listing = "ls did not run";
        ::unlink(out.c_str());
        return inodes;
    }
    listing = readWholeFile(out);
    ::unlink(out.c_str());
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t at = line.find("socket:[");
        if (at != std::string::npos)
            inodes.insert(static_cast<ino_t>(std::stoull(line.substr(at + 8))));
    }
    return inodes;
}

} // namespace

TEST(ZVCloseOnExecTest, ChildInheritsNoEngineSocket)
{
    CoreHolder h(false);
    boost::shared_ptr<KeepConns> conns(boost::make_shared<KeepConns>());
    boost::shared_ptr<RecListener> byAddress(boost::make_shared<RecListener>());
    boost::shared_ptr<RecListener> byName(boost::make_shared<RecListener>());
    boost::shared_ptr<ZVTcpServ> serv;
    boost::shared_ptr<ZVTcpSock> dialAddress, dialName;
    boost::shared_ptr<ZVUdpSocket> udp;
    const uint16_t udpPort = freePort();
    ASSERT_NE(0, udpPort);
    PeerAcceptor peer;
    const uint16_t peerPort = peer.port();
    h.run([&] {
        serv.reset(new ZVTcpServ(*h.core, loopback(0), conns));
        dialAddress.reset(new ZVTcpSock(*h.core, byAddress));
        dialAddress->connect(loopback(peerPort), seconds(5), ZVConnQueue::TypeDirect, anyEndpoint());
        dialName.reset(new ZVTcpSock(*h.core, byName));
        dialName->resolveConnect("127.0.0.1", peerPort, ZVConnQueue::TypeDirect, seconds(5), seconds(5));
        udp.reset(new ZVUdpSocket(*h.core, boost::make_shared<QuietUdp>()));
        udp->init(udpPort);
    });
    uint16_t servPort = 0;
    h.run([&] { servPort = serv->getPort(); });
    ASSERT_NE(0, servPort);

    // Two connections the server accepts, and the two dials' far ends.
    boost::asio::io_context io;
    tcp::socket in1(io), in2(io), far1(io), far2(io);
    in1.connect(loopback(servPort));
    in2.connect(loopback(servPort));
    ASSERT_TRUE(conns->events.waitUntil([&] { return conns->socks.size() == 2; }));
    ASSERT_TRUE(peer.accept(far1));
    ASSERT_TRUE(peer.accept(far2));
    ASSERT_TRUE(byAddress->waitUntil([&] { return byAddress->connects == 1; }));
    ASSERT_TRUE(byName->waitUntil([&] { return byName->connects == 1; }));

    std::map<std::string, int> engine;
    engine["listening socket"] = listeningFd(servPort);
    engine["datagram socket"] = boundFd(udpPort, SOCK_DGRAM);
    h.run([&] {
        engine["first accepted"] = conns->socks[0]->tcpSocket().native_handle();
        engine["second accepted"] = conns->socks[1]->tcpSocket().native_handle();
        engine["dial to an address"] = dialAddress->tcpSocket().native_handle();
        engine["dial to a name"] = dialName->tcpSocket().native_handle();
    });

    // A socket of the test's own, opened as Asio opens them: the child must
    // see this one, or the listing proves nothing.
    const int control = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_LE(0, control);
    std::string listing;
    const std::set<ino_t> held = socketsAChildHolds(listing);
    EXPECT_EQ(1u, held.count(inodeOf(control))) << listing;
    for (const auto& e : engine) {
        const ino_t inode = inodeOf(e.second);
        ASSERT_NE(0u, inode) << e.first << " not found (descriptor " << e.second << ")";
        EXPECT_EQ(0u, held.count(inode)) << "the child holds the engine's " << e.first << "\n" << listing;
        EXPECT_EQ(FD_CLOEXEC, ::fcntl(e.second, F_GETFD) & FD_CLOEXEC) << e.first;
    }
    ::close(control);

    h.run([&] {
        ZVTcpServ::release(serv);
        conns->socks.clear();
        dialAddress.reset();
        dialName.reset();
        udp.reset();
    });
}

// The helper itself: a descriptor already marked stays marked, and what is
// no open descriptor (a failed accept leaves -1) is refused.
TEST(ZVCloseOnExecTest, MarksOnlyOpenDescriptors)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_LE(0, fd);
    EXPECT_TRUE(ZVSetCloseOnExec(fd));
    EXPECT_EQ(FD_CLOEXEC, ::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(ZVSetCloseOnExec(fd));
    ::close(fd);
    EXPECT_FALSE(ZVSetCloseOnExec(fd));
    EXPECT_FALSE(ZVSetCloseOnExec(-1));
}

} // namespace ZV_UNIT_ID

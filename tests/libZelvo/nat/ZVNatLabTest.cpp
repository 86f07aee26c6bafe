// The connectivity tests behind real NATs: tests/data/natlab/natlab.sh
// builds an engine namespace, a router namespace with iptables NAT rules and
// an outside namespace where stund and the python fixtures run. The engine's
// network core thread enters the engine namespace, so every socket the
// tests open lives there. Needs root, network namespaces and iptables
// (scripts/packages.d/natlab.txt); without them the tests fail.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/thread/thread.hpp>

#include "ZVConnectivity.h"
#include "ZVConnectivityTestSupport.h"
#include "ZVStunTester.h"

namespace ZV_UNIT_ID {

using zvtest::bitsOf;
using zvtest::CoreHolder;
using zvtest::ProfileRecorder;
using zvtest::ProfileReport;

namespace {

const char* const LAB_SCRIPT = ZV_TEST_DATA_DIR "/natlab/natlab.sh";
const char* const OUTSIDE = "198.51.100.2";
const char* const OUTSIDE_ALT = "198.51.100.3";
const char* const ROUTER_OUTSIDE = "198.51.100.1";
const uint16_t ENGINE_PORT = 40100;

// One lab, removed with its namespaces when the test ends.
class NatLab {
public:
    explicit NatLab(const std::string& nat) : name("zvl" + std::to_string(getpid() % 100000))
    {
        const zvtest::CommandResult r =
            zvtest::runCommand(std::string(LAB_SCRIPT) + " up " + name + " " + nat + " 2>&1");
        ok = r.exitCode == 0;
        output = r.out;
    }
    ~NatLab() { zvtest::runCommand(std::string(LAB_SCRIPT) + " down " + name); }
    std::string ns(const std::string& which) const { return name + "-" + which; }
    std::vector<std::string> in(const std::string& which) const { return {"ip", "netns", "exec", ns(which)}; }
    // Moves the calling thread into the namespace.
    bool enter(const std::string& which) const
    {
        const int fd = open(("/var/run/netns/" + ns(which)).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool entered = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        return entered;
    }

    std::string name;
    bool ok;
    std::string output;
};

// stund on the outside host's two addresses, ready once it answers there.
class LabStund {
public:
    explicit LabStund(const NatLab& lab)
    {
        std::vector<std::string> argv = lab.in("out");
        for (const char* a : {"stund", "-h", OUTSIDE, "-a", OUTSIDE_ALT, "-p", "3478", "-o", "3479"})
            argv.push_back(a);
        if (!m_proc.start(argv))
            return;
        // Asked from the outside namespace itself, on a thread of its own.
        boost::thread probe([&] {
            if (!lab.enter("out"))
                return;
            boost::asio::io_context io;
            boost::asio::ip::udp::socket ask(io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), 0));
            ask.non_blocking(true);
            const std::string req = std::string("\x00\x01\x00\x00", 4) + std::string(16, '\x07');
            const boost::asio::ip::udp::endpoint to(boost::asio::ip::make_address_v4(OUTSIDE), 3478);
            up = zvtest::pollUntil(
                [&] {
                    boost::system::error_code ec;
                    ask.send_to(boost::asio::buffer(req), to, 0, ec);
                    char buf[600];
                    boost::asio::ip::udp::endpoint from;
                    boost::this_thread::sleep(boost::posix_time::milliseconds(20));
                    return ask.receive_from(boost::asio::buffer(buf), from, 0, ec) > 0 && !ec;
                },
                5000);
        });
        probe.join();
    }
    std::string entry() const { return std::string(OUTSIDE) + ":3478"; }

    bool up = false;

private:
    zvtest::ChildProcess m_proc;
};

// What a test's lab needs outside besides stund.
enum LabServers { STUND_ONLY = 0, WITH_HTTP = 1, WITH_STUNT = 2 };

class ZVNatLabTest : public ::testing::Test {
protected:
    ZVNatLabTest() : holder(true), rec(new ProfileRecorder()) {}
    ~ZVNatLabTest() override { drop(); }

    // Builds the lab for a NAT class and starts stund and the servers asked
    // for in its outside namespace; fails the test when one does not come up.
    void startLab(const std::string& nat, int servers, const std::string& stuntConf = "{}")
    {
        lab.reset(new NatLab(nat));
        ASSERT_TRUE(lab->ok) << "the NAT lab could not be built: " << lab->output;
        if (servers & WITH_HTTP) {
            http.reset(new zvtest::ProfileServer(OUTSIDE, lab->in("out")));
            ASSERT_NE(0, http->port) << "the profile server did not start";
        }
        if (servers & WITH_STUNT) {
            stunt.reset(new zvtest::StuntServer(stuntConf, OUTSIDE, lab->in("out")));
            ASSERT_NE(0, stunt->port) << "the STUNT check server did not start";
        }
        stund.reset(new LabStund(*lab));
        ASSERT_TRUE(stund->up) << "stund did not answer in the outside namespace";
    }

    // The engine side: the core thread enters the engine namespace first.
    void make(const NatLab& lab, bool listen)
    {
        bool entered = false;
        holder.run([&] {
            entered = lab.enter("eng");
            if (entered && listen) {
                // Stands for the swarm listener on the engine's port.
                listener.reset(new boost::asio::ip::tcp::acceptor(
                    io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), ENGINE_PORT)));
            }
            c = new ZVConnectivity(*holder.core, nullptr, ENGINE_PORT);
            c->getStunTester()->setTimings(200, 59000);
        });
        ASSERT_TRUE(entered) << "could not enter " << lab.ns("eng");
    }
    void drop()
    {
        if (c != nullptr)
            holder.run([&] {
                delete c;
                listener.reset();
            });
        c = nullptr;
    }
    ProfileReport run(boost::shared_ptr<ProfileRecorder> r)
    {
        c->runProfileTests(0, r);
        EXPECT_TRUE(r->wait(1, 60000));
        return r->count() > 0 ? r->at(0) : ProfileReport();
    }

    // The lab goes last, after everything that runs in it.
    std::unique_ptr<NatLab> lab;
    std::unique_ptr<zvtest::ProfileServer> http;
    std::unique_ptr<zvtest::StuntServer> stunt;
    std::unique_ptr<LabStund> stund;
    CoreHolder holder;
    boost::asio::io_context io;
    boost::shared_ptr<boost::asio::ip::tcp::acceptor> listener;
    boost::shared_ptr<ProfileRecorder> rec;
    ZVConnectivity* c = nullptr;
};

} // namespace

TEST_F(ZVNatLabTest, MasqueradeKeepsPortsAndFiltersByPort)
{
    ASSERT_NO_FATAL_FAILURE(startLab("masquerade", WITH_HTTP | WITH_STUNT));
    make(*lab, true);
    c->setProfileUrls("", "", http->url("/fw"), http->url("/ip"), stunt->entry(), stund->entry());
    const ProfileReport r = run(rec);
    EXPECT_EQ(bitsOf({2, 3, 4, 5}), r.bits);
    EXPECT_EQ(ROUTER_OUTSIDE, r.external.address.to_string());
    EXPECT_EQ("10.26.1.2", r.local.address.to_string());
    EXPECT_EQ(r.local.port, r.externalPort);
    // Nothing from outside reaches the engine's port...
    EXPECT_EQ(1, r.firewalled);
    // ...nor a STUNT connection back: the outside host's reset ends each hole.
    EXPECT_EQ(STUNT_NONE, r.stuntType);
    EXPECT_EQ(ZV_NAT_PORT_DEPENDENT, r.natType) << ZVNatType_toString(r.natType);
    EXPECT_TRUE(r.preservePort);
    EXPECT_EQ(ENGINE_PORT, r.mappedPort);
    EXPECT_EQ(boost::asio::ip::make_address_v4(ROUTER_OUTSIDE).to_uint(), r.mappedAddress);
}

TEST_F(ZVNatLabTest, RandomPortsGiveADependentMapping)
{
    ASSERT_NO_FATAL_FAILURE(startLab("random", WITH_HTTP | WITH_STUNT));
    make(*lab, false);
    c->setProfileUrls("", "", "", http->url("/ip"), stunt->entry(), stund->entry());
    const ProfileReport r = run(rec);
    // Ports are not kept, so no STUNT test is tried.
    EXPECT_EQ(bitsOf({4, 5}), r.bits);
    EXPECT_NE(r.local.port, r.externalPort);
    EXPECT_FALSE(c->natPreservesPorts());
    EXPECT_TRUE(stunt->drain().empty());
    EXPECT_EQ(ZV_NAT_DEPENDENT_MAPPING, r.natType) << ZVNatType_toString(r.natType);
}

TEST_F(ZVNatLabTest, ForwardedPortsGiveAReachableIndependentHost)
{
    ASSERT_NO_FATAL_FAILURE(startLab("dnat", WITH_HTTP | WITH_STUNT));
    make(*lab, true);
    c->setProfileUrls("", "", http->url("/fw"), http->url("/ip"), stunt->entry(), stund->entry());
    const ProfileReport reachable = run(rec);
    EXPECT_EQ(bitsOf({2, 4, 5}), reachable.bits);
    EXPECT_EQ(0, reachable.firewalled);
    drop();

    // Without the firewall verdict the STUNT and STUN steps run.
    make(*lab, false);
    c->setProfileUrls("", "", "", http->url("/ip"), stunt->entry(), stund->entry());
    boost::shared_ptr<ProfileRecorder> second(new ProfileRecorder());
    const ProfileReport r = run(second);
    EXPECT_EQ(bitsOf({3, 4, 5}), r.bits);
    EXPECT_EQ(STUNT_INDEPENDENT, r.stuntType);
    EXPECT_EQ(ZV_NAT_INDEPENDENT, r.natType) << ZVNatType_toString(r.natType);
    EXPECT_EQ(ENGINE_PORT, r.mappedPort);
}

TEST_F(ZVNatLabTest, DroppedUdpIsBlocked)
{
    ASSERT_NO_FATAL_FAILURE(startLab("udp-blocked", STUND_ONLY));
    make(*lab, false);
    c->setProfileUrls("", "", "", "", "", stund->entry());
    const ProfileReport r = run(rec);
    EXPECT_EQ(0u, r.bits);
    EXPECT_EQ(ZV_NAT_BLOCKED, r.natType) << ZVNatType_toString(r.natType);
}

// One mapping per engine port, but from outside only the addresses that port
// has sent to get through: stund's answer from its own address and other
// port passes, the one from its other address does not.
TEST_F(ZVNatLabTest, AddressRestrictedConeGivesADependentFilter)
{
    ASSERT_NO_FATAL_FAILURE(startLab("restricted", WITH_HTTP));
    make(*lab, false);
    c->setProfileUrls("", "", "", http->url("/ip"), "", stund->entry());
    const ProfileReport r = run(rec);
    EXPECT_EQ(bitsOf({4, 5}), r.bits & bitsOf({4, 5}));
    EXPECT_EQ(ZV_NAT_DEPENDENT_FILTER, r.natType) << ZVNatType_toString(r.natType);
    EXPECT_TRUE(r.preservePort);
    EXPECT_EQ(ENGINE_PORT, r.mappedPort);
    EXPECT_EQ(boost::asio::ip::make_address_v4(ROUTER_OUTSIDE).to_uint(), r.mappedAddress);
}

// The outside host sends no resets, so the router keeps each abandoned hole
// open for the one address and port it went to: only the check server's
// answer from that very port (the third case) comes back in. The server
// answers 200 ms after each request, as one across a network would: the
// verdict does not hang on how quickly the answer follows the hole.
TEST_F(ZVNatLabTest, TcpWithoutResetsGivesAPortDependentStunt)
{
    ASSERT_NO_FATAL_FAILURE(startLab("tcp-filtered", WITH_HTTP | WITH_STUNT, "{\"delay\": 0.2}"));
    make(*lab, true);
    c->setProfileUrls("", "", http->url("/fw"), http->url("/ip"), stunt->entry(), stund->entry());
    const ProfileReport r = run(rec);
    EXPECT_EQ(bitsOf({2, 3, 4, 5}), r.bits);
    EXPECT_EQ(1, r.firewalled);
    EXPECT_EQ(STUNT_PORT_DEPENDENT, r.stuntType);
    EXPECT_EQ(ZV_NAT_PORT_DEPENDENT, r.natType) << ZVNatType_toString(r.natType);
    // Three requests, and only the one that asked for the hole's own port got through.
    std::vector<std::string> back;
    std::string lines;
    for (const std::string& l : stunt->drain()) {
        lines += l + "\n";
        if (l.compare(0, 5, "BACK ") == 0)
            back.push_back(l.substr(0, 6) + (l.find(" sent") != std::string::npos ? " sent" : " failed"));
    }
    std::sort(back.begin(), back.end());
    EXPECT_EQ((std::vector<std::string>{"BACK 1 failed", "BACK 2 failed", "BACK 3 sent"}), back) << lines;
}

}  // namespace ZV_UNIT_ID

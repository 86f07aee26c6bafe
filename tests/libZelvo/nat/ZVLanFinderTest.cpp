/*
 * Checks which addresses are taken as local, judged by the networks of the interfaces. Two tests
 * pass the finder a hand-made ifaddrs list, so the outcome does not depend on the machine. The
 * other two use the host's real loopback, once through the default constructor and once through a
 * whole engine. An entry counts when it is up and has an IPv4 address with a non-zero mask, and a
 * switch makes loopback count as internet.
 */
#include "ZVLanFinder.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <deque>

#include <gtest/gtest.h>

#include "ZVCore.h"
#include "ZVCoreTestSupport.h"
#include "ZVCoreThread.h"
#include "ZVNetAddr.h"
#include <memory>

namespace ZV_UNIT_ID {

namespace {

// An interface list of our own making, shaped like getifaddrs' answer.
class IfList {
public:
    // Only the pointer to name is kept, so it must outlive the list, as the literals used here do.
    void add(const char* name, const char* addr, const char* mask, unsigned int flags)
    {
        m_addrs.emplace_back();
        m_masks.emplace_back();
        sockaddr_in& a = m_addrs.back();
        sockaddr_in& m = m_masks.back();
        a.sin_family = m.sin_family = AF_INET;
        inet_pton(AF_INET, addr, &a.sin_addr);
        inet_pton(AF_INET, mask, &m.sin_addr);
        m_entries.emplace_back();
        ifaddrs& e = m_entries.back();
        // Leaves ifa_next null, so the newest entry ends the list until another one is added.
        std::memset(&e, 0, sizeof(e));
        e.ifa_name = const_cast<char*>(name);
        e.ifa_flags = flags;
        e.ifa_addr = reinterpret_cast<sockaddr*>(&a);
        e.ifa_netmask = reinterpret_cast<sockaddr*>(&m);
        for (size_t i = 0; i + 1 < m_entries.size(); ++i)
            m_entries[i].ifa_next = &m_entries[i + 1];
    }
    // Null for an empty list, the same value that stands for a failed enumeration below.
    const ifaddrs* head() const { return m_entries.empty() ? nullptr : &m_entries.front(); }

private:
    // Deques, because the entries point at each other and at the addresses. Adding at the end of a
    // deque leaves the existing elements in place, where a vector could move them and break those
    // pointers.
    std::deque<ifaddrs> m_entries;
    std::deque<sockaddr_in> m_addrs;
    std::deque<sockaddr_in> m_masks;
};

bool on(const ZVLanFinder& f, const char* text)
{
    return f.onLan(ZVNetAddr(std::string(text) + ":6881"));
}

}  // namespace

TEST(ZVLanFinderTest, NetworksOfTheInterfacesThatAreUp)
{
    IfList l;
    l.add("eth0", "192.168.1.10", "255.255.255.0", IFF_UP);
    l.add("lo", "127.0.0.1", "255.0.0.0", IFF_UP | IFF_LOOPBACK);
    // Down, and a mask of 0: neither may make a peer local.
    l.add("eth1", "10.1.2.3", "255.255.0.0", 0);
    l.add("tun0", "172.16.0.1", "0.0.0.0", IFF_UP);
    const ZVLanFinder f(l.head(), false);
    EXPECT_EQ(2u, f.getEntries().size());
    EXPECT_TRUE(on(f, "192.168.1.200"));
    EXPECT_TRUE(on(f, "127.5.5.5"));
    EXPECT_FALSE(on(f, "192.168.2.1"));
    EXPECT_FALSE(on(f, "10.1.9.9")) << "the interface is down";
    EXPECT_FALSE(on(f, "8.8.8.8")) << "a mask of 0 would take every address";
    // The IPv6 loopback is not local even with lo in the list, since only IPv4 networks are kept.
    EXPECT_FALSE(f.onLan(ZVNetAddr(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("::1"), 1))));

    // For tests of the user's cap, loopback peers count as internet peers.
    const ZVLanFinder internet(l.head(), true);
    EXPECT_FALSE(on(internet, "127.0.0.1"));
    EXPECT_TRUE(on(internet, "192.168.1.1"));

    // A failed enumeration: nothing is local.
    const ZVLanFinder failed(nullptr, false);
    EXPECT_FALSE(on(failed, "127.0.0.1"));
}

// Entries the system lists without an IPv4 address or mask (IPv6, packet
// sockets, point-to-point links without a mask) are passed over, not read.
TEST(ZVLanFinderTest, EntriesWithoutAnIpv4AddressAndMaskArePassedOver)
{
    sockaddr_in a = sockaddr_in();
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "10.9.0.1", &a.sin_addr);
    sockaddr_in6 six = sockaddr_in6();
    six.sin6_family = AF_INET6;
    sockaddr_in mask = sockaddr_in();
    mask.sin_family = AF_INET;
    inet_pton(AF_INET, "255.255.0.0", &mask.sin_addr);
    ifaddrs e[4];
    std::memset(e, 0, sizeof(e));
    for (int i = 0; i < 4; ++i) {
        e[i].ifa_flags = IFF_UP;
        e[i].ifa_next = i < 3 ? &e[i + 1] : nullptr;
    }
    e[0].ifa_name = const_cast<char*>("none");      // no address at all
    e[1].ifa_name = const_cast<char*>("v6");
    e[1].ifa_addr = reinterpret_cast<sockaddr*>(&six);
    // The mask is a valid IPv4 one, so it must be the address family that rules this entry out.
    e[1].ifa_netmask = reinterpret_cast<sockaddr*>(&mask);
    e[2].ifa_name = const_cast<char*>("nomask");
    e[2].ifa_addr = reinterpret_cast<sockaddr*>(&a);
    e[3].ifa_name = nullptr;                         // a nameless one still counts
    e[3].ifa_addr = reinterpret_cast<sockaddr*>(&a);
    e[3].ifa_netmask = reinterpret_cast<sockaddr*>(&mask);
    const ZVLanFinder f(&e[0], false);
    ASSERT_EQ(1u, f.getEntries().size());
    EXPECT_TRUE(on(f, "10.9.200.1"));
    EXPECT_FALSE(on(f, "10.10.0.1"));
}

TEST(ZVLanFinderTest, TheHostsOwnLoopbackIsLocalUnlessSwitchedOff)
{
    EXPECT_TRUE(on(ZVLanFinder(), "127.0.0.1"));
    // The switch is static and holds for the whole process, so it is turned off again before the
    // result is checked.
    ZVLanFinder::setLoopbackIsInternet(true);
    const bool local = on(ZVLanFinder(), "127.0.0.1");
    ZVLanFinder::setLoopbackIsInternet(false);
    EXPECT_FALSE(local);
}

// The engine's switch reaches the core thread's finder.
TEST(ZVLanFinderConcurrencyTest, TheEngineSwitchMakesLoopbackAnInternetPeer)
{
    zvtest::ScratchDir dir;
    for (bool internet : {false, true}) {
        ZVCoreOptions o = zvtest::loopbackOptions();
        o.loopbackIsInternet = internet;
        // The engine of each round is destroyed at the end of its loop pass, before the next one
        // opens the same data directory and before dir itself goes.
        std::unique_ptr<ZVCore> core(ZVCore::create(new zvtest::RecordingCoreListener(), nullptr,
                                                    (dir / "data").wstring(), zvtest::freePort(100), 0, false,
                                                    std::vector<char>(), o));
        ASSERT_NE(nullptr, core.get());
        EXPECT_EQ(!internet, on(core->getCoreThread()->getLanFinder(), "127.0.0.1"));
    }
}

}  // namespace ZV_UNIT_ID

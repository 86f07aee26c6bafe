#include "ZVLanFinder.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ZVLog.h"
#include "ZVNetAddr.h"

namespace {
std::atomic<bool> g_loopbackIsInternet(false);
}

void ZVLanFinder::setLoopbackIsInternet(bool on)
{
    g_loopbackIsInternet = on;
}

bool ZVLanFinder::getLoopbackIsInternet()
{
    return g_loopbackIsInternet;
}

ZVLanFinder::ZVLanFinder(bool loopbackIsInternet)
{
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        ZVLOG_ERROR("getifaddrs failed, errno = %d", errno);
        return;
    }
    addEntries(list, loopbackIsInternet || g_loopbackIsInternet);
    ::freeifaddrs(list);
}

ZVLanFinder::ZVLanFinder(const struct ifaddrs* list, bool loopbackIsInternet)
{
    if (list == nullptr) {
        ZVLOG_ERROR("getifaddrs failed, errno = %d", 0);
        return;
    }
    addEntries(list, loopbackIsInternet);
}

void ZVLanFinder::addEntries(const struct ifaddrs* list, bool loopbackIsInternet)
{
    for (const struct ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET ||
            i->ifa_netmask->sa_family != AF_INET)
            continue;
        // A down interface routes nothing, and a mask of 0 would put every
        // address in the world on the local network (outside the user's cap).
        if ((i->ifa_flags & IFF_UP) == 0)
            continue;
        const uint32_t addr = reinterpret_cast<const struct sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        const uint32_t mask = reinterpret_cast<const struct sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
        if (mask == 0)
            continue;
        if (loopbackIsInternet && (i->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        const unsigned char* a = reinterpret_cast<const unsigned char*>(&addr);
        const unsigned char* m = reinterpret_cast<const unsigned char*>(&mask);
        ZVLOG_DEBUG("Adding adapter %s, addr %u.%u.%u.%u, mask %u.%u.%u.%u", i->ifa_name ? i->ifa_name : "", a[0],
                    a[1], a[2], a[3], m[0], m[1], m[2], m[3]);
        m_entries.push_back(ZVAddrMask(mask, addr & mask));
    }
}

bool ZVLanFinder::onLan(const ZVNetAddr& addr) const
{
    if (!addr.address.is_v4())
        return false;
    const std::string text = addr.address.to_string();
    unsigned int b[4];
    if (std::sscanf(text.c_str(), " %u . %u . %u . %u", &b[0], &b[1], &b[2], &b[3]) < 4) {
        ZVLOG_DEBUG("Failed to parse address %s", text.c_str());
        return false;
    }
    uint32_t value = 0;
    unsigned char* v = reinterpret_cast<unsigned char*>(&value);
    for (int k = 0; k < 4; ++k)
        v[k] = static_cast<unsigned char>(b[k]);
    for (const ZVAddrMask& e : m_entries) {
        if ((e.mask & value) == e.network)
            return true;
    }
    return false;
}

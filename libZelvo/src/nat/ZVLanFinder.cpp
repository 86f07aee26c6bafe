/*
 * Decides whether an address lies on one of this host's own IPv4 networks. The constructor turns
 * the interface list into mask and network pairs, and onLan tries an address against them until
 * one matches. The list is read once, so later interface changes are not seen.
 */
#include "ZVLanFinder.h"

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>

#include "ZVLog.h"
#include "ZVNetAddr.h"
#include "ZVNetInterfaces.h"

namespace {
// Process-wide switch read by the constructor that lists the interfaces itself; finders already
// built keep their entries.
std::atomic<bool> g_loopbackIsInternet(false);
}

void ZVLanFinder::setLoopbackIsInternet(bool on)
{
    g_loopbackIsInternet = on;
}

ZVLanFinder::ZVLanFinder(bool loopbackIsInternet)
{
    std::vector<ZVNetInterface> interfaces;
    if (!ZVNetInterfaces_list(&interfaces)) {
        ZVLOG_OBJ_ERROR(this, "getifaddrs failed, errno = %d", errno);
        // With no entries, onLan answers false for every address.
        return;
    }
    addEntries(interfaces, loopbackIsInternet || g_loopbackIsInternet);
}

ZVLanFinder::ZVLanFinder(const struct ifaddrs* list, bool loopbackIsInternet)
{
    if (list == nullptr) {
        ZVLOG_OBJ_ERROR(this, "getifaddrs failed, errno = %d", 0);
        return;
    }
    addEntries(ZVNetInterfaces_fromList(list), loopbackIsInternet);
}

void ZVLanFinder::addEntries(const std::vector<ZVNetInterface>& interfaces, bool loopbackIsInternet)
{
    for (const ZVNetInterface& i : interfaces) {
        // A down interface routes nothing, and a mask of 0 (or none) would
        // put every address in the world on the local network (outside the
        // user's cap).
        if (!i.up || i.netmask == 0)
            continue;
        if (loopbackIsInternet && i.loopback)
            continue;
        const unsigned char* a = reinterpret_cast<const unsigned char*>(&i.address);
        const unsigned char* m = reinterpret_cast<const unsigned char*>(&i.netmask);
        ZVLOG_OBJ_DEBUG(this, "Adding adapter %s, addr %u.%u.%u.%u, mask %u.%u.%u.%u", i.name.c_str(), a[0], a[1], a[2], a[3],
                        m[0], m[1], m[2], m[3]);
        m_entries.push_back(ZVAddrMask(i.netmask, i.address & i.netmask));
    }
}

bool ZVLanFinder::onLan(const ZVNetAddr& addr) const
{
    if (!addr.address.is_v4())
        return false;
    // Network byte order, as the interfaces' masks are.
    const uint32_t value = htonl(addr.address.to_v4().to_uint());
    for (const ZVAddrMask& e : m_entries) {
        if ((e.mask & value) == e.network)
            return true;
    }
    return false;
}

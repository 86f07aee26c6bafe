/*
 * Reduces the system's interface address list to value records, keeping IPv4 entries only.
 * ZVNetInterfaces_list fetches and frees the system list; the conversion copies what it needs, so
 * the records outlive it.
 */
#include "ZVNetInterfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

std::vector<ZVNetInterface> ZVNetInterfaces_fromList(const struct ifaddrs* list)
{
    std::vector<ZVNetInterface> out;
    for (const struct ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // An entry may carry no address, so the null test must precede the read of the family.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET)
            continue;
        ZVNetInterface e;
        e.name = i->ifa_name != nullptr ? i->ifa_name : "";
        // Stays in network byte order, as s_addr holds it.
        e.address = reinterpret_cast<const struct sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        e.netmask = i->ifa_netmask != nullptr && i->ifa_netmask->sa_family == AF_INET
                        ? reinterpret_cast<const struct sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr
                        : 0;
        e.up = (i->ifa_flags & IFF_UP) != 0;
        e.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        out.push_back(e);
    }
    return out;
}

// On failure *out keeps its old contents; on success they are replaced.
bool ZVNetInterfaces_list(std::vector<ZVNetInterface>* out)
{
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    *out = ZVNetInterfaces_fromList(list);
    ::freeifaddrs(list);
    return true;
}

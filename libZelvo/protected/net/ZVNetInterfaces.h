#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ifaddrs;

// One IPv4 address of a network interface of this machine. Address and mask
// are in network byte order, as the system gives them; a missing or
// non-IPv4 mask reads as 0.
struct ZVNetInterface {
    std::string name;
    uint32_t address;
    uint32_t netmask;
    bool up;
    bool loopback;
};

// The IPv4 addresses of this machine's interfaces, in the system's order;
// false (and errno set) when the system cannot list them.
bool ZVNetInterfaces_list(std::vector<ZVNetInterface>* out);
// The IPv4 entries of a getifaddrs() list (tests build their own).
std::vector<ZVNetInterface> ZVNetInterfaces_fromList(const struct ifaddrs* list);

#pragma once

// Ports for the servers a test starts that cannot be told to take port 0
// (nginx, tinyproxy, an engine's swarm and local ports). A port found free
// and bound a moment later races with everything else on the machine: with
// outgoing connections, whose local ports the kernel takes from its
// ephemeral range, and with the other tests of this run or of another run.
// So ports come from below the ephemeral range, in blocks that a process
// holds through a lock file (flock, released by the kernel when the process
// ends) and hands out one after another.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>

namespace zvtest {

namespace testports {

const unsigned int FIRST_PORT = 10000;
const unsigned int PORTS_PER_BLOCK = 200;
const char* const LOCK_DIR = "/tmp/zvtest-ports";

// The blocks end below the kernel's ephemeral range.
inline unsigned int blockCount()
{
    unsigned int low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    return low > FIRST_PORT + PORTS_PER_BLOCK ? (low - FIRST_PORT) / PORTS_PER_BLOCK : 1;
}

// The lock's descriptor stays open on purpose: the block is this process's
// until it ends. Close-on-exec, so that tools a test starts do not keep it.
inline bool lockBlock(unsigned int block, bool wait)
{
    ::mkdir(LOCK_DIR, 01777);
    const std::string path = std::string(LOCK_DIR) + "/" + std::to_string(FIRST_PORT + block * PORTS_PER_BLOCK);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    if (::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;
}

inline bool bindable(const std::string& address, unsigned int port, int type)
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1 &&
                    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    return ok;
}

struct Reservations {
    std::mutex mutex;
    std::mt19937 random{std::random_device()()};
    unsigned int next = 0; // next port to hand out in the held block
    unsigned int end = 0;  // one past the held block
    std::set<unsigned int> held; // blocks this process holds
};

inline Reservations& reservations()
{
    static Reservations r;
    return r;
}

// Takes a block no other process holds, waiting for one only when all are
// held. Never one this process holds already: a second lock on its file
// would wait for this process itself.
inline void takeBlock(Reservations& r)
{
    const auto take = [&r](unsigned int block, bool wait) {
        if (!lockBlock(block, wait))
            return false;
        r.held.insert(block);
        r.next = FIRST_PORT + block * PORTS_PER_BLOCK;
        r.end = r.next + PORTS_PER_BLOCK;
        return true;
    };
    const unsigned int blocks = blockCount();
    const unsigned int start = static_cast<unsigned int>(r.random() % blocks);
    unsigned int waitFor = blocks;
    for (unsigned int i = 0; i < blocks; ++i) {
        const unsigned int block = (start + i) % blocks;
        if (r.held.count(block))
            continue;
        if (take(block, false))
            return;
        if (waitFor == blocks)
            waitFor = block;
    }
    if (waitFor == blocks || !take(waitFor, true))
        r.next = r.end = 0;
}

} // namespace testports

// A port of `address`, TCP and UDP, with the `span` ports after it free as
// well (the swarm listener's search range), that no other test on this
// machine is given while this process lives. 0 if none is to be had.
inline uint16_t freePort(const std::string& address, unsigned int span = 0)
{
    using namespace testports;
    if (span >= PORTS_PER_BLOCK)
        return 0;
    Reservations& r = reservations();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (unsigned int blocks = 0; blocks < 8; ++blocks) {
        while (r.next != 0 && r.next + span < r.end) {
            const unsigned int first = r.next;
            unsigned int q = first;
            while (q <= first + span && bindable(address, q, SOCK_STREAM) && bindable(address, q, SOCK_DGRAM))
                ++q;
            if (q > first + span) {
                r.next = q;
                return static_cast<uint16_t>(first);
            }
            r.next = q + 1; // q is taken: go on after it
        }
        takeBlock(r);
    }
    return 0;
}

inline uint16_t freePort(unsigned int span = 0)
{
    return freePort("127.0.0.1", span);
}

} // namespace zvtest

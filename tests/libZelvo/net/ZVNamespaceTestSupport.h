#pragma once

// Namespaces of a test's own (the suite runs as root): a network namespace
// where no other process holds a port, and within it a DNS server of the
// test's own that the system's resolver asks, so that no look-up of a test
// leaves this machine.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZVHttpTestServers.h"
#include "ZVTestCommand.h"

namespace zvtest {

// The calling thread moves into a new network namespace with its loopback
// up. The threads and processes it starts meanwhile (a network core, the
// resolver's thread, a shell) are in it too; the destructor returns the
// calling thread to where it came from.
class OwnNetNamespace {
public:
    OwnNetNamespace() : m_home(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC))
    {
        ok = m_home >= 0 && unshare(CLONE_NEWNET) == 0 && runCommand("ip link set lo up 2>&1").exitCode == 0;
    }
    ~OwnNetNamespace()
    {
        if (m_home >= 0) {
            EXPECT_EQ(0, setns(m_home, CLONE_NEWNET));
            close(m_home);
        }
    }

    bool ok = false;

private:
    int m_home;
};

// A network namespace of its own whose resolver configuration (in a mount
// namespace of the calling thread's own) names only tests/data/dns's stub on
// 127.0.0.1: it answers `servedName` with `servedAddress` (IPv4) and every
// other name with NXDOMAIN, and reports each question it was asked.
class OwnResolver {
public:
    explicit OwnResolver(const std::string& servedName = std::string(),
                         const std::string& servedAddress = std::string())
        : m_homeMounts(open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC))
    {
        // The mounts are made by a shell this thread starts, which shares
        // its new mount namespace.
        if (!m_net.ok || m_homeMounts < 0 || unshare(CLONE_NEWNS) != 0)
            return;
        m_conf = makeTempFile();
        writeWholeFile(m_conf, "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n");
        // An address besides 127.0.0.1 (from the documentation range, on the
        // loopback itself): look-ups that ask only for configured families
        // (asio's default) see no IPv4 without one, and ask nobody.
        if (runCommand("mount --make-rprivate / && mount --bind '" + m_conf +
                       "' /etc/resolv.conf && ip addr add 192.0.2.1/32 dev lo 2>&1")
                .exitCode != 0)
            return;
        std::vector<std::string> args = {"python3", std::string(ZV_TEST_DATA_DIR) + "/dns/dns_stub.py"};
        if (!servedName.empty())
            args.push_back(servedName + "=" + servedAddress);
        ok = m_stub.start(args) && m_stub.readLine(10000) == "ready";
    }
    ~OwnResolver()
    {
        m_stub.stop();
        if (m_homeMounts >= 0) {
            // Back to the machine's resolver configuration for the tests
            // that run after this one in the same process. The kernel
            // refuses while another thread shares this one's file system
            // view (a sanitizer's runtime thread may); the run's own
            // process per test never needs it.
            (void)setns(m_homeMounts, CLONE_NEWNS);
            close(m_homeMounts);
        }
        if (!m_conf.empty())
            std::remove(m_conf.c_str());
    }

    // The next question the stub reports ("<name> <type>"), empty when none
    // comes within the time.
    std::string nextQuery(int timeoutMs = 10000)
    {
        const std::string line = m_stub.readLine(timeoutMs);
        return line.compare(0, 6, "query ") == 0 ? line.substr(6) : std::string();
    }

    bool ok = false;

private:
    OwnNetNamespace m_net;
    int m_homeMounts;
    std::string m_conf;
    ChildProcess m_stub;
};

}  // namespace zvtest

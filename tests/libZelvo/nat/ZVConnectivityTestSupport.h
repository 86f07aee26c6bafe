/*
 * Runs the helper processes, turns their output into something a test can wait for, and collects
 * the reports of the engine. PythonFixture learns its port from the first line of the script and
 * stores each later line in m_lines, which waitFor, waitForCount and drain share. Lines are read
 * only during those calls, on the caller's thread. Stund is probed over UDP instead. In both, a
 * port of 0 means that the server is not running, so tests check it before they build a URL or
 * entry. ProfileRecorder takes the callbacks under a lock and hands out copies.
 */
#pragma once

// The outside servers of the connectivity tests, started by the tests on
// 127.0.0.1: the python profile server (bandwidth, IP echo, firewall
// connect-back), the python STUNT check server and stund.

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/thread/mutex.hpp>

#include "ZVConnectivity.h"
#include "ZVHttpTestServers.h"
#include "ZVSockTestUtil.h"

namespace zvtest {

// A python fixture that prints "PORT <n>" first and one line per event after.
class PythonFixture {
public:
    // prefix goes before the interpreter (such as "ip netns exec <name>").
    PythonFixture(const std::string& script, const std::vector<std::string>& args,
                  const std::vector<std::string>& prefix = std::vector<std::string>())
        : port(0)
    {
        std::vector<std::string> argv = prefix;
        argv.push_back("/usr/bin/python3");
        argv.push_back(std::string(ZV_TEST_DATA_DIR) + "/connectivity/" + script);
        argv.insert(argv.end(), args.begin(), args.end());
        // port keeps its 0 when the process does not start or its first line is something else.
        // "PORT 40123" gives 40123, read from offset 5.
        if (!m_proc.start(argv))
            return;
        const std::string line = m_proc.readLine();
        if (line.compare(0, 5, "PORT ") == 0)
            port = static_cast<uint16_t>(std::atoi(line.c_str() + 5));
    }
    // Lines of the fixture until one starts with prefix (kept), or the time runs out.
    std::string waitFor(const std::string& prefix, int timeoutMs = 10000)
    {
        // The end is fixed once, so lines that do not match use up the time and do not restart it.
        const boost::system_time until = boost::get_system_time() + boost::posix_time::milliseconds(timeoutMs);
        for (;;) {
            for (size_t i = m_read; i < m_lines.size(); ++i)
                if (m_lines[i].compare(0, prefix.size(), prefix) == 0) {
                    // Moves past the match and everything before it. With "REQ /ip" and "REQ /fw"
                    // read, waiting for "REQ /fw" leaves m_read at 2, and a later wait for "REQ
                    // /ip" needs a new line. Without a match m_read stays, so the next call scans
                    // the same lines again.
                    m_read = i + 1;
                    return m_lines[i];
                }
            const int left = int((until - boost::get_system_time()).total_milliseconds());
            if (left <= 0)
                return std::string();
            const std::string l = m_proc.readLine(left);
            // readLine gives an empty string when nothing came in time, so a blank line from the
            // script would end the wait as well.
            if (l.empty())
                return std::string();
            m_lines.push_back(l);
        }
    }
    // Lines until n of those read start with prefix, or the time runs out.
    void waitForCount(const std::string& prefix, size_t n, int timeoutMs = 10000)
    {
        const boost::system_time until = boost::get_system_time() + boost::posix_time::milliseconds(timeoutMs);
        for (;;) {
            // Counts over all lines since the start, including those waitFor has already returned.
            // Nothing tells the caller whether n was reached or the time ran out.
            size_t seen = 0;
            for (const std::string& l : m_lines)
                seen += l.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
            const int left = int((until - boost::get_system_time()).total_milliseconds());
            if (seen >= n || left <= 0)
                return;
            const std::string l = m_proc.readLine(left);
            if (l.empty())
                return;
            m_lines.push_back(l);
        }
    }
    // Every line that has arrived until a pause of pauseMs.
    std::vector<std::string> drain(int pauseMs = 200)
    {
        for (std::string l = m_proc.readLine(pauseMs); !l.empty(); l = m_proc.readLine(pauseMs))
            m_lines.push_back(l);
        // This is the whole history and not just the new lines. An empty result means that the
        // script has printed nothing since its PORT line.
        return m_lines;
    }
    void stop() { m_proc.stop(); }

    uint16_t port;

private:
    ChildProcess m_proc;
    std::vector<std::string> m_lines;
    size_t m_read = 0;
};

class ProfileServer : public PythonFixture {
public:
    explicit ProfileServer(const std::string& address = "127.0.0.1",
                           const std::vector<std::string>& prefix = std::vector<std::string>())
        : PythonFixture("profile_server.py", {address}, prefix), m_address(address)
    {
    }
    std::string url(const std::string& path) const
    {
        // path must begin with its own slash, since none is put in after the port.
        return "http://" + m_address + ":" + std::to_string(port) + path;
    }

private:
    std::string m_address;
};

class StuntServer : public PythonFixture {
public:
    explicit StuntServer(const std::string& json, const std::string& address = "127.0.0.1",
                         const std::vector<std::string>& prefix = std::vector<std::string>())
        : PythonFixture("stunt_server.py", {json, address}, prefix), m_address(address)
    {
    }
    std::string entry() const { return entry(m_address); }
    // For a client that has to reach the server under another address than the one it was started
    // with.
    std::string entry(const std::string& host) const { return host + ":" + std::to_string(port); }

private:
    std::string m_address;
};

// Lets the system choose a UDP port and then tries to bind the same number for TCP, up to 50
// times, and returns 0 if no number fits both. The sockets close on return, so the caller gets a
// number and not a reservation.
inline uint16_t freeUdpAndTcpPort()
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        boost::asio::io_context io;
        boost::asio::ip::udp::socket u(io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), 0));
        const uint16_t p = u.local_endpoint().port();
        boost::system::error_code ec;
        boost::asio::ip::tcp::acceptor a(io);
        a.open(boost::asio::ip::tcp::v4());
        a.bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), p), ec);
        if (!ec)
            return p;
    }
    return 0;
}

// stund on 127.0.0.1 and 127.0.0.2 at a free pair of ports; port stays 0
// when it would not start.
class Stund {
public:
    Stund() : port(0)
    {
        boost::asio::io_context io;
        boost::asio::ip::udp::socket ask(io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
        // receive_from must return at once when there is no answer yet, so that the poll can send
        // again.
        ask.non_blocking(true);
        for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
            const uint16_t p = freeUdpAndTcpPort();
            // stund also gets p + 1, which for 65535 would no longer be a port.
            if (p == 0 || p >= 65535)
                continue;
            if (!m_proc.start({"stund", "-h", "127.0.0.1", "-a", "127.0.0.2", "-p", std::to_string(p), "-o",
                               std::to_string(p + 1)}))
                return;
            // A STUN binding request: type 1, length 0 and a 16-byte transaction id. The explicit
            // 4 is needed because the text contains zero bytes and would otherwise end at the
            // first one.
            const std::string req = std::string("\x00\x01\x00\x00", 4) + std::string(16, '\x07');
            const boost::asio::ip::udp::endpoint to(boost::asio::ip::make_address_v4("127.0.0.1"), p);
            const bool up = pollUntil(
                [&] {
                    // Errors are expected while stund is still starting. They land in ec and only
                    // mean one more round, where the throwing overloads would end the test.
                    boost::system::error_code ec;
                    ask.send_to(boost::asio::buffer(req), to, 0, ec);
                    char buf[600];
                    boost::asio::ip::udp::endpoint from;
                    boost::this_thread::sleep(boost::posix_time::milliseconds(20));
                    return ask.receive_from(boost::asio::buffer(buf), from, 0, ec) > 0 && !ec;
                },
                3000);
            // Without an answer within 3 seconds the process is stopped and the loop tries another
            // pair of ports.
            if (up)
                port = p;
            else
                m_proc.stop();
        }
    }
    std::string entry() const { return "127.0.0.1:" + std::to_string(port); }

    uint16_t port;

private:
    ChildProcess m_proc;
};

// The order of the members must match the braced list in onDone. Neighbours such as the two rates
// share a type, so a swap would still compile.
struct ProfileReport {
    uint32_t downloadRate, uploadRate;
    int firewalled;
    ZVNetAddr local, external;
    uint16_t externalPort;
    ZVStuntType stuntType;
    ZVNatType natType;
    bool preservePort, hairpin;
    uint16_t mappedPort;
    uint32_t mappedAddress;
    unsigned int bits;
    std::string proxyAgent;
};

// Records every onDone it hears.
class ProfileRecorder : public ZVConnectivityProfileTestListener {
public:
    void onDone(uint32_t downloadRate, uint32_t uploadRate, int firewalled, const ZVNetAddr& local,
                const ZVNetAddr& external, uint16_t externalPort, ZVStuntType stuntType, ZVNatType natType,
                bool preservePort, bool hairpin, uint16_t mappedPort, uint32_t mappedAddress,
                const ZVProfileTestResults& results, const char* proxyAgent) override
    {
        boost::mutex::scoped_lock lock(events.mutex);
        // The agent is copied into a string, with null stored as empty because a std::string
        // cannot be built from a null pointer.
        reports.push_back(ProfileReport{downloadRate, uploadRate, firewalled, local, external, externalPort, stuntType,
                                        natType, preservePort, hairpin, mappedPort, mappedAddress, results.bits(),
                                        proxyAgent != nullptr ? proxyAgent : ""});
        events.notify();
    }
    // n counts all reports since the recorder was made, so a second run on the same recorder has
    // to wait for 2. Returns false when the time runs out first.
    bool wait(size_t n = 1, unsigned int timeoutMs = 30000)
    {
        return events.waitUntil([&] { return reports.size() >= n; }, timeoutMs);
    }
    size_t count()
    {
        boost::mutex::scoped_lock lock(events.mutex);
        return reports.size();
    }
    // Returns a copy because a later push_back may move the elements. An index past the end
    // throws.
    ProfileReport at(size_t i)
    {
        boost::mutex::scoped_lock lock(events.mutex);
        return reports.at(i);
    }

    Events events;
    std::vector<ProfileReport> reports;
};

// Builds the mask from bit numbers: {0, 2, 4, 5} gives 1 + 4 + 16 + 32 = 53.
inline unsigned int bitsOf(std::initializer_list<int> bits)
{
    unsigned int v = 0;
    for (int b : bits)
        v |= 1u << b;
    return v;
}

} // namespace zvtest

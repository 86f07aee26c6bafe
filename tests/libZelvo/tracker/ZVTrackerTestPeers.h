#pragma once

// Real trackers for the announce tests, started by the test on 127.0.0.1:
// the scripted python3 UDP tracker and opentracker (HTTP), and a listener
// that records what a tracker connection reports.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVHttpTestServers.h"
#include "ZVSockTestUtil.h"
#include "ZVTrackerConnListener.h"
#include "ZVTrackerResponse.h"
#include "ZVTrackerTestSupport.h"

namespace zvtrackertest {

inline std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string unhex(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// One step of the UDP tracker's script: the datagrams it answers a request
// with. By default each reply carries the request's sequence number.
struct UdpStep {
    UdpStep() {}
    UdpStep(const std::vector<std::string>& r, const std::vector<std::string>& s = std::vector<std::string>())
        : replies(r), seq(s)
    {
    }
    std::vector<std::string> replies;
    // One mode per reply ("echo", "keep" or "wrong"); missing ones echo.
    std::vector<std::string> seq;
};

inline std::string scriptJson(const std::vector<UdpStep>& steps)
{
    std::string out = "[";
    for (size_t i = 0; i < steps.size(); ++i) {
        out += i ? ", {\"replies\": [" : "{\"replies\": [";
        for (size_t k = 0; k < steps[i].replies.size(); ++k)
            out += (k ? ", \"" : "\"") + hex(steps[i].replies[k]) + "\"";
        out += "], \"seq\": [";
        for (size_t k = 0; k < steps[i].replies.size(); ++k)
            out += std::string(k ? ", \"" : "\"") + (k < steps[i].seq.size() ? steps[i].seq[k] : "echo") + "\"";
        out += "]}";
    }
    return out + "]";
}

// tests/data/trackers/udp_tracker.py on 127.0.0.1; each request it got can be
// read back in order.
class UdpTracker {
public:
    explicit UdpTracker(const std::vector<UdpStep>& script, bool quiet = false) : port(0)
    {
        std::vector<std::string> args = {"/usr/bin/python3", ZV_TEST_DATA_DIR "/trackers/udp_tracker.py",
                                         scriptJson(script)};
        if (quiet)
            args.push_back("quiet");
        if (!m_proc.start(args))
            return;
        const std::string line = m_proc.readLine();
        if (line.compare(0, 5, "PORT ") == 0)
            port = static_cast<uint16_t>(std::atoi(line.c_str() + 5));
    }
    // The next request datagram, empty when none came in time.
    std::string nextRequest(uint16_t* fromPort = nullptr)
    {
        const std::string req = m_proc.readLine();
        const std::string from = m_proc.readLine();
        if (req.compare(0, 4, "REQ ") != 0)
            return std::string();
        if (fromPort && from.compare(0, 5, "FROM ") == 0)
            *fromPort = static_cast<uint16_t>(std::atoi(from.c_str() + 5));
        return unhex(req.substr(4));
    }

    uint16_t port;

private:
    zvtest::ChildProcess m_proc;
};

// Records a tracker connection's events (net core thread) as text lines for
// the test thread. hook, when set, runs after each event that ends an
// exchange (all but onIpDiscovered) on the core thread, as an owner
// releasing its connection there would.
class ConnRec : public ZVTrackerConnListener {
public:
    void onResponse(const boost::shared_ptr<ZVTrackerResponse>& r, const boost::posix_time::time_duration& t) override
    {
        note("response " + summary(r), [&] {
            response = r;
            rtt = t;
        });
    }
    void onError() override { note("error"); }
    void onConnectFailure() override { note("connectFailure"); }
    void onIpDiscovered(unsigned int address) override
    {
        note("ip " + boost::asio::ip::address_v4(address).to_string(), boost::function<void()>(), false);
    }
    void onClose() override { note("close"); }
    void onProxyHttpError(unsigned int status, ZVResult result) override
    {
        note("proxyError " + std::to_string(status) + " " + std::to_string(static_cast<int>(result)));
    }

    bool waitEvents(size_t n, unsigned int timeoutMs = 10000)
    {
        return events.waitUntil([&] { return lines.size() >= n; }, timeoutMs);
    }
    std::string all()
    {
        boost::mutex::scoped_lock lock(events.mutex);
        std::string out;
        for (size_t i = 0; i < lines.size(); ++i)
            out += (i ? "; " : "") + lines[i];
        return out;
    }

    zvtest::Events events;
    std::vector<std::string> lines;
    boost::shared_ptr<ZVTrackerResponse> response;
    boost::posix_time::time_duration rtt;
    boost::function<void()> hook;

private:
    void note(const std::string& line, const boost::function<void()>& more = boost::function<void()>(),
              bool ends = true)
    {
        {
            boost::mutex::scoped_lock lock(events.mutex);
            lines.push_back(line);
            if (more)
                more();
            events.notify();
        }
        if (hook && ends)
            hook();
    }
};

// opentracker on 127.0.0.1 (HTTP on a free port, its UDP side on the same
// number), with the given info hashes (lower-case hex) whitelisted. It runs
// as root in the test, so it changes root into its directory and reads the
// whitelist as the unprivileged user from there.
class Opentracker {
public:
    // On `fixedPort` when given (a tracker started again where it was);
    // on `address` (such as 0.0.0.0 in a network namespace of the test's
    // own, for peers in others), 127.0.0.1 by default.
    explicit Opentracker(const std::vector<std::string>& hashes, uint16_t fixedPort = 0,
                         const std::string& address = "127.0.0.1")
        : port(0)
    {
        std::string list;
        for (const std::string& h : hashes)
            list += h + "\n";
        zvtest::writeWholeFile(m_dir.file("whitelist.txt"), list);
        chmod(m_dir.file("whitelist.txt").c_str(), 0644);
        const uint16_t p = fixedPort != 0 ? fixedPort : zvtest::freePort("127.0.0.1");
        if (!m_proc.start({"opentracker", "-i", address, "-p", std::to_string(p), "-P", std::to_string(p), "-d",
                           m_dir.path(), "-w", "/whitelist.txt"}))
            return;
        // Ready once it takes an announce of the first hash: the whitelist
        // may load only after the port is open. A stopped announce is
        // answered whether the hash is listed or not, so the check starts the
        // peer and then stops it, which leaves no peer behind.
        const std::string query = "/announce?info_hash=" + percent(unhex(hashes.empty() ? "" : hashes[0])) +
                                  "&peer_id=-ZVTEST-000000000000&port=1&uploaded=0&downloaded=0&left=0"
                                  "&compact=1&numwant=0&event=";
        for (int i = 0; i < 1000 && !m_proc.exited(); ++i) {
            const std::string body = get(p, query + "started");
            if (!body.empty() && body.find("failure reason") == std::string::npos) {
                get(p, query + "stopped");
                port = p;
                return;
            }
            usleep(10000);
        }
    }
    std::string announceUrl() const { return "http://127.0.0.1:" + std::to_string(port) + "/announce"; }

    uint16_t port;

private:
    static std::string percent(const std::string& bytes)
    {
        std::string out;
        for (unsigned char c : bytes) {
            char e[4];
            snprintf(e, sizeof e, "%%%02X", c);
            out += e;
        }
        return out;
    }
    // The whole answer to one GET, empty when the connection fails.
    static std::string get(uint16_t port, const std::string& target)
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
        if (ec)
            return std::string();
        const std::string req = "GET " + target + " HTTP/1.0\r\n\r\n";
        boost::asio::write(s, boost::asio::buffer(req), ec);
        std::string out;
        char buf[4096];
        for (;;) {
            const size_t n = s.read_some(boost::asio::buffer(buf), ec);
            out.append(buf, n);
            if (ec)
                return out;
        }
    }

    zvtest::TempDir m_dir;
    zvtest::ChildProcess m_proc;
};

} // namespace zvtrackertest

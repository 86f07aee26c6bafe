#pragma once

// The tests' stand-in for the central service (tests/data/services/
// service.py, HTTP and HTTPS on 127.0.0.1 with a test CA), a blocking
// control client for its scripts, the JSON-lines log of what it received,
// and a queue reader that waits on conditions.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "ZVTestCommand.h"
#include "ZVHttpTestPeers.h"
#include "ZVServiceClock.h"
#include "ZVTSQueue.h"

namespace zvservicetest {

class TestService {
public:
    TestService() : TestService(std::string()) {}
    // Reached by its clients at `address` (an address of the network
    // namespace it is started in, which it then listens on whole), its
    // certificate naming that address; the test's own calls still go to
    // 127.0.0.1 there.
    explicit TestService(const std::string& address)
        : pki(dir),
          log(dir.file("service.jsonl")),
          reach(address.empty() ? "127.0.0.1" : address),
          proc(command(address), dir.file("service.out")),
          httpPort(0),
          httpsPort(0)
    {
        std::string rest;
        if (proc.waitFor("HTTP ", &rest))
            httpPort = static_cast<unsigned short>(std::atoi(rest.c_str()));
        if (proc.waitFor("HTTPS ", &rest))
            httpsPort = static_cast<unsigned short>(std::atoi(rest.c_str()));
    }
    bool up() const { return pki.ok && httpPort != 0 && httpsPort != 0; }

    std::string http(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(httpPort) + path; }
    std::string https(const std::string& path) const
    {
        return "https://127.0.0.1:" + std::to_string(httpsPort) + path;
    }
    // The same, as the clients reach them.
    std::string reachHttp(const std::string& path) const
    {
        return "http://" + reach + ":" + std::to_string(httpPort) + path;
    }
    std::string reachHttps(const std::string& path) const
    {
        return "https://" + reach + ":" + std::to_string(httpsPort) + path;
    }

    // POSTs a JSON control command; true once the service said "ok".
    bool control(const std::string& json) const
    {
        try {
            boost::asio::io_context io;
            boost::asio::ip::tcp::socket s(io);
            s.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), httpPort));
            const std::string req = "POST /control HTTP/1.0\r\nContent-Length: " + std::to_string(json.size()) +
                                    "\r\n\r\n" + json;
            boost::asio::write(s, boost::asio::buffer(req));
            std::string answer;
            boost::system::error_code ec;
            char buf[512];
            for (;;) {
                const size_t n = s.read_some(boost::asio::buffer(buf), ec);
                answer.append(buf, n);
                if (ec)
                    break;
            }
            return answer.size() >= 2 && answer.compare(answer.size() - 2, 2, "ok") == 0;
        } catch (const std::exception&) {
            return false;
        }
    }
    bool script(const std::string& path, const std::string& answer, const std::string& attempt = "\"*\"") const
    {
        std::string a = answer.empty() ? std::string() : ", " + answer;
        return control("{\"path\": \"" + path + "\", \"attempt\": " + attempt + a + "}");
    }
    bool release(const std::string& path) const { return control("{\"release\": \"" + path + "\"}"); }

    // The log lines of requests to path (all paths when empty).
    std::vector<std::string> received(const std::string& path = std::string()) const
    {
        std::vector<std::string> out;
        std::istringstream in(zvhttptest::readFile(log));
        std::string line;
        while (std::getline(in, line)) {
            if (path.empty() || line.find("\"path\": \"" + path + "\"") != std::string::npos)
                out.push_back(line);
        }
        return out;
    }
    bool waitReceived(const std::string& path, size_t n, int timeoutMs = 10000) const
    {
        return zvtest::waitUntil([&] { return received(path).size() >= n; }, timeoutMs);
    }

private:
    std::string command(const std::string& address)
    {
        std::string cert = "good";
        if (!address.empty()) {
            cert = "reach";
            pki.ok = pki.ok && pki.makeCert(cert, "ca", "IP:127.0.0.1,IP:" + address);
        }
        return "/usr/bin/python3 " ZV_TEST_DATA_DIR "/services/service.py " + pki.cert(cert) + " " + pki.key(cert) +
               " " + log + (address.empty() ? "" : " 0.0.0.0");
    }

public:
    zvhttptest::TempDir dir;
    zvhttptest::TestPki pki;
    std::string log;
    std::string reach;
    zvhttptest::Process proc;
    unsigned short httpPort;
    unsigned short httpsPort;
};

// The value of a JSON field in one log line, as text ("retry": 1 -> "1",
// "auth": "a:b" -> "a:b").
inline std::string field(const std::string& line, const std::string& name)
{
    const std::string key = "\"" + name + "\": ";
    const size_t at = line.find(key);
    if (at == std::string::npos)
        return std::string();
    size_t p = at + key.size();
    if (p < line.size() && line[p] == '"') {
        std::string v;
        for (++p; p < line.size() && line[p] != '"'; ++p) {
            if (line[p] != '\\' || p + 1 >= line.size()) {
                v += line[p];
                continue;
            }
            const char e = line[++p];
            if (e == 'n')
                v += '\n';
            else if (e == 'r')
                v += '\r';
            else if (e == 't')
                v += '\t';
            else if (e == 'u' && p + 4 < line.size()) {
                const unsigned long c = std::strtoul(line.substr(p + 1, 4).c_str(), nullptr, 16);
                p += 4;
                // As UTF-8, the way the text went out.
                if (c < 0x80) {
                    v += static_cast<char>(c);
                } else if (c < 0x800) {
                    v += static_cast<char>(0xC0 | (c >> 6));
                    v += static_cast<char>(0x80 | (c & 0x3F));
                } else {
                    v += static_cast<char>(0xE0 | (c >> 12));
                    v += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                    v += static_cast<char>(0x80 | (c & 0x3F));
                }
            } else
                v += e;
        }
        return v;
    }
    const size_t end = line.find_first_of(",}", p);
    return line.substr(p, end - p);
}

// A service clock the test moves by hand.
class ManualClock {
public:
    ManualClock() : m_now(1000000000LL)
    {
        ZVServiceClock::setSource([this] { return m_now.load(); });
    }
    ~ManualClock() { ZVServiceClock::setSource(ZVServiceClock::Source()); }
    void advanceSeconds(double s) { m_now += static_cast<int64_t>(s * 1000000); }

private:
    std::atomic<int64_t> m_now;
};

// Waits for the next payload of a queue, at most timeoutMs.
inline void* nextPayload(ZVTSQueue& q, int timeoutMs = 15000)
{
    void* p = nullptr;
    zvtest::waitUntil([&] { return (p = q.dequeueWaitTimed(boost::posix_time::milliseconds(20))) != nullptr; },
                      timeoutMs);
    return p;
}

} // namespace zvservicetest

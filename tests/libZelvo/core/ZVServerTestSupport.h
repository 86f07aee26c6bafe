#pragma once

// The engine's server alone on a net core of its own, with its loopback
// media server on a free port, for tests of the local routes: curl as the
// client, a REST handler that records what reaches it, and the owner's idle
// reports.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "ZVCoreTestSupport.h"
#include "ZVNetCore.h"
#include "ZVRestHandler.h"
#include "ZVServer.h"
#include "ZVTransferRegistry.h"
#include "ZVServerListener.h"
#include "ZVSockTestUtil.h"
#include "ZVTestCommand.h"
#include "ZVUrlParser.h"
#include "ZVTestSync.h"

namespace zvservertest {

struct RestCall {
    uint64_t id = 0;
    std::string path;
    std::map<std::string, std::string> params;
    bool rtmp = false;
    std::string pageHost;
};

// Records every call; the net token "good-token" counts as validated. Calls
// come on the core thread, the test reads them on its own.
class RecordingRest : public ZVRestHandler {
public:
    void onRequest(uint64_t id, const std::string& path, const std::map<std::string, std::string>& params) override
    {
        RestCall c;
        c.id = id;
        c.path = path;
        c.params = params;
        add(c);
    }
    void onRequestFrom(uint64_t id, const std::string& path, const std::map<std::string, std::string>& params,
                       const std::string& pageHost) override
    {
        RestCall c;
        c.id = id;
        c.path = path;
        c.params = params;
        c.pageHost = pageHost;
        add(c);
    }
    void onRtmpPackageUrl(uint64_t id, ZVUrlParser& url) override
    {
        RestCall c;
        c.id = id;
        c.path = url.path;
        c.params = url.params;
        c.rtmp = true;
        add(c);
    }
    bool isNetTokenValidated(const std::string& token) override { return token == "good-token"; }

    // Waits for the n-th call (from 1).
    bool waitFor(size_t n, RestCall* out = nullptr, unsigned timeoutMs = 20000)
    {
        boost::mutex::scoped_lock lock(m_mutex);
        if (!zvtest::waitLocked(lock, m_cond, [&] { return m_calls.size() >= n; }, timeoutMs))
            return false;
        if (out != nullptr)
            *out = m_calls[n - 1];
        return true;
    }
    size_t count()
    {
        boost::mutex::scoped_lock lock(m_mutex);
        return m_calls.size();
    }
    // Runs for every call on the core thread, before it is recorded.
    boost::function<void(const RestCall&)> onCall;

private:
    void add(const RestCall& c)
    {
        if (onCall)
            onCall(c);
        boost::mutex::scoped_lock lock(m_mutex);
        m_calls.push_back(c);
        m_cond.notify_all();
    }
    boost::mutex m_mutex;
    boost::condition_variable m_cond;
    std::vector<RestCall> m_calls;
};

class IdleRecorder : public ZVServerListener {
public:
    void onIdle(bool idle) override
    {
        boost::mutex::scoped_lock lock(m_mutex);
        m_reports.push_back(idle);
    }
    std::vector<bool> reports()
    {
        boost::mutex::scoped_lock lock(m_mutex);
        return m_reports;
    }

private:
    boost::mutex m_mutex;
    std::vector<bool> m_reports;
};

class NoSpCounter : public ZVNetCoreListener {
public:
    void onNoSp() override { ++count; }
    std::atomic<int> count{0};
};

struct CurlReply {
    int exit = -1;
    int status = 0;
    std::string type;
    std::string body;
};

// One GET with curl; the path goes into the URL as it is (no globbing).
inline CurlReply curlGet(uint16_t port, const std::string& path, const std::string& args = "")
{
    const std::string bodyFile = zvtest::makeTempFile();
    const zvtest::CommandResult r =
        zvtest::runCommand("curl -s -g --max-time 30 " + args + " -o '" + bodyFile +
                           "' -w '%{http_code}\\n%{content_type}' 'http://127.0.0.1:" + std::to_string(port) + path +
                           "'");
    CurlReply out;
    out.exit = r.exitCode;
    const std::string::size_type nl = r.out.find('\n');
    out.status = std::atoi(r.out.substr(0, nl).c_str());
    out.type = nl == std::string::npos ? std::string() : r.out.substr(nl + 1);
    out.body = zvtest::readWholeFile(bodyFile);
    std::remove(bodyFile.c_str());
    return out;
}

// The server on a core of its own; built and torn down on that core.
class LocalServer {
public:
    explicit LocalServer(unsigned httpRetryDelayMs = 10)
        : noSp(new NoSpCounter()), idle(new IdleRecorder()),
          m_core(ZVNetCore::create(nullptr, noSp))
    {
        localPort = zvtest::freePort();
        const uint16_t corePort = zvtest::freePort(ZVServer::SWARM_PORT_SPAN);
        run([this, corePort, httpRetryDelayMs] {
            server.reset(new ZVServer(*m_core, registry, corePort, localPort, nullptr, nullptr, std::vector<char>(20, 'p'),
                                      nullptr, idle, boost::asio::ip::make_address("127.0.0.1"),
                                      httpRetryDelayMs));
        });
    }
    ~LocalServer()
    {
        run([this] { server.reset(); });
        m_core.reset();
    }
    void run(const boost::function<void()>& f) { ASSERT_EQ(ZV_OK, m_core->schedBlock(f, true)); }
    CurlReply get(const std::string& path, const std::string& args = "") { return curlGet(localPort, path, args); }
    ZVNetCore& core() { return *m_core; }

    boost::shared_ptr<NoSpCounter> noSp;
    boost::shared_ptr<IdleRecorder> idle;
    ZVTransferRegistry registry;
    boost::scoped_ptr<ZVServer> server;
    uint16_t localPort = 0;

private:
    boost::scoped_ptr<ZVNetCore> m_core;
};

}  // namespace zvservertest

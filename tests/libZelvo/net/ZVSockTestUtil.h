#pragma once

// What the socket tests share: a running net core (optionally with the
// connection queue), a listener that records events and can be told to stop
// or to destroy its socket, and plain blocking Boost.Asio peers driven from
// the test thread.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/thread/thread.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/function.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <string>
#include <vector>

#include "ZVBufChain.h"
#include "ZVConnQueue.h"
#include "ZVNetCore.h"
#include "ZVSockBase.h"
#include "ZVTcpSockListener.h"
#include "ZVTestSync.h"

namespace zvtest {

using boost::asio::ip::tcp;

inline tcp::endpoint loopback(unsigned short port)
{
    return tcp::endpoint(boost::asio::ip::address_v4::loopback(), port);
}

inline tcp::endpoint anyEndpoint()
{
    return tcp::endpoint(boost::asio::ip::address_v4::any(), 0);
}

// The descriptor of this process's IPv4 socket of `type` bound to the port
// (for TCP, the listening one); -1 when none. Reads only the descriptor
// table, so the engine object that owns the socket stays on its thread.
inline int boundFd(uint16_t port, int type = SOCK_STREAM)
{
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in a = sockaddr_in();
        socklen_t len = sizeof(a);
        int got = 0, listening = 0;
        socklen_t optLen = sizeof(got);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
            ntohs(a.sin_port) != port)
            continue;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &got, &optLen) != 0 || got != type)
            continue;
        optLen = sizeof(listening);
        if (type != SOCK_STREAM ||
            (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optLen) == 0 && listening))
            return fd;
    }
    return -1;
}

inline int listeningFd(uint16_t port)
{
    return boundFd(port, SOCK_STREAM);
}

// Condition shared by a listener (core thread) and the test thread.
class Events {
public:
    template <class Pred> bool waitUntil(Pred pred, unsigned int timeoutMs = 5000)
    {
        boost::mutex::scoped_lock lock(mutex);
        return zvtest::waitLocked(lock, cond, pred, timeoutMs);
    }
    void notify() { cond.notify_all(); }

    boost::mutex mutex;
    boost::condition_variable cond;
};

// Records every socket event. Knobs (set before the events happen):
// stopOnData returns ZV_SOCKET_STOP and leaves the bytes in the chain;
// holder, when set, is released inside onClose (and inside onData when
// destroyOnData), as an owner that drops its socket does.
class RecListener : public ZVTcpSockListener {
public:
    RecListener()
        : stopOnData(false), destroyOnData(false), holder(nullptr), starts(0), connects(0), closes(0),
          closeResult(static_cast<ZVResult>(0)), dataCalls(0), sentCalls(0), maxSent(0), totalSent(0), offCore(0), core(nullptr)
    {
    }

    void onStartConnect() override { note([this] { ++starts; }); }
    void onConnect() override { note([this] { ++connects; }); }
    ZVSocketStatus onBytesSent(unsigned long sent, unsigned long) override
    {
        note([this, sent] {
            ++sentCalls;
            totalSent += sent;
            if (sent > maxSent)
                maxSent = sent;
        });
        return ZV_SOCKET_CONTINUE;
    }
    ZVSocketStatus onData(ZVBufChain& chain) override
    {
        bool stop, destroy;
        note([&] {
            ++dataCalls;
            seen = chain.str(0);
            stop = stopOnData;
            destroy = destroyOnData;
            if (!stop && !destroy)
                data += seen;
        });
        if (destroy) {
            ZVSockBase::release(*holder);
            return ZV_SOCKET_STOP;
        }
        if (stop)
            return ZV_SOCKET_STOP;
        chain.consume(chain.size());
        return ZV_SOCKET_CONTINUE;
    }
    void onClose(ZVBufChain& chain, ZVResult result, const std::string&) override
    {
        note([&] {
            ++closes;
            closeResult = result;
            leftover = chain.str(0);
        });
        if (holder)
            ZVSockBase::release(*holder);
        if (onCloseHook)
            onCloseHook();
    }

    template <class F> void note(F f)
    {
        boost::mutex::scoped_lock lock(events.mutex);
        if (core && !core->isCurrentThread())
            ++offCore;
        f();
        events.notify();
    }
    template <class Pred> bool waitUntil(Pred pred, unsigned int timeoutMs = 5000)
    {
        return events.waitUntil(pred, timeoutMs);
    }
    bool waitClosed(unsigned int timeoutMs = 5000)
    {
        return waitUntil([this] { return closes > 0; }, timeoutMs);
    }
    // Reads recorded state under the lock, for checks made while the socket
    // may still report (a close at the end of the test).
    template <class F> auto locked(F f) -> decltype(f())
    {
        boost::mutex::scoped_lock lock(events.mutex);
        return f();
    }
    std::string received()
    {
        boost::mutex::scoped_lock lock(events.mutex);
        return data;
    }

    Events events;
    bool stopOnData;
    bool destroyOnData;
    boost::shared_ptr<ZVSockBase>* holder;
    // Runs at the end of onClose (an owner dropping its socket there).
    boost::function<void()> onCloseHook;
    int starts, connects, closes;
    ZVResult closeResult;
    int dataCalls, sentCalls;
    unsigned long maxSent;
    unsigned long long totalSent;
    int offCore;
    ZVNetCore* core;
    std::string data, seen, leftover;
};

// A net core for the test, with the process's connection queue when asked.
struct CoreHolder {
    explicit CoreHolder(bool withQueue)
        : queue(withQueue ? new ZVConnQueue() : nullptr),
          core(ZVNetCore::create(queue.get(), boost::shared_ptr<ZVNetCoreListener>()))
    {
    }
    ~CoreHolder() { core.reset(); }
    // Runs f on the core's thread and waits for it.
    void run(const boost::function<void()>& f) { ASSERT_EQ(ZV_OK, core->schedBlock(f, true)); }

    boost::scoped_ptr<ZVConnQueue> queue;
    boost::scoped_ptr<ZVNetCore> core;
};

// For state that only the core's thread may read: asks it again every few
// milliseconds until pred holds or time runs out.
template <class Pred> bool pollUntil(Pred pred, unsigned int timeoutMs = 5000)
{
    const boost::system_time until = boost::get_system_time() + boost::posix_time::milliseconds(timeoutMs);
    while (!pred()) {
        if (boost::get_system_time() > until)
            return false;
        boost::this_thread::sleep(boost::posix_time::milliseconds(2));
    }
    return true;
}

// A blocking peer acceptor on 127.0.0.1 port 0, used from the test thread.
struct PeerAcceptor {
    PeerAcceptor() : acceptor(io, loopback(0)) {}
    unsigned short port() const { return acceptor.local_endpoint().port(); }
    // Waits for one connection; false on time-out.
    bool accept(tcp::socket& peer, unsigned int timeoutMs = 5000)
    {
        acceptor.non_blocking(true);
        const boost::system_time until = boost::get_system_time() + boost::posix_time::milliseconds(timeoutMs);
        for (;;) {
            boost::system::error_code ec;
            acceptor.accept(peer, ec);
            if (!ec)
                return true;
            if (boost::get_system_time() > until)
                return false;
            boost::this_thread::sleep(boost::posix_time::milliseconds(2));
        }
    }
    boost::asio::io_context io;
    tcp::acceptor acceptor;
};

// Reads from a blocking socket until the peer closes (or n bytes arrived).
inline std::string readAll(tcp::socket& s, size_t n = static_cast<size_t>(-1))
{
    std::string out;
    char buf[8192];
    while (out.size() < n) {
        boost::system::error_code ec;
        const size_t got = s.read_some(boost::asio::buffer(buf), ec);
        if (ec)
            break;
        out.append(buf, got);
    }
    return out;
}

} // namespace zvtest

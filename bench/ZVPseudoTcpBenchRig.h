/*
 * Moves a set number of bytes from a Source to a Sink while another thread waits for the end. The
 * Source writes its first chunks in onConnect and the rest from onBytesSent as the queue drains;
 * the Sink throws the bytes away and sets the Done it was given. Only Done has a lock, so each
 * listener's byte counts rely on its callbacks never overlapping. The caller sets Source::channel
 * before connecting and keeps the Done alive as long as the listeners that refer to it.
 */
#pragma once

// What the pseudo-TCP benchmarks share: a transfer's two ends as channel
// listeners and the wait for its end.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "ZVBufChain.h"
#include "ZVChannel.h"
#include "ZVChannelListener.h"

namespace zvbench {

inline bool small() { return getenv("ZV_BENCH_SMALL") != nullptr; }

inline boost::asio::ip::udp::endpoint at(const std::string& ip, uint16_t port)
{
    return boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4(ip), port);
}

// A port free on every local address.
inline uint16_t freeUdpPort()
{
    // Port 0 lets the kernel choose. The socket closes on return so that the caller can bind the
    // port, which nothing reserves in between.
    boost::asio::io_context io;
    boost::asio::ip::udp::socket s(io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), 0));
    return s.local_endpoint().port();
}

struct Done {
    void set()
    {
        boost::mutex::scoped_lock l(m);
        done = true;
        c.notify_all();
    }
    bool wait(int ms)
    {
        boost::mutex::scoped_lock l(m);
        const boost::system_time until = boost::get_system_time() + boost::posix_time::milliseconds(ms);
        // The loop absorbs spurious wake-ups, and the deadline is absolute, so they do not
        // lengthen the wait. On a timeout the flag is read under the lock, so a set() at the last
        // moment still counts.
        while (!done)
            if (!c.timed_wait(l, until))
                return done;
        return true;
    }
    bool isSet()
    {
        boost::mutex::scoped_lock l(m);
        return done;
    }
    boost::mutex m;
    boost::condition_variable c;
    bool done = false;
};

// Counts what arrives; done once `want` bytes came, or at the close.
class Sink : public ZVChannelListener {
public:
    Sink(uint64_t want, Done& done) : m_want(want), m_done(done) {}
    ZVResult onData(ZVBufChain& data, unsigned long*) override
    {
        m_got += data.size();
        data.consume(data.size());
        if (m_got >= m_want && !m_signalled) {
            m_signalled = true;
            m_done.set();
        }
        return ZV_OK;
    }
    void onClose(ZVBufChain&, ZVResult, const std::string&) override { m_done.set(); }
    ZVSocketStatus onBytesSent(uint32_t, uint32_t) override { return ZV_SOCKET_CONTINUE; }

private:
    uint64_t m_want;
    uint64_t m_got = 0;
    bool m_signalled = false;
    Done& m_done;
};

// Writes `total` bytes from the connect on, topping the queue up as it
// drains; a close sets `closed` when given.
class Source : public ZVChannelListener {
public:
    static const uint32_t CHUNK = 256 * 1024;

    explicit Source(uint64_t total, Done* closed = nullptr) : m_total(total), m_closed(closed), m_chunk(CHUNK, 'b') {}
    ZVResult onData(ZVBufChain& data, unsigned long*) override
    {
        data.consume(data.size());
        return ZV_OK;
    }
    void onClose(ZVBufChain&, ZVResult, const std::string&) override
    {
        if (m_closed)
            m_closed->set();
    }
    ZVSocketStatus onBytesSent(uint32_t, uint32_t queued) override
    {
        // Below 512 KiB queued, topUp adds at most four chunks (1 MiB), which keeps the queue
        // supplied without holding the whole transfer in memory.
        if (queued < 2 * CHUNK)
            topUp();
        return ZV_SOCKET_CONTINUE;
    }
    void onConnect() override { topUp(); }

    ZVChannel* channel = nullptr;

private:
    void topUp()
    {
        for (int i = 0; i < 4 && m_sent < m_total; ++i) {
            // The last chunk is cut to what remains: a total of 64 KiB goes out as one write of
            // 65536 bytes.
            const uint64_t n = std::min<uint64_t>(CHUNK, m_total - m_sent);
            channel->putnFlush(m_chunk.data(), n);
            m_sent += n;
        }
    }
    uint64_t m_total;
    uint64_t m_sent = 0;
    Done* m_closed;
    std::string m_chunk;
};

} // namespace zvbench

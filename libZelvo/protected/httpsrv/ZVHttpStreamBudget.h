#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/thread/mutex.hpp>

class ZVNetCore;

// The bytes that the local server's streams may hold together. Each stream
// keeps up to its read-ahead and one disk read in its connection's write
// queue, and a player that opens streams and never reads them would
// otherwise take that much per stream without end: when a new stream would
// pass the limit, the stream whose player has taken nothing for the longest
// time is closed.
//
// Any thread; a closed stream's close runs on its own core, posted under
// the stream's address (which the stream unschedules when it dies).
class ZVHttpStreamBudget : private boost::noncopyable {
public:
    static constexpr uint64_t DEFAULT_LIMIT = 32u << 20;

    explicit ZVHttpStreamBudget(uint64_t limit = DEFAULT_LIMIT) : m_limit(limit), m_held(0) {}

    // The stream may hold up to `bytes` from now on; others make room first.
    void admit(void* stream, uint64_t bytes, ZVNetCore& core, const boost::function<void()>& close);
    // The stream's player took bytes: it is not idle.
    void progress(void* stream);
    void leave(void* stream);

    uint64_t held();
    size_t streams();

private:
    void leaveLocked(void* stream);

    struct Entry {
        uint64_t bytes;
        std::chrono::steady_clock::time_point lastProgress;
        ZVNetCore* core;
        boost::function<void()> close;
    };

    boost::mutex m_mutex;
    const uint64_t m_limit;
    uint64_t m_held;
    std::map<void*, Entry> m_entries;
};

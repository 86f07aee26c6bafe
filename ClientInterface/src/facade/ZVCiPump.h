#pragma once

// The facade's event queue and the pump that drains it on the main thread.
// Producers on any thread post records; the main thread takes them one at a
// time, lets the facade have its first look at each (ZVCi::firstLook) and
// hands on what the application is to see. Records the facade holds until a
// session is open wait in a queue of their own.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVResult.h"

class ZVCi;
class ZVCoreMessage;
class ZVTSQueue;
struct ZVCoreMsg;

class ZVCiPump : private boost::noncopyable {
public:
    // Told of every facade handler the first look runs, by name; for tests
    // and diagnostics (main thread, inside the pump).
    typedef std::function<void(const char* handler, const ZVCoreMsg* msg)> HandlerObserver;

    explicit ZVCiPump(ZVCi& ci);
    ~ZVCiPump();

    // Whether records are accepted: on before the engine is created (its
    // threads report from then on), off once the last producer is gone.
    // Engine threads read it while the main thread tears down.
    void setAccepting(bool on) { m_accepting = on; }
    bool accepting() const { return m_accepting.load(); }

    // Any thread. A record refused (not accepting) is destroyed here.
    void add(ZVCoreMsg* msg);
    void add(ZVCoreMessage* message);

    // Main thread only, never from inside the pump (ZV_ERR_WOULD_BLOCK).
    ZVResult peek(ZVCoreMsg** out);
    ZVResult getTimeout(ZVCoreMsg** out, uint32_t milliseconds);
    ZVResult get(ZVCoreMsg** out);
    // Whether the calling thread is inside a pump call.
    bool insidePump() const { return m_owner.load() == std::this_thread::get_id(); }

    // Records kept until a session is open, and their release into the
    // queue (in the order they came).
    void hold(ZVCoreMsg* msg);
    void releaseHeld();
    size_t heldCount() const;
    void clearHeld();

    const boost::shared_ptr<ZVTSQueue>& queue() const { return m_queue; }

    void setObserver(const HandlerObserver& observer) { m_observer = observer; }
    void observe(const char* handler, const ZVCoreMsg* msg);

private:
    // The pump calls' common entry: the checks, the re-entry check, the lock.
    ZVResult enter(std::unique_lock<std::mutex>& lock);
    // One pump call: body runs entered, and as it ends the deferred save is
    // written and the owner cleared, before the lock goes.
    template <class Body>
    ZVResult turn(Body body);
    // The record the call returns; destroyed (logged) when out is null.
    ZVResult handOut(ZVCoreMsg* msg, ZVCoreMsg** out);

    ZVCi& m_ci;
    boost::shared_ptr<ZVTSQueue> m_queue;
    std::unique_ptr<ZVTSQueue> m_held;
    std::atomic<bool> m_accepting{false};
    std::mutex m_mutex;
    std::atomic<std::thread::id> m_owner;
    HandlerObserver m_observer;
};

#include "ZVCiPump.h"

#include <chrono>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "ZVCi.h"
#include "ZVCiStateStore.h"
#include "ZVCoreMessage.h"
#include "ZVCoreMsg.h"
#include "ZVLog.h"
#include "ZVTSQueue.h"

namespace pt = boost::posix_time;

namespace {

// Clears the pump's owner before the pump mutex is released.
struct PumpOwnerReset {
    std::atomic<std::thread::id>& owner;
    ~PumpOwnerReset() { owner = std::thread::id(); }
};

// What the handlers of one pump call asked to save is written once, as the
// call ends, while it still holds the pump.
struct DeferredSaveFlush {
    ZVCiStateStore& state;
    ~DeferredSaveFlush() { state.flushDeferred(); }
};

} // namespace

ZVCiPump::ZVCiPump(ZVCi& ci)
    : m_ci(ci), m_queue(new ZVTSQueue(ZVCoreMsg_destroyPayload)), m_held(new ZVTSQueue(ZVCoreMsg_destroyPayload)),
      m_owner(std::thread::id())
{
}

ZVCiPump::~ZVCiPump() = default;

void ZVCiPump::add(ZVCoreMsg* msg)
{
    if (msg == nullptr)
        return;
    if (!m_accepting.load()) {
        ZVLOG_OBJ_ERROR(&m_ci, "Not a running ZVCi");
        // Refused: nobody else will ever free it.
        ZVCoreMsg_destroy(msg);
        return;
    }
    m_queue->add(msg);
}

void ZVCiPump::add(ZVCoreMessage* message)
{
    if (message == nullptr)
        return;
    if (!m_accepting.load()) {
        ZVLOG_OBJ_ERROR(&m_ci, "Not a running ZVCi");
        delete message;
        return;
    }
    m_queue->addMessage(message);
}

ZVResult ZVCiPump::enter(std::unique_lock<std::mutex>& lock)
{
    if (!m_ci.isRunning()) {
        ZVLOG_OBJ_ERROR(&m_ci, "Not a running ZVCi");
        return ZV_ERR_ZVCI_STOPPED;
    }
    // The pump mutex is not recursive: a pump call from inside an executable
    // message or a facade handler would wait for itself for ever.
    if (insidePump()) {
        ZVLOG_OBJ_ERROR(&m_ci,
                        "pump call from inside the pump (an executable message or a facade handler): refused");
        return ZV_ERR_WOULD_BLOCK;
    }
    lock = std::unique_lock<std::mutex>(m_mutex);
    m_owner = std::this_thread::get_id();
    return ZV_OK;
}

template <class Body>
ZVResult ZVCiPump::turn(Body body)
{
    std::unique_lock<std::mutex> lock;
    const ZVResult entered = enter(lock);
    if (entered != ZV_OK)
        return entered;
    PumpOwnerReset reset{m_owner};
    DeferredSaveFlush flush{*m_ci.m_state};
    return body();
}

ZVResult ZVCiPump::peek(ZVCoreMsg** out)
{
    return turn([&]() -> ZVResult {
        for (;;) {
            ZVCoreMsg* msg = static_cast<ZVCoreMsg*>(m_queue->peekFirst());
            if (msg == nullptr) {
                if (out != nullptr)
                    *out = nullptr;
                return ZV_MSG_NOMSG;
            }
            const ZVCi::Look look = m_ci.firstLook(msg);
            if (look == ZVCi::PassedOn) {
                if (out != nullptr)
                    *out = msg;
                return static_cast<ZVResult>(msg->type);
            }
            // Only the main thread takes and producers append at the tail,
            // so the head is still this record.
            m_queue->dequeueNoWait();
            if (look == ZVCi::Consumed)
                ZVCoreMsg_destroy(msg);
        }
    });
}

ZVResult ZVCiPump::handOut(ZVCoreMsg* msg, ZVCoreMsg** out)
{
    const ZVResult type = static_cast<ZVResult>(msg->type);
    if (out != nullptr) {
        *out = msg;
    } else {
        // Nobody could ever free it.
        ZVLOG_OBJ_DEBUG(&m_ci, "Probable memory leak in ZVCi_getCoreMessage: record without a place, destroyed");
        ZVCoreMsg_destroy(msg);
    }
    return type;
}

ZVResult ZVCiPump::getTimeout(ZVCoreMsg** out, uint32_t milliseconds)
{
    return turn([&]() -> ZVResult {
        if (out != nullptr)
            *out = nullptr;
        const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
        const std::chrono::milliseconds budget(milliseconds);
        // At least one look, so a budget of 0 drains what is already queued.
        for (;;) {
            const std::chrono::steady_clock::duration spent = std::chrono::steady_clock::now() - start;
            const long long leftUs =
                spent >= budget ? 0 : std::chrono::duration_cast<std::chrono::microseconds>(budget - spent).count();
            ZVCoreMsg* msg = static_cast<ZVCoreMsg*>(m_queue->dequeueWaitTimed(pt::microseconds(leftUs)));
            if (msg == nullptr) {
                if (std::chrono::steady_clock::now() - start >= budget)
                    return ZV_ERR_TIMEOUT;
                continue;
            }
            // A consumed record costs no wait: look on until one goes on or
            // the queue is empty.
            if (!m_ci.doInternalMessage(msg))
                return handOut(msg, out);
        }
    });
}

ZVResult ZVCiPump::get(ZVCoreMsg** out)
{
    return turn([&]() -> ZVResult {
        if (out != nullptr)
            *out = nullptr;
        ZVCoreMsg* msg = nullptr;
        do {
            // A wait without end: what the handlers so far asked to save goes first.
            if (m_queue->size() == 0)
                m_ci.m_state->flushDeferred();
            msg = static_cast<ZVCoreMsg*>(m_queue->dequeueWait());
        } while (m_ci.doInternalMessage(msg));
        return handOut(msg, out);
    });
}

void ZVCiPump::hold(ZVCoreMsg* msg)
{
    ZVLOG_OBJ_INFO(&m_ci, "Holding %s for services", ZVResult_name(static_cast<ZVResult>(msg->type)));
    m_held->add(msg);
}

void ZVCiPump::releaseHeld()
{
    while (ZVCoreMsg* msg = static_cast<ZVCoreMsg*>(m_held->dequeueNoWait())) {
        ZVLOG_OBJ_INFO(&m_ci, "Releasing held %s", ZVResult_name(static_cast<ZVResult>(msg->type)));
        add(msg);
    }
}

size_t ZVCiPump::heldCount() const { return m_held ? m_held->size() : 0; }

void ZVCiPump::clearHeld() { m_held.reset(); }

void ZVCiPump::observe(const char* handler, const ZVCoreMsg* msg)
{
    if (m_observer)
        m_observer(handler, msg);
}

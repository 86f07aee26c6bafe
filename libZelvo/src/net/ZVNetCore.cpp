#include "ZVNetCore.h"

#include <boost/asio/placeholders.hpp>
#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>
#include <boost/thread/condition_variable.hpp>
#include <cstdint>
#include <exception>

#include "ZVFinalAnnounceHolder.h"
#include "ZVLog.h"
#include "ZVOpQ.h"

namespace {

// What a thread blocked in schedBlock waits on.
struct ZVNetCoreBlockWaiter {
    ZVNetCoreBlockWaiter() : pending(true), result(ZV_FAILURE) {}
    boost::mutex mutex;
    boost::condition_variable cond;
    bool pending;
    ZVResult result;

    void release(ZVResult r)
    {
        boost::mutex::scoped_lock lock(mutex);
        if (!pending)
            return;
        pending = false;
        result = r;
        cond.notify_one();
    }
};

// Lives as long as some copy of the posted op: when the op is dropped without
// running (the core stopped first), its last copy releases the waiter with a
// failure instead of leaving it blocked for ever.
struct ZVNetCoreBlockGuard {
    explicit ZVNetCoreBlockGuard(const boost::shared_ptr<ZVNetCoreBlockWaiter>& w) : waiter(w) {}
    ~ZVNetCoreBlockGuard() { waiter->release(ZV_FAILURE); }
    boost::shared_ptr<ZVNetCoreBlockWaiter> waiter;
};

} // namespace

// The function object schedBlock posts; copied by value into the op queue.
class ZVNetCoreExecBlockOp {
public:
    ZVNetCoreExecBlockOp(const boost::shared_ptr<ZVNetCoreBlockWaiter>& waiter, const boost::function<void()>& f)
        : m_guard(new ZVNetCoreBlockGuard(waiter)), m_func(f)
    {
    }

    void operator()()
    {
        ZVResult result = ZV_OK;
        try {
            m_func();
        } catch (const std::exception& e) {
            ZVLOG_OBJ_ERROR(this, "blocking op threw: %s", e.what());
            result = ZV_FAILURE;
        } catch (...) {
            ZVLOG_OBJ_ERROR(this, "blocking op threw an unknown exception");
            result = ZV_FAILURE;
        }
        m_guard->waiter->release(result);
    }

private:
    boost::shared_ptr<ZVNetCoreBlockGuard> m_guard;
    boost::function<void()> m_func;
};

ZVNetCore* ZVNetCore::create(ZVConnQueue* connQueue, const boost::shared_ptr<ZVNetCoreListener>& listener)
{
    try {
        return new ZVNetCore(connQueue, listener);
    } catch (const std::exception& e) {
        ZVLOG_ERROR("Failed to create ZVNetCore");
        ZVLOG_DEBUG("construction failed: %s", e.what());
    } catch (...) {
        ZVLOG_ERROR("Failed to create ZVNetCore");
    }
    return nullptr;
}

ZVNetCore::ZVNetCore(ZVConnQueue* connQueue, const boost::shared_ptr<ZVNetCoreListener>& listener)
    : m_listener(listener), m_connQueue(connQueue), m_eventPending(false), m_loopEnded(false)
{
    m_finalAnnounceHolder.reset(new ZVFinalAnnounceHolder());
    m_ioContext.reset(new boost::asio::io_context());
    m_resolver.reset(new boost::asio::ip::tcp::resolver(*m_ioContext));
    m_opTimer.reset(new boost::asio::deadline_timer(*m_ioContext));
    m_work.reset(new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(m_ioContext->get_executor()));
    m_thread = boost::thread(boost::bind(&ZVNetCore::doPoll, this));
    try {
        m_threadId = m_thread.get_id();
        m_opQ.reset(new ZVOpQ(m_threadId));
    } catch (...) {
        m_ioContext->stop();
        m_thread.join();
        throw;
    }
}

ZVNetCore::~ZVNetCore()
{
    // The held announces belong to the core's thread: end them there while
    // the loop still runs, directly once it has stopped.
    bool loopEnded;
    {
        boost::mutex::scoped_lock lock(m_eventMutex);
        loopEnded = m_loopEnded;
    }
    if (!loopEnded && !isCurrentThread())
        schedBlock(boost::bind(&ZVFinalAnnounceHolder::killAll, m_finalAnnounceHolder), true);
    else
        m_finalAnnounceHolder->killAll();
    stopPolling();
    // Queued ops may own objects on this core's I/O service: drop them first.
    m_opQ->removeAll();
    m_resolver.reset();
    m_ioContext.reset();
}

void ZVNetCore::doPoll()
{
    for (;;) {
        try {
            m_ioContext->run();
            break;
        } catch (const std::exception& e) {
            ZVLOG_OBJ_ERROR(this, "handler threw: %s", e.what());
        } catch (...) {
            ZVLOG_OBJ_ERROR(this, "handler threw an unknown exception");
        }
    }
    ZVLOG_OBJ_DEBUG(this, "left poll loop");
    {
        boost::mutex::scoped_lock lock(m_eventMutex);
        m_loopEnded = true;
    }
    // Nothing queued can run any more; dropping it releases blocked callers.
    if (m_opQ)
        m_opQ->removeAll();
    // The I/O service and the resolver stay until the destructor: objects
    // that lived on this core may still be destroyed after the loop ended.
    m_work.reset();
    m_opTimer.reset();
}

void ZVNetCore::doStopPolling()
{
    m_ioContext->stop();
}

void ZVNetCore::stopPolling()
{
    boost::mutex::scoped_lock lock(m_stopMutex);
    if (!m_thread.joinable())
        return;
    if (isCurrentThread()) {
        ZVLOG_OBJ_ERROR(this, "stopPolling called on its own thread");
        m_ioContext->stop();
        return;
    }
    boost::asio::post(*m_ioContext, boost::bind(&ZVNetCore::doStopPolling, this));
    m_thread.join();
}

void ZVNetCore::triggerEvent()
{
    boost::mutex::scoped_lock lock(m_eventMutex);
    if (m_eventPending || m_loopEnded)
        return;
    m_eventPending = true;
    boost::asio::post(*m_ioContext, boost::bind(&ZVNetCore::processOpQ, this));
}

void ZVNetCore::processOpQ()
{
    {
        boost::mutex::scoped_lock lock(m_eventMutex);
        m_eventPending = false;
    }
    boost::posix_time::time_duration next;
    try {
        next = m_opQ->executeCurrent();
    } catch (const std::exception& e) {
        ZVLOG_OBJ_ERROR(this, "op threw: %s", e.what());
        triggerEvent();
        return;
    } catch (...) {
        ZVLOG_OBJ_ERROR(this, "op threw an unknown exception");
        triggerEvent();
        return;
    }
    if (next.is_pos_infinity())
        return;
    // Every re-arm is a system call, and busy cores run ops by the thousand
    // a second: a wait that still ends no later than needed stays. If it
    // ends early (its op was removed) the queue tells the next due time then.
    const boost::posix_time::ptime now = boost::asio::deadline_timer::traits_type::now();
    const boost::posix_time::ptime due = now + next;
    const boost::posix_time::ptime armed = m_opTimer->expires_at();
    if (!armed.is_special() && armed > now && armed <= due)
        return;
    m_opTimer->expires_at(due);
    m_opTimer->async_wait(boost::bind(&ZVNetCore::opQTimerHandler, this, boost::asio::placeholders::error));
}

void ZVNetCore::opQTimerHandler(const boost::system::error_code& error)
{
    // Aborted: a re-arm replaced this wait.
    if (error)
        return;
    processOpQ();
}

void ZVNetCore::sched(const boost::function<void()>& f, const boost::posix_time::time_duration& delay, void* tag)
{
    m_opQ->add(f, delay, tag);
    triggerEvent();
}

void ZVNetCore::sched(const boost::function<void()>& f, unsigned int delayMs, void* tag)
{
    sched(f, boost::posix_time::milliseconds(delayMs), tag);
}

void ZVNetCore::schedFunc(void (*fn)(void*), void* arg, unsigned int delayMs, void* tag)
{
    sched(boost::bind(fn, arg), delayMs, tag);
}

void ZVNetCore::schedImmediate(const boost::function<void()>& f, void* tag)
{
    m_opQ->addFront(f, tag);
    triggerEvent();
}

namespace {
// The op's only job is to hold the last reference; the queue drops the op
// (and so the object) right after running it.
void holdUntilRun(const boost::shared_ptr<void>&) {}
} // namespace

void ZVNetCore::deleteLater(const boost::shared_ptr<void>& obj, void* tag)
{
    schedImmediate(boost::bind(&holdUntilRun, obj), tag);
}

ZVResult ZVNetCore::schedBlock(const boost::function<void()>& f, bool immediate)
{
    if (isCurrentThread()) {
        ZVLOG_OBJ_ERROR(this, "schedBlock called on its own thread, running at once");
        try {
            f();
            return ZV_OK;
        } catch (...) {
            return ZV_FAILURE;
        }
    }
    boost::shared_ptr<ZVNetCoreBlockWaiter> waiter(new ZVNetCoreBlockWaiter());
    // Filed under the waiter so that it can take its own op back.
    void* tag = waiter.get();
    {
        ZVNetCoreExecBlockOp op(waiter, f);
        if (immediate)
            schedImmediate(op, tag);
        else
            sched(op, boost::posix_time::time_duration(0, 0, 0), tag);
    }
    bool loopEnded;
    {
        boost::mutex::scoped_lock lock(m_eventMutex);
        loopEnded = m_loopEnded;
    }
    // Posted after the loop had ended: nobody will run or drop it but us.
    if (loopEnded)
        m_opQ->remove(tag, true);
    boost::mutex::scoped_lock lock(waiter->mutex);
    while (waiter->pending)
        waiter->cond.wait(lock);
    return waiter->result;
}

void ZVNetCore::unschedule(void* tag, bool noWait)
{
    m_opQ->remove(tag, noWait);
}

unsigned int ZVNetCore::waitingUnschedules(void* tag) const
{
    return m_opQ->waitingRemovers(tag);
}

bool ZVNetCore::isCurrentThread() const
{
    return boost::this_thread::get_id() == m_threadId;
}

void ZVNetCore::notifyNoSp()
{
    if (m_listener)
        m_listener->onNoSp();
}

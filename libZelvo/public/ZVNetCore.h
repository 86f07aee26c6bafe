#pragma once

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "ZVResult.h"

class ZVConnQueue;
class ZVFinalAnnounceHolder;
class ZVOpQ;

// Owner interface of a network core.
class ZVNetCoreListener {
public:
    virtual ~ZVNetCoreListener() {}
    virtual void onNoSp() = 0;
};

// The engine's event loop: one I/O service run by one thread of its own, a
// timed op queue driving one timer, the TCP resolver shared by the sockets on
// this core, the process's connection queue (may be null) and the holder of
// final tracker announces.
//
// Every object living on a core is used on its thread only. Other threads
// hand work over by posting functions under an owner tag (normally the
// poster's address), which the owner removes with unschedule before it dies;
// a null tag files an op under no owner, and such ops cannot be removed.
// All scheduling calls may be made from any thread.
class ZVNetCore : private boost::noncopyable {
public:
    // Null (after logging) when the core could not be built.
    static ZVNetCore* create(ZVConnQueue* connQueue, const boost::shared_ptr<ZVNetCoreListener>& listener);

    ZVNetCore(ZVConnQueue* connQueue, const boost::shared_ptr<ZVNetCoreListener>& listener);
    // Empties the final-announce holder, stops the loop and joins the thread;
    // queued ops never run. Must not run on the core's own thread.
    ~ZVNetCore();

    void sched(const boost::function<void()>& f, const boost::posix_time::time_duration& delay, void* tag);
    void sched(const boost::function<void()>& f, unsigned int delayMs, void* tag);
    void schedFunc(void (*fn)(void*), void* arg, unsigned int delayMs, void* tag);
    // Runs before every timed op that is already due.
    void schedImmediate(const boost::function<void()>& f, void* tag);
    // Runs f on the core's thread and returns once it has: ZV_OK when it ran
    // and returned normally, ZV_FAILURE when it threw or the core stopped
    // before running it. Called on the core's own thread it runs f at once
    // (after logging the mistake) rather than deadlocking.
    ZVResult schedBlock(const boost::function<void()>& f, bool immediate);
    // Lets go of obj on the core's thread once the op or handler now running
    // has returned, filed under tag like any op. An owner told of an end from
    // inside one of obj's own callbacks drops obj from its tables and hands it
    // here, so the callback never returns into freed memory. Unscheduling tag
    // lets go of obj at once; so does the core's end.
    void deleteLater(const boost::shared_ptr<void>& obj, void* tag);
    // Removes every queued op of tag. Off the core's thread and with noWait
    // false it first waits for a running op of tag to return; callers that
    // hold a lock such an op might need pass true.
    void unschedule(void* tag, bool noWait);
    // How many threads wait in unschedule for a running op of tag.
    unsigned int waitingUnschedules(void* tag) const;

    bool isCurrentThread() const;
    void notifyNoSp();
    // Stops the loop and joins the thread; idempotent.
    void stopPolling();

    // What the objects living on this core share.
    boost::asio::io_context& getIoContext() { return *m_ioContext; }
    const boost::shared_ptr<boost::asio::io_context>& getIoContextPtr() const { return m_ioContext; }
    boost::asio::ip::tcp::resolver& getResolver() { return *m_resolver; }
    ZVConnQueue* getConnQueue() const { return m_connQueue; }
    ZVFinalAnnounceHolder& getFinalAnnounceHolder() { return *m_finalAnnounceHolder; }
    const boost::shared_ptr<ZVFinalAnnounceHolder>& getFinalAnnounceHolderPtr() const { return m_finalAnnounceHolder; }
    boost::thread::id getThreadId() const { return m_threadId; }

private:
    void doPoll();
    void doStopPolling();
    void triggerEvent();
    void processOpQ();
    void opQTimerHandler(const boost::system::error_code& error);

    boost::shared_ptr<ZVNetCoreListener> m_listener;
    boost::thread m_thread;
    boost::thread::id m_threadId;
    boost::mutex m_stopMutex;
    ZVConnQueue* m_connQueue;
    boost::shared_ptr<ZVOpQ> m_opQ;
    bool m_eventPending;
    // Set once the loop has ended; from then on nothing is posted to it.
    bool m_loopEnded;
    boost::mutex m_eventMutex;
    boost::shared_ptr<ZVFinalAnnounceHolder> m_finalAnnounceHolder;
    boost::shared_ptr<boost::asio::io_context> m_ioContext;
    boost::shared_ptr<boost::asio::ip::tcp::resolver> m_resolver;
    boost::shared_ptr<boost::asio::deadline_timer> m_opTimer;
    boost::shared_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
};

#pragma once

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/identity.hpp>
#include <boost/multi_index/mem_fun.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <map>

#include "ZVResult.h"

class ZVNetCore;

// The one queue of outgoing TCP connects of the process, shared by every
// network thread. At most MAX_CONNECTING attempts connect at once; the others
// wait, grouped by owner tag, and start round-robin between owners as
// connecting attempts leave. A waiting attempt of higher rank (type, owner
// priority, age) takes the place of the lowest-ranked connecting one, which
// is cancelled and waits again under its old id.
//
// The queue never opens a socket: it posts connect() and cancel() of each
// attempt's Connectable to that connectable's own network core. A running
// connect or short time-out calls back into the queue, and an attempt's
// destructor unschedules on its core, so shut down in this order: stop the
// loops of the cores that run its attempts (stopPolling), destroy the queue,
// then destroy the cores.
class ZVConnQueue : private boost::noncopyable {
public:
    // Type 1 ranks above type 0; a type-0 attempt still connecting after
    // ShortTimeout becomes easier to preempt. Sockets connect type 2 directly,
    // without the queue.
    enum Type {
        TypeShortTimed = 0,
        TypeNormal = 1,
        TypeDirect = 2
    };
    // Per owner tag; higher ranks higher. 0 normal, 1 high.
    typedef int Priority;

    static constexpr size_t MAX_CONNECTING = 600;
    static boost::posix_time::time_duration ShortTimeout;

    // What the queue can connect. connect() and cancel() are called only on
    // the thread of getNetCore(); after cancel() a later connect() must work.
    class Connectable {
    public:
        virtual ~Connectable() {}
        virtual void connect() = 0;
        virtual void cancel() = 0;
        virtual void setTimer(const boost::posix_time::time_duration& delay, boost::function<void()> fn) = 0;
        virtual ZVNetCore& getNetCore() = 0;
    };

    class Attempt : private boost::noncopyable {
    public:
        Attempt(ZVConnQueue& queue, void* tag, const boost::shared_ptr<Connectable>& connectable, Type type,
                const boost::function<void(ZVResult)>& callback, Priority priority, uint64_t id);
        ~Attempt();
        uint64_t id() const { return m_id; }

        ZVConnQueue& m_queue;
        void* m_tag;
        boost::shared_ptr<Connectable> m_connectable;
        boost::function<void(ZVResult)> m_callback;
        bool m_shortTimedOut;
        Type m_type;
        Priority m_priority;
        uint64_t m_id;
        ZVNetCore& m_core;
        // Keeps the I/O service alive for the timer, however late the attempt dies.
        boost::shared_ptr<boost::asio::io_context> m_ioContext;
        boost::asio::deadline_timer m_timer;
    };
    typedef boost::shared_ptr<Attempt> AttemptPtr;

    // Strict total order: true when a ranks below b.
    struct LowerPriority {
        bool operator()(const AttemptPtr& a, const AttemptPtr& b) const;
    };
    struct MatchAttempt {
        explicit MatchAttempt(uint64_t id) : m_id(id) {}
        bool operator()(const AttemptPtr& a) const { return a->id() == m_id; }
        uint64_t m_id;
    };

    ZVConnQueue();
    ~ZVConnQueue();

    // Registers an attempt, starts or queues it, and returns its id (never 0).
    // The callback is kept with the attempt and never called.
    uint64_t add(void* tag, const boost::shared_ptr<Connectable>& connectable, Type type,
                 const boost::function<void(ZVResult)>& callback);
    // The attempt's connect finished or its owner gave up; unknown ids are fine.
    void remove(uint64_t id);
    void setPriority(void* tag, Priority priority);
    Priority getPriority(void* tag);

    size_t connectingCount();
    size_t waitingCount();

private:
    struct byId {};
    struct byPri {};
    typedef boost::multi_index_container<
        AttemptPtr,
        boost::multi_index::indexed_by<
            boost::multi_index::hashed_unique<boost::multi_index::tag<byId>,
                                              boost::multi_index::const_mem_fun<Attempt, uint64_t, &Attempt::id>>,
            boost::multi_index::ordered_unique<boost::multi_index::tag<byPri>,
                                               boost::multi_index::identity<AttemptPtr>, LowerPriority>>>
        AttemptSet;
    typedef boost::shared_ptr<AttemptSet> AttemptSetPtr;

    // An owner's waiting attempts; the set itself is changed in place.
    struct mutable_pair {
        mutable_pair(void* f, const AttemptSetPtr& s) : first(f), second(s) {}
        void* first;
        mutable AttemptSetPtr second;
    };
    struct asList {};
    struct byTorrent {};
    typedef boost::multi_index_container<
        mutable_pair,
        boost::multi_index::indexed_by<
            boost::multi_index::sequenced<boost::multi_index::tag<asList>>,
            boost::multi_index::hashed_unique<boost::multi_index::tag<byTorrent>,
                                              boost::multi_index::member<mutable_pair, void*, &mutable_pair::first>>>>
        QueuedList;

    Priority lookupPriority(void* tag);
    void doConnect(const AttemptPtr& attempt);
    void doCancel(const AttemptPtr& attempt);
    void addQueued(const AttemptPtr& attempt);
    void preempt();
    void startNextQueued();
    size_t waitingCountLocked() const;

    static void localConnect(const boost::weak_ptr<Attempt>& attempt);
    static void localCancel(const boost::weak_ptr<Attempt>& attempt);
    void shortTimeoutHandler(const boost::weak_ptr<Attempt>& attempt, const boost::system::error_code& error);

    boost::mutex m_mutex;
    AttemptSet m_connecting;
    QueuedList m_queued;
    uint64_t m_nextId;
    std::map<void*, Priority> m_priorities;
};

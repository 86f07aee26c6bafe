#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/multi_index/composite_key.hpp>
#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/noncopyable.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstdint>
#include <map>

// The pending work of one network thread: functions that run on that thread at
// or after a due time, each filed under an owner tag (an object's address).
// Any thread may add and remove; only the owner thread runs them. A removal
// from another thread waits for a running op of that tag, so an owner that
// unschedules itself before it dies is never destroyed under its own op.
class ZVOpQ : private boost::noncopyable {
public:
    struct Op {
        boost::function<void()> func;
        boost::posix_time::ptime due;
        void* tag;
        // Breaks ties between equal due times: first added, first run.
        uint64_t seq;
    };

    explicit ZVOpQ(const boost::thread::id& owner);
    virtual ~ZVOpQ();

    void add(const boost::function<void()>& f, const boost::posix_time::time_duration& delay, void* tag);
    // Runs before every timed op and after earlier addFront ops.
    void addFront(const boost::function<void()>& f, void* tag);
    // Owner thread only: runs every due op, one at a time and outside the lock,
    // and returns the time until the next one (plus infinity when empty).
    // An op that throws ends the call after the queue's own clean-up.
    boost::posix_time::time_duration executeCurrent();
    // Removes every op of tag; a null tag does nothing. Off the owner thread
    // and with noWait false, first waits while an op of tag is running.
    void remove(void* tag, bool noWait);
    // Drops every queued op without running it (the network core does this
    // once its loop has ended, so nobody waits on an op that can never run).
    void removeAll();

    size_t size() const;
    // How many removers wait right now for a running op of tag (status, and
    // tests that must know a remover is blocked before letting the op end).
    unsigned int waitingRemovers(void* tag) const;

    // The due-time clock: UTC with microseconds, advanced by a steady clock so
    // that neither local-time changes nor wall-clock steps reorder ops.
    static boost::posix_time::ptime now();

private:
    struct byDue {};
    struct byTag {};
    typedef boost::multi_index_container<
        Op,
        boost::multi_index::indexed_by<
            boost::multi_index::ordered_unique<
                boost::multi_index::tag<byDue>,
                boost::multi_index::composite_key<
                    Op,
                    boost::multi_index::member<Op, boost::posix_time::ptime, &Op::due>,
                    boost::multi_index::member<Op, uint64_t, &Op::seq>>>,
            boost::multi_index::hashed_non_unique<
                boost::multi_index::tag<byTag>,
                boost::multi_index::member<Op, void*, &Op::tag>>>>
        OpSet;

    void insert(const boost::function<void()>& f, const boost::posix_time::ptime& due, void* tag);

    OpSet m_ops;
    mutable boost::recursive_mutex m_mutex;
    boost::condition_variable_any m_cond;
    void* m_runningTag;
    // Tags whose removers wait for a running op: their ops are dropped, not
    // started, so a waiting remover cannot be overtaken by the next one.
    std::map<void*, unsigned int> m_removing;
    boost::thread::id m_owner;
    uint64_t m_nextSeq;
};

/*
 * Runs queued functions by due time on the thread that calls executeCurrent, while other threads
 * may add or remove ops under m_mutex. Each op leaves the queue before it runs, unlocked, with its
 * tag kept in m_runningTag; remove watches that tag to wait for a running op to end.
 */
#include "ZVOpQ.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <vector>

using boost::posix_time::ptime;
using boost::posix_time::time_duration;

ptime ZVOpQ::now()
{
    // Anchor once to the UTC clock, then advance with the steady clock.
    static const ptime s_base = boost::posix_time::microsec_clock::universal_time();
    static const std::chrono::steady_clock::time_point s_steadyBase = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - s_steadyBase);
    return s_base + boost::posix_time::microseconds(elapsed.count());
}

ZVOpQ::ZVOpQ(const boost::thread::id& owner)
    : m_runningTag(nullptr), m_owner(owner), m_nextSeq(0)
{
}

ZVOpQ::~ZVOpQ()
{
    // Ops still queued are destroyed without running; their functions may own
    // objects whose destructors post or unschedule, so drop them unlocked.
    OpSet doomed;
    {
        boost::recursive_mutex::scoped_lock lock(m_mutex);
        doomed.swap(m_ops);
    }
}

void ZVOpQ::insert(const boost::function<void()>& f, const ptime& due, void* tag)
{
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    Op op;
    op.func = f;
    op.due = due;
    op.tag = tag;
    // Counted under the lock, so it records insertion order even among ops with equal due times,
    // as all of addFront's have.
    op.seq = m_nextSeq++;
    m_ops.insert(op);
}

void ZVOpQ::add(const boost::function<void()>& f, const time_duration& delay, void* tag)
{
    insert(f, now() + delay, tag);
}

// Negative infinity lies before any clock reading, so the op is due at once and ahead of every
// delayed one.
void ZVOpQ::addFront(const boost::function<void()>& f, void* tag)
{
    insert(f, ptime(boost::posix_time::neg_infin), tag);
}

// Returns the wait until the next op, say 250 ms, or infinity once the queue is empty. The clock
// is read anew each round, so ops that fall due meanwhile run in the same call.
time_duration ZVOpQ::executeCurrent()
{
    for (;;) {
        boost::function<void()> func;
        {
            boost::recursive_mutex::scoped_lock lock(m_mutex);
            const ptime current = now();
            OpSet::index<byDue>::type& byTime = m_ops.get<byDue>();
            if (byTime.empty())
                return time_duration(boost::posix_time::pos_infin);
            OpSet::index<byDue>::type::iterator first = byTime.begin();
            if (first->due > current)
                return first->due - current;
            func.swap(const_cast<Op&>(*first).func);
            if (!m_removing.empty() && m_removing.count(first->tag)) {
                // Its remover is about to drop it anyway; destroyed unlocked.
                byTime.erase(first);
                lock.unlock();
                func.clear();
                continue;
            }
            // Set under the same lock that takes the op out, so a remover sees it either queued or
            // running, never neither.
            m_runningTag = first->tag;
            byTime.erase(first);
        }
        try {
            func();
            // Whatever the op owned goes before the waiters are released.
            func.clear();
        } catch (...) {
            // The tag is cleared and waiters are woken before the exception leaves, or a remover
            // would wait forever. Later ops stay queued for the next call.
            func.clear();
            {
                boost::recursive_mutex::scoped_lock lock(m_mutex);
                m_runningTag = nullptr;
            }
            m_cond.notify_all();
            throw;
        }
        {
            boost::recursive_mutex::scoped_lock lock(m_mutex);
            m_runningTag = nullptr;
        }
        m_cond.notify_all();
    }
}

void ZVOpQ::remove(void* tag, bool noWait)
{
    // Ops queued with a null tag cannot be withdrawn here.
    if (!tag)
        return;
    std::vector<Op> doomed;
    {
        boost::recursive_mutex::scoped_lock lock(m_mutex);
        // The owner thread skips the wait: an op there that removes its own tag would otherwise
        // wait for itself.
        if (!noWait && boost::this_thread::get_id() != m_owner && m_runningTag == tag) {
            // While this count stands, executeCurrent drops ops with the tag, so one that keeps
            // reposting itself cannot prolong the wait. With two waiters it goes 2, 1, 0, and the
            // last erases the entry.
            ++m_removing[tag];
            while (m_runningTag == tag)
                m_cond.wait(lock);
            std::map<void*, unsigned int>::iterator r = m_removing.find(tag);
            if (--r->second == 0)
                m_removing.erase(r);
        }
        OpSet::index<byTag>::type& byOwner = m_ops.get<byTag>();
        std::pair<OpSet::index<byTag>::type::iterator, OpSet::index<byTag>::type::iterator> range =
            byOwner.equal_range(tag);
        for (OpSet::index<byTag>::type::iterator it = range.first; it != range.second; ++it)
            doomed.push_back(*it);
        byOwner.erase(range.first, range.second);
    }
    // Destroyed here, unlocked: a function may hold the last reference to
    // an object whose destructor unschedules in turn.
}

// Does not wait for a running op.
void ZVOpQ::removeAll()
{
    OpSet doomed;
    {
        boost::recursive_mutex::scoped_lock lock(m_mutex);
        doomed.swap(m_ops);
    }
}

size_t ZVOpQ::size() const
{
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    return m_ops.size();
}

unsigned int ZVOpQ::waitingRemovers(void* tag) const
{
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    std::map<void*, unsigned int>::const_iterator it = m_removing.find(tag);
    return it == m_removing.end() ? 0 : it->second;
}

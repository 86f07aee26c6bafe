/*
 * Limits how many connection attempts run at once: those running sit in m_connecting, the rest
 * wait in m_queued, grouped by owner tag. add starts or queues an attempt, remove frees its slot
 * and starts a waiting one, and preempt trades a running attempt for a better waiting one after an
 * add, a priority change or a short timeout. The connect, cancel and timer steps run on the thread
 * of the attempt's own net core and reach it through weak pointers. One non-recursive mutex guards
 * both sets and the priorities, and the helpers that touch them expect it to be held already.
 */
#include "ZVConnQueue.h"

#include <boost/asio/placeholders.hpp>
#include <boost/bind/bind.hpp>
#include <vector>

#include "ZVLog.h"
#include "ZVNetCore.h"

boost::posix_time::time_duration ZVConnQueue::ShortTimeout = boost::posix_time::seconds(2);

// Cuts the 64-bit id to 32 bits to fit %x, so it suits log lines but not look-ups.
#define ZV_ATTEMPT_ID(a) ((unsigned int)(a)->id())

// The connectable must not be null, as its net core is fetched here. The timer is built on that
// core's io_context, so the short timeout fires on the thread that also runs connect.
ZVConnQueue::Attempt::Attempt(ZVConnQueue& queue, void* tag, const boost::shared_ptr<Connectable>& connectable,
                              Type type, const boost::function<void(ZVResult)>& callback, Priority priority,
                              uint64_t id)
    : m_queue(queue),
      m_tag(tag),
      m_connectable(connectable),
      m_callback(callback),
      m_shortTimedOut(false),
      m_type(type),
      m_priority(priority),
      m_id(id),
      m_core(connectable->getNetCore()),
      m_ioContext(m_core.getIoContextPtr()),
      m_timer(*m_ioContext)
{
}

ZVConnQueue::Attempt::~Attempt()
{
    ZVLOG_OBJ_DEBUG(this, "deleting attempt %x", ZV_ATTEMPT_ID(this));
    // The error_code form keeps cancel from throwing out of the destructor.
    boost::system::error_code ec;
    m_timer.cancel(ec);
    if (ec)
        ZVLOG_OBJ_ERROR(this, "Timer cancelling failed");
    // Never waits: the last reference may go while the queue's mutex is held,
    // and a running op of this attempt holds a reference of its own anyway.
    m_core.unschedule(this, true);
}

// Orders the weakest attempt first, so preempt takes its victim from the front and its candidate
// from the back. Type decides before priority: type value 1 with priority 0 beats type value 0
// with priority 5. At equal type and priority, a short-timed attempt that has used up its short
// timeout loses to one that has not. Otherwise the newer one loses: of ids 3 and 7, 7 is lower. As
// ids differ, two attempts do not tie.
bool ZVConnQueue::LowerPriority::operator()(const AttemptPtr& a, const AttemptPtr& b) const
{
    if ((int)a->m_type != (int)b->m_type)
        return (int)a->m_type < (int)b->m_type;
    if (a->m_priority != b->m_priority)
        return a->m_priority < b->m_priority;
    if (a->m_type == TypeShortTimed && b->m_type == TypeShortTimed && a->m_shortTimedOut != b->m_shortTimedOut)
        return a->m_shortTimedOut;
    return a->m_id > b->m_id;
}

ZVConnQueue::ZVConnQueue() : m_nextId(1)
{
    // Other tags start at 0 in lookupPriority, so tag 1 ranks above them until setPriority says
    // otherwise.
    m_priorities[(void*)0] = 0;
    m_priorities[(void*)1] = 1;
}

ZVConnQueue::~ZVConnQueue()
{
    // Swapped out under the lock but destroyed after it is released, because an attempt's
    // destructor may free a socket that comes back for the mutex.
    AttemptSet connecting;
    QueuedList queued;
    {
        boost::mutex::scoped_lock lock(m_mutex);
        connecting.swap(m_connecting);
        queued.swap(m_queued);
    }
}

// An unknown tag gets an entry with priority 0, so even getPriority may write to the map.
ZVConnQueue::Priority ZVConnQueue::lookupPriority(void* tag)
{
    std::map<void*, Priority>::iterator it = m_priorities.find(tag);
    if (it == m_priorities.end())
        it = m_priorities.insert(std::make_pair(tag, 0)).first;
    return it->second;
}

uint64_t ZVConnQueue::add(void* tag, const boost::shared_ptr<Connectable>& connectable, Type type,
                          const boost::function<void(ZVResult)>& callback)
{
    boost::mutex::scoped_lock lock(m_mutex);
    const Priority priority = lookupPriority(tag);
    // Ids grow with each add, which is what lets the ranking use them as age. The core's thread
    // may start connecting before the caller has received the id.
    const uint64_t id = m_nextId++;
    AttemptPtr attempt(new Attempt(*this, tag, connectable, type, callback, priority, id));
    if (m_connecting.size() >= MAX_CONNECTING) {
        // The newcomer queues first even if it outranks a running attempt; preempt then swaps it
        // in if it does.
        addQueued(attempt);
        preempt();
    } else {
        doConnect(attempt);
    }
    return id;
}

// Takes the slot at once, although connect runs later on the core's thread. The op is tagged with
// the attempt's address so that doCancel and the destructor can take it back, and its weak pointer
// does not keep a removed attempt alive.
void ZVConnQueue::doConnect(const AttemptPtr& attempt)
{
    m_connecting.insert(attempt);
    attempt->m_core.sched(boost::bind(&ZVConnQueue::localConnect, boost::weak_ptr<Attempt>(attempt)), 0,
                          attempt.get());
}

void ZVConnQueue::localConnect(const boost::weak_ptr<Attempt>& weak)
{
    AttemptPtr attempt = weak.lock();
    if (!attempt)
        return;
    // The short-timed-out mark is written on this same thread (the timer
    // handler), so it can be read here without the queue's mutex.
    if (attempt->m_type == TypeShortTimed && !attempt->m_shortTimedOut) {
        // An attempt preempted after its short timeout gets no second one when it reconnects,
        // since its mark stays set.
        attempt->m_timer.expires_from_now(ShortTimeout);
        attempt->m_timer.async_wait(boost::bind(&ZVConnQueue::shortTimeoutHandler, &attempt->m_queue, weak,
                                                boost::asio::placeholders::error));
    }
    ZVLOG_DEBUG("doing connect for attempt %x", ZV_ATTEMPT_ID(attempt));
    // Called without the mutex, so the connectable can call remove from inside connect.
    attempt->m_connectable->connect();
}

void ZVConnQueue::doCancel(const AttemptPtr& attempt)
{
    // Without waiting: an op of this attempt that runs right now may end up
    // destroying its socket, which comes back here for the mutex we hold.
    // The cancel is posted after it and so runs after it.
    attempt->m_core.unschedule(attempt.get(), true);
    // A connect op still waiting has just been taken back, so a connectable may get cancel without
    // a connect before it.
    attempt->m_core.sched(boost::bind(&ZVConnQueue::localCancel, boost::weak_ptr<Attempt>(attempt)), 0,
                          attempt.get());
}

void ZVConnQueue::localCancel(const boost::weak_ptr<Attempt>& weak)
{
    AttemptPtr attempt = weak.lock();
    if (!attempt)
        return;
    attempt->m_connectable->cancel();
}

// A new owner goes to the back of the list, so startNextQueued serves it after the owners already
// waiting.
void ZVConnQueue::addQueued(const AttemptPtr& attempt)
{
    QueuedList::index<byTorrent>::type& byOwner = m_queued.get<byTorrent>();
    QueuedList::index<byTorrent>::type::iterator it = byOwner.find(attempt->m_tag);
    if (it != byOwner.end()) {
        it->second->insert(attempt);
        return;
    }
    AttemptSetPtr set(new AttemptSet());
    set->insert(attempt);
    m_queued.get<asList>().push_back(mutable_pair(attempt->m_tag, set));
}

// Makes a slow attempt easier to displace. Say 5 is connecting and 9 waits with the same type and
// priority: at first 5 wins by age, but once marked it ranks below 9, and preempt can give 9 its
// slot.
void ZVConnQueue::shortTimeoutHandler(const boost::weak_ptr<Attempt>& weak, const boost::system::error_code& error)
{
    if (error)
        return;
    AttemptPtr attempt = weak.lock();
    if (!attempt)
        return;
    // Declared after attempt, so the mutex is released before what may be the last reference goes.
    boost::mutex::scoped_lock lock(m_mutex);
    ZVLOG_OBJ_DEBUG(this, "reached short timeout for attempt %x", ZV_ATTEMPT_ID(attempt));
    AttemptSet::index<byId>::type& ids = m_connecting.get<byId>();
    AttemptSet::index<byId>::type::iterator it = ids.find(attempt->id());
    // Removed or preempted in the meantime, so there is no slot to contest.
    if (it == ids.end())
        return;
    // The mark is part of the ranking; changing it in place would leave the byPri order wrong.
    ids.erase(it);
    attempt->m_shortTimedOut = true;
    m_connecting.insert(attempt);
    preempt();
}

// Each round trades one running attempt for one waiting, so the number connecting stays the same.
// The loop ends when the weakest running attempt is no longer below the best waiting one.
void ZVConnQueue::preempt()
{
    while (!m_queued.empty() && !m_connecting.empty()) {
        LowerPriority lower;
        AttemptPtr best;
        QueuedList::index<asList>::type& owners = m_queued.get<asList>();
        QueuedList::index<asList>::type::iterator bestOwner = owners.end();
        for (QueuedList::index<asList>::type::iterator it = owners.begin(); it != owners.end(); ++it) {
            if (it->second->empty())
                continue;
            // The last entry is this owner's best, so comparing one candidate per owner finds the
            // best of all.
            const AttemptPtr& candidate = *it->second->get<byPri>().rbegin();
            if (!best || lower(best, candidate)) {
                best = candidate;
                bestOwner = it;
            }
        }
        if (!best)
            return;
        AttemptPtr low = *m_connecting.get<byPri>().begin();
        if (!lower(low, best))
            return;
        m_connecting.get<byPri>().erase(m_connecting.get<byPri>().begin());
        doCancel(low);
        bestOwner->second->get<byId>().erase(best->id());
        if (bestOwner->second->empty())
            owners.erase(bestOwner);
        ZVLOG_OBJ_DEBUG(this, "preempting attempt %x with attempt %x", ZV_ATTEMPT_ID(low), ZV_ATTEMPT_ID(best));
        // The loser keeps its id, and with it its age, and is connected afresh when it next gets a
        // slot.
        addQueued(low);
        doConnect(best);
    }
}

// Has to be called for finished attempts too, since the queue does not watch how connect ends. The
// connectable is not told to cancel, and an unknown id removes nothing.
void ZVConnQueue::remove(uint64_t id)
{
    // Dropped after the mutex: the attempt's destructor may free a socket.
    AttemptPtr gone;
    boost::mutex::scoped_lock lock(m_mutex);
    AttemptSet::index<byId>::type& ids = m_connecting.get<byId>();
    AttemptSet::index<byId>::type::iterator it = ids.find(id);
    if (it != ids.end()) {
        ZVLOG_OBJ_DEBUG(this, "removing connecting attempt %x", (unsigned int)id);
        gone = *it;
        ids.erase(it);
    } else {
        QueuedList::index<asList>::type& owners = m_queued.get<asList>();
        for (QueuedList::index<asList>::type::iterator owner = owners.begin(); owner != owners.end(); ++owner) {
            AttemptSet::index<byId>::type& waiting = owner->second->get<byId>();
            AttemptSet::index<byId>::type::iterator w = waiting.find(id);
            if (w == waiting.end())
                continue;
            gone = *w;
            waiting.erase(w);
            if (owner->second->empty())
                owners.erase(owner);
            break;
        }
    }
    // Only a connecting attempt that left makes room: starting one for every
    // removal would let more than MAX_CONNECTING connect at once.
    while (!m_queued.empty() && m_connecting.size() < MAX_CONNECTING) {
        ZVLOG_OBJ_DEBUG(this, "removing one connection attempt, starting queued attempt");
        startNextQueued();
    }
    lock.unlock();
    gone.reset();
}

// Serves owners in turn, not by rank across owners: with A holding two attempts and B one, it
// starts A's best, then B's, then A's other. The caller makes sure there is a free slot.
void ZVConnQueue::startNextQueued()
{
    QueuedList::index<asList>::type& owners = m_queued.get<asList>();
    while (!owners.empty()) {
        // Copied because pop_front destroys the list entry; the copy still refers to the owner's
        // set.
        mutable_pair entry = owners.front();
        owners.pop_front();
        if (entry.second->empty()) {
            ZVLOG_OBJ_ERROR(this, "unexpected empty attempt");
            continue;
        }
        AttemptSet::index<byPri>::type& ranked = entry.second->get<byPri>();
        AttemptSet::index<byPri>::type::iterator top = --ranked.end();
        AttemptPtr attempt = *top;
        ranked.erase(top);
        if (!entry.second->empty())
            owners.push_back(entry);
        doConnect(attempt);
        return;
    }
    ZVLOG_OBJ_ERROR(this, "unexpected empty attempt, no more queued conns");
}

void ZVConnQueue::setPriority(void* tag, Priority priority)
{
    boost::mutex::scoped_lock lock(m_mutex);
    // Kept even if the tag has no attempts now, so that later adds pick it up.
    m_priorities[tag] = priority;
    // Keeps the attempts alive while they are out of m_connecting.
    std::vector<AttemptPtr> moved;
    AttemptSet::index<byPri>::type& ranked = m_connecting.get<byPri>();
    for (AttemptSet::index<byPri>::type::iterator it = ranked.begin(); it != ranked.end();) {
        if ((*it)->m_tag == tag && (*it)->m_priority != priority) {
            moved.push_back(*it);
            it = ranked.erase(it);
        } else {
            ++it;
        }
    }
    for (size_t i = 0; i < moved.size(); ++i) {
        moved[i]->m_priority = priority;
        m_connecting.insert(moved[i]);
    }
    QueuedList::index<byTorrent>::type& byOwner = m_queued.get<byTorrent>();
    QueuedList::index<byTorrent>::type::iterator owner = byOwner.find(tag);
    if (owner != byOwner.end()) {
        // Ranks change only outside the set that orders them.
        std::vector<AttemptPtr> waiting(owner->second->begin(), owner->second->end());
        owner->second->clear();
        for (size_t i = 0; i < waiting.size(); ++i) {
            waiting[i]->m_priority = priority;
            owner->second->insert(waiting[i]);
        }
    }
    // A raise can win slots for this owner's waiting attempts, and a cut can cost its running ones
    // theirs.
    preempt();
}

ZVConnQueue::Priority ZVConnQueue::getPriority(void* tag)
{
    boost::mutex::scoped_lock lock(m_mutex);
    return lookupPriority(tag);
}

size_t ZVConnQueue::connectingCount()
{
    boost::mutex::scoped_lock lock(m_mutex);
    return m_connecting.size();
}

// m_queued has one entry per owner, so the set sizes are summed: owners with 3 and 2 waiting give
// 5. The caller holds m_mutex.
size_t ZVConnQueue::waitingCountLocked() const
{
    size_t n = 0;
    for (QueuedList::const_iterator it = m_queued.begin(); it != m_queued.end(); ++it)
        n += it->second->size();
    return n;
}

size_t ZVConnQueue::waitingCount()
{
    boost::mutex::scoped_lock lock(m_mutex);
    return waitingCountLocked();
}

/*
 * Passes entries from producers to a taker through two vectors, each with its own mutex. Producers
 * append to m_in; take serves m_out from m_outPos on and swaps the vectors when its batch is used
 * up. Where both mutexes are held, m_outMutex is locked first. The public take calls differ only
 * in whether the payload is removed and how they wait.
 */
#include "ZVTSQueue.h"

#include <chrono>

#include "ZVCoreMessage.h"
#include "ZVLog.h"

ZVTSQueue::ZVTSQueue() : m_deleter(nullptr), m_waiting(0), m_outPos(0) {}

ZVTSQueue::ZVTSQueue(PayloadDeleter deleter) : m_deleter(deleter), m_waiting(0), m_outPos(0) {}

ZVTSQueue::~ZVTSQueue()
{
    std::lock_guard<std::mutex> out(m_outMutex);
    std::lock_guard<std::mutex> in(m_mutex);
    if (m_outPos == m_out.size() && m_in.empty())
        return;
    ZVLOG_OBJ_DEBUG(this, "Destroying a ZVTSQueue that isn't empty. Look for memory leaks.");
    // Drops the entries already served: their payloads belong to the takers and their messages are
    // already deleted, so freeing them here would be a second free.
    m_out.erase(m_out.begin(), m_out.begin() + static_cast<std::ptrdiff_t>(m_outPos));
    for (std::vector<ZVTSQueueEntry>* list : {&m_out, &m_in}) {
        for (const ZVTSQueueEntry& e : *list) {
            if (e.isExecutable())
                delete e.message;
            else if (m_deleter != nullptr)
                m_deleter(e.payload);
        }
        list->clear();
    }
}

void ZVTSQueue::append(const ZVTSQueueEntry& entry)
{
    bool wake;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_in.push_back(entry);
        // Read under the mutex that a taker holds from finding m_in empty until it waits, so a
        // wake-up cannot be missed.
        wake = m_waiting > 0;
    }
    // Only a waiting taker needs the wake-up; a busy one finds the entry
    // in its next batch.
    if (wake)
        m_cond.notify_one();
}

void ZVTSQueue::add(void* payload) { append(ZVTSQueueEntry{payload, nullptr}); }

void ZVTSQueue::addMessage(ZVCoreMessage* message)
{
    if (message == nullptr)
        return;
    append(ZVTSQueueEntry{nullptr, message});
}

void* ZVTSQueue::take(bool remove, Wait wait, const boost::posix_time::time_duration& timeout)
{
    std::unique_lock<std::mutex> out(m_outMutex);
    for (;;) {
        if (m_outPos == m_out.size()) {
            m_out.clear();
            m_outPos = 0;
            std::unique_lock<std::mutex> in(m_mutex);
            if (m_in.empty()) {
                if (wait == NoWait)
                    return nullptr;
                // Other threads may look at the size meanwhile.
                out.unlock();
                ++m_waiting;
                if (wait == WaitForever) {
                    m_cond.wait(in, [this] { return !m_in.empty(); });
                    --m_waiting;
                    // Released before m_outMutex is taken again; locking in the reverse order
                    // could deadlock with another caller.
                    in.unlock();
                    out.lock();
                    continue;
                }
                if (timeout.total_microseconds() > 0)
                    m_cond.wait_for(in, std::chrono::microseconds(timeout.total_microseconds()));
                --m_waiting;
                // One wait only, whatever ended it: the caller calls again.
                return nullptr;
            }
            m_out.swap(m_in);
        }
        // A copy, because the batch can change while the mutex is released below.
        const ZVTSQueueEntry head = m_out[m_outPos];
        if (!head.isExecutable()) {
            if (remove)
                ++m_outPos;
            return head.payload;
        }
        // Moved on before unlocking, so the message cannot be found at the head and run twice.
        // This happens on a peek too.
        ++m_outPos;
        // Unlocked while it runs: the message may add to this queue.
        out.unlock();
        head();
        delete head.message;
        out.lock();
    }
}

void* ZVTSQueue::peekFirst() { return take(false, NoWait, boost::posix_time::time_duration()); }

void* ZVTSQueue::dequeueNoWait() { return take(true, NoWait, boost::posix_time::time_duration()); }

void* ZVTSQueue::dequeueWaitTimed(const boost::posix_time::time_duration& timeout)
{
    return take(true, WaitTimed, timeout);
}

void* ZVTSQueue::dequeueWait()
{
    // A null payload is removed and skipped, which keeps the result non-null.
    for (;;) {
        if (void* p = take(true, WaitForever, boost::posix_time::time_duration()))
            return p;
    }
}

size_t ZVTSQueue::size() const
{
    // Both mutexes are held so that a swap cannot happen between reading the two vectors.
    std::lock_guard<std::mutex> out(m_outMutex);
    std::lock_guard<std::mutex> in(m_mutex);
    return m_out.size() - m_outPos + m_in.size();
}

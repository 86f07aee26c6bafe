/*
 * Passes payloads and executable messages between threads through two deques. Producers push onto
 * m_in under m_mutex; take() consumes m_out under m_outMutex and refills it by swapping the lists
 * once it is empty, so takes served from m_out leave the producers' lock alone. Where both locks
 * are needed, m_outMutex is taken first. Executable entries run inside take() on the consumer's
 * thread, and only payloads are returned.
 */
#include "ZVTSQueue.h"

#include <chrono>

#include "ZVCoreMessage.h"
#include "ZVLog.h"

ZVTSQueue::ZVTSQueue() : m_deleter(nullptr) {}

ZVTSQueue::ZVTSQueue(PayloadDeleter deleter) : m_deleter(deleter) {}

ZVTSQueue::~ZVTSQueue()
{
    std::lock_guard<std::mutex> out(m_outMutex);
    std::lock_guard<std::mutex> in(m_mutex);
    if (m_out.empty() && m_in.empty())
        return;
    ZVLOG_DEBUG("Destroying a ZVTSQueue that isn't empty. Look for memory leaks.\n");
    // Messages are deleted without being run; payloads go to the deleter only if one was given.
    for (std::deque<ZVTSQueueEntry>* list : {&m_out, &m_in}) {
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
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_in.push_back(entry);
    }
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
        if (m_out.empty()) {
            std::unique_lock<std::mutex> in(m_mutex);
            if (m_in.empty()) {
                // Other threads may look at the size meanwhile.
                out.unlock();
                if (wait == WaitForever)
                    m_cond.wait(in);
                else if (wait == WaitTimed && timeout.total_microseconds() > 0)
                    m_cond.wait_for(in, std::chrono::microseconds(timeout.total_microseconds()));
                // One wait only, whatever ended it: the caller calls again.
                return nullptr;
            }
            // m_out is empty here, so producers get an empty list back and first-in, first-out
            // order holds.
            m_out.swap(m_in);
        }
        // Even a peek runs and deletes the messages ahead of the first payload.
        const ZVTSQueueEntry head = m_out.front();
        if (!head.isExecutable()) {
            if (remove)
                m_out.pop_front();
            return head.payload;
        }
        m_out.pop_front();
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
    for (;;) {
        // A null result may just mean that one wait ended, so the take is repeated.
        if (void* p = take(true, WaitForever, boost::posix_time::time_duration()))
            return p;
    }
}

size_t ZVTSQueue::size() const
{
    // Holding both locks keeps a swap from moving entries between the two counts.
    std::lock_guard<std::mutex> out(m_outMutex);
    std::lock_guard<std::mutex> in(m_mutex);
    return m_out.size() + m_in.size();
}

#pragma once

#include <condition_variable>
#include <cstddef>
#include <vector>
#include <mutex>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/noncopyable.hpp>

#include "ZVTSQueueEntry.h"

class ZVCoreMessage;

// Thread-safe first-in first-out queue of plain payloads and executable
// messages: the facade's event queue (ZVCoreMsg records), its queue of held
// events and the service thread's command queue.
//
// Any thread adds. Exactly one thread at a time takes: taking runs every
// executable message that has reached the head, in queue order, on the
// taking thread and without the queue's lock, so a message may add to the
// same queue (what it adds runs after it, in the same call). A message must
// not take from its own queue.
//
// Producers append under one mutex; the taker moves everything queued so far
// into a batch of its own at once and serves from it, so a busy producer and
// the taker meet on the mutex once per batch rather than once per entry, and
// a taker that is not waiting is not woken.
class ZVTSQueue : private boost::noncopyable {
public:
    // Frees a payload left in the queue when the queue goes away.
    typedef void (*PayloadDeleter)(void* payload);

    // A queue that frees no payload: what is left at the end is logged only.
    ZVTSQueue();
    // A queue whose leftover payloads are freed with deleter (the facade's
    // record queues pass ZVCoreMsg_destroyPayload).
    explicit ZVTSQueue(PayloadDeleter deleter);
    // Deletes leftover messages unrun and frees leftover payloads with the
    // deleter, if there is one.
    ~ZVTSQueue();

    void add(void* payload);
    // The queue owns message from here on.
    void addMessage(ZVCoreMessage* message);

    // Runs the messages at the head, then returns the first payload and
    // leaves it in the queue; null when no payload is left.
    void* peekFirst();
    // Runs the messages at the head, then removes and returns the first
    // payload; null when none is left.
    void* dequeueNoWait();
    // As dequeueNoWait; when the queue is empty it waits once, at most
    // timeout, for an add and returns null either way (the caller calls
    // again).
    void* dequeueWaitTimed(const boost::posix_time::time_duration& timeout);
    // Waits as long as it takes; never null.
    void* dequeueWait();

    // Entries (payloads and messages) queued right now; a snapshot.
    size_t size() const;
    bool empty() const { return size() == 0; }

private:
    enum Wait { NoWait, WaitTimed, WaitForever };
    void* take(bool remove, Wait wait, const boost::posix_time::time_duration& timeout);
    void append(const ZVTSQueueEntry& entry);

    PayloadDeleter m_deleter;
    // Producers' side.
    alignas(64) mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<ZVTSQueueEntry> m_in;
    // Takers waiting on m_cond (under m_mutex).
    unsigned int m_waiting;
    // The taker's batch: entries moved out of m_in, older than any in it,
    // served from m_outPos on. The two vectors trade places, so their
    // storage is reused and an add allocates nothing once they have grown.
    // On a cache line of its own (the object's alignment pads its end too):
    // the taker moves along its batch while producers keep the mutex's line
    // busy.
    alignas(64) mutable std::mutex m_outMutex;
    std::vector<ZVTSQueueEntry> m_out;
    size_t m_outPos;
};

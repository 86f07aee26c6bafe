/*
 * Keeps the bytes that admitted streams may hold together within a limit, closing whichever has
 * gone longest without progress to make room. Admission books a stream's share, progress renews
 * its time and leaving gives the share back. One mutex guards the map and the running sum, which
 * has to match the entries' bytes.
 */
#include "ZVHttpStreamBudget.h"

#include "ZVLog.h"
#include "ZVNetCore.h"

void ZVHttpStreamBudget::admit(void* stream, uint64_t bytes, ZVNetCore& core, const boost::function<void()>& close)
{
    boost::mutex::scoped_lock lock(m_mutex);
    // A stream admitted again first gives back its old share, so it is neither counted twice nor
    // chosen for closing.
    leaveLocked(stream);
    // With a limit of 100, shares of 60 and 30 held and 50 asked, dropping the 60 leaves 30 + 50 =
    // 80 and ends the loop. An empty map ends it too, so a share above the limit is admitted
    // alone.
    while (m_held + bytes > m_limit && !m_entries.empty()) {
        std::map<void*, Entry>::iterator idlest = m_entries.begin();
        for (std::map<void*, Entry>::iterator it = m_entries.begin(); it != m_entries.end(); ++it)
            if (it->second.lastProgress < idlest->second.lastProgress)
                idlest = it;
        ZVLOG_OBJ_WARN(this, "closing the stream idle longest: the streams together would hold more than %llu bytes",
                       static_cast<unsigned long long>(m_limit));
        // Posted: the stream lives on its own core and may be inside a call
        // of its own right now.
        idlest->second.core->sched(idlest->second.close, 0, idlest->first);
        // Given back now, not when the close runs: that stream's own leave then finds no entry and
        // subtracts nothing.
        m_held -= idlest->second.bytes;
        m_entries.erase(idlest);
    }
    Entry e = {bytes, std::chrono::steady_clock::now(), &core, close};
    m_entries[stream] = e;
    m_held += bytes;
}

void ZVHttpStreamBudget::progress(void* stream)
{
    boost::mutex::scoped_lock lock(m_mutex);
    std::map<void*, Entry>::iterator it = m_entries.find(stream);
    if (it != m_entries.end())
        it->second.lastProgress = std::chrono::steady_clock::now();
}

void ZVHttpStreamBudget::leave(void* stream)
{
    boost::mutex::scoped_lock lock(m_mutex);
    leaveLocked(stream);
}

void ZVHttpStreamBudget::leaveLocked(void* stream)
{
    std::map<void*, Entry>::iterator it = m_entries.find(stream);
    if (it == m_entries.end())
        return;
    m_held -= it->second.bytes;
    m_entries.erase(it);
}

uint64_t ZVHttpStreamBudget::held()
{
    boost::mutex::scoped_lock lock(m_mutex);
    return m_held;
}

size_t ZVHttpStreamBudget::streams()
{
    boost::mutex::scoped_lock lock(m_mutex);
    return m_entries.size();
}

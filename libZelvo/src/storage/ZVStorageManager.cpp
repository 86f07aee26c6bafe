#include "ZVStorageManager.h"

#include <algorithm>
#include <cstdint>

#include <boost/bind/bind.hpp>

#include "ZVLog.h"
#include "ZVStorage.h"
#include "ZVThreadPool.h"

namespace {

// The task holds no reference: the table does, until execute erases the op.
void runOp(ZVStorageOp* op) { op->execute(); }

void runOpBatch(const std::vector<ZVStorageOp*>& ops)
{
    for (ZVStorageOp* op : ops)
        op->execute();
}

}  // namespace

ZVStorageManager::ZVStorageManager() : m_pool(new ZVThreadPool(THREADS)) {}

ZVStorageManager::~ZVStorageManager()
{
    m_pool.reset();
}

void ZVStorageManager::Dispatch(boost::shared_ptr<ZVStorageOp>& op)
{
    boost::mutex::scoped_lock lock(m_lock);
    m_table.insert(op);
    m_pool->schedule(boost::bind(&runOp, op.get()));
}

void ZVStorageManager::hold(const boost::shared_ptr<ZVStorageOp>& op)
{
    boost::mutex::scoped_lock lock(m_lock);
    m_table.insert(op);
}

void ZVStorageManager::dispatchHeld(const std::vector<boost::shared_ptr<ZVStorageOp> >& ops)
{
    if (ops.empty())
        return;
    std::vector<ZVStorageOp*> raw;
    raw.reserve(ops.size());
    for (const boost::shared_ptr<ZVStorageOp>& op : ops)
        raw.push_back(op.get());
    m_pool->schedule(boost::bind(&runOpBatch, raw));
}

void ZVStorageManager::kill(void* tag)
{
    boost::mutex::scoped_lock lock(m_lock);
    OpTable::index<byTag>::type& byTags = m_table.get<byTag>();
    std::pair<OpTable::index<byTag>::type::iterator, OpTable::index<byTag>::type::iterator> range =
        byTags.equal_range(tag);
    for (; range.first != range.second; ++range.first) {
        ZVStorageOp* op = range.first->get();
        ZVLOG_OBJ_DEBUG(this, "killing op 0x%x", ZVLog_ptrId(op));
        boost::mutex::scoped_lock opLock(op->m_lock);
        op->m_killed = true;
    }
}

void ZVStorageManager::storageGone(ZVStorage* storage)
{
    boost::mutex::scoped_lock lock(m_lock);
    for (OpTable::iterator it = m_table.begin(); it != m_table.end(); ++it) {
        ZVStorageOp* op = it->get();
        if (&op->m_storage != storage)
            continue;
        boost::mutex::scoped_lock opLock(op->m_lock);
        op->m_storageGone = true;
    }
}

void ZVStorageManager::writeQueued(unsigned long long bytes)
{
    m_backlogBytes += bytes;
}

void ZVStorageManager::writeEnded(unsigned long long bytes)
{
    const unsigned long long left = m_backlogBytes -= bytes;
    if (left > m_backlogLimit / 2)
        return;
    std::set<ZVStorage*> held;
    boost::mutex::scoped_lock lock(m_heldLock);
    held.swap(m_held);
    for (ZVStorage* s : held)
        s->sharedBacklogDrained();
}

bool ZVStorageManager::holdUntilDrained(ZVStorage* storage)
{
    boost::mutex::scoped_lock lock(m_heldLock);
    // Checked under the lock: a drain that ran just before finds the sum
    // low here; one that runs after finds the storage in the set. While any
    // storage waits, a newcomer waits with it: the others, let through
    // between half and the limit, could keep the sum above half for as
    // long as they run.
    if (!writeBacklogFull() && m_held.empty())
        return false;
    m_held.insert(storage);
    return true;
}

void ZVStorageManager::leaveWriteBacklog(ZVStorage* storage, unsigned long long bytes)
{
    {
        boost::mutex::scoped_lock lock(m_heldLock);
        m_held.erase(storage);
    }
    if (bytes > 0)
        writeEnded(bytes);
}

void ZVStorageManager::setPiecesInFlightLimit(unsigned long long bytes)
{
    boost::mutex::scoped_lock lock(m_flightLock);
    m_flightLimit = bytes;
    wakeForPiecesLocked();
}

unsigned long long ZVStorageManager::getPiecesInFlightBytes()
{
    boost::mutex::scoped_lock lock(m_flightLock);
    return m_flightBytes;
}

bool ZVStorageManager::mayBeginPieces(ZVStorage* storage, unsigned long long bytes)
{
    boost::mutex::scoped_lock lock(m_flightLock);
    // Room kept for a storage told is its own to use.
    std::map<ZVStorage*, unsigned long long>::const_iterator told = m_flightTold.find(storage);
    const unsigned long long others = m_flightKept - (told == m_flightTold.end() ? 0 : told->second);
    const unsigned long long busy = m_flightBytes + others;
    // Those in line go first: a newcomer let through whenever a piece ends
    // could keep them waiting for as long as it runs.
    const bool inLine = told == m_flightTold.end() && !m_flightWaiting.empty();
    if (!inLine && (busy == 0 || busy + bytes <= m_flightLimit))
        return true;
    // Refused, it waits in line, told or not: one told whose room went to
    // its own earlier pieces, left out of the line, would hear nothing
    // again.
    for (std::pair<ZVStorage*, unsigned long long>& w : m_flightWaiting)
        if (w.first == storage) {
            w.second = std::min(w.second, bytes);
            return false;
        }
    m_flightWaiting.push_back(std::make_pair(storage, bytes));
    return false;
}

void ZVStorageManager::piecesInFlight(ZVStorage* storage, long long bytes)
{
    boost::mutex::scoped_lock lock(m_flightLock);
    if (bytes >= 0) {
        m_flightBytes += static_cast<unsigned long long>(bytes);
        // Pieces begun by a storage told there is room fill the room kept
        // for it, which would otherwise count twice until its turn ends.
        std::map<ZVStorage*, unsigned long long>::iterator told = m_flightTold.find(storage);
        if (told != m_flightTold.end()) {
            const unsigned long long used = std::min(told->second, static_cast<unsigned long long>(bytes));
            told->second -= used;
            m_flightKept -= used;
        }
        return;
    }
    m_flightBytes -= std::min(m_flightBytes, static_cast<unsigned long long>(-bytes));
    wakeForPiecesLocked();
}

void ZVStorageManager::roomForPiecesTaken(ZVStorage* storage)
{
    boost::mutex::scoped_lock lock(m_flightLock);
    std::map<ZVStorage*, unsigned long long>::iterator told = m_flightTold.find(storage);
    if (told == m_flightTold.end())
        return;
    m_flightKept -= told->second;
    m_flightTold.erase(told);
    wakeForPiecesLocked();
}

void ZVStorageManager::leavePiecesInFlight(ZVStorage* storage, unsigned long long bytes)
{
    boost::mutex::scoped_lock lock(m_flightLock);
    for (std::deque<std::pair<ZVStorage*, unsigned long long> >::iterator w = m_flightWaiting.begin();
         w != m_flightWaiting.end(); ++w)
        if (w->first == storage) {
            m_flightWaiting.erase(w);
            break;
        }
    std::map<ZVStorage*, unsigned long long>::iterator told = m_flightTold.find(storage);
    if (told != m_flightTold.end()) {
        m_flightKept -= told->second;
        m_flightTold.erase(told);
    }
    m_flightBytes -= std::min(m_flightBytes, bytes);
    wakeForPiecesLocked();
}

void ZVStorageManager::wakeForPiecesLocked()
{
    // Told under the lock, so a storage that left is never told; each told
    // one keeps its room until its downloads have had their turn, so the
    // room is neither given twice nor lost when they take none of it.
    while (!m_flightWaiting.empty()) {
        const std::pair<ZVStorage*, unsigned long long> next = m_flightWaiting.front();
        const unsigned long long busy = m_flightBytes + m_flightKept;
        if (busy != 0 && busy + next.second > m_flightLimit)
            return;
        m_flightWaiting.pop_front();
        m_flightKept += next.second;
        m_flightTold[next.first] += next.second;
        next.first->sharedRoomForPieces();
    }
}

boost::shared_ptr<ZVStorageOp> ZVStorageManager::find(ZVStorageOp* op)
{
    boost::mutex::scoped_lock lock(m_lock);
    OpTable::index<byOp>::type& byOps = m_table.get<byOp>();
    OpTable::index<byOp>::type::iterator it = byOps.find(op);
    return it == byOps.end() ? boost::shared_ptr<ZVStorageOp>() : *it;
}

void ZVStorageManager::erase(ZVStorageOp* op)
{
    boost::shared_ptr<ZVStorageOp> last;
    {
        boost::mutex::scoped_lock lock(m_lock);
        OpTable::index<byOp>::type& byOps = m_table.get<byOp>();
        OpTable::index<byOp>::type::iterator it = byOps.find(op);
        if (it == byOps.end())
            return;
        last = *it;
        byOps.erase(it);
    }
    // The op dies here, outside the manager's lock (its destructor takes its
    // own lock, and the completion it held may free more).
}

std::size_t ZVStorageManager::queuedCount()
{
    boost::mutex::scoped_lock lock(m_lock);
    return m_table.size();
}

/*
 * Merges progress reports into one entry per transfer under a single mutex. The add methods find
 * or create the row through an index map and fold the report in; once the batch is closed they
 * return false and change nothing. Taking closes the batch and moves its rows out in one locked
 * step, so a report is either in the result or refused.
 */
#include "ZVProgressBatch.h"

#include <algorithm>

namespace {

// The engine's "not known" amount.
const uint64_t BYTES_UNKNOWN = UINT64_MAX;

// The bytesArrived test keeps a fresh entry, 0 of 0 bytes, from counting as complete.
bool complete(const ZVProgressBatch::Entry& e)
{
    return e.bytesArrived && e.bytesDone != BYTES_UNKNOWN && e.bytesTotal != BYTES_UNKNOWN &&
           e.bytesDone >= e.bytesTotal;
}

} // namespace

ZVProgressBatch::Entry& ZVProgressBatch::entryFor(uint32_t coreId)
{
    const auto found = m_rowOf.find(coreId);
    if (found != m_rowOf.end())
        return m_entries[found->second];
    // Stores the row's index, not its address, because the vector may move its entries as it
    // grows.
    m_rowOf.emplace(coreId, m_entries.size());
    m_entries.emplace_back();
    m_entries.back().coreId = coreId;
    return m_entries.back();
}

bool ZVProgressBatch::addBytesArrived(uint32_t coreId, uint64_t bytesDone, uint64_t bytesTotal,
                                      const ZVPeerTypeMap* bytesByKind, int32_t peers)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed)
        return false;
    Entry& e = entryFor(coreId);
    // After 500 of 500, a later 0 of 500 leaves the amounts alone; kinds and peers are still
    // merged.
    if (!complete(e)) {
        e.bytesDone = bytesDone;
        e.bytesTotal = bytesTotal;
    }
    e.bytesArrived = true;
    if (bytesByKind != nullptr) {
        e.bytesByKind += *bytesByKind;
        e.hasBytesByKind = true;
    }
    if (peers > 0)
        e.peers = peers;
    return true;
}

bool ZVProgressBatch::addPeerProgress(uint32_t coreId, uint32_t perMille)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed)
        return false;
    Entry& e = entryFor(coreId);
    e.progress = e.peerProgress ? std::max(e.progress, perMille) : perMille;
    e.peerProgress = true;
    return true;
}

void ZVProgressBatch::close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
}

std::vector<ZVProgressBatch::Entry> ZVProgressBatch::take()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
    // The indexes would point at rows that leave with the swap.
    m_rowOf.clear();
    std::vector<Entry> out;
    out.swap(m_entries);
    return out;
}

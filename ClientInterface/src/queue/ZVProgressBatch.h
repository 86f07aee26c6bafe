#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "ZVPeerTypeMap.h"

// The engine's progress reports since the facade's pump last took them, one
// entry per transfer that reported: a transfer that reported nothing is not
// in it, and one that reported many times is in it once. Engine threads add
// to it while it is open; the pump takes it once on the main thread, which
// closes it, so a report after that opens the next batch (and its one post).
// The event's sender also closes it before it posts any other event, so no
// report overtakes an event the engine raised after it.
class ZVProgressBatch {
public:
    // What one transfer reported, summed up as the facade would have seen it
    // one report at a time.
    struct Entry {
        uint32_t coreId = 0;
        // onBytesArrived: the last amount and size (a complete amount stays:
        // the facade reports a completion once and ignores what follows), the
        // counts by kind of peer added up, the last positive peer count.
        bool bytesArrived = false;
        uint64_t bytesDone = 0;
        uint64_t bytesTotal = 0;
        bool hasBytesByKind = false;
        ZVPeerTypeMap bytesByKind;
        int32_t peers = 0;
        // onPeerProgress: the highest per mille (the model keeps the highest).
        bool peerProgress = false;
        uint32_t progress = 0;
    };

    // Any thread. False once the batch is closed: the report is not in it.
    bool addBytesArrived(uint32_t coreId, uint64_t bytesDone, uint64_t bytesTotal, const ZVPeerTypeMap* bytesByKind,
                         int32_t peers);
    bool addPeerProgress(uint32_t coreId, uint32_t perMille);
    // Any thread: nothing more joins it.
    void close();
    // The pump's thread: closes the batch and hands over its entries, in the
    // order their transfers first reported.
    std::vector<Entry> take();

private:
    // Under m_mutex, while open.
    Entry& entryFor(uint32_t coreId);

    std::mutex m_mutex;
    bool m_closed = false;
    std::vector<Entry> m_entries;
    std::unordered_map<uint32_t, size_t> m_rowOf;
};

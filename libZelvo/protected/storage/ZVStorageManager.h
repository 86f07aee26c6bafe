#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include <boost/multi_index/global_fun.hpp>
#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/noncopyable.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "ZVDiskWork.h"
#include "ZVStorageOp.h"

class ZVStorage;
class ZVThreadPool;

// The disk threads of the process: three workers running disk operations
// first in, first out. Every queued op sits in a table by op and by owner
// tag, so an owner that goes away cancels all its pending work with kill.
// Dispatch and kill may be called from any thread, but never from inside a
// completion (which runs on a disk thread under its op's lock).
class ZVStorageManager final : public ZVDiskWork, private boost::noncopyable {
public:
    static const unsigned int THREADS = 3;

    struct byOp {};
    struct byTag {};
    static ZVStorageOp* getOp(const boost::shared_ptr<ZVStorageOp>& op) { return op.get(); }
    typedef boost::multi_index_container<
        boost::shared_ptr<ZVStorageOp>,
        boost::multi_index::indexed_by<
            boost::multi_index::hashed_unique<
                boost::multi_index::tag<byOp>,
                boost::multi_index::global_fun<const boost::shared_ptr<ZVStorageOp>&, ZVStorageOp*,
                                               &ZVStorageManager::getOp> >,
            boost::multi_index::hashed_non_unique<boost::multi_index::tag<byTag>,
                                                  boost::multi_index::member<ZVStorageOp, void*, &ZVStorageOp::m_tag> > > >
        OpTable;

    ZVStorageManager();
    // Runs every op still queued (killed ones only leave the table), joins
    // the threads, then frees the table.
    ~ZVStorageManager();

    void Dispatch(boost::shared_ptr<ZVStorageOp>& op);
    // Dispatch in two steps, for runs of small reads that should cost one
    // wake-up of the disk threads, not one each: hold puts the op in the
    // table at once (so kill and storageGone reach it), dispatchHeld later
    // runs the held ops as one task on one disk thread, in order.
    void hold(const boost::shared_ptr<ZVStorageOp>& op);
    void dispatchHeld(const std::vector<boost::shared_ptr<ZVStorageOp> >& ops);
    // Marks every op of tag killed. Returns only after a running op of tag has
    // finished its completion; afterwards no op of tag works or completes.
    void kill(void* tag) override;
    // Called by a storage that is being destroyed: its queued ops still
    // complete (with a failure) but no longer touch it. Waits for a running
    // one like kill.
    void storageGone(ZVStorage* storage);

    // For the ops' own frame.
    boost::shared_ptr<ZVStorageOp> find(ZVStorageOp* op);
    void erase(ZVStorageOp* op);
    std::size_t queuedCount();

    // Verified pieces of every storage whose writes are queued or running.
    // Each storage bounds its own (ZVStorage::MAX_WRITE_BACKLOG), but many
    // transfers at once, each far below that, would grow the sum without
    // bound while the disk threads fall behind. Past the limit every storage
    // holds its downloads back (ZVStorage::requestsHeld); those that held are
    // told once the sum has fallen to half of it. Any thread.
    static const unsigned long long SHARED_WRITE_BACKLOG = 64ull * 1024 * 1024;
    void setWriteBacklogLimit(unsigned long long bytes) { m_backlogLimit = bytes; }
    unsigned long long getWriteBacklogBytes() const { return m_backlogBytes; }
    bool writeBacklogFull() const { return m_backlogBytes >= m_backlogLimit; }
    void writeQueued(unsigned long long bytes);
    void writeEnded(unsigned long long bytes);
    // True while the sum is at the limit, or others wait for it to fall;
    // storage then hears ZVStorage::sharedBacklogDrained once it has.
    bool holdUntilDrained(ZVStorage* storage);
    // A storage going away: its pieces still counted leave the sum, and it
    // is told nothing any more.
    void leaveWriteBacklog(ZVStorage* storage, unsigned long long bytes);

    // Bytes of the pieces whose blocks are being asked for, over every
    // storage. A thousand small transfers at once each begin a piece, and
    // every one of them holds a fresh piece buffer, mapped and faulted in
    // page by page, that the pool can never serve; the transfers also all
    // finish at the very end. Past the limit a new piece waits: the storage
    // that asked hears sharedRoomForPieces on its core once the sum leaves
    // room for what it asked, in the order they asked. Pieces already asked
    // for go on, so a pipeline stays full with the pieces it has. A piece
    // begins whatever its size while nothing else is being fetched. Any
    // thread.
    static const unsigned long long SHARED_PIECES_IN_FLIGHT = 32ull * 1024 * 1024;
    void setPiecesInFlightLimit(unsigned long long bytes);
    unsigned long long getPiecesInFlightBytes();
    // Whether storage may begin pieces of `bytes` more now; when not, it
    // is told once there is room.
    bool mayBeginPieces(ZVStorage* storage, unsigned long long bytes);
    // A piece began being fetched (positive) or stopped (negative).
    void piecesInFlight(ZVStorage* storage, long long bytes);
    // storage's downloads have had their turn after sharedRoomForPieces:
    // the room kept for it goes to the next in line.
    void roomForPiecesTaken(ZVStorage* storage);
    // A storage going away: its pieces leave the sum, its place in line
    // goes to the next.
    void leavePiecesInFlight(ZVStorage* storage, unsigned long long bytes);

private:
    void wakeForPiecesLocked();

    boost::scoped_ptr<ZVThreadPool> m_pool;
    OpTable m_table;
    boost::mutex m_lock;
    std::atomic<unsigned long long> m_backlogBytes{0};
    std::atomic<unsigned long long> m_backlogLimit{SHARED_WRITE_BACKLOG};
    // Storages waiting for the sum to fall; told under the lock, so one that
    // left is never told.
    boost::mutex m_heldLock;
    std::set<ZVStorage*> m_held;
    // The pieces being fetched: their bytes, the storages waiting for room
    // (with what they asked for), and the room kept for those told until
    // their downloads have had their turn.
    boost::mutex m_flightLock;
    unsigned long long m_flightBytes = 0;
    unsigned long long m_flightLimit = SHARED_PIECES_IN_FLIGHT;
    unsigned long long m_flightKept = 0;
    std::deque<std::pair<ZVStorage*, unsigned long long> > m_flightWaiting;
    std::map<ZVStorage*, unsigned long long> m_flightTold;
};

#pragma once

#include <atomic>
#include <cstddef>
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

private:
    boost::scoped_ptr<ZVThreadPool> m_pool;
    OpTable m_table;
    boost::mutex m_lock;
    std::atomic<unsigned long long> m_backlogBytes{0};
    std::atomic<unsigned long long> m_backlogLimit{SHARED_WRITE_BACKLOG};
    // Storages waiting for the sum to fall; told under the lock, so one that
    // left is never told.
    boost::mutex m_heldLock;
    std::set<ZVStorage*> m_held;
};

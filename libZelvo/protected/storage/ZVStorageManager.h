#pragma once

#include <cstddef>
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

private:
    boost::scoped_ptr<ZVThreadPool> m_pool;
    OpTable m_table;
    boost::mutex m_lock;
};

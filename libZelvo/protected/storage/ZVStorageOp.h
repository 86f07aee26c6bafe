#pragma once

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

class ZVStorage;
class ZVStorageManager;

// One unit of disk work run on the storage manager's threads. The manager's
// table holds the only long-lived reference; kill(tag) marks an op so that it
// leaves the table without work or completion.
class ZVStorageOp : private boost::noncopyable {
public:
    ZVStorageOp(ZVStorageManager& manager, ZVStorage& storage, void* tag, bool plain);
    // Takes the op's lock once, so a holder (kill) is waited for.
    virtual ~ZVStorageOp();

    virtual unsigned int getIndex() const = 0;
    // Runs on a disk thread.
    virtual void execute() = 0;

    bool isKilled();

    ZVStorage& m_storage;
    ZVStorageManager& m_manager;
    void* m_tag;
    // The caller works in plain bytes (the local player) rather than the wire form.
    bool m_plain;
    bool m_killed;
    // The storage was destroyed while the op was queued: the op still
    // completes, with a failure, and never touches the storage.
    bool m_storageGone;
    // Held while the op works and runs its completion, and by kill.
    boost::mutex m_lock;

protected:
    // The frame every execute runs: find the table's pointer to this op, do
    // the work under the op's lock unless killed, then leave the table.
    void runFrame();

private:
    virtual void work(const boost::shared_ptr<ZVStorageOp>& self) = 0;
};

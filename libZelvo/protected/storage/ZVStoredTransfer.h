#pragma once

class ZVStorage;
class ZVStorageManager;

// A transfer's pieces on disk as the code that reads them sees it (the
// swarm's uploads, the local streams' piece source): the storage, null
// until the transfer has opened it, and the disk threads it is read
// through. A reader's position goes back the other way: the transfer's
// downloader fetches from there first. The transfer implements it; tests
// hand a storage of their own. Core thread.
class ZVStoredTransfer {
public:
    virtual ~ZVStoredTransfer() = default;

    virtual ZVStorage* getStorage() const = 0;
    virtual ZVStorageManager* getStorageManager() const = 0;
    // Points the sequential piece picker at the piece holding `offset`; with
    // `burst` the downloader may start a burst there.
    virtual void setSequentialStart(unsigned long long offset, bool burst) = 0;
};

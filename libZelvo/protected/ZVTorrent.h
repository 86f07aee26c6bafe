#pragma once

#include <cstdint>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVStorage.h"

class ZVStorageManager;

// One transfer. Lives on the core thread.
class ZVTorrent : private boost::noncopyable {
public:
    ZVTorrent() : m_storageManager(nullptr) {}

    // The piece store; null before the transfer has started or after it ended.
    ZVStorage* getStorage() const { return m_storage.get(); }
    ZVStorageManager* getStorageManager() const { return m_storageManager; }
    // Bytes still to download; 0 while the storage is not open.
    uint64_t getAmountLeft() const { return m_storage ? m_storage->getAmountLeft() : 0; }
    // Points the sequential piece picker at the piece holding `offset`; with
    // `burst` the downloader may start a burst there. Until the picker
    // exists there is nothing to point.
    void setSequentialStart(unsigned long long offset, bool burst) { (void)offset; (void)burst; }

    boost::shared_ptr<ZVStorage> m_storage;
    ZVStorageManager* m_storageManager;
};

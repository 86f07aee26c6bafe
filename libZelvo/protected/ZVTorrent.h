#pragma once

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

class ZVStorage;
class ZVStorageManager;

// One transfer. Lives on the core thread.
class ZVTorrent : private boost::noncopyable {
public:
    ZVTorrent() : m_storageManager(nullptr) {}

    // The piece store; null before the transfer has started or after it ended.
    ZVStorage* getStorage() const { return m_storage.get(); }
    ZVStorageManager* getStorageManager() const { return m_storageManager; }

    boost::shared_ptr<ZVStorage> m_storage;
    ZVStorageManager* m_storageManager;
};

/*
 * Gives disk operations their common frame: a derived execute calls runFrame, which finds the op
 * in the manager's table, runs its work unless it was killed, and then takes it out of the table.
 */
#include "ZVStorageOp.h"

#include "ZVStorageManager.h"

ZVStorageOp::ZVStorageOp(ZVStorageManager& manager, ZVStorage& storage, void* tag, bool plain)
    : m_storage(storage), m_manager(manager), m_tag(tag), m_plain(plain), m_killed(false), m_storageGone(false)
{
}

ZVStorageOp::~ZVStorageOp()
{
    boost::mutex::scoped_lock lock(m_lock);
}

bool ZVStorageOp::isKilled()
{
    boost::mutex::scoped_lock lock(m_lock);
    return m_killed;
}

void ZVStorageOp::runFrame()
{
    // The table's reference keeps the op alive until it erases itself below.
    const boost::shared_ptr<ZVStorageOp> self = m_manager.find(this);
    if (!self)
        return;
    {
        // Held through the whole of work, completion included, so ZVStorageManager::kill, which
        // sets m_killed under this lock, returns only once a running op has finished.
        boost::mutex::scoped_lock lock(m_lock);
        if (!m_killed)
            work(self);
    }
    m_manager.erase(this);
}

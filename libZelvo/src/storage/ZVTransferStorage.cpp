/*
 * Owns the store of one transfer and opens, closes and destroys it. setChecks has to come before
 * open, since open hands the checker and encrypter to the new store. A repeating task, tagged with
 * the store's address, closes idle files until unschedule drops it. m_storageLock guards the swaps
 * of m_storage and the byte count read.
 */
#include "ZVTransferStorage.h"

#include <boost/bind/bind.hpp>

#include "ZVNetCore.h"
#include "ZVPieceChecker.h"
#include "ZVResultException.h"
#include "ZVStorage.h"
#include "ZVStorageListener.h"
#include "ZVStreamEncrypter.h"

namespace {

const unsigned int ZVTransferStorage_CLOSE_IDLE_FILES_MS = 3000;

}  // namespace

ZVTransferStorage::ZVTransferStorage(ZVNetCore* core, ZVStorageManager* manager, bool filesEncrypted)
    : m_core(core), m_manager(manager), m_filesEncrypted(filesEncrypted), m_abort(false)
{
}

ZVTransferStorage::~ZVTransferStorage()
{
    // Comes before close because unschedule needs m_storage as the tag; after close it would find
    // null and leave the tick queued with a pointer to this object.
    unschedule();
    close();
}

void ZVTransferStorage::setChecks(const boost::shared_ptr<ZVPieceChecker>& checker,
                                  const boost::shared_ptr<ZVStreamEncrypter>& encrypter)
{
    m_checker = checker;
    m_encrypter = encrypter;
}

void ZVTransferStorage::open(ZVFileLayout& layout, const boost::filesystem::wpath& fastResumeDir, bool resumeCheck,
                             bool haveAll, const boost::shared_ptr<ZVStorageListener>& listener)
{
    // The store's constructor takes both by reference, so neither may be null.
    if (m_core == nullptr || m_manager == nullptr)
        ZV_THROW("no disk threads for the storage", ZV_FAILURE);
    boost::shared_ptr<ZVStorageListener> l(listener);
    boost::shared_ptr<ZVStorage> opened(new ZVStorage(*m_core, layout, m_checker, *m_manager, fastResumeDir,
                                                      resumeCheck, haveAll, &m_abort, l, m_encrypter.get(),
                                                      m_filesEncrypted));
    {
        std::lock_guard<std::mutex> lock(m_storageLock);
        // After the swap a store opened earlier is held by the local pointer, so its destructor
        // runs at the end of this function, outside the lock.
        m_storage.swap(opened);
    }
    scheduleCloseIdleFiles();
}

void ZVTransferStorage::unschedule()
{
    // The idle-file ticks go under the store's own tag, so this drops both.
    if (m_core != nullptr && m_storage)
        m_core->unschedule(m_storage.get(), false);
}

void ZVTransferStorage::close()
{
    // Let go outside the lock: the store's destructor cancels disk work.
    boost::shared_ptr<ZVStorage> closing;
    {
        std::lock_guard<std::mutex> lock(m_storageLock);
        m_storage.swap(closing);
    }
}

bool ZVTransferStorage::unverifiedBytecount(unsigned long long* count) const
{
    // Keeps close from swapping the store away during the call; without a store, *count is left
    // untouched.
    std::lock_guard<std::mutex> lock(m_storageLock);
    if (!m_storage)
        return false;
    *count = m_storage->getUnverifiedBytecount();
    return true;
}

void ZVTransferStorage::destroy(bool deleteFastResume, bool deleteFiles)
{
    if (m_storage)
        m_storage->destroy(deleteFastResume, deleteFiles);
}

void ZVTransferStorage::scheduleCloseIdleFiles()
{
    m_core->sched(boost::bind(&ZVTransferStorage::closeIdleFiles, this), ZVTransferStorage_CLOSE_IDLE_FILES_MS,
                  m_storage.get());
}

void ZVTransferStorage::closeIdleFiles()
{
    if (!m_storage)
        return;
    m_storage->closeIdleFiles();
    scheduleCloseIdleFiles();
}

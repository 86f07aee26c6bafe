/*
 * Syncs a list of pieces on the disk pool and reports the results together with that list.
 */
#include "ZVStorageSyncOp.h"

#include "ZVStorage.h"

ZVStorageSyncOp::ZVStorageSyncOp(ZVStorageManager& manager, ZVStorage& storage, const std::vector<unsigned int>& pieces,
                                 void* tag, const Completion& completion)
    : ZVStorageOp(manager, storage, tag, false), m_pieces(pieces), m_completion(completion)
{
}

void ZVStorageSyncOp::execute() { runFrame(); }

void ZVStorageSyncOp::work(const boost::shared_ptr<ZVStorageOp>&)
{
    std::vector<ZVResult> results;
    if (m_storageGone)
        results.assign(m_pieces.size(), ZV_FAILURE);
    else
        m_storage.syncPieces(m_pieces, &results);
    if (m_completion)
        m_completion(m_pieces, results);
}

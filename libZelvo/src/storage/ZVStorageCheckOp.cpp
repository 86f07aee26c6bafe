/*
 * Runs one range check on the disk pool: the store fills one list of verdicts for the span m_first
 * to m_last, and the completion gets that list along with m_first, so it can place the verdicts.
 */
#include "ZVStorageCheckOp.h"

#include "ZVStorage.h"

ZVStorageCheckOp::ZVStorageCheckOp(ZVStorageManager& manager, ZVStorage& storage, unsigned int first,
                                   unsigned int last, void* tag, const Completion& completion)
    : ZVStorageOp(manager, storage, tag, false), m_first(first), m_last(last), m_completion(completion)
{
}

void ZVStorageCheckOp::execute() { runFrame(); }

void ZVStorageCheckOp::work(const boost::shared_ptr<ZVStorageOp>&)
{
    // A storage that went has nobody left to tell.
    if (m_storageGone)
        return;
    std::vector<ZVResult> verdicts;
    m_storage.checkRun(m_first, m_last, &verdicts);
    if (m_completion)
        m_completion(m_first, verdicts);
}

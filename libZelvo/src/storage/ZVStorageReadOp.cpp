/*
 * Reads one block on the disk pool and reports to the completion, which gets the op and its data
 * on success and two null pointers with the result otherwise.
 */
#include "ZVStorageReadOp.h"

#include "ZVStorage.h"

ZVStorageReadOp::ZVStorageReadOp(ZVStorageManager& manager, ZVStorage& storage, const ZVBlock& block,
                                 boost::shared_ptr<ZVRequest>* request, void* tag, const Completion& completion,
                                 bool plain, ZVStreamEncrypter* encrypter)
    : ZVStorageOp(manager, storage, tag, plain), m_block(block), m_completion(completion), m_encrypter(encrypter)
{
    // The request is optional: with a null pointer m_request stays empty.
    if (request != nullptr)
        m_request = *request;
}

void ZVStorageReadOp::execute() { runFrame(); }

void ZVStorageReadOp::work(const boost::shared_ptr<ZVStorageOp>& self)
{
    boost::shared_ptr<ZVBuf> data;
    // The flag is tested before m_storage is touched, because the reference may no longer point at
    // a live store once storageGone has run.
    const ZVResult r =
        m_storageGone ? ZV_FAILURE
                      : m_storage.loadBlock(m_block.m_piece, m_block.m_begin, m_block.m_length, &data, !m_plain,
                                            m_encrypter);
    if (!m_completion)
        return;
    if (r == ZV_OK)
        m_completion(boost::static_pointer_cast<ZVStorageReadOp>(self), data, ZV_OK);
    else
        // Every reader holds state until its read comes back, so failures of
        // any kind reach it, in the one failure form.
        m_completion(boost::shared_ptr<ZVStorageReadOp>(), boost::shared_ptr<ZVBuf>(), r);
}

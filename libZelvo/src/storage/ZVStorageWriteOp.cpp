#include "ZVStorageWriteOp.h"

#include "ZVStorage.h"

ZVStorageWriteOp::ZVStorageWriteOp(ZVStorageManager& manager, ZVStorage& storage, unsigned int piece,
                                   const ZVByteRange& data, void* tag, const Completion& completion, bool plain)
    : ZVStorageOp(manager, storage, tag, plain), m_piece(piece), m_completion(completion), m_data(data)
{
}

void ZVStorageWriteOp::execute() { runFrame(); }

void ZVStorageWriteOp::work(const boost::shared_ptr<ZVStorageOp>& self)
{
    const ZVResult r = m_storageGone ? ZV_FAILURE : m_storage.storePiece(m_piece, m_data, !m_plain, m_verify);
    // The completion runs whatever the result: the owner keeps the piece
    // buffer until it hears back.
    if (m_completion)
        m_completion(boost::static_pointer_cast<ZVStorageWriteOp>(self), r);
}

#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVByteRange.h"
#include "ZVResult.h"
#include "ZVStorageOp.h"

// Stores one piece, checked by the caller or, with m_verify, here. The bytes belong to the caller and stay
// unchanged until the completion has run.
class ZVStorageWriteOp : public ZVStorageOp {
public:
    typedef boost::function<void(const boost::shared_ptr<ZVStorageWriteOp>&, ZVResult)> Completion;

    ZVStorageWriteOp(ZVStorageManager& manager, ZVStorage& storage, unsigned int piece, const ZVByteRange& data,
                     void* tag, const Completion& completion, bool plain);

    unsigned int getIndex() const override { return m_piece; }
    void execute() override;

    unsigned int m_piece;
    Completion m_completion;
    ZVByteRange m_data;
    // Check the piece on the disk thread before it is stored; a failure is
    // reported as ZV_ERR_PIECE_HASH and nothing is written.
    bool m_verify = false;

private:
    void work(const boost::shared_ptr<ZVStorageOp>& self) override;
};

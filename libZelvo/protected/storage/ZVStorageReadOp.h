#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVBlock.h"
#include "ZVBuf.h"
#include "ZVResult.h"
#include "ZVStorageOp.h"

class ZVRequest;
class ZVStreamEncrypter;

// Loads one block. On success the completion gets the op, a buffer of exactly
// the block's bytes and ZV_OK; on any failure an empty op, an empty buffer
// and the failure code, so every read ends in exactly one completion.
class ZVStorageReadOp : public ZVStorageOp {
public:
    typedef boost::function<void(const boost::shared_ptr<ZVStorageReadOp>&, const boost::shared_ptr<ZVBuf>&, ZVResult)>
        Completion;

    // request may be null; encrypter null means the transfer's own cipher.
    ZVStorageReadOp(ZVStorageManager& manager, ZVStorage& storage, const ZVBlock& block,
                    boost::shared_ptr<ZVRequest>* request, void* tag, const Completion& completion, bool plain,
                    ZVStreamEncrypter* encrypter);

    unsigned int getIndex() const override { return m_block.m_piece; }
    void execute() override;

    ZVBlock m_block;
    Completion m_completion;
    ZVStreamEncrypter* m_encrypter;
    boost::shared_ptr<ZVRequest> m_request;

private:
    void work(const boost::shared_ptr<ZVStorageOp>& self) override;
};

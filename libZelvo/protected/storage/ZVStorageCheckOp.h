#pragma once

#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVResult.h"
#include "ZVStorageOp.h"

// Checks a run of pieces already on disk (files found without a usable
// record): each is read, hashed and, when it matches, recorded. The
// completion gets one verdict per piece, first to last: ZV_OK (recorded),
// ZV_ERR_PIECE_HASH (not there), ZV_ERR_ABORTED (the check was stopped) or
// the code of a failed read or record.
class ZVStorageCheckOp : public ZVStorageOp {
public:
    typedef boost::function<void(unsigned int first, const std::vector<ZVResult>&)> Completion;

    ZVStorageCheckOp(ZVStorageManager& manager, ZVStorage& storage, unsigned int first, unsigned int last, void* tag,
                     const Completion& completion);

    unsigned int getIndex() const override { return m_first; }
    void execute() override;

    unsigned int m_first;
    unsigned int m_last;
    Completion m_completion;

private:
    void work(const boost::shared_ptr<ZVStorageOp>& self) override;
};

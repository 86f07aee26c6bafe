#pragma once

#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVResult.h"
#include "ZVStorageOp.h"

// Flushes the files of written pieces to the device in one round, then
// records the pieces. The completion gets one result per piece.
class ZVStorageSyncOp : public ZVStorageOp {
public:
    typedef boost::function<void(const std::vector<unsigned int>&, const std::vector<ZVResult>&)> Completion;

    ZVStorageSyncOp(ZVStorageManager& manager, ZVStorage& storage, const std::vector<unsigned int>& pieces,
                    void* tag, const Completion& completion);

    unsigned int getIndex() const override { return m_pieces.empty() ? 0 : m_pieces.front(); }
    void execute() override;

    std::vector<unsigned int> m_pieces;
    Completion m_completion;

private:
    void work(const boost::shared_ptr<ZVStorageOp>& self) override;
};

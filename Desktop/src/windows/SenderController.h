/*
 * Declares the sent list, which fills in the row, table and alert hooks of TransferListController.
 */
#pragma once

#include "TransferListController.h"

// The sent list.
class SenderController : public TransferListController {
public:
    SenderController();
    static SenderController* instance();

    void validateButtons() override;
    void actionDelete() override;
    // Whether any package of the list is being sent.
    bool isTransferring();

protected:
    std::unique_ptr<TransferSubviewController> newRow() override;
    std::unique_ptr<TransferTableView> newTable(ui::RowList& rows) override;
    int clearHistoryAlert() override;
    // tableViewSelectionDidChange passes this to updatePackageInfo, so a complete package is shown
    // in another mode than an unfinished one.
    int infoMode(ZVTransferState& record) const override
    {
        return record.m_state == ZVTransferState::ZV_COMPLETE ? 4 : 3;
    }
};

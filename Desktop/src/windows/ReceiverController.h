#pragma once

#include "TransferListController.h"

// The received list.
class ReceiverController : public TransferListController {
public:
    ReceiverController();
    // The list of the main window; none before the window is loaded.
    static ReceiverController* instance();

    void validateButtons() override;
    void actionDelete() override;

protected:
    // For the channel list, which shares this list's commands.
    explicit ReceiverController(ZVTransferState::ZVTransferDirection direction);
    std::unique_ptr<TransferSubviewController> newRow() override;
    std::unique_ptr<TransferTableView> newTable(ui::RowList& rows) override;
    int infoMode(ZVTransferState& record) const override { return record.m_downloadProgress == 0 ? 1 : 0; }
    // The first steps of the button rule, shared with the channel list;
    // false when nothing is selected (the control is then disabled).
    bool validateCommonButtons(ZVTransferState*& record);
    int clearHistoryAlert() override;
};

#pragma once

#include "ReceiverController.h"

// The channel list: the received list's commands, and segment 3 keeps a
// complete item from the channel's automatic deletion.
class RssController : public ReceiverController {
public:
    RssController();
    static RssController* instance();

    void validateButtons() override;
    void actionKeep();
    // Every row removed, the model untouched; the caller rebuilds the list.
    void clearSubViews();

protected:
    std::unique_ptr<TransferSubviewController> newRow() override;
    std::unique_ptr<TransferTableView> newTable(ui::RowList& rows) override;
    void actionSegment3() override { actionKeep(); }
    int clearHistoryAlert() override;
};

#pragma once

#include "ReceiverSubviewController.h"

// A row of the channel list: a received row with a keep button, which keeps
// a complete item from the channel's automatic deletion, and "QUEUED" for a
// waiting item that waits in the channel queue.
class RssSubviewController : public ReceiverSubviewController {
public:
    void actionKeep();

protected:
    void updateState(ZVTransferState& record, bool needsPassword) override;
    std::string downloadFolder(ZVTransferState& record) override;
    void showWaitingTime(ZVTransferState& record) override;
    void keepClicked() override { actionKeep(); }
};

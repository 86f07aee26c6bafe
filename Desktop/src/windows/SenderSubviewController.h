#pragma once

#include "SenderProgressIndicator.h"
#include "TransferSubviewController.h"

// A row of the sent list: the recipients, packaging and upload progress,
// the upload rate, how often the package was downloaded, and the button
// to forward it.
class SenderSubviewController : public TransferSubviewController {
public:
    SenderSubviewController();
    void actionControls(int segment) override;
    // A resumed send ended: nothing to do, the timer refreshes the row.
    void resumedTransferDidEnd() {}
    SenderProgressIndicator& indicator() { return _progressBar; }

protected:
    void updateState(ZVTransferState& record, bool needsPassword) override;
    bool showsBitTorrentLogo() const override { return false; }
    ImageProgressIndicator& progressBar() override { return _progressBar; }

private:
    void updateDownloadCount(ZVTransferState& record);
    SenderProgressIndicator _progressBar;
};

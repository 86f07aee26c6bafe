#pragma once

#include "ReceiverProgressIndicator.h"
#include "TransferSubviewController.h"

// A row of the received list: the sender, the download's progress, and the
// buttons to start a waiting download, open or forward the files, and see
// an error. It follows the sign-in state for its download button.
class ReceiverSubviewController : public TransferSubviewController {
public:
    ReceiverSubviewController();
    ~ReceiverSubviewController() override;

    void actionDownload() override { startDownload(); }
    void startDownload();
    void downloadToPath(const std::string& folder);
    void actionResumeDownload();
    void actionReveal();
    void actionControls(int segment) override;
    void transferDidEnd() override { display(); }

    void loginComplete();
    void loggedOut();
    void loginFailed();
    ReceiverProgressIndicator& indicator() { return _progressBar; }

protected:
    void updateState(ZVTransferState& record, bool needsPassword) override;
    bool showsBitTorrentLogo() const override { return true; }
    ImageProgressIndicator& progressBar() override { return _progressBar; }
    // The folder a download of this row goes to.
    virtual std::string downloadFolder(ZVTransferState& record);
    // The time field of a waiting record.
    virtual void showWaitingTime(ZVTransferState& record);

    ReceiverProgressIndicator _progressBar;

private:
    plat::NotificationCenter::Token m_tokens[3] = {0, 0, 0};
};

/*
 * Turns a sent record into the fields of its row. updateState lets showSharedState fill the shared
 * ones, adjusts the rest by state, and then copies the paused and packaging flags to the progress
 * bar. The fields persist between refreshes, so what a state leaves alone keeps its value unless
 * showSharedState resets it.
 */
#include "SenderSubviewController.h"

#include "WindowBridge.h"
#include "ZVTransferHelpers.h"

SenderSubviewController::SenderSubviewController()
{
    setUpRow(_progressBar);
    m_fields.shareButton.title = "Forward";
    m_fields.forwarded.text = "Forwarded";
    m_fields.downloadButton.hidden = true;
}

void SenderSubviewController::updateState(ZVTransferState& r, bool needsPassword)
{
    RowFields& f = m_fields;
    const std::string recipients = ZVWideToUtf8(r.m_counterpart);
    f.recipients.text = recipients;
    f.recipients.toolTip = recipients;
    // The rate is passed as a function, so the bridge is asked only if showSharedState calls it.
    // Without a bridge the rate is empty.
    showSharedState(r, r.m_uploadProgress, needsPassword, [&r] {
        return windowBridge() ? windowBridge()->uploadRate(r.m_torrentNumber) : std::string();
    });
    switch (r.m_state) {
    case ZVTransferState::ZV_COMPLETE:
        f.forwarded.hidden = !r.m_forwarded;
        updateDownloadCount(r);
        f.shareButton.hidden = false;
        break;
    case ZVTransferState::ZV_FAILED:
        f.eta.text.clear();
        f.forwarded.hidden = true;
        f.downloads.hidden = true;
        f.shareButton.hidden = true;
        break;
    case ZVTransferState::ZV_PAUSED:
        f.downloads.hidden = true;
        f.shareButton.hidden = true;
        break;
    case ZVTransferState::ZV_ACTIVE:
        // Ends the packaging look once the upload runs.
        f.progress.packaging = false;
        f.forwarded.hidden = true;
        f.downloads.hidden = true;
        f.shareButton.hidden = true;
        break;
    case ZVTransferState::ZV_PACKAGING:
        f.progress.hidden = false;
        f.progress.packaging = true;
        // The bar counts in per mille: 45 percent becomes 450.
        f.progress.value = r.m_packagingPercent * 10.0;
        f.transferPercentage.hidden = false;
        f.transferPercentage.text = "packaging " + std::to_string(r.m_packagingPercent) + "%";
        f.eta.hidden = true;
        f.eta.text.clear();
        f.forwarded.hidden = true;
        f.errorLink.hidden = true;
        f.downloads.hidden = true;
        f.lockIcon.hidden = true;
        f.shareButton.hidden = true;
        break;
    default:
        break;
    }
    // Must follow the switch, which can still change the packaging flag.
    _progressBar.setPaused(f.progress.paused);
    _progressBar.setPackaging(f.progress.packaging);
}

void SenderSubviewController::updateDownloadCount(ZVTransferState& r)
{
    // The count and the account's choice are the model's copies, which the
    // ticks keep up to date: a repaint asks the facade nothing.
    const bool shown = !windowBridge() || windowBridge()->showsDownloadCount();
    // A count of -1 hides the field, while 0 reads "Downloads: 0". A forwarded package shows no
    // count, and without a bridge the account's choice is taken as yes.
    if (!r.m_forwarded && r.m_downloadCount != -1 && shown) {
        m_fields.downloads.hidden = false;
        m_fields.downloads.text = "Downloads: " + std::to_string(r.m_downloadCount);
    } else {
        m_fields.downloads.hidden = true;
    }
}

void SenderSubviewController::actionControls(int segment)
{
    ZVTransferState* r = transfer();
    // Other segments, and a row without a record, are ignored.
    if (r && segment == 0 && windowBridge())
        windowBridge()->showComposerForwarded(r);
}

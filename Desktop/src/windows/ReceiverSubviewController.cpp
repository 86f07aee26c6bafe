/*
 * Keeps one received transfer's row in step with its record and forwards the row's commands to the
 * window bridge. updateState maps the record's state to visible fields, while the login notices
 * adjust the download button between such updates. Commands look the record up first and leave the
 * bridge alone when there is none.
 */
#include "ReceiverSubviewController.h"

#include "ShellContext.h"
#include "Services.h"
#include "UserDefaults.h"
#include "WindowBridge.h"
#include "ZVCiCalls.h"
#include "ZVTransferHelpers.h"

ReceiverSubviewController::ReceiverSubviewController()
{
    setUpRow(_progressBar);
    m_fields.openButton.title = "Open|Forward";
    plat::NotificationCenter& c = plat::NotificationCenter::defaultCenter();
    // The callbacks capture this, so the tokens are kept for the destructor to remove; a notice
    // arriving later would otherwise reach a destroyed row.
    m_tokens[0] = c.addObserver("ZVLoggedOut", [this](const plat::SettingValue&) { loggedOut(); });
    m_tokens[1] = c.addObserver("ZVLoginComplete", [this](const plat::SettingValue&) { loginComplete(); });
    m_tokens[2] = c.addObserver("ZVLoginFailed", [this](const plat::SettingValue&) { loginFailed(); });
    // The notices report only later changes, so the login state at creation has to be read here.
    m_fields.downloadButton.enabled = windowBridge() && windowBridge()->isLoggedIn();
}

ReceiverSubviewController::~ReceiverSubviewController()
{
    for (plat::NotificationCenter::Token t : m_tokens)
        plat::NotificationCenter::defaultCenter().removeObserver(t);
}

void ReceiverSubviewController::updateState(ZVTransferState& r, bool needsPassword)
{
    RowFields& f = m_fields;
    const std::string counterpart = ZVWideToUtf8(r.m_counterpart);
    f.from.text = counterpart;
    f.from.toolTip = counterpart;
    // The shared fields are set first because the switch below overrides some of them. The
    // remaining time is passed as a function, so the bridge is asked only if showSharedState calls
    // it.
    showSharedState(r, r.m_downloadProgress, needsPassword, [&r] {
        return windowBridge() ? windowBridge()->timeRemaining(r.m_torrentNumber) : std::string();
    });
    switch (r.m_state) {
    case ZVTransferState::ZV_WAITING:
        f.progress.hidden = true;
        f.transferPercentage.hidden = false;
        // The text is emptied but the field stays visible, and this happens before showWaitingTime
        // so that nothing set there is lost.
        f.transferPercentage.text.clear();
        f.eta.hidden = true;
        showWaitingTime(r);
        f.downloadButton.hidden = false;
        f.openButton.hidden = true;
        f.errorLink.hidden = true;
        f.lockIcon.hidden = true;
        break;
    case ZVTransferState::ZV_COMPLETE:
        f.downloadButton.hidden = true;
        f.openButton.hidden = false;
        break;
    case ZVTransferState::ZV_FAILED:
        f.eta.hidden = true;
        f.downloadButton.hidden = true;
        f.openButton.hidden = true;
        break;
    case ZVTransferState::ZV_PAUSED:
    case ZVTransferState::ZV_ACTIVE:
        f.downloadButton.hidden = true;
        f.openButton.hidden = true;
        break;
    // States not listed, such as packaging, keep what showSharedState gave them.
    default:
        break;
    }
    _progressBar.setPaused(f.progress.paused);
}

void ReceiverSubviewController::showWaitingTime(ZVTransferState&) {}

std::string ReceiverSubviewController::downloadFolder(ZVTransferState&)
{
    plat::UserDefaults* d = plat::services().defaults;
    return d ? d->stringForKey("kDownloadPath") : std::string();
}

void ReceiverSubviewController::startDownload()
{
    ZVTransferState* r = transfer();
    if (!r)
        return;
    downloadToPath(downloadFolder(*r));
}

void ReceiverSubviewController::downloadToPath(const std::string& folder)
{
    ZVTransferState* r = transfer();
    if (!r)
        return;
    if (windowBridge())
        windowBridge()->startTorrent(r, folder);
    // The button gives way to the progress bar at once, without waiting for the next updateState.
    m_fields.downloadButton.hidden = true;
    m_fields.progress.hidden = false;
    display();
    validateListButtons();
}

void ReceiverSubviewController::actionResumeDownload()
{
    ZVTransferState* r = transfer();
    if (r && windowBridge()) {
        // One command serves both ways: a paused transfer resumes, and one in any other state is
        // paused.
        if (r->m_state == ZVTransferState::ZV_PAUSED)
            windowBridge()->resumeTorrent(r->m_torrentNumber);
        else
            windowBridge()->pauseTorrent(r->m_torrentNumber);
    }
    display();
    validateListButtons();
}

void ReceiverSubviewController::actionReveal()
{
    ZVTransferState* r = transfer();
    if (r && windowBridge())
        windowBridge()->revealTransfer(r);
}

void ReceiverSubviewController::actionControls(int segment)
{
    ZVTransferState* r = transfer();
    if (!r || !windowBridge())
        return;
    // The numbers follow the order of the title "Open|Forward"; any other segment does nothing.
    if (segment == 0)
        windowBridge()->openTransfer(r);
    else if (segment == 1)
        windowBridge()->showComposerForwarded(r);
}

void ReceiverSubviewController::loginComplete()
{
    ZVTransferState* r = transfer();
    if (!r)
        return;
    // Only a waiting transfer can still be downloaded, so for other states the button is hidden
    // instead of enabled.
    if (r->m_state == ZVTransferState::ZV_WAITING)
        m_fields.downloadButton.enabled = true;
    else
        m_fields.downloadButton.hidden = true;
}

void ReceiverSubviewController::loggedOut()
{
    // The button is disabled but not hidden, so a waiting row still shows it and loginComplete can
    // enable it again.
    m_fields.downloadButton.enabled = false;
}

void ReceiverSubviewController::loginFailed()
{
    m_fields.downloadButton.enabled = false;
}

/*
 * Shows one web page in a window that can be skipped once a countdown has run out. showWindow()
 * loads the form, then awakeFromNib() attaches the handlers, loads the page and starts a chain of
 * one-second timers. Skipping, a failed load and a package download all go through complete(),
 * which closes the window; the close handler then gives the controller up for release.
 * setTransfer() and setTimeout() belong before showWindow(), which reads the address and the first
 * label text.
 */
#include "HtmlAdWndController.h"

#include "DesktopSheets.h"
#include "MainWndController.h"
#include "PackageResponse.h"
#include "Services.h"
#include "Shell.h"
#include "ShellContext.h"
#include "WebView.h"
#include "ZVCiCalls.h"
#include "ZVLog.h"
#include "ZVTransferState.h"

namespace {
std::string adCountdownText(int seconds)
{
    return "Skip this ad in " + std::to_string(seconds) + " seconds...";
}
} // namespace

HtmlAdWndController::~HtmlAdWndController()
{
    // The timer and the web view's handlers capture this object, so both are cut off before its
    // members go.
    stopCountdown();
    detachWebView();
}

void HtmlAdWndController::setTransfer(ZVTransferState* record)
{
    // The flag tells a download whose number is 0 from no download at all.
    m_hasTransfer = record != nullptr;
    m_torrentNumber = record ? record->m_torrentNumber : 0;
}

std::string HtmlAdWndController::adAddress() const
{
    ZVCiCalls* ci = DesktopSheets::facade();
    const std::string level = ci ? ci->getSubscriptionParam("brandLevel") : std::string();
    ZVCiTransferRecord status;
    // Evaluated left to right, so the fields of status are read only after getTorrentStatus() has
    // returned true. An address refused below falls through to the ad chosen by brand level.
    if (ci && m_hasTransfer && ci->getTorrentStatus(m_torrentNumber, status) && status.bannerType == 2 &&
        !status.bannerUrl.empty()) {
        // The package names its own ad; only a web page is loaded.
        if (PackageResponse::isWebAddress(status.bannerUrl))
            return status.bannerUrl;
        ZVLOG_OBJ_WARN(this, "Interstitial ad: the package's ad %s is not a web page", status.bannerUrl.c_str());
    }
    return MainWndController::interstitialAddress(level);
}

void HtmlAdWndController::showWindow()
{
    // A second call only brings the window forward; the page and the countdown go on as they are.
    if (m_form) {
        m_form->showKey();
        return;
    }
    m_form = ui::loadForm("HtmlAdWnd");
    if (m_form)
        awakeFromNib();
}

void HtmlAdWndController::awakeFromNib()
{
    ui::Form& f = *m_form;
    f.onAction("_cancelButton", [this] { actionCancel(); });
    f.onAction("_whatButton", [this] { actionWhat(); });
    f.onClose([this] { windowWillClose(); });
    if (ui::WebView* web = f.webView("_htmlWnd")) {
        // Pages of the web only: the ad never reads the user's files.
        web->setLoadPolicy([](const std::string& url, bool) { return PackageResponse::isWebAddress(url); });
        web->onNewWindow([this](const std::string& url) {
            ZVLOG_OBJ_DEBUG(this, "loading URL: %s", url.c_str());
            if (PackageResponse::isWebAddress(url) && plat::services().shell)
                plat::services().shell->openUrl(url);
        });
        // The handlers run inside the view: after the ad is over they only
        // return (the view goes with the window, after they returned).
        web->onDownload([this](const std::string& url, const std::string& type, bool clicked) {
            if (m_completed || !PackageResponse::isPackage(type))
                return;   // never saved
            // The package is handed over before complete() closes the window this handler runs in.
            PackageResponse::offer(url, type, clicked);
            complete();
        });
        web->onLoadFinished([this](bool ok, int status, const std::string&) {
            if (ok || m_completed)
                return;
            ZVLOG_OBJ_DEBUG(this, "didFailLoadWithError: %d", status);
            complete();
        });
    }
    f.setWhiteRounded();
    f.setText("_countdownLabel", adCountdownText(_secsLeft));
    f.setHidden("_countdownLabel", false);
    f.setEnabled("_cancelButton", false);
    // Loaded only after every handler is attached, so the load policy and the failure handler
    // already apply to this first page.
    if (ui::WebView* web = f.webView("_htmlWnd"))
        web->load(adAddress());
    if (plat::RunLoop* loop = plat::services().runLoop)
        m_countdown = loop->after(1.0, [this] {
            // This timer fires once, so its id is cleared first: stopCountdown() must not cancel a
            // timer that has already run.
            m_countdown = 0;
            updateCountdownText();
        });
    f.showKey();
}

void HtmlAdWndController::updateCountdownText()
{
    if (!m_form || m_completed)
        return;
    // With the default of 3 the label reads 3, 2, 1 at one-second steps; the third tick reaches 0,
    // hides the label and enables the skip button.
    --_secsLeft;
    m_form->setText("_countdownLabel", adCountdownText(_secsLeft));
    if (_secsLeft > 0) {
        if (plat::RunLoop* loop = plat::services().runLoop)
            m_countdown = loop->after(1.0, [this] {
                m_countdown = 0;
                updateCountdownText();
            });
        return;
    }
    m_form->setHidden("_countdownLabel", true);
    m_form->setEnabled("_cancelButton", true);
}

void HtmlAdWndController::stopCountdown()
{
    if (m_countdown == 0)
        return;
    if (plat::RunLoop* loop = plat::services().runLoop)
        loop->cancel(m_countdown);
    m_countdown = 0;
}

void HtmlAdWndController::detachWebView()
{
    if (!m_form)
        return;
    if (ui::WebView* web = m_form->webView("_htmlWnd")) {
        // Empty handlers replace the ones that captured this object, so a late event of the view
        // cannot reach it.
        web->setLoadPolicy(ui::WebView::LoadPolicy());
        web->onNewWindow(std::function<void(const std::string&)>());
        web->onDownload(ui::WebView::DownloadHandler());
        web->onLoadFinished(ui::WebView::LoadHandler());
    }
}

void HtmlAdWndController::complete()
{
    if (m_completed)
        return;
    // Set before close(), because closing leads to windowWillClose() and may set off further view
    // events; they then find the ad already over.
    m_completed = true;
    stopCountdown();
    if (m_form)
        m_form->window().close();
}

void HtmlAdWndController::actionCancel()
{
    stopCountdown();
    complete();
}

void HtmlAdWndController::actionWhat()
{
    if (plat::Shell* shell = plat::services().shell)
        shell->openUrl(shellContext().webSiteAddress + "/link/interstitial");
}

void HtmlAdWndController::windowWillClose()
{
    // Also covers a window closed without complete(). The release is deferred because this runs
    // inside a callback of the form that the controller owns.
    m_completed = true;
    stopCountdown();
    SharedWindowController<HtmlAdWndController>::releaseLater(this);
}

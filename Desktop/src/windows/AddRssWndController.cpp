/*
 * Lets the user test a feed address and subscribe to it. Both actions copy the address from the
 * form into _url first, so that member follows what was typed. A test is prepared on the main
 * thread, runs through BackgroundCall and comes back to testFinished(), with m_testing keeping a
 * second one from starting. Subscribing passes two checks, adds the feed with its options, posts
 * FeedsChanged and closes the window. Closing asks for the controller's release.
 */
#include "AddRssWndController.h"

#include "Alert.h"
#include "BackgroundCall.h"
#include "DesktopSheets.h"
#include "Dialogs.h"
#include "MainWndController.h"
#include "NotificationCenter.h"
#include "Services.h"
#include "Shell.h"
#include "ShellContext.h"
#include "Utilities.h"
#include "ZVCiCalls.h"
#include "ZVLog.h"
#include "ZVResult.h"

const char* const AddRssWndController::FeedsChanged = "ZVRSSFeedsChanged";

namespace {

// A function-local static is built on first use, so the callback can be installed at any point of
// the start-up, whatever the order in which static objects are set up.
std::function<void()>& addRssShowGeneralPrefs()
{
    static std::function<void()> show;
    return show;
}

// Seconds the channel test waits for the feed.
const unsigned kAddRssTestSeconds = 60;

} // namespace

void AddRssWndController::setShowGeneralPrefs(std::function<void()> show)
{
    addRssShowGeneralPrefs() = std::move(show);
}

// May come before showWindow(): the address waits in _url and is put into the field when the form
// loads.
void AddRssWndController::setUrl(const std::string& url)
{
    _url = url;
    if (m_form)
        m_form->setText("_rssUrlField", url);
}

void AddRssWndController::showWindow()
{
    // The handlers are attached once, at loading; showing an open window again just brings up the
    // same form with what was typed in it.
    if (!m_form) {
        m_form = ui::loadForm("AddRssWnd");
        if (!m_form)
            return;
        ui::Form& f = *m_form;
        f.onAction("_testButton", [this] { actionTest(); });
        f.onAction("_subscribeButton", [this] { actionSubscribe(); });
        f.onAction("_cancelButton", [this] { actionCancel(); });
        f.onAction("_howLink", [this] { actionHowLink(); });
        f.onAction("_podcastLink", [this] { actionPodcastLink(); });
        f.onClose([this] { windowWillClose(); });
        if (!_url.empty())
            f.setText("_rssUrlField", _url);
    }
    m_form->showKey();
}

// Maps a result code to the alert's title and text. A timeout shares the text of a failed
// connection, and a code without a case of its own is reported as an invalid feed.
std::pair<std::string, std::string> AddRssWndController::testResultText(int result)
{
    switch (result) {
    case ZV_RSS_TEST_HAS_ZELVOS:
        return {"Channel test succeeded", "Success!\nThis is a valid Channel containing Zelvo files."};
    case ZV_RSS_TEST_NO_ZELVOS:
        return {"Channel test succeeded",
                "This is a valid RSS feed but it does not currently contain any Zelvo packages. You can subscribe to "
                "this feed, but no content will be downloaded until the feed publisher adds Zelvo packages."};
    case ZV_RSS_TEST_CONNECT_ERROR:
    case ZV_ERR_TIMEOUT:
        return {"Channel test failed",
                "Zelvo could not connect to this RSS feed (timeout). Please re-enter the RSS feed URL and try again."};
    default:
        return {"Channel test failed", "This is not a valid RSS feed. Please re-enter the RSS feed URL and try again."};
    }
}

void AddRssWndController::actionTest()
{
    if (!m_form || m_testing)
        return;
    _url = m_form->text("_rssUrlField");
    ZVCiCalls* ci = DesktopSheets::facade();
    // Without the facade the answer is given at once, by the same path as a real one, so the user
    // still gets an alert.
    if (ci == nullptr) {
        testFinished(ZV_RSS_TEST_CONNECT_ERROR);
        return;
    }
    // The test waits for the feed on a worker; the window stays usable
    // meanwhile, and one test runs at a time.
    m_testing = true;
    // The button shows the state and m_testing enforces it, since actionTest() can also be called
    // directly. testFinished() undoes both.
    m_form->setEnabled("_testButton", false);
    const std::string url = _url;
    // Prepared here, on the main thread: the worker runs it without the facade.
    BackgroundCall::run(ci->workerRssTestFeed(url, kAddRssTestSeconds), [this](int result) { testFinished(result); },
                        m_token);
}

void AddRssWndController::testFinished(int result)
{
    // Reset before the alert, which is modal, so that the test state is already settled while the
    // alert is up.
    m_testing = false;
    if (m_form)
        m_form->setEnabled("_testButton", true);
    const std::pair<std::string, std::string> text = testResultText(result);
    if (ui::AlertPresenter* alerts = shellContext().alerts) {
        ui::AlertSpec a;
        a.style = ui::AlertSpec::Informational;
        a.messageText = text.first;
        a.informativeText = text.second;
        a.buttons = {"Ok"};
        alerts->runModal(a);
    }
}

void AddRssWndController::actionSubscribe()
{
    if (!m_form)
        return;
    _url = m_form->text("_rssUrlField");
    // The window stays open here, with the address in its field, so the user can fill in the
    // details and subscribe again. The age check below closes it instead.
    if (!HaveDemoInfo()) {
        Dialogs::needDemoInfo();
        if (addRssShowGeneralPrefs())
            addRssShowGeneralPrefs()();
        return;
    }
    if (NotOldEnough()) {
        if (ui::AlertPresenter* alerts = shellContext().alerts) {
            ui::AlertSpec a;
            a.style = ui::AlertSpec::Informational;
            a.messageText = "Add Channel";
            a.informativeText = "You must be 13 or older to subscribe to this channel";
            a.buttons = {"OK"};
            alerts->runModal(a);
        }
        closeWindow();
        return;
    }
    if (!_url.empty()) {
        const bool autoDownload = m_form->isChecked("_automaticDownload");
        // With the box checked, a field value of 5 gives 5 and any fraction is cut off; with the
        // box clear the value is -1. The same number goes to both the add call and the options
        // call.
        const int keep = m_form->isChecked("_autoDelete") ? static_cast<int>(m_form->number("_fifoSize")) : -1;
        if (ZVCiCalls* ci = DesktopSheets::facade()) {
            if (ci->rssAddFeed(_url, keep)) {
                ZVCiFeedRecord feed;
                // The options call also takes the save folder, so the feed's record is read first
                // and its folder is handed back along with the new options.
                ci->rssGetFeedInfo(_url, feed);
                ci->rssSetFeedOptions(_url, autoDownload, keep, feed.saveFolder);
            } else {
                ZVLOG_OBJ_INFO(this, "Add channel: %s was not added", _url.c_str());
            }
        }
        plat::NotificationCenter::defaultCenter().post(FeedsChanged);
    }
    if (MainWndController* main = MainWndController::instance())
        main->showRss();
    closeWindow();
}

void AddRssWndController::actionCancel() { closeWindow(); }

void AddRssWndController::actionHowLink()
{
    if (plat::Shell* shell = plat::services().shell)
        shell->openUrl(shellContext().webSiteAddress + "/link/howzelvoworks_rss");
}

void AddRssWndController::actionPodcastLink()
{
    if (plat::Shell* shell = plat::services().shell)
        shell->openUrl(shellContext().webSiteAddress + "/link/podcasts");
}

void AddRssWndController::closeWindow()
{
    if (m_form)
        m_form->window().close();
}

void AddRssWndController::windowWillClose()
{
    // The form making this call belongs to the controller; deleting the controller right here
    // would destroy the form inside its own callback.
    SharedWindowController<AddRssWndController>::releaseLater(this);
}

/*
 * Runs the expired-package window through its countdown and its buttons. showWindow connects the
 * handlers and starts a one-second timer; countToTen rewrites the text on each tick and, at zero,
 * asks the engine for seeds and reveals OK. OK and Cancel both end in the window's close, whose
 * handler stops the timer and tells the owner. The package name and transfer number have to be set
 * before showWindow.
 */
#include "ExpiredWndController.h"

#include "Services.h"
#include "Shell.h"
#include "ShellContext.h"
#include "TransferListsView.h"
#include "ZVCiCalls.h"
#include "ZVDesktopApp.h"
#include "ZVTransferState.h"
#include "libZelvoController.h"

namespace {

std::string expiredWaitText(int seconds)
{
    return "Checking other sources...\n\n(Please wait " + std::to_string(seconds) + " seconds)";
}

} // namespace

ExpiredWndController::ExpiredWndController(std::unique_ptr<ui::ExpiredWindow> window)
    : m_window(std::move(window)), m_alive(std::make_shared<bool>(true))
{
}

ExpiredWndController::~ExpiredWndController()
{
    *m_alive = false;
    stopTimer();
}

// Can be called repeatedly: the destructor, the end of the countdown and the close all come here,
// and an m_timer of 0 means there is nothing to cancel.
void ExpiredWndController::stopTimer()
{
    if (m_timer == 0)
        return;
    if (plat::RunLoop* loop = plat::services().runLoop)
        loop->cancel(m_timer);
    m_timer = 0;
}

void ExpiredWndController::showWindow()
{
    if (!m_window)
        return;
    // The window's handlers and the timer hold this flag, so a call arriving after the controller
    // is gone does nothing.
    std::shared_ptr<bool> alive = m_alive;
    m_window->onOK([this, alive] {
        if (*alive)
            actionOK();
    });
    m_window->onCancel([this, alive] {
        if (*alive)
            actionCancel();
    });
    m_window->onExplain([this, alive] {
        if (*alive)
            actionExplainLink();
    });
    m_window->onClose([this, alive] {
        if (*alive)
            windowWillClose();
    });
    m_window->setPackageName(ZVDesktopApp::ToUtf8(m_package));
    // OK stays hidden until the countdown is over and the answer is known.
    m_window->setOKHidden(true);
    m_window->setDescription(expiredWaitText(m_secsLeft));
    m_window->showKey();
    if (plat::RunLoop* loop = plat::services().runLoop)
        m_timer = loop->every(1.0, [this, alive] {
            if (*alive)
                countToTen();
        });
}

// Starting from 10, the first tick shows 9 and the ninth shows 1; the tenth reaches 0 and goes on
// to the result.
void ExpiredWndController::countToTen()
{
    --m_secsLeft;
    if (m_secsLeft > 0) {
        m_window->setDescription(expiredWaitText(m_secsLeft));
        return;
    }
    stopTimer();
    libZelvoController* bridge = libZelvoController::instance();
    ZVCiCalls* ci = bridge ? bridge->zvci() : nullptr;
    // Without an engine the count is 0, which leads to the "unavailable" text.
    const int seeds = ci ? ci->getNumSeeds(m_tID) : 0;
    if (seeds > 0)
        m_window->setDescription("You may still be able to download this package from " + std::to_string(seeds) +
                                 " people currently sharing it");
    else
        m_window->setDescription(
            "This package is currently unavailable for download.\n\nPlease contact the sender and ask them to "
            "resend.");
    m_window->setOKHidden(false);
}

void ExpiredWndController::actionOK()
{
    if (m_window)
        m_window->close();
}

// The row is deleted first, while the record still exists; the model drops the record below.
void ExpiredWndController::actionCancel()
{
    libZelvoController* bridge = libZelvoController::instance();
    ZVDesktopApp* app = bridge ? bridge->zvApp() : nullptr;
    ZVTransferState* record = app ? app->GetTransferByID(m_tID, 1) : nullptr;
    if (record && bridge->lists())
        bridge->lists()->deleteItem(TransferListsView::Received, record);
    // The package is gone for good: the model drops every record of it and
    // the facade cancels it with what was received so far.
    if (app)
        app->DeleteTorrent(m_tID, true, false, true);
    if (m_window)
        m_window->close();
}

void ExpiredWndController::actionExplainLink()
{
    if (plat::Shell* shell = plat::services().shell)
        shell->openUrl(shellContext().webSiteAddress + "/link/why_expire");
}

void ExpiredWndController::windowWillClose()
{
    // The countdown belongs to the window: once it is closed nothing may
    // write to it any more.
    stopTimer();
    if (m_closed) {
        // Moved into a local, so that the function being run survives if it deletes this
        // controller and m_closed with it.
        std::function<void()> done = std::move(m_closed);
        done();   // may delete this
    }
}

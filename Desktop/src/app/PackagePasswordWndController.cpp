/*
 * Runs the password prompt for one package: the caller fills in the sender, path, torrent number
 * and starter, then showSheet() makes the window and wires its two buttons back to this object. OK
 * offers the typed text to the facade and starts the transfer only once that is accepted; Cancel
 * just ends the sheet. Both ways out post release() to the main loop, which destroys the shared
 * instance, so that the next prompt begins with fresh fields.
 */
#include "PackagePasswordWndController.h"

#include "Dialogs.h"
#include "PackageStarter.h"
#include "Services.h"
#include "RunLoop.h"
#include "ZVCiCalls.h"
#include "ZVDesktopApp.h"
#include "ZVResult.h"
#include "libZelvoController.h"

namespace {

PackagePasswordWndController::WindowFactory& packagePasswordFactory()
{
    static PackagePasswordWndController::WindowFactory factory;
    return factory;
}

std::unique_ptr<PackagePasswordWndController>& packagePasswordInstance()
{
    static std::unique_ptr<PackagePasswordWndController> instance;
    return instance;
}

} // namespace

void PackagePasswordWndController::setWindowFactory(WindowFactory factory)
{
    packagePasswordFactory() = std::move(factory);
}

PackagePasswordWndController& PackagePasswordWndController::instance()
{
    std::unique_ptr<PackagePasswordWndController>& one = packagePasswordInstance();
    if (!one)
        one.reset(new PackagePasswordWndController());
    return *one;
}

bool PackagePasswordWndController::exists() { return packagePasswordInstance() != nullptr; }

void PackagePasswordWndController::release() { packagePasswordInstance().reset(); }

void PackagePasswordWndController::showSheet()
{
    // The handlers are wired once, when the window is made, and can capture this because m_window
    // belongs to this object. With no factory, or one that returns null, nothing is shown.
    if (!m_window && packagePasswordFactory()) {
        m_window = packagePasswordFactory()();
        if (m_window) {
            m_window->onOK([this] { actionOK(); });
            m_window->onCancel([this] { actionCancel(); });
        }
    }
    if (!m_window)
        return;
    m_window->setSenderText("Need the password? Please contact " + ZVDesktopApp::ToUtf8(m_sender) + ".");
    m_window->beginSheet();
}

void PackagePasswordWndController::actionOK()
{
    libZelvoController* bridge = libZelvoController::instance();
    ZVCiCalls* ci = bridge ? bridge->zvci() : nullptr;
    if (!m_window || ci == nullptr)
        return;
    const std::string password = m_window->password();
    if (ci->setPassword(m_tID, password) != ZV_OK) {
        m_window->clearPassword();
        Dialogs::incorrectPackagePassword();
        return;
    }
    // The facade took the password for this torrent just above, so the start is given an empty
    // one.
    if (m_starter && m_record)
        m_starter->startTorrent(m_record, m_path, std::string());
    m_window->endSheet(1);
    // Released after the handler that brought us here has returned.
    if (plat::RunLoop* loop = plat::services().runLoop)
        loop->postToMain([] { release(); });
}

void PackagePasswordWndController::actionCancel()
{
    if (m_window)
        m_window->endSheet(0);
    if (plat::RunLoop* loop = plat::services().runLoop)
        loop->postToMain([] { release(); });
}

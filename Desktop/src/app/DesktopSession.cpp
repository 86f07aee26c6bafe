/*
 * Signs the user in and out through the bridge's application object, and signs in again after a
 * lost connection. A repeating timer has the bridge check reachability; a positive answer cancels
 * the timer and signs in with the password that loginWithUser kept in memory. The timer handle and
 * the check flag tie these steps together.
 */
#include "DesktopSession.h"

#include "Dialogs.h"
#include "Services.h"
#include "ShellContext.h"
#include "TransferListsView.h"
#include "UserDefaults.h"
#include "ZVDesktopApp.h"
#include "libZelvoController.h"

DesktopSession::DesktopSession(libZelvoController& bridge, std::shared_ptr<std::atomic<bool> > alive)
    : m_bridge(bridge), m_alive(std::move(alive))
{
}

void DesktopSession::signIn()
{
    if (!m_bridge.engineRunning() || m_bridge.shuttingDown())
        return;
    ZVDesktopApp* app = m_bridge.zvApp();
    app->Login(app->GetUserName(), m_pendingPassword, true);
}

void DesktopSession::signOut()
{
    if (!m_bridge.engineRunning() || m_bridge.shuttingDown())
        return;
    ZVDesktopApp* app = m_bridge.zvApp();
    plat::UserDefaults* d = plat::services().defaults;
    TransferListsView* lists = m_bridge.lists();
    if (d && d->boolForKey("kPromptBeforeQuitWithActiveUploads") && lists && lists->isTransferring()) {
        // Any result but 1000 keeps the session: OnLoginSuccessful is called and Logout is not.
        if (Dialogs::okToGoOffline() != 1000) {
            app->OnLoginSuccessful();
            return;
        }
    }
    stopSilentLogin();
    app->Logout(2000);
}

void DesktopSession::setSilentLoginTimer()
{
    // One timer, however often the connection is lost before it returns: a
    // timer per loss signed in once per timer.
    if (m_silentLoginTimer || m_bridge.shuttingDown())
        return;
    // The lambda holds its own share of the flag, so a tick can still read it after this object is
    // gone.
    std::shared_ptr<std::atomic<bool> > alive = m_alive;
    m_silentLoginTimer = plat::services().runLoop->every(15, [this, alive] {
        if (*alive)
            silentLogin();
    });
}

void DesktopSession::stopSilentLogin()
{
    plat::RunLoop* loop = plat::services().runLoop;
    if (m_silentLoginTimer && loop)
        loop->cancel(m_silentLoginTimer);
    m_silentLoginTimer = 0;
}

void DesktopSession::silentLogin()
{
    // The question may take long: it runs on the worker, and a tick that
    // finds one running is dropped.
    if (m_silentCheckRunning)
        return;
    m_silentCheckRunning = true;
    m_bridge.runReachability(true);
}

void DesktopSession::silentLoginAnswer(bool reachable)
{
    // Cleared before the return below; left set, it would make silentLogin drop every later tick.
    m_silentCheckRunning = false;
    // A zero timer means the retry was stopped while the check ran, so the late answer signs
    // nobody in.
    if (!reachable || !m_silentLoginTimer)
        return;
    stopSilentLogin();
    signIn();
}

void DesktopSession::loginWithUser(const std::string& user, const std::string& password)
{
    if (!m_bridge.engineRunning() || m_bridge.shuttingDown())
        return;
    // Kept in memory until the service took the account; stored then.
    m_pendingUser = user;
    m_pendingPassword = password;
    // With both empty, the guest word is remembered as name and password, while Login still
    // receives the empty strings.
    if (user.empty() && password.empty())
        m_pendingUser = m_pendingPassword = shellContext().guestWord;
    m_bridge.zvApp()->Login(user, password, false);
    if (plat::UserDefaults* d = plat::services().defaults)
        d->setValue("kLastUser", plat::SettingValue::text(user));
}

bool DesktopSession::pendingPassword(const std::string& user, std::string& password) const
{
    if (user.empty() || user != m_pendingUser)
        return false;
    password = m_pendingPassword;
    return true;
}

/*
 * Runs the sign-in window, from filling in the stored account to closing after a successful
 * sign-in. There is one controller at a time, made on first use; its window is loaded when first
 * shown, or when a sign-in fails. A sign-in is only started here: the result comes back as a
 * LoginFailed or LoginComplete notification, which restores the form or closes the window. Closing
 * the window gives up the controller, so the next instance() makes a new one.
 */
#include "LoginWndController.h"

#include <mutex>

#include "Alert.h"
#include "Dialogs.h"
#include "KeyChain.h"
#include "NotificationCenter.h"
#include "RunLoop.h"
#include "Services.h"
#include "Shell.h"
#include "ShellContext.h"
#include "UserDefaults.h"
#include "ZVDesktopApp.h"
#include "libZelvoController.h"

const char* const LoginWndController::SigningInStatus = "Please wait while we sign you in...";

namespace {

// Guards the g_controller pointer.
std::mutex g_loginLock;
LoginWndController* g_controller = nullptr;
LoginWndController::WindowFactory g_factory;
// Set by actionLogin and cleared by either result. Being outside the controller, it keeps its
// value when the window closes and another controller is made.
bool g_signingIn = false;

plat::NotificationCenter& loginCenter() { return plat::NotificationCenter::defaultCenter(); }

} // namespace

LoginWndController& LoginWndController::instance()
{
    std::lock_guard<std::mutex> lock(g_loginLock);
    if (g_controller == nullptr)
        g_controller = new LoginWndController();
    return *g_controller;
}

bool LoginWndController::exists()
{
    std::lock_guard<std::mutex> lock(g_loginLock);
    return g_controller != nullptr;
}

// Takes the pointer under the lock but deletes after letting go of it: std::mutex is not
// recursive, so a call to instance() or exists() during the delete would otherwise deadlock.
void LoginWndController::release()
{
    LoginWndController* c = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_loginLock);
        c = g_controller;
        g_controller = nullptr;
    }
    delete c;
}

void LoginWndController::setWindowFactory(WindowFactory factory) { g_factory = std::move(factory); }

bool LoginWndController::signingIn() { return g_signingIn; }

LoginWndController::LoginWndController()
    : m_failedObserver(0), m_completeObserver(0), m_didRegisterPending(false), m_failureShown(std::make_shared<bool>(false))
{
    // Observed from the start, before there is a window, since a failure has to be able to bring
    // the window up. The success observer is added only when the window loads.
    m_failedObserver = loginCenter().addObserver(ZVDesktopApp::LoginFailed, [this](const plat::SettingValue& v) {
        loginFailed(v.toInteger());
    });
}

LoginWndController::~LoginWndController()
{
    loginCenter().removeObserver(m_failedObserver);
    if (m_completeObserver)
        loginCenter().removeObserver(m_completeObserver);
    // Takes the handlers away first, so that the window cannot call into a controller that is
    // being destroyed.
    if (m_window) {
        m_window->onClose(nullptr);
        m_window->onAction(nullptr);
    }
}

// Makes and connects the window once; later calls return true at the first test. Returns false
// when there is no factory or it gives no window, and callers then leave m_window alone.
bool LoginWndController::loadWindow()
{
    if (m_window)
        return true;
    if (!g_factory)
        return false;
    m_window = g_factory();
    if (!m_window)
        return false;
    m_window->onAction([this](ui::LoginWindow::Action a) {
        switch (a) {
        case ui::LoginWindow::Login:
            actionLogin();
            break;
        case ui::LoginWindow::Cancel:
            actionCancel();
            break;
        case ui::LoginWindow::ForgotPassword:
            actionForgotPassword();
            break;
        case ui::LoginWindow::Upgrade:
            actionUpgrade();
            break;
        }
    });
    m_window->onClose([this] { windowWillClose(); });
    awakeFromNib();
    return true;
}

// Must run once per window, as it adds the success observer. The stored user name is also the key
// for finding the password in the keychain.
void LoginWndController::awakeFromNib()
{
    plat::UserDefaults* d = plat::services().defaults;
    const std::string user = d ? d->stringForKey("kZelvoName") : std::string();
    std::string password;
    const bool hasPassword = KeyChain::getPasswordFromKeychainForService("kZelvoClient", user, password);
    m_window->center();
    m_completeObserver = loginCenter().addObserver(ZVDesktopApp::LoginComplete, [this](const plat::SettingValue&) {
        loginComplete();
    });
    // For a stored guest account both fields stay empty, and signing in with both empty means
    // guest again in actionLogin.
    const std::string& guest = shellContext().guestWord;
    // The guest word is never shown.
    if (!user.empty() && user != guest)
        m_window->setUserName(user);
    if (hasPassword && password != guest)
        m_window->setPassword(password);
    m_window->setButton2Enabled(true);
}

void LoginWndController::showWindow()
{
    if (!loadWindow())
        return;
    m_window->show();
}

void LoginWndController::actionLogin()
{
    if (!m_window)
        return;
    g_signingIn = true;
    m_window->setProgressRunning(true);
    m_window->setStatus(SigningInStatus);
    m_window->setLoginViewHidden(true);
    std::string user = m_window->userName();
    std::string password = m_window->password();
    // Only two empty fields mean the guest account; if one is filled in, both go on as typed.
    if (user.empty() && password.empty())
        user = password = shellContext().guestWord;
    // The account is stored once the service took it (the desktop callback
    // of a successful sign-in), never before.
    m_didRegisterPending = true;
    // Queued, so that the window shows its waiting state before the call.
    if (plat::RunLoop* loop = plat::services().runLoop)
        loop->postToMain([user, password] { libZelvoController::loginWithUser(user, password); });
}

void LoginWndController::actionCancel()
{
    // Copied into a local, because the close gives up this controller and the static sign-in call
    // after it must not need any member.
    const std::string guest = shellContext().guestWord;
    if (m_window)
        m_window->close();   // releases this controller
    libZelvoController::loginWithUser(guest, guest);
}

void LoginWndController::actionForgotPassword()
{
    if (plat::Shell* shell = plat::services().shell)
        shell->openUrl(shellSiteLink("https", "/link/recover_password"));
}

void LoginWndController::actionUpgrade()
{
    if (plat::Shell* shell = plat::services().shell)
        shell->openUrl(shellSiteLink("http", "/link/premium"));
}

// Also handles failures of sign-ins that were not started in this window: it is loaded and shown
// if needed, and the alert appears over it.
void LoginWndController::loginFailed(std::int64_t)
{
    if (!loadWindow())
        return;
    if (!m_window->isVisible())
        m_window->show();
    m_window->setProgressRunning(false);
    ui::AlertPresenter* alerts = shellContext().alerts;
    // Failures can repeat while the alert is still open; the flag keeps a second one from being
    // stacked on it.
    if (alerts && !*m_failureShown) {
        ui::AlertSpec a;
        a.messageText = "Sign In Failed!";
        a.informativeText = "Zelvo failed to sign in and cannot connect to the Zelvo network. Please check your "
                            "email and password and try again.";
        a.buttons = {"OK"};
        *m_failureShown = true;
        // The answer holds the flag and not this object, so it may come after the controller is
        // gone.
        std::shared_ptr<bool> shown = m_failureShown;
        alerts->beginSheet(a, m_window.get(), [shown](int) { *shown = false; });
    }
    // Only actionLogin hides the form, so only then does it need to be brought back.
    if (g_signingIn) {
        m_window->setStatus("");
        m_window->setLoginViewHidden(false);
        m_window->setButton2Enabled(true);
    }
    g_signingIn = false;
    m_didRegisterPending = false;
}

// kDidRegister is written only when the sign-in was started with the window's Login button; the
// pending flag tells that apart from other successful sign-ins.
void LoginWndController::loginComplete()
{
    if (m_didRegisterPending)
        if (plat::UserDefaults* d = plat::services().defaults)
            d->setValue("kDidRegister", plat::SettingValue::flag(true));
    // Both flags are reset before the close, which gives up this controller.
    m_didRegisterPending = false;
    g_signingIn = false;
    if (m_window)
        m_window->close();
}

void LoginWndController::windowWillClose()
{
    // The controller goes with its window, after the close has returned.
    {
        std::lock_guard<std::mutex> lock(g_loginLock);
        // If the pointer is no longer ours, release() or an earlier close has already taken charge
        // of deleting this controller, and a second delete must not be posted.
        if (g_controller != this)
            return;
        g_controller = nullptr;
    }
    // Removed now and not in the posted delete, so that a notification arriving in between cannot
    // reach the closed window.
    loginCenter().removeObserver(m_failedObserver);
    if (m_completeObserver)
        loginCenter().removeObserver(m_completeObserver);
    m_failedObserver = m_completeObserver = 0;
    LoginWndController* self = this;
    // Without a run loop (no application running) it stays: the window
    // that is closing still runs its handler.
    if (plat::RunLoop* loop = plat::services().runLoop)
        loop->postToMain([self] { delete self; });
}

#pragma once

// The sign-in window's controller: asks for the account's name and
// password, signs in through the bridge while the progress indicator turns,
// closes when the sign-in succeeds and shows an alert sheet when it fails;
// Cancel signs in as guest. Created at launch without its window, so that a
// failed automatic sign-in brings the window up. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>

#include "LoginWindow.h"

class LoginWndController {
public:
    typedef std::function<std::unique_ptr<ui::LoginWindow>()> WindowFactory;

    // The texts of the window.
    static const char* const SigningInStatus;   // "Please wait while we sign you in..."

    // The one controller, created on first use.
    static LoginWndController& instance();
    static bool exists();
    // Releases the controller (as closing its window does).
    static void release();
    // Builds the window when it is first needed: the Qt backend's, or a
    // test's. Without one no window is shown.
    static void setWindowFactory(WindowFactory factory);

    // Loads the window when needed and brings it to the front.
    void showWindow();
    // The window, null until it is loaded.
    ui::LoginWindow* window() const { return m_window.get(); }
    static bool signingIn();

    void actionLogin();
    void actionCancel();
    void actionForgotPassword();
    void actionUpgrade();
    void loginFailed(std::int64_t result);
    void loginComplete();
    void windowWillClose();

    ~LoginWndController();

private:
    LoginWndController();
    bool loadWindow();
    void awakeFromNib();

    std::unique_ptr<ui::LoginWindow> m_window;
    std::uint64_t m_failedObserver;
    std::uint64_t m_completeObserver;
    bool m_didRegisterPending;
    // Whether a "Sign In Failed!" sheet is open on the window: the silent
    // retries fail again and again, and one sheet says it.
    std::shared_ptr<bool> m_failureShown;
};

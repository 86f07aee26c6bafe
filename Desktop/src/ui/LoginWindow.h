#pragma once

#include <functional>
#include <string>

#include "Window.h"

namespace ui {

// The sign-in window ("LoginWnd"): the account's name and password, a
// status line, the entry view with its buttons (hidden while signing in),
// the progress indicator, and the window's four actions. The toolkit
// builds it; the controller fills and reads it.
class LoginWindow : public Window {
public:
    enum Action { Login, Cancel, ForgotPassword, Upgrade };
    typedef std::function<void(Action)> ActionHandler;
    typedef std::function<void()> CloseHandler;

    virtual std::string userName() const = 0;
    virtual void setUserName(const std::string& text) = 0;
    virtual std::string password() const = 0;
    virtual void setPassword(const std::string& text) = 0;
    virtual std::string status() const = 0;
    virtual void setStatus(const std::string& text) = 0;
    virtual void setLoginViewHidden(bool hidden) = 0;
    virtual bool loginViewHidden() const = 0;
    // The progress indicator shown and turning, or stopped and hidden.
    virtual void setProgressRunning(bool running) = 0;
    virtual bool progressRunning() const = 0;
    virtual void setButton2Enabled(bool enabled) = 0;
    virtual bool button2Enabled() const = 0;
    // Centred on the screen.
    virtual void center() = 0;
    // The window's buttons; and the window closing (by the user or close()).
    virtual void onAction(ActionHandler handler) = 0;
    virtual void onClose(CloseHandler handler) = 0;
};

} // namespace ui

/*
 * Keeps what the sign-in code sets in plain members and hands the same values back, so a test can
 * fill in the fields and then read the outcome. The code registers its handlers through onAction()
 * and onClose(); press() and close() run them, and do nothing more when none was registered.
 */
#pragma once

#include "LoginWindow.h"

namespace ui {

// The sign-in window of the headless tests: fields in memory; press()
// runs a button's action as a click would.
class FakeLoginWindow : public LoginWindow {
public:
    void setTitle(const std::string& t) override { title = t; }
    void show() override { visible = true; ++shown; }
    void close() override
    {
        // A window that is not visible has nothing to close, so the handler runs once per showing.
        // Clearing the flag before the call also makes a close() from inside the handler return
        // here.
        if (!visible)
            return;
        visible = false;
        if (m_close)
            m_close();
    }
    bool isVisible() const override { return visible; }
    Rect frame() const override { return m_frame; }
    void setFrame(const Rect& f) override { m_frame = f; }

    std::string userName() const override { return m_user; }
    void setUserName(const std::string& t) override { m_user = t; }
    std::string password() const override { return m_password; }
    void setPassword(const std::string& t) override { m_password = t; }
    std::string status() const override { return m_status; }
    void setStatus(const std::string& t) override { m_status = t; }
    void setLoginViewHidden(bool h) override { m_hidden = h; }
    bool loginViewHidden() const override { return m_hidden; }
    void setProgressRunning(bool r) override { m_running = r; }
    bool progressRunning() const override { return m_running; }
    void setButton2Enabled(bool e) override { m_button2 = e; }
    bool button2Enabled() const override { return m_button2; }
    void center() override { ++centred; }
    void onAction(ActionHandler h) override { m_action = h; }
    void onClose(CloseHandler h) override { m_close = h; }

    // Runs the action whatever button2Enabled() says; a test that cares about the button's state
    // checks it separately.
    void press(Action a)
    {
        // A copy, so the handler can replace m_action, or release the window, while it is running.
        ActionHandler h = m_action;
        if (h)
            h(a);
    }

    std::string title;
    bool visible = false;
    // Each show() counts, even when the window is already visible.
    int shown = 0, centred = 0;

private:
    Rect m_frame;
    std::string m_user, m_password, m_status;
    bool m_hidden = false, m_running = false, m_button2 = false;
    ActionHandler m_action;
    CloseHandler m_close;
};

} // namespace ui

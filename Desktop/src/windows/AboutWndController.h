#pragma once

// The about window: the product's name and version, the build, the about
// page and credits that scroll by themselves (backwards while Shift is
// held, wrapping to the end). The credits move only while the window
// shows. The menus keep one controller for the run (shared()). Main thread
// only.

#include <memory>
#include <string>

#include "Form.h"
#include "RunLoop.h"

class AboutWndController {
public:
    AboutWndController() = default;
    ~AboutWndController();
    AboutWndController(const AboutWndController&) = delete;
    AboutWndController& operator=(const AboutWndController&) = delete;

    static AboutWndController& shared();
    static void release();

    // Fills the version field (also before the window shows).
    void initSub();
    // Loads the window on first use and shows it; the credits start moving.
    void showWindow();
    void actionCredits();
    void scrollTimer();
    void flagsChanged(bool shift);
    ui::Form* form() const { return m_form.get(); }
    bool scrolling() const { return m_timer != 0; }
    float scrollLocation() const { return m_scrollLocation; }
    int maxScroll() const { return m_maxScroll; }
    float scrollRate() const { return m_scrollRate; }

private:
    void awakeFromNib();
    void windowWillClose();
    void startTimer();
    void stopTimer();

    std::unique_ptr<ui::Form> m_form;
    float m_scrollLocation = 0;
    int m_maxScroll = 0;
    float m_scrollRate = 1.0f;
    plat::RunLoop::TimerId m_timer = 0;
};

#pragma once

// Tells the user that a package being received has expired, waits ten
// seconds while the engine looks for other sources, then says whether
// anyone still shares it. OK keeps the transfer, Cancel removes it. The
// countdown ends with the window: a closed window's timer never fires.
// Main thread only.

#include <functional>
#include <memory>
#include <string>

#include "ExpiredWindow.h"
#include "RunLoop.h"

class ExpiredWndController {
public:
    explicit ExpiredWndController(std::unique_ptr<ui::ExpiredWindow> window);
    ~ExpiredWndController();
    ExpiredWndController(const ExpiredWndController&) = delete;
    ExpiredWndController& operator=(const ExpiredWndController&) = delete;

    void setPackageName(const std::wstring& name) { m_package = name; }
    void setTorrent(unsigned torNo) { m_tID = torNo; }
    // Loads the window and starts the countdown.
    void showWindow();
    void actionOK();
    void actionCancel();
    // The web site's page on why packages expire, in the browser.
    void actionExplainLink();
    // Runs once the window closed (the owner lets go of the controller).
    void onClosed(std::function<void()> done) { m_closed = std::move(done); }
    int secondsLeft() const { return m_secsLeft; }
    bool counting() const { return m_timer != 0; }

private:
    void countToTen();
    void windowWillClose();
    void stopTimer();

    std::unique_ptr<ui::ExpiredWindow> m_window;
    std::wstring m_package;
    unsigned m_tID = 0;
    int m_secsLeft = 10;
    plat::RunLoop::TimerId m_timer = 0;
    std::function<void()> m_closed;
    std::shared_ptr<bool> m_alive;
};

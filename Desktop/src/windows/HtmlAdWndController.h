#pragma once

// The interstitial ad shown when a download starts: a 300 x 250 page in a
// web view that the user may skip after a countdown of three seconds. It
// closes when skipped, when a load fails, and when the page leads to a
// package (which then opens as the banner's do). One controller per ad,
// released when its window closes. The download is kept by its ids and
// looked up at use. Main thread only.

#include <cstdint>
#include <memory>
#include <string>

#include "Form.h"
#include "RunLoop.h"
#include "SharedWindowController.h"

class ZVTransferState;

class HtmlAdWndController {
public:
    HtmlAdWndController() = default;
    ~HtmlAdWndController();
    HtmlAdWndController(const HtmlAdWndController&) = delete;
    HtmlAdWndController& operator=(const HtmlAdWndController&) = delete;

    static HtmlAdWndController& instance() { return SharedWindowController<HtmlAdWndController>::instance(); }
    static HtmlAdWndController* existing() { return SharedWindowController<HtmlAdWndController>::existing(); }
    static void release() { SharedWindowController<HtmlAdWndController>::release(); }

    void setTransfer(ZVTransferState* record);
    void setTimeout(int seconds) { _secsLeft = seconds; }
    int secondsLeft() const { return _secsLeft; }
    bool counting() const { return m_countdown != 0; }
    // Loads the window and the ad, and starts the countdown.
    void showWindow();
    void updateCountdownText();
    void complete();
    void actionCancel();
    void actionWhat();
    ui::Form* form() const { return m_form.get(); }
    // The address of the ad for a download (0: none).
    std::string adAddress() const;

private:
    void awakeFromNib();
    void windowWillClose();
    void stopCountdown();
    void detachWebView();

    std::unique_ptr<ui::Form> m_form;
    bool m_hasTransfer = false;
    std::uint32_t m_torrentNumber = 0;
    int _secsLeft = 3;
    plat::RunLoop::TimerId m_countdown = 0;
    bool m_completed = false;
};

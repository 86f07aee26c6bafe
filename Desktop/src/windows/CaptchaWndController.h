#pragma once

// The captcha sheet: the service's captcha page for this computer in a web
// view. The page reloads when this sheet begins (not when any other sheet
// does); the sheet ends with 1 once the page reaches the service's success
// address and with 0 when the user cancels. Main thread only.

#include <functional>
#include <string>

namespace ui {
class WebView;
}

class CaptchaWndController {
public:
    // The view is the sheet's; it outlives the controller.
    explicit CaptchaWndController(ui::WebView& web);
    ~CaptchaWndController();
    CaptchaWndController(const CaptchaWndController&) = delete;
    CaptchaWndController& operator=(const CaptchaWndController&) = delete;

    // The page of a captcha service address for a node.
    static std::string pageAddress(const std::string& captchaAddress, const std::string& nodeId);
    // The sheet begins on the composer; onEnd receives 1 or 0 once.
    void beginSheet(std::function<void(int)> onEnd);
    void actionOK();
    void actionCancel();
    bool sheetOpen() const { return static_cast<bool>(m_onEnd); }

private:
    void loadFinished(const std::string& url);
    void end(int code);

    ui::WebView& m_web;
    std::function<void(int)> m_onEnd;
};

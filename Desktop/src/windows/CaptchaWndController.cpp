/*
 * Shows the captcha page in a borrowed web view and reports the outcome through one callback.
 * beginSheet() stores the callback and loads the page; each finished load then checks the view's
 * address for success. Success and cancel both go through end(), which empties the callback, so
 * the sheet counts as closed from then on.
 */
#include "CaptchaWndController.h"

#include <memory>

#include "Services.h"
#include "Shell.h"
#include "UserDefaults.h"
#include "WebView.h"
#include "ZVDesktopApp.h"
#include "ZVLog.h"
#include "libZelvoController.h"

namespace {

// Only web addresses leave for the browser; a page must not make the
// client open files or other schemes.
bool captchaWebAddress(const std::string& url)
{
    // The match is case-sensitive, and a text shorter than the prefix simply does not match.
    return url.compare(0, 7, "http://") == 0 || url.compare(0, 8, "https://") == 0;
}

} // namespace

CaptchaWndController::CaptchaWndController(ui::WebView& web) : m_web(web)
{
    m_web.onLoadFinished([this](bool, int, const std::string& url) { loadFinished(url); });
    m_web.onNewWindow([this](const std::string& url) {
        ZVLOG_OBJ_DEBUG(this, "loading URL: %s", url.c_str());
        plat::Shell* shell = plat::services().shell;
        if (shell && captchaWebAddress(url))
            shell->openUrl(url);
    });
}

CaptchaWndController::~CaptchaWndController()
{
    // The view outlives the controller and its handlers hold this, so they are taken out here.
    m_web.onLoadFinished(nullptr);
    m_web.onNewWindow(nullptr);
}

std::string CaptchaWndController::pageAddress(const std::string& captchaAddress, const std::string& nodeId)
{
    return captchaAddress + "?nodeId=" + nodeId;
}

void CaptchaWndController::beginSheet(std::function<void(int)> onEnd)
{
    // Stored before the load, because loadFinished() ignores loads while no callback is set.
    m_onEnd = std::move(onEnd);
    libZelvoController* b = libZelvoController::instance();
    const std::string captcha = b && b->zvApp() ? b->zvApp()->GetCaptchaAddress() : std::string();
    plat::UserDefaults* d = plat::services().defaults;
    m_web.load(pageAddress(captcha, d ? d->stringForKey("kUUID") : std::string()));
}

void CaptchaWndController::actionOK() { m_web.submitForm("captchaForm"); }

void CaptchaWndController::actionCancel() { end(0); }

void CaptchaWndController::loadFinished(const std::string&)
{
    // Any frame's load: the main frame's address tells.
    if (m_onEnd && m_web.url().find("Captcha?action=success") != std::string::npos)
        end(1);
}

void CaptchaWndController::end(int code)
{
    std::function<void(int)> onEnd;
    // Taken out before the call, so a second end finds nothing to run, and the callback itself may
    // begin a new sheet.
    onEnd.swap(m_onEnd);
    if (onEnd)
        onEnd(code);
}

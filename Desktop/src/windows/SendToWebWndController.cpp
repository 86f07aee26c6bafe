/*
 * Shows one page in a window and keeps the view to web addresses. setURL must come before the
 * first showWindow, because the page is loaded only while the form is being built; later calls
 * show the same form again. Closing the window passes the controller to releaseLater.
 */
#include "SendToWebWndController.h"

#include <algorithm>
#include <cctype>

#include "Services.h"
#include "Shell.h"
#include "WebView.h"
#include "ZVLog.h"

bool SendToWebWndController::isWebPage(const std::string& url)
{
    std::string head = url.substr(0, 8);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    const bool scheme = head.compare(0, 7, "http://") == 0 || head.compare(0, 8, "https://") == 0;
    // A host must follow the scheme.
    const size_t host = url.find("//") + 2;
    return scheme && host < url.size() && url[host] != '/';
}

void SendToWebWndController::showWindow()
{
    if (!m_form) {
        // If loading fails, m_form stays null and the next call tries again.
        m_form = ui::loadForm("SendToWebWnd");
        if (!m_form)
            return;
        ui::Form& f = *m_form;
        f.setWhiteRounded();
        f.onAction("_okButton", [this] { actionOK(); });
        // Deleting the controller right here would destroy the form during its own close.
        f.onClose([this] { SharedWindowController<SendToWebWndController>::releaseLater(this); });
        if (ui::WebView* web = f.webView("_web")) {
            web->setLoadPolicy([this](const std::string& url, bool) {
                if (isWebPage(url))
                    return true;
                ZVLOG_OBJ_INFO(this, "Send to web: refused to load %s", url.c_str());
                return false;
            });
            web->onNewWindow([](const std::string& url) {
                if (isWebPage(url) && plat::services().shell)
                    plat::services().shell->openUrl(url);
            });
            // A response the view does not show is never saved.
            web->onDownload([this](const std::string& url, const std::string& type, bool) {
                ZVLOG_OBJ_INFO(this, "Send to web: refused the download of %s (%s)", url.c_str(), type.c_str());
            });
            if (isWebPage(_url))
                web->load(_url);
            else
                ZVLOG_OBJ_WARN(this, "Send to web: the page %s is not a web page", _url.c_str());
        }
    }
    m_form->showKey();
}

void SendToWebWndController::actionOK()
{
    // Closing the window ends its view and whatever it was loading.
    if (m_form)
        m_form->window().close();
}

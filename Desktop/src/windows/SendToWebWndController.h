#pragma once

// The send-to-web window: a web view on the service's page that publishes
// a package on the web. It shows web pages only (http and https), saves no
// download, and hands a page's request for a new window to the browser.
// One controller while the window is open, released when it closes. Main
// thread only.

#include <memory>
#include <string>

#include "Form.h"
#include "SharedWindowController.h"

class SendToWebWndController {
public:
    SendToWebWndController() = default;
    SendToWebWndController(const SendToWebWndController&) = delete;
    SendToWebWndController& operator=(const SendToWebWndController&) = delete;

    static SendToWebWndController& instance() { return SharedWindowController<SendToWebWndController>::instance(); }
    static SendToWebWndController* existing() { return SharedWindowController<SendToWebWndController>::existing(); }
    static void release() { SharedWindowController<SendToWebWndController>::release(); }

    void setURL(const std::string& url) { _url = url; }
    const std::string& url() const { return _url; }
    void showWindow();
    void actionOK();
    ui::Form* form() const { return m_form.get(); }
    // Whether the view may go to url: web pages only.
    static bool isWebPage(const std::string& url);

private:
    std::unique_ptr<ui::Form> m_form;
    std::string _url;
};

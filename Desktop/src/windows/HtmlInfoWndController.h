#pragma once

// The information window: one of the application's HTML pages (the bridge
// names it for a transfer's failure) with OK. One controller while the
// window is open, released when it closes. Main thread only.

#include <memory>
#include <string>

#include "Form.h"
#include "SharedWindowController.h"

class HtmlInfoWndController {
public:
    HtmlInfoWndController() = default;
    HtmlInfoWndController(const HtmlInfoWndController&) = delete;
    HtmlInfoWndController& operator=(const HtmlInfoWndController&) = delete;

    static HtmlInfoWndController& instance() { return SharedWindowController<HtmlInfoWndController>::instance(); }
    static HtmlInfoWndController* existing() { return SharedWindowController<HtmlInfoWndController>::existing(); }
    static void release() { SharedWindowController<HtmlInfoWndController>::release(); }

    void setResource(const std::string& name) { _htmlResource = name; }
    void setTitle(const std::string& title) { m_title = title; }
    void showWindow();
    void actionOK();
    ui::Form* form() const { return m_form.get(); }
    // The text of the application's resource name.type; false when there
    // is none (a name that is not a plain file name never is one).
    static bool readResource(const std::string& name, const std::string& type, std::string& text);

private:
    std::unique_ptr<ui::Form> m_form;
    std::string _htmlResource, m_title;
};

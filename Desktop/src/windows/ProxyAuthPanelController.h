#pragma once

// The proxy sign-in sheet: the proxy's user name and password. OK stores
// the user name in the settings and the password in the credential store
// (never in the settings), marks the proxy as needing them and tells the
// user to restart; Cancel stores nothing. Authenticate is enabled only
// while both fields hold text. The menus keep one panel for the run
// (shared()); the preferences window may show the same one. Main thread
// only.

#include <memory>

#include "Form.h"

class ProxyAuthPanelController {
public:
    ProxyAuthPanelController();
    ~ProxyAuthPanelController();
    ProxyAuthPanelController(const ProxyAuthPanelController&) = delete;
    ProxyAuthPanelController& operator=(const ProxyAuthPanelController&) = delete;

    static ProxyAuthPanelController& shared();
    static void release();

    // Begins the panel as a sheet on the main window.
    void showSheet();
    void actionOK();
    void actionCancel();
    void sheetDidEnd(int returnCode);
    ui::Form* form() const { return m_form.get(); }

private:
    void textDidChange();

    std::unique_ptr<ui::Form> m_form;
};

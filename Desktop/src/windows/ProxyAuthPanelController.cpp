/*
 * Runs a two-field sheet on a form that is loaded once and then reused. Both buttons end the sheet
 * and hand a code to sheetDidEnd, 1 to accept and 0 to cancel. That method reads the fields, and
 * only for 1 does it store them and show the restart notice.
 */
#include "ProxyAuthPanelController.h"

#include "Dialogs.h"
#include "PreferencesWndController.h"
#include "Services.h"
#include "UserDefaults.h"

namespace {
ProxyAuthPanelController* g_proxyPanel = nullptr;
}

ProxyAuthPanelController::ProxyAuthPanelController() {}

ProxyAuthPanelController::~ProxyAuthPanelController()
{
    if (g_proxyPanel == this)
        g_proxyPanel = nullptr;
}

ProxyAuthPanelController& ProxyAuthPanelController::shared()
{
    if (g_proxyPanel == nullptr)
        g_proxyPanel = new ProxyAuthPanelController();
    return *g_proxyPanel;
}

void ProxyAuthPanelController::release()
{
    delete g_proxyPanel;
    g_proxyPanel = nullptr;
}

void ProxyAuthPanelController::showSheet()
{
    if (!m_form) {
        m_form = ui::loadForm("ProxyAuthPanel");
        // After a failed load m_form stays null, so the next call tries to load it again.
        if (!m_form)
            return;
        m_form->onAction("userName", [this] { textDidChange(); });
        m_form->onAction("userPassword", [this] { textDidChange(); });
        m_form->onAction("_authenticateButton", [this] { actionOK(); });
        m_form->onAction("_cancelButton", [this] { actionCancel(); });
    }
    // Each sheet starts empty: no password of an earlier one stays in it.
    m_form->setText("userName", std::string());
    m_form->setText("userPassword", std::string());
    // Brings the button in line with the emptied fields, so the sheet opens with it disabled.
    textDidChange();
    m_form->beginSheet();
}

void ProxyAuthPanelController::textDidChange()
{
    if (m_form)
        m_form->setEnabled("_authenticateButton",
                           !m_form->text("userName").empty() && !m_form->text("userPassword").empty());
}

void ProxyAuthPanelController::actionOK()
{
    // This method is public and can be called without the button, so the rule that both fields
    // hold text is tested again.
    if (!m_form || m_form->text("userName").empty() || m_form->text("userPassword").empty())
        return;
    m_form->endSheet(1);
    sheetDidEnd(1);
}

void ProxyAuthPanelController::actionCancel()
{
    if (!m_form)
        return;
    m_form->endSheet(0);
    sheetDidEnd(0);
}

void ProxyAuthPanelController::sheetDidEnd(int returnCode)
{
    if (!m_form)
        return;
    // Both values are copied before the password field is wiped, and the wipe comes before the
    // code is tested, so cancelling clears it as well.
    const std::string user = m_form->text("userName"), password = m_form->text("userPassword");
    m_form->setText("userPassword", std::string());
    if (returnCode != 1)
        return;
    plat::UserDefaults* d = plat::services().defaults;
    if (d) {
        d->setValue("kProxyUsername", plat::SettingValue::text(user));
        d->setValue("kProxyAuthReq", plat::SettingValue::flag(true));
    }
    PreferencesWndController::storeProxyPassword(user, password);
    Dialogs::dialogProxyRestart();
}

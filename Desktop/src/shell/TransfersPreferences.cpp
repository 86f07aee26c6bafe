/*
 * Drives the upload limit and the advanced proxy sheet. The view reports user actions through one
 * callback, which hands each to its method; limits go on to the host, settings to the shared
 * defaults, and the password through PreferencesWndController. Opening the sheet fills
 * m_oldValues, and both ways of closing it end in sheetDidEnd, which either writes that snapshot
 * back or stores the password. The snapshot must therefore be taken before the sheet is cancelled.
 */
#include "TransfersPreferences.h"

#include "Dialogs.h"
#include "PreferencesHost.h"
#include "PreferencesWndController.h"
#include "Services.h"
#include "UserDefaults.h"

using plat::SettingValue;

namespace {

// Used both to take the snapshot and to restore it, so a new plain setting on the sheet must be
// added here for Cancel to undo it. kUseProxy and the password are handled separately.
const char* const kTransfersSnapshotKeys[] = {"kDefaultPort", "kProxyHost", "kProxyPort", "kProxyUsername"};

} // namespace

TransfersPreferences::TransfersPreferences(std::unique_ptr<ui::TransfersPaneView> view, PreferencesHost* host)
    : m_view(std::move(view)), m_host(host)
{
    // The callback keeps a pointer to this object, so the object must stay at its address for as
    // long as the view can report actions.
    m_view->onAction([this](ui::TransfersPaneView::Action a) {
        switch (a) {
        case ui::TransfersPaneView::ThrottleUpload: actionThrottleUpload(); break;
        case ui::TransfersPaneView::ToggleUpload: actionToggleUpload(); break;
        case ui::TransfersPaneView::ShowAdvanced: actionShowAdvanced(); break;
        case ui::TransfersPaneView::ToggleProxy: actionToggleProxy(); break;
        case ui::TransfersPaneView::OKAdvanced: actionOKAdvancedPanel(); break;
        case ui::TransfersPaneView::CancelAdvanced: actionCancelAdvancedPanel(); break;
        }
    });
}

void TransfersPreferences::awakeFromNib()
{
    PreferencesWndController::bindControls(*m_view);
    std::string password;
    if (PreferencesWndController::proxyPassword(password))
        m_view->setPassword(password);
}

void TransfersPreferences::actionThrottleUpload()
{
    if (m_host)
        m_host->throttleUpload(m_view->uploadBandwidth());
}

void TransfersPreferences::actionToggleUpload()
{
    // Lifting the limit sends the UnlimitedKiB value, not zero; the bandwidth in the view is left
    // as it is and is used again when the limit is turned back on.
    if (m_host)
        m_host->throttleUpload(m_view->uploadLimited() ? m_view->uploadBandwidth() : UnlimitedKiB);
}

void TransfersPreferences::actionShowAdvanced()
{
    plat::UserDefaults* d = plat::services().defaults;
    if (!d)
        return;
    // Entries from an earlier opening must go, because a key missing from the map means that it
    // held nothing.
    m_oldValues.clear();
    for (const char* key : kTransfersSnapshotKeys) {
        const SettingValue v = d->value(key);
        if (!v.isNone())
            m_oldValues[key] = v;
    }
    std::string password;
    if (PreferencesWndController::proxyPassword(password))
        m_oldValues["kProxyPwd"] = SettingValue::text(password);
    // Read as an integer and recorded even when unset, so Cancel writes a number back.
    const std::int64_t useProxy = d->integerForKey("kUseProxy");
    m_oldValues["kUseProxy"] = SettingValue::integer(useProxy);
    m_view->selectProxyItem(static_cast<int>(useProxy));
    PreferencesWndController::refreshBoundControls(*m_view);
    m_view->beginAdvancedSheet();
}

void TransfersPreferences::actionToggleProxy()
{
    // Stored at once, before OK; Cancel relies on the snapshot to undo it.
    if (plat::UserDefaults* d = plat::services().defaults)
        d->setValue("kUseProxy", SettingValue::integer(m_view->selectedProxyTag()));
}

void TransfersPreferences::actionOKAdvancedPanel()
{
    m_view->endAdvancedSheet();
    sheetDidEnd(1);
}

void TransfersPreferences::actionCancelAdvancedPanel()
{
    m_view->endAdvancedSheet();
    sheetDidEnd(0);
}

void TransfersPreferences::sheetDidEnd(int returnCode)
{
    plat::UserDefaults* d = plat::services().defaults;
    if (!d)
        return;
    if (returnCode == 0) {
        // A key that was unset at opening yields a none value, so text typed into a formerly empty
        // field does not survive Cancel.
        auto old = [this](const std::string& key) {
            auto it = m_oldValues.find(key);
            return it == m_oldValues.end() ? SettingValue() : it->second;
        };
        // The password follows its account back first, then takes the old
        // password (none removes it).
        PreferencesWndController::setProxyUsername(old("kProxyUsername").toText());
        for (const char* key : kTransfersSnapshotKeys)
            d->setValue(key, old(key));
        d->setValue("kUseProxy", old("kUseProxy"));
        const std::string password = old("kProxyPwd").toText();
        // The account name is read after the loop above has restored it, so the old password goes
        // to the old account, not to the one typed in the sheet.
        PreferencesWndController::storeProxyPassword(d->stringForKey("kProxyUsername"), password);
        m_view->setPassword(password);
        PreferencesWndController::refreshBoundControls(*m_view);
    } else if (returnCode == 1) {
        // Only the password needs storing here, under the account name now in the settings.
        PreferencesWndController::storeProxyPassword(d->stringForKey("kProxyUsername"), m_view->password());
        Dialogs::dialogPrefsRestart();
    }
}

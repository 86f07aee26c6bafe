#pragma once

#include <map>
#include <memory>
#include <string>

#include "PreferencesWindow.h"
#include "SettingValue.h"

class PreferencesHost;

// The Transfers pane: the upload limit and the advanced sheet with the peer
// port and the proxy. The sheet's fields store their keys as the user types;
// Cancel writes back what they held when the sheet opened, OK stores the
// proxy password in the credential store (never in the settings store) and
// says that a restart applies it. Main thread only.
class TransfersPreferences {
public:
    TransfersPreferences(std::unique_ptr<ui::TransfersPaneView> view, PreferencesHost* host);

    void awakeFromNib();
    ui::TransfersPaneView& view() { return *m_view; }

    void actionThrottleUpload();
    void actionToggleUpload();
    void actionShowAdvanced();
    void actionToggleProxy();
    void actionOKAdvancedPanel();
    void actionCancelAdvancedPanel();
    // The sheet's end: 0 restores the snapshot, 1 keeps the values and
    // stores the password; any other code does nothing.
    void sheetDidEnd(int returnCode);

    // The upload limit meaning none, in KiB per second.
    static const long long UnlimitedKiB = 1048576;

private:
    std::unique_ptr<ui::TransfersPaneView> m_view;
    PreferencesHost* m_host;
    // The key (or "kProxyPwd" for the password) and what it held; a key
    // missing here held nothing.
    std::map<std::string, plat::SettingValue> m_oldValues;
};

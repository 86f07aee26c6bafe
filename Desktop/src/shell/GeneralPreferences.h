#pragma once

#include <functional>
#include <memory>
#include <string>

#include "PreferencesWindow.h"

class PreferencesHost;

// The General pane: start at login (the XDG autostart entry), the account's
// edition, the demographics the channel subscriptions ask for, the bound
// check boxes, and the revert to the initial values. Main thread only.
class GeneralPreferences {
public:
    // host may be null; reverted runs after a revert (the window refreshes
    // its other panes).
    GeneralPreferences(std::unique_ptr<ui::GeneralPaneView> view, PreferencesHost* host,
                       std::function<void()> reverted);

    void awakeFromNib();
    void initSub();
    ui::GeneralPaneView& view() { return *m_view; }

    void actionAutoStart();
    void actionCountry();
    void actionYear();
    void actionSex();
    void actionUpgrade();
    void actionMyAccount();
    void revertToDefaults();
    void actionRegister() {}
    void actionEditProfile() {}

    // The application's autostart entry: on writes it, off removes it; the
    // store is written to disk.
    static void setStartOnStart(bool on);
    static bool startsOnStart();
    // The years of the pop-up after "-- Select --": 2007 down to 1901.
    static const int FirstYear = 2007;
    static const int LastYear = 1901;

private:
    std::unique_ptr<ui::GeneralPaneView> m_view;
    PreferencesHost* m_host;
    std::function<void()> m_reverted;
};

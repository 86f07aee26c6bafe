#pragma once

// What the preference panes need of the layers above the shell: the
// application model's managed cache and guest flag, the lists' clearing,
// the bridge's upload limit and the add-channel window. The running client
// installs its implementation (PreferencesWndController::setHost); while none
// is installed the panes show an empty cache and change nothing there. Main
// thread only.
class PreferencesHost {
public:
    enum History { Received, Sent, Channels };

    virtual ~PreferencesHost() {}
    // The guest account is signed in.
    virtual bool isGuest() = 0;
    // KiB per second.
    virtual void throttleUpload(long long kibPerSecond) = 0;
    // The managed cache's size in KiB, and its removal with its files.
    virtual long long managedCacheKBytes() = 0;
    virtual void clearManagedCache() = 0;
    // Asks the user and clears that list's history.
    virtual void clearHistory(History which) = 0;
    virtual void showAddChannelWindow() = 0;
};

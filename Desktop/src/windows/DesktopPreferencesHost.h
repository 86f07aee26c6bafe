#pragma once

#include <functional>

#include "PreferencesHost.h"

class libZelvoController;

// The preference panes' way to the running client: the application model's
// managed cache and guest flag, the three lists' clearing, the bridge's
// upload limit and the add-channel window. Main thread only.
class DesktopPreferencesHost : public PreferencesHost {
public:
    // bridge is not owned; showAddChannel opens the add-channel window
    // (none: the command shows nothing).
    explicit DesktopPreferencesHost(libZelvoController& bridge, std::function<void()> showAddChannel = nullptr)
        : m_bridge(bridge), m_showAddChannel(std::move(showAddChannel))
    {
    }
    void setShowAddChannel(std::function<void()> show) { m_showAddChannel = std::move(show); }
    bool isGuest() override;
    void throttleUpload(long long kibPerSecond) override;
    long long managedCacheKBytes() override;
    void clearManagedCache() override;
    void clearHistory(History which) override;
    void showAddChannelWindow() override;

private:
    libZelvoController& m_bridge;
    std::function<void()> m_showAddChannel;
};

#pragma once

#include <functional>
#include <string>

// The application's icon, online or offline: on this desktop the icon of
// its windows (where the Dock of other systems shows it). The running
// client installs what shows it; the first installation shows the offline
// icon, as the launch does before the first sign-in. Main thread only.
class DockController {
public:
    typedef std::function<void(const std::string& imageName)> IconSink;
    static void setIconSink(IconSink sink);
    // "ZelvoOff" when offline, "Zelvo" otherwise.
    static void updateDockIconWithOfflineStatus(bool offline);
};

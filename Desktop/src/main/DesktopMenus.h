#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MenuWindows.h"

class DesktopMainWindow;
class DesktopPreferencesHost;
class MainMenuController;
class libZelvoController;
namespace ui {
class ImageLoader;
class QtMenu;
class QtMenuPopUp;
class QtPreferencesFactory;
}

// The menus of the running client put together: the application's menus in
// the main window's menu bar, the status item (a tray icon) with its menu
// and the online-status items at its top, the preferences window over the
// Qt panes, and the application icon. Made after the main window and gone
// before it. Main thread only.
class DesktopMenus : public MenuWindows {
public:
    // preferencesFile: the settings store's file; quit: the application's quit path.
    DesktopMenus(DesktopMainWindow& mainWindow, libZelvoController& bridge, ui::ImageLoader& images,
                 const std::string& preferencesFile, std::function<void()> quit);
    ~DesktopMenus() override;
    DesktopMenus(const DesktopMenus&) = delete;
    DesktopMenus& operator=(const DesktopMenus&) = delete;

    MainMenuController& controller() { return *m_controller; }

    // The about window and the bug-report form come with the client's small
    // windows; until they are installed these show nothing.
    void setAboutHandler(std::function<void()> h) { m_about = std::move(h); }
    void setBugReportHandler(std::function<void(int)> h) { m_bugReport = std::move(h); }
    // The add-channel window, which the Channels pane's "Add Channel..." opens.
    void setAddChannelHandler(std::function<void()> h);
    void showAboutWindow() override;
    void showBugReport(int reportType) override;
    void showComposer(int sendType) override;

private:
    libZelvoController& m_bridge;
    std::unique_ptr<ui::QtPreferencesFactory> m_prefsFactory;
    std::unique_ptr<DesktopPreferencesHost> m_prefsHost;
    std::shared_ptr<ui::QtMenu> m_dockMenu;
    std::unique_ptr<ui::QtMenuPopUp> m_onlineStatus;
    std::vector<std::shared_ptr<ui::QtMenu> > m_menus;
    std::unique_ptr<MainMenuController> m_controller;
    std::function<void()> m_about;
    std::function<void(int)> m_bugReport;
};

#pragma once

#include <memory>

#include "DesktopWindowBridge.h"
#include "MainWindow.h"
#include "MainWindowLists.h"
#include "MainWndController.h"
#include "QtMainWindow.h"
#include "ReceiverController.h"
#include "RssController.h"
#include "SenderController.h"
#include "ZVWindow.h"

namespace ui {
class ImageLoader;
}
class libZelvoController;

// The main window of the running client, put together: the three list
// controllers over the Qt window's row lists and buttons, the window's
// controller over its tabs, toolbar and banner, the hidden keys and the
// show gate. lists() is what the bridge's callbacks are given
// (libZelvoController::setLists). Main thread only.
class DesktopMainWindow {
public:
    explicit DesktopMainWindow(ui::ImageLoader* images);
    ~DesktopMainWindow();
    DesktopMainWindow(const DesktopMainWindow&) = delete;
    DesktopMainWindow& operator=(const DesktopMainWindow&) = delete;

    ReceiverController& received() { return m_received; }
    SenderController& sent() { return m_sent; }
    RssController& channels() { return m_channels; }
    MainWndController& controller() { return m_controller; }
    MainWindow& mainWindow() { return *m_mainWindow; }
    TransferListsView& lists() { return *m_lists; }
    ui::QtMainWindow& qt() { return *m_qt; }
    ZVWindow& fading() { return *m_fading; }
    // Connects the window to the running client: the windows' bridge over
    // the engine bridge, and the lists given to the bridge's callbacks.
    // Undone when the window goes.
    void install(libZelvoController& bridge);
    // The windows' bridge once installed (null before), for the composer.
    DesktopWindowBridge* windowBridge() { return m_windowBridge.get(); }

private:
    ReceiverController m_received;
    SenderController m_sent;
    RssController m_channels;
    MainWndController m_controller;
    std::unique_ptr<ui::QtMainWindow> m_qt;
    std::unique_ptr<MainWindow> m_mainWindow;
    std::unique_ptr<MainWindowLists> m_lists;
    std::unique_ptr<ZVWindow> m_fading;
    std::unique_ptr<DesktopWindowBridge> m_windowBridge;
    libZelvoController* m_installed = nullptr;
};

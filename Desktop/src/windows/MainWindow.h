#pragma once

#include <string>

namespace ui {
class Window;
}

// The main window's own behaviour: the developers' hidden keys, and the
// gate that keeps it off screen until the engine has started.
class MainWindow {
public:
    explicit MainWindow(ui::Window& window) : m_window(window) {}
    // A key with its modifiers and characters; false when the window's
    // usual key handling should have it.
    bool keyDown(bool control, bool shift, const std::string& characters);
    // Brings the window forward when the bridge allows it; otherwise lets
    // the next request through and drops this one.
    bool makeKeyAndOrderFront();
    // The engine's log file the K key opens.
    static std::string logFilePath();

private:
    bool mayShow();
    ui::Window& m_window;
};

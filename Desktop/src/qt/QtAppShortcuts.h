#pragma once

#include <functional>

#include <QObject>

namespace ui {

// The standard keys of a Linux desktop in every window of the client, not
// only where a menu bar holds them: Ctrl+Q quits (through the quit
// question), Ctrl+W closes the window, Esc closes a window that is not the
// main one (a dialog keeps its own Esc), and Ctrl+, opens the preferences.
// Installed on the application; the keys a focused widget or a window's
// own shortcut takes never reach it.
class QtAppShortcuts : public QObject {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> quit;
        std::function<void()> preferences;
        // The window Esc leaves open (the main window); may be null.
        std::function<QWidget*()> mainWindow;
    };
    explicit QtAppShortcuts(const Actions& actions, QObject* parent = nullptr);
    ~QtAppShortcuts() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Actions m_actions;
};

} // namespace ui

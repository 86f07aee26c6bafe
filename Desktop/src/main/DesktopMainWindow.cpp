/*
 * Assembles the main window and ties it to the running client. The constructor makes the Qt window
 * over the list controllers' table views, then hands that window's lists and buttons back to the
 * same controllers, so each side knows the other. install() then publishes the window bridge and
 * the lists, and the destructor withdraws them before taking the window apart.
 */
#include "DesktopMainWindow.h"

#include "libZelvoController.h"

DesktopMainWindow::DesktopMainWindow(ui::ImageLoader* images)
{
    m_qt.reset(new ui::QtMainWindow(m_received.tableViewController(), m_sent.tableViewController(),
                                    m_channels.tableViewController(), images));
    ui::QtMainWindow& w = *m_qt;
    m_received.awakeFromNib(w.list(ui::QtMainWindow::Received), w.controls(ui::QtMainWindow::Received));
    m_sent.awakeFromNib(w.list(ui::QtMainWindow::Sent), w.controls(ui::QtMainWindow::Sent));
    m_channels.awakeFromNib(w.list(ui::QtMainWindow::Channels), w.controls(ui::QtMainWindow::Channels));
    MainWindowParts parts;
    parts.window = &w.window();
    parts.tabs = &w.tabs();
    parts.toolbar = &w.toolbar();
    parts.receiverControls = &w.controlGroup(ui::QtMainWindow::Received);
    parts.senderControls = &w.controlGroup(ui::QtMainWindow::Sent);
    parts.rssControls = &w.controlGroup(ui::QtMainWindow::Channels);
    parts.banner = &w.banner();
    parts.logo = &w.logo();
    m_controller.awakeFromNib(parts);
    m_mainWindow.reset(new MainWindow(w.window()));
    MainWindow* main = m_mainWindow.get();
    // The handler keeps a plain pointer to the MainWindow, so m_mainWindow must not be replaced
    // while the window can still deliver keys.
    w.setKeyHandler([main](bool control, bool shift, const std::string& chars) {
        return main->keyDown(control, shift, chars);
    });
    m_lists.reset(new MainWindowLists(m_received, m_sent, m_channels, m_controller, *m_mainWindow));
    QMainWindow* qw = w.widget();
    m_fading.reset(new ZVWindow(w.window(), [qw](double alpha) { qw->setWindowOpacity(alpha < 0 ? 0 : alpha); }));
}

void DesktopMainWindow::install(libZelvoController& bridge)
{
    m_windowBridge.reset(new DesktopWindowBridge(bridge));
    setWindowBridge(m_windowBridge.get());
    bridge.setLists(m_lists.get());
    // Remembered for the destructor, so the bridge has to outlive this object.
    m_installed = &bridge;
}

DesktopMainWindow::~DesktopMainWindow()
{
    if (m_installed) {
        // Withdrawn only if still ours: lists or a window bridge set by someone else since then
        // stay in place.
        if (m_installed->lists() == m_lists.get())
            m_installed->setLists(nullptr);
        if (windowBridge() == m_windowBridge.get())
            setWindowBridge(nullptr);
    }
    // The window's widgets go before the controllers whose rows they draw.
    m_fading.reset();
    m_lists.reset();
    m_mainWindow.reset();
    m_qt.reset();
}

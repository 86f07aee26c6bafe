/*
 * Puts together the menu bar, the dock menu, the tray icon and the preferences window, and answers
 * the menu controller's requests to open windows. The constructor registers the preferences
 * factory, its host and the icon sink in process-wide slots, then gives the controller the parts
 * it builds menus with. Menus run their enabling rules as they open. The destructor drops the
 * controller first and empties those slots while the objects behind them still exist.
 */
#include "DesktopMenus.h"

#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QSystemTrayIcon>

#include "DesktopMainWindow.h"
#include "DesktopPreferencesHost.h"
#include "DesktopComposer.h"
#include "DockController.h"
#include "MainMenuController.h"
#include "PreferencesWndController.h"
#include "QtControls.h"
#include "QtMenuPopUp.h"
#include "QtPainter.h"
#include "QtPreferencesWindow.h"
#include "ShellWindows.h"
#include "libZelvoController.h"

DesktopMenus::DesktopMenus(DesktopMainWindow& mainWindow, libZelvoController& bridge, ui::ImageLoader& images,
                           const std::string& preferencesFile, std::function<void()> quit)
    : m_bridge(bridge)
{
    // Kept as a plain pointer by the icon sink and the tray icon factory, so the image loader must
    // outlive this object.
    ui::ImageLoader* loader = &images;
    m_prefsFactory.reset(new ui::QtPreferencesFactory(loader));
    m_prefsHost.reset(new DesktopPreferencesHost(bridge));
    PreferencesWndController::setFactory(m_prefsFactory.get());
    PreferencesWndController::setHost(m_prefsHost.get());

    DockController::setIconSink([loader](const std::string& name) {
        auto img = loader->load(name, false);
        // An image that is missing or is not a QtImage fails the cast and leaves the application
        // icon as it was.
        if (const ui::QtImage* qi = dynamic_cast<const ui::QtImage*>(img.get()))
            QApplication::setWindowIcon(QIcon(QPixmap::fromImage(qi->image())));
    });

    m_controller.reset(new MainMenuController());
    m_controller->setWindows(this);
    MainMenuController* menus = m_controller.get();
    QMenuBar* bar = mainWindow.qt().widget()->menuBar();
    MainMenuParts parts;
    parts.newMenu = [this, bar, menus](const std::string& title) {
        QMenu* q = bar->addMenu(ui::plainTitle(title));
        // The enabling rules run as the menu opens, as its items are seen.
        QObject::connect(q, &QMenu::aboutToShow, q, [menus] { menus->validateMenus(); });
        std::shared_ptr<ui::QtMenu> m = std::make_shared<ui::QtMenu>(q);
        // A second owner beside the caller: the wrapper lives until the destructor clears m_menus,
        // even if the caller drops its own.
        m_menus.push_back(m);
        return m;
    };
    m_dockMenu = std::make_shared<ui::QtMenu>();
    QObject::connect(m_dockMenu->menu(), &QMenu::aboutToShow, m_dockMenu->menu(), [menus] { menus->validateMenus(); });
    m_onlineStatus.reset(new ui::QtMenuPopUp(m_dockMenu->menu(), 3, loader));
    parts.dockMenu = m_dockMenu;
    parts.onlineStatus = m_onlineStatus.get();
    parts.newStatusItem = [loader]() -> std::unique_ptr<ui::TrayIcon> {
        return std::unique_ptr<ui::TrayIcon>(new ui::QtTrayIcon(loader));
    };
    parts.preferencesFile = preferencesFile;
    parts.quit = std::move(quit);
    m_controller->awakeFromNib(parts);
    // The dock menu, with the online-status items ("Premium Sign In" among
    // them), hangs on the tray icon; a desktop with no tray would leave a
    // user no way to sign in with an account, so the menu bar carries it.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        // Before Help, which a menu bar ends with.
        m_dockMenu->menu()->setTitle(QStringLiteral("Status"));
        // Read after awakeFromNib(), which was handed newMenu to fill the bar; any earlier and
        // there might be no last menu to insert before. With the menus A, B and Help, the result
        // is A, B, Status, Help.
        const QList<QAction*> tops = bar->actions();
        if (tops.isEmpty())
            bar->addMenu(m_dockMenu->menu());
        else
            bar->insertMenu(tops.back(), m_dockMenu->menu());
    }
}

DesktopMenus::~DesktopMenus()
{
    // The controller goes first because it was given plain pointers to this object and to
    // m_onlineStatus, which must not disappear under it.
    m_controller.reset();
    DockController::setIconSink(nullptr);
    // The factory and the host are members destroyed after this body, so the static pointers to
    // them are cleared here.
    PreferencesWndController::setFactory(nullptr);
    PreferencesWndController::setHost(nullptr);
    m_onlineStatus.reset();
    m_dockMenu.reset();
    m_menus.clear();
}

void DesktopMenus::setAddChannelHandler(std::function<void()> h) { m_prefsHost->setShowAddChannel(std::move(h)); }

void DesktopMenus::showAboutWindow()
{
    if (m_about)
        m_about();
}

void DesktopMenus::showBugReport(int reportType)
{
    if (m_bugReport)
        m_bugReport(reportType);
}

// An existing DesktopComposer opens with the requested send type. Without one, the bridge's
// windows open a composer with an empty file list, and sendType is not passed on. With neither,
// nothing opens.
void DesktopMenus::showComposer(int sendType)
{
    if (DesktopComposer* composer = DesktopComposer::instance()) {
        composer->showComposerEmpty(sendType);
        return;
    }
    if (ShellWindows* w = m_bridge.windows())
        w->showComposerWithFiles(std::vector<std::string>());
}

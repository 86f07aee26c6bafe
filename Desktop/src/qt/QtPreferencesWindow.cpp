/*
 * Implements the preferences window as a main window with a toolbar of pane items above a plain
 * holder widget, and a factory that creates the window and its panes. A click checks an item and
 * runs the function given with it; the visible pane changes only through setContentView, and the
 * window's size through setFrame and setMinSize. The panes' widgets are borrowed: they are placed
 * in the holder while in use but belong to their pane objects. Closing is reported through
 * closed().
 */
#include "QtPreferencesWindow.h"

#include <QAction>
#include <QActionGroup>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>
#include <QToolBar>

#include "QtControls.h"
#include "QtGeneralPane.h"
#include "QtPainter.h"
#include "QtPreferencePane.h"
#include "QtRssPane.h"
#include "QtStoragePane.h"
#include "QtTransfersPane.h"

namespace ui {

namespace {

// The top-level widget: tells its window when the user closes it.
class QtPreferencesMainWindow : public QMainWindow {
public:
    explicit QtPreferencesMainWindow(QtPreferencesWindow& owner) : m_owner(owner) {}

protected:
    void closeEvent(QCloseEvent* e) override
    {
        // The base class handles the event first, and only an accepted close is reported.
        // QWidget::close sends the same event, so a close from code is reported as well as one by
        // the user.
        QMainWindow::closeEvent(e);
        if (e->isAccepted())
            m_owner.closed();
    }

private:
    QtPreferencesWindow& m_owner;
};

QIcon prefsIconOf(ImageLoader* images, const std::string& name)
{
    auto img = images ? images->load(name, false) : nullptr;
    // A dynamic_cast of null is null, so this one test covers a missing loader, an unknown name
    // and an image of another class. In each case the item gets an empty icon and shows just its
    // label.
    const QtImage* qi = dynamic_cast<const QtImage*>(img.get());
    return qi ? QIcon(QPixmap::fromImage(qi->image())) : QIcon();
}

} // namespace

QtPreferencesWindow::QtPreferencesWindow(ImageLoader* images) : m_images(images)
{
    m_window = new QtPreferencesMainWindow(*this);
    m_window->setObjectName(QStringLiteral("PreferencesWnd"));
    m_bar = m_window->addToolBar(QStringLiteral("PrefsWndToolbar"));
    m_bar->setObjectName(QStringLiteral("PrefsWndToolbar"));
    m_bar->setMovable(false);
    m_bar->setFloatable(false);
    m_bar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    m_bar->setIconSize(QSize(32, 32));
    // No user customisation: the bar cannot be hidden from its menu.
    m_bar->toggleViewAction()->setVisible(false);
    m_window->setContextMenuPolicy(Qt::NoContextMenu);
    m_group = new QActionGroup(m_bar);
    // At most one item is checked at a time. None is checked until the user clicks one or
    // selectToolbarItem is called, so selectedToolbarItem can return an empty string.
    m_group->setExclusive(true);
    m_holder = new QWidget(m_window);
    m_window->setCentralWidget(m_holder);
    m_window->resize(520, 400);
}

QtPreferencesWindow::~QtPreferencesWindow()
{
    if (m_window) {
        m_window->hide();
        // The panes' widgets belong to their panes, which may outlive us.
        for (QObject* o : m_holder->children())
            if (QWidget* w = qobject_cast<QWidget*>(o)) {
                w->hide();
                w->setParent(nullptr);
            }
        delete m_window;
    }
}

void QtPreferencesWindow::addItem(const std::string& id, const std::string& label, const std::string& image,
                                  std::function<void()> action)
{
    QAction* a = m_bar->addAction(prefsIconOf(m_images, image), plainTitle(label));
    a->setCheckable(true);
    // selectedToolbarItem reads the id back from the object name, so nothing else may rename the
    // action.
    a->setObjectName(QString::fromStdString(id));
    m_group->addAction(a);
    if (action)
        QObject::connect(a, &QAction::triggered, m_window, [action] { action(); });
    m_items[id] = a;
}

void QtPreferencesWindow::setItemEnabled(const std::string& id, bool enabled)
{
    auto it = m_items.find(id);
    if (it != m_items.end())
        it->second->setEnabled(enabled);
}

QAction* QtPreferencesWindow::toolbarAction(const std::string& id) const
{
    auto it = m_items.find(id);
    return it == m_items.end() ? nullptr : it->second;
}

void QtPreferencesWindow::selectToolbarItem(const std::string& id)
{
    // setChecked does not emit triggered, so selecting by code highlights the item without running
    // its function. An unknown id leaves the selection as it is.
    if (QAction* a = toolbarAction(id))
        a->setChecked(true);
}

std::string QtPreferencesWindow::selectedToolbarItem() const
{
    QAction* a = m_group->checkedAction();
    return a ? a->objectName().toStdString() : std::string();
}

void QtPreferencesWindow::setTitle(const std::string& title) { m_window->setWindowTitle(QString::fromStdString(title)); }

void QtPreferencesWindow::show() { m_window->show(); }

void QtPreferencesWindow::close()
{
    // A window that is already hidden is left alone, so a second call does not run the close
    // handler again.
    if (m_window && m_window->isVisible())
        m_window->close();
}

bool QtPreferencesWindow::isVisible() const { return m_window && m_window->isVisible(); }

Rect QtPreferencesWindow::frame() const
{
    // geometry() leaves out the title bar and borders, and setFrame sets that same rectangle, so a
    // frame read here can be passed back without the window creeping. The y coordinate grows
    // downward.
    const QRect g = m_window->geometry();
    return Rect(g.x(), g.y(), g.width(), g.height());
}

void QtPreferencesWindow::setFrame(const Rect& r)
{
    // The last pane's minimum would hold a smaller pane's window at its size;
    // the controller sets the new pane's minimum after the resize.
    m_window->setMinimumSize(0, 0);
    m_window->setGeometry(static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(r.width),
                          static_cast<int>(r.height));
}

// The bar's size hint is used because its real height is settled only when the window is laid out.
// With a window 400 high and a hint of 60, the content gets 340.
double QtPreferencesWindow::contentHeight() const
{
    // The toolbar is all the chrome inside the window's geometry.
    return m_window->height() - m_bar->sizeHint().height();
}

void QtPreferencesWindow::setContentView(PreferencePaneView* view)
{
    m_content = view;
    QWidget* w = view ? QtPreferencePane::widgetOf(view) : nullptr;
    // The previous pane is only hidden and stays a child of the holder, so returning to it needs
    // no new parent. Setting the same pane again skips the hiding and so avoids a flicker.
    if (m_shown && m_shown != w)
        m_shown->hide();
    m_shown = w;
    if (!w)
        return;
    if (w->parentWidget() != m_holder)
        w->setParent(m_holder);
    // The holder has no layout, so the pane is placed by hand and does not follow the window's
    // size. The show() after this is required, because setParent hides a widget.
    w->move(0, 0);
    w->show();
}

void QtPreferencesWindow::setMinSize(double width, double height)
{
    m_window->setMinimumSize(static_cast<int>(width), static_cast<int>(height));
}

void QtPreferencesWindow::center()
{
    // A window without a screen falls back to the primary one; with no screen at all the window
    // stays where it is. The available area leaves out space reserved by the desktop, such as a
    // task bar.
    QScreen* s = m_window->screen() ? m_window->screen() : QGuiApplication::primaryScreen();
    if (!s)
        return;
    QRect g = m_window->geometry();
    g.moveCenter(s->availableGeometry().center());
    m_window->setGeometry(g);
}

void QtPreferencesWindow::bringToFront()
{
    // The window must be visible before it can be activated. raise() changes only the stacking
    // order, while activateWindow() asks for the keyboard focus.
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

void QtPreferencesWindow::closed()
{
    // Runs while the close event is still being handled, before QWidget::close has returned to its
    // caller.
    if (m_close)
        m_close();
}

std::unique_ptr<PreferencesWindow> QtPreferencesFactory::newWindow()
{
    return std::unique_ptr<PreferencesWindow>(new QtPreferencesWindow(m_images));
}

std::unique_ptr<GeneralPaneView> QtPreferencesFactory::newGeneralPane()
{
    return std::unique_ptr<GeneralPaneView>(new QtGeneralPane(m_images));
}

std::unique_ptr<TransfersPaneView> QtPreferencesFactory::newTransfersPane()
{
    return std::unique_ptr<TransfersPaneView>(new QtTransfersPane());
}

std::unique_ptr<StoragePaneView> QtPreferencesFactory::newStoragePane(FolderChooserPopupButton& download,
                                                                      FolderChooserPopupButton& channel)
{
    // The choosers are references owned elsewhere and are passed on in the same order. Both have
    // the same type, so swapping them would compile and exchange the two folders.
    return std::unique_ptr<StoragePaneView>(new QtStoragePane(download, channel));
}

std::unique_ptr<RssPaneView> QtPreferencesFactory::newRssPane(FolderChooserPopupButton& saveDir)
{
    return std::unique_ptr<RssPaneView>(new QtRssPane(saveDir));
}

} // namespace ui

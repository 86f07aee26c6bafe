/*
 * Puts the program's menu, toolbar and tray interfaces on Qt's widgets and actions. Titles pass
 * through plainTitle and images through iconOf, so names show literally and a missing image gives
 * an empty icon. Qt does not own the menus attached to an action or a tray icon, so the wrappers
 * hold shared pointers to them.
 */
#include "QtControls.h"

#include <QAction>

#include "QtPainter.h"

namespace ui {

QLabel* newPlainLabel(const std::string& text, QWidget* parent)
{
    QLabel* l = new QLabel(parent);
    setPlainText(l, text);
    return l;
}

void setPlainText(QLabel* label, const std::string& text)
{
    // Without this Qt guesses the format, and a name such as "<b>x</b>" would show as bold text.
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setText(QString::fromStdString(text));
}

// Qt reads a single ampersand in a title as a shortcut mark. "R&D" becomes "R&&D" and shows as
// "R&D" again.
QString plainTitle(const std::string& text)
{
    QString t = QString::fromStdString(text);
    t.replace(QLatin1Char('&'), QLatin1String("&&"));
    return t;
}

namespace {

QIcon iconOf(ImageLoader* images, const std::string& name)
{
    if (!images || name.empty())
        return QIcon();
    auto img = images->load(name, false);
    const QtImage* qi = dynamic_cast<const QtImage*>(img.get());
    return qi ? QIcon(QPixmap::fromImage(qi->image())) : QIcon();
}

} // namespace

// A menu passed in stays its giver's to delete; one made here for null is deleted with the
// wrapper.
QtMenu::QtMenu(QMenu* menu) : m_menu(menu ? menu : new QMenu), m_owned(menu == nullptr) {}

QtMenu::~QtMenu()
{
    if (m_owned)
        delete m_menu;
}

void QtMenu::addItem(const MenuItem& item)
{
    QAction* a = m_menu->addAction(plainTitle(item.title));
    a->setEnabled(item.enabled);
    a->setData(item.tag);
    // A key of "s" gives Ctrl+S, which Qt shows as Command on macOS.
    if (!item.keyEquivalent.empty())
        a->setShortcut(QKeySequence(QStringLiteral("Ctrl+") + QString::fromStdString(item.keyEquivalent).toUpper()));
    if (item.submenu) {
        if (QtMenu* sub = dynamic_cast<QtMenu*>(item.submenu.get()))
            a->setMenu(sub->menu());
        // Keeps the submenu's wrapper alive: if it owns its QMenu, letting it go would delete the
        // menu under the action.
        m_submenus.push_back(item.submenu);
    }
    // Copied because the item is only borrowed for this call, while the click comes later.
    std::function<void()> action = item.action;
    if (action)
        QObject::connect(a, &QAction::triggered, a, [action]() { action(); });
}

void QtMenu::addSeparator()
{
    m_menu->addSeparator();
}

void QtMenu::clear()
{
    m_menu->clear();
    m_submenus.clear();
}

int QtMenu::count() const
{
    return static_cast<int>(m_menu->actions().size());
}

void QtMenu::setItemEnabled(int tag, bool enabled)
{
    // Enables each item with the tag, in this menu but not in its submenus. Separators are passed
    // over because their missing data reads as 0 and would match tag 0.
    for (QAction* a : m_menu->actions())
        if (!a->isSeparator() && a->data().toInt() == tag)
            a->setEnabled(enabled);
}

void QtToolbar::addItem(const std::string& id, const std::string& label, const std::string& image,
                        std::function<void()> action)
{
    QAction* a = m_bar->addAction(iconOf(m_images, image), plainTitle(label));
    if (action)
        QObject::connect(a, &QAction::triggered, a, [action]() { action(); });
    // A repeated id points to the newest action from here on.
    m_items[id] = a;
}

void QtToolbar::setItemEnabled(const std::string& id, bool enabled)
{
    auto it = m_items.find(id);
    if (it != m_items.end())
        it->second->setEnabled(enabled);
}

void QtTrayIcon::setImage(const std::string& imageName)
{
    m_icon.setIcon(iconOf(m_images, imageName));
}

void QtTrayIcon::setToolTip(const std::string& text)
{
    m_icon.setToolTip(QString::fromStdString(text));
}

void QtTrayIcon::setMenu(std::shared_ptr<Menu> menu)
{
    m_menu = menu;
    QtMenu* q = dynamic_cast<QtMenu*>(menu.get());
    // Null, or a menu of another kind, leaves the tray icon without a context menu.
    m_icon.setContextMenu(q ? q->menu() : nullptr);
}

void QtTrayIcon::setVisible(bool visible)
{
    m_icon.setVisible(visible);
}

bool QtTrayIcon::isVisible() const
{
    return m_icon.isVisible();
}

bool QtTrayIcon::isAvailable() const
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

} // namespace ui

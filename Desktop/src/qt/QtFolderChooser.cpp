/*
 * Shows the choices of a FolderChooserPopupButton, which holds the items and the selection, while
 * this widget keeps no copy of them. Opening the menu reads the items afresh, a pick goes back by
 * tag, and refresh() then copies the selected item to the button's face.
 */
#include "QtFolderChooser.h"

#include <QFileIconProvider>
#include <QFileInfo>
#include <QMenu>

#include "QtControls.h"

namespace ui {

QtFolderChooser::QtFolderChooser(FolderChooserPopupButton& button, QWidget* parent)
    : QToolButton(parent), m_button(button)
{
    setPopupMode(QToolButton::InstantPopup);
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setMenu(new QMenu(this));
    connect(menu(), &QMenu::aboutToShow, this, [this]() { rebuildMenu(); });
    refresh();
}

void QtFolderChooser::rebuildMenu()
{
    QMenu* m = menu();
    // Clearing deletes the actions this menu owns, and their connections with them.
    m->clear();
    QFileIconProvider icons;
    for (const FolderChooserPopupButton::MenuItem& item : m_button.menu()) {
        // A negative tag marks a separator, not a choice.
        if (item.tag < 0) {
            m->addSeparator();
            continue;
        }
        QIcon icon;
        if (!item.folder.empty())
            icon = icons.icon(QFileInfo(QString::fromStdString(item.folder)));   // none for a missing folder
        QAction* a = m->addAction(icon, plainTitle(item.title));
        // The tag is copied because the lambda runs long after the loop's item is gone.
        const int tag = item.tag;
        connect(a, &QAction::triggered, this, [this, tag]() {
            m_button.chooseFolder(tag);
            refresh();
        });
    }
}

void QtFolderChooser::refresh()
{
    const auto& items = m_button.installedMenu();
    const int i = m_button.selectedIndex();
    // With no valid selection the button keeps its former title and icon.
    if (i < 0 || i >= static_cast<int>(items.size()))
        return;
    setText(plainTitle(items[i].title));
    setIcon(items[i].folder.empty() ? QIcon()
                                    : QFileIconProvider().icon(QFileInfo(QString::fromStdString(items[i].folder))));
}

} // namespace ui

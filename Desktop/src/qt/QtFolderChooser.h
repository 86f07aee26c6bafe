#pragma once

#include <QToolButton>

#include "FolderChooserPopupButton.h"

namespace ui {

// A FolderChooserPopupButton as a tool button with a menu: the menu is
// built from the button's items whenever it opens, with each folder's icon.
class QtFolderChooser : public QToolButton {
    Q_OBJECT
public:
    QtFolderChooser(FolderChooserPopupButton& button, QWidget* parent = nullptr);
    // Shows the item the button selects.
    void refresh();

private:
    void rebuildMenu();

    FolderChooserPopupButton& m_button;
};

} // namespace ui

#pragma once

#include <QPointer>
#include <functional>
#include <vector>

#include "PopUpButton.h"

class QAction;
class QActionGroup;
class QMenu;

namespace ui {

class ImageLoader;

// A pop-up button as a section of a menu: its items are checkable actions
// of which one is checked (the selected item), followed by a separator.
class QtMenuPopUp : public PopUpButton {
public:
    QtMenuPopUp(QMenu* menu, int count, ImageLoader* images);
    ~QtMenuPopUp() override;

    int count() const override { return static_cast<int>(m_actions.size()); }
    void setItemTitle(int index, const std::string& title) override;
    std::string itemTitle(int index) const override;
    void setItemImage(int index, const std::string& image) override;
    void selectItem(int index) override;
    int selectedItem() const override;
    void onChoose(std::function<void(int index)> handler) override { m_choose = std::move(handler); }

    QAction* action(int index) const;

private:
    ImageLoader* m_images;
    QPointer<QActionGroup> m_group;
    std::vector<QPointer<QAction> > m_actions;
    std::function<void(int)> m_choose;
};

} // namespace ui

/*
 * Declares the Qt versions of the menu, toolbar and tray icon interfaces, with helpers that put
 * outside text into labels and titles. QtMenu and QtToolbar work on Qt objects held by pointer,
 * while QtTrayIcon holds its system icon as a member. Toolbar and tray icon borrow an ImageLoader
 * and refer to their pictures by name.
 */
#pragma once

#include <QLabel>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QToolBar>
#include <map>
#include <memory>
#include <string>

#include "Menu.h"

namespace ui {

class ImageLoader;

// A label that shows its text as it stands: texts from outside (names,
// subjects, messages) are never read as markup.
QLabel* newPlainLabel(const std::string& text, QWidget* parent = nullptr);
void setPlainText(QLabel* label, const std::string& text);
// A menu or button title with "&" shown as itself.
QString plainTitle(const std::string& text);

class QtMenu : public Menu {
public:
    explicit QtMenu(QMenu* menu = nullptr);
    ~QtMenu() override;
    void addItem(const MenuItem& item) override;
    void addSeparator() override;
    void clear() override;
    int count() const override;
    void setItemEnabled(int tag, bool enabled) override;
    QMenu* menu() const { return m_menu; }

private:
    QMenu* m_menu;
    bool m_owned;
    // Shared ownership keeps each submenu alive while this menu still holds it.
    std::vector<std::shared_ptr<Menu> > m_submenus;
};

class QtToolbar : public Toolbar {
public:
    // Both pointers are borrowed: the class has no destructor that deletes them, so they must stay
    // valid while the toolbar uses them.
    QtToolbar(QToolBar* bar, ImageLoader* images) : m_bar(bar), m_images(images) {}
    void addItem(const std::string& id, const std::string& label, const std::string& image,
                 std::function<void()> action) override;
    void setItemEnabled(const std::string& id, bool enabled) override;

private:
    QToolBar* m_bar;
    ImageLoader* m_images;
    std::map<std::string, QAction*> m_items;
};

class QtTrayIcon : public TrayIcon {
public:
    explicit QtTrayIcon(ImageLoader* images) : m_images(images) {}
    void setImage(const std::string& imageName) override;
    void setToolTip(const std::string& text) override;
    void setMenu(std::shared_ptr<Menu> menu) override;
    void setVisible(bool visible) override;
    bool isVisible() const override;
    bool isAvailable() const override;

private:
    ImageLoader* m_images;
    QSystemTrayIcon m_icon;
    // Held as a shared pointer, so the menu outlives the caller's own reference.
    std::shared_ptr<Menu> m_menu;
};

} // namespace ui

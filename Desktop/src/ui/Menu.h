#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ui {

class Menu;

struct MenuItem {
    std::string title;           // plain text: "&" is shown, never a mnemonic
    std::string keyEquivalent;   // "q" for Ctrl+Q; empty for none
    std::function<void()> action;
    bool enabled = true;
    int tag = 0;
    std::shared_ptr<Menu> submenu;
};

class Menu {
public:
    virtual ~Menu() {}
    virtual void addItem(const MenuItem& item) = 0;
    virtual void addSeparator() = 0;
    virtual void clear() = 0;
    virtual int count() const = 0;
    virtual void setItemEnabled(int tag, bool enabled) = 0;
};

class FakeMenu : public Menu {
public:
    std::vector<MenuItem> items;   // a separator is an item with tag -1 and no title
    void addItem(const MenuItem& item) override { items.push_back(item); }
    void addSeparator() override
    {
        MenuItem s;
        s.tag = -1;
        items.push_back(s);
    }
    void clear() override { items.clear(); }
    int count() const override { return static_cast<int>(items.size()); }
    void setItemEnabled(int tag, bool enabled) override
    {
        for (MenuItem& i : items)
            if (i.tag == tag)
                i.enabled = enabled;
    }
    // Runs the action of the item titled title; false when none.
    bool choose(const std::string& title)
    {
        for (MenuItem& i : items)
            if (i.title == title && i.enabled && i.action) {
                i.action();
                return true;
            }
        return false;
    }
};

// A window's toolbar: items by identifier, each with a label and an image.
class Toolbar {
public:
    virtual ~Toolbar() {}
    virtual void addItem(const std::string& id, const std::string& label, const std::string& image,
                         std::function<void()> action) = 0;
    virtual void setItemEnabled(const std::string& id, bool enabled) = 0;
};

// The icon in the desktop's status area (the status item of the menu bar).
class TrayIcon {
public:
    virtual ~TrayIcon() {}
    virtual void setImage(const std::string& imageName) = 0;
    virtual void setToolTip(const std::string& text) = 0;
    virtual void setMenu(std::shared_ptr<Menu> menu) = 0;
    virtual void setVisible(bool visible) = 0;
    virtual bool isVisible() const = 0;
    // Whether the desktop shows status icons at all.
    virtual bool isAvailable() const = 0;
};

class FakeTrayIcon : public TrayIcon {
public:
    std::string image, toolTip;
    std::shared_ptr<Menu> menu;
    bool visible = false, available = true;
    void setImage(const std::string& n) override { image = n; }
    void setToolTip(const std::string& t) override { toolTip = t; }
    void setMenu(std::shared_ptr<Menu> m) override { menu = m; }
    void setVisible(bool v) override { visible = v; }
    bool isVisible() const override { return visible; }
    bool isAvailable() const override { return available; }
};

} // namespace ui

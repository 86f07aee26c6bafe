/*
 * Declares small abstract controls (a widget, an image view, tabs) and gives in-memory fakes for
 * them and for the included Window and Toolbar interfaces. The fakes draw nothing: their setters
 * store into public fields that the getters read back, so a caller can prepare or inspect the
 * state directly. Control flows back to the caller in two places, the tab handler and a toolbar
 * item's action, and both run synchronously inside the call that triggers them.
 */
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Menu.h"
#include "Window.h"

namespace ui {

// A part of a window that our code only shows, hides, enables or fills.
class Widget {
public:
    virtual ~Widget() {}
    virtual void setHidden(bool hidden) = 0;
    virtual bool isHidden() const = 0;
    virtual void setEnabled(bool enabled) = 0;
    virtual bool isEnabled() const = 0;
};

// An image view that shows a named image of the application.
class ImageView {
public:
    virtual ~ImageView() {}
    virtual void setImage(const std::string& name) = 0;
    virtual std::string image() const = 0;
};

// Tabs, by index; a selection by the user or by code is reported.
class TabView {
public:
    virtual ~TabView() {}
    virtual int count() const = 0;
    virtual void selectTab(int index) = 0;
    virtual int selectedTab() const = 0;
    virtual void onSelect(std::function<void(int index)> handler) = 0;
};

class FakeWidget : public Widget {
public:
    bool hidden = false, enabled = true;
    void setHidden(bool h) override { hidden = h; }
    bool isHidden() const override { return hidden; }
    void setEnabled(bool e) override { enabled = e; }
    bool isEnabled() const override { return enabled; }
};

class FakeImageView : public ImageView {
public:
    std::string name;
    void setImage(const std::string& n) override { name = n; }
    std::string image() const override { return name; }
};

class FakeTabView : public TabView {
public:
    explicit FakeTabView(int n) : tabs(n) {}
    int tabs;
    int selected = 0;
    std::function<void(int)> handler;
    int count() const override { return tabs; }
    // With three tabs, 0 to 2 are accepted, while -1 and 3 change nothing and report nothing. The
    // index is stored before the handler runs, so a handler that asks selectedTab() sees the new
    // tab. Choosing the tab that is already selected reports it again.
    void selectTab(int i) override
    {
        if (i < 0 || i >= tabs)
            return;
        selected = i;
        if (handler)
            handler(i);
    }
    int selectedTab() const override { return selected; }
    void onSelect(std::function<void(int)> h) override { handler = h; }
};

class FakeWindow : public Window {
public:
    std::string title;
    bool visible = false;
    int closes = 0;
    Rect rect = Rect(100, 100, 800, 600);
    void setTitle(const std::string& t) override { title = t; }
    void show() override { visible = true; }
    // Counts each call, also one on a window that is already hidden.
    void close() override
    {
        visible = false;
        ++closes;
    }
    bool isVisible() const override { return visible; }
    Rect frame() const override { return rect; }
    void setFrame(const Rect& r) override { rect = r; }
};

class FakeToolbar : public Toolbar {
public:
    struct Item {
        std::string label, image;
        std::function<void()> action;
        bool enabled = true;
    };
    // The map sorts by id, so the order in which items were added is kept here.
    std::vector<std::string> order;
    std::map<std::string, Item> items;
    void addItem(const std::string& id, const std::string& label, const std::string& image,
                 std::function<void()> action) override
    {
        order.push_back(id);
        items[id] = Item{label, image, action, true};
    }
    // An unknown id creates an entry with no label and no action, so a later click on it does
    // nothing.
    void setItemEnabled(const std::string& id, bool enabled) override { items[id].enabled = enabled; }
    // A click: nothing while the item is disabled.
    void click(const std::string& id)
    {
        auto it = items.find(id);
        if (it != items.end() && it->second.enabled && it->second.action)
            it->second.action();
    }
};

} // namespace ui

#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ui {

// A pop-up button whose items come from its definition: our code sets their
// titles and images and which one is selected; choosing an item runs its
// handler.
class PopUpButton {
public:
    virtual ~PopUpButton() {}
    virtual int count() const = 0;
    virtual void setItemTitle(int index, const std::string& title) = 0;
    virtual std::string itemTitle(int index) const = 0;
    virtual void setItemImage(int index, const std::string& image) = 0;
    virtual void selectItem(int index) = 0;
    virtual int selectedItem() const = 0;
    virtual void onChoose(std::function<void(int index)> handler) = 0;
};

class FakePopUpButton : public PopUpButton {
public:
    explicit FakePopUpButton(int n) : titles(static_cast<std::size_t>(n)), images(static_cast<std::size_t>(n)) {}
    std::vector<std::string> titles, images;
    int selected = -1;
    std::function<void(int)> handler;
    int count() const override { return static_cast<int>(titles.size()); }
    void setItemTitle(int i, const std::string& t) override { titles.at(static_cast<std::size_t>(i)) = t; }
    std::string itemTitle(int i) const override { return titles.at(static_cast<std::size_t>(i)); }
    void setItemImage(int i, const std::string& n) override { images.at(static_cast<std::size_t>(i)) = n; }
    void selectItem(int i) override { selected = i; }
    int selectedItem() const override { return selected; }
    void onChoose(std::function<void(int)> h) override { handler = std::move(h); }
    // The user chooses item i.
    void choose(int i)
    {
        selected = i;
        if (handler)
            handler(i);
    }
};

} // namespace ui

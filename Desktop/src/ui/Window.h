#pragma once

#include <string>

namespace ui {

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    Rect() {}
    Rect(double x_, double y_, double w, double h) : x(x_), y(y_), width(w), height(h) {}
    bool operator==(const Rect& o) const { return x == o.x && y == o.y && width == o.width && height == o.height; }
    bool contains(double px, double py) const { return px >= x && px < x + width && py >= y && py < y + height; }
};

// A top-level window of the client.
class Window {
public:
    virtual ~Window() {}
    virtual void setTitle(const std::string& title) = 0;
    virtual void show() = 0;
    virtual void close() = 0;
    virtual bool isVisible() const = 0;
    virtual Rect frame() const = 0;
    virtual void setFrame(const Rect& frame) = 0;
    // The frame as a text for the settings store ("x y w h"), and back;
    // false for a text that is not one.
    static std::string frameToText(const Rect& r);
    static bool frameFromText(const std::string& text, Rect& r);
};

} // namespace ui

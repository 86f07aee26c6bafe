#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Window.h"

namespace ui {

struct Color {
    double r = 0, g = 0, b = 0, a = 1;
    Color() {}
    Color(double r_, double g_, double b_, double a_ = 1) : r(r_), g(g_), b(b_), a(a_) {}
    static Color white(double w, double a = 1) { return Color(w, w, w, a); }
    static Color rgb255(int r, int g, int b) { return Color(r / 255.0, g / 255.0, b / 255.0, 1); }
    static Color clear() { return Color(0, 0, 0, 0); }
    // This colour blended toward to by fraction (0 this, 1 to).
    Color blended(const Color& to, double fraction) const;
    bool operator==(const Color& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};

struct Point {
    double x = 0, y = 0;
    Point() {}
    Point(double x_, double y_) : x(x_), y(y_) {}
};

// A closed or open outline of lines and cubic curves.
class Path {
public:
    enum Kind { MoveTo, LineTo, CurveTo, Close };
    struct Element {
        Kind kind;
        Point p[3];   // MoveTo/LineTo: p[0]; CurveTo: control 1, control 2, end
    };
    void moveTo(Point p);
    void lineTo(Point p);
    void curveTo(Point end, Point c1, Point c2);
    // A line toward corner, then an arc of radius r tangent to the lines
    // current -> corner and corner -> to (the arc from point to point).
    void arcFromPointToPoint(Point corner, Point to, double r);
    void close();
    void appendRect(const Rect& r);
    const std::vector<Element>& elements() const { return m_elements; }
    bool empty() const { return m_elements.empty(); }
    Point current() const { return m_current; }

private:
    std::vector<Element> m_elements;
    Point m_current;
    Point m_start;
};

// An image loaded by name; shared by the views that draw it.
class Image {
public:
    virtual ~Image() {}
    virtual const std::string& name() const = 0;
    virtual double width() const = 0;
    virtual double height() const = 0;
};

class ImageLoader {
public:
    virtual ~ImageLoader() {}
    // Null when there is no image of that name.
    virtual std::shared_ptr<Image> load(const std::string& name, bool flipped) = 0;
};

enum class Composite { SourceOver, Copy };

struct Font {
    double size = 13;
    bool bold = false;
};

enum class Align { Left, Center, Right };

class Painter {
public:
    virtual ~Painter() {}
    virtual void fillRect(const Rect& r, const Color& c) = 0;
    virtual void fillPath(const Path& p, const Color& c) = 0;
    // source empty: the whole image.
    virtual void drawImage(const Image& image, const Rect& dest, const Rect& source, Composite op,
                           double fraction) = 0;
    // Plain text on one line, vertically centred in rect, cut with an
    // ellipsis where it does not fit; never read as markup.
    virtual void drawText(const std::string& text, const Rect& rect, const Font& font, const Color& color,
                          Align align = Align::Left) = 0;
};

} // namespace ui

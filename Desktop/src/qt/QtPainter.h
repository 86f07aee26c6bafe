#pragma once

#include <QImage>
#include <QPainter>
#include <map>

#include "Graphics.h"

namespace ui {

class QtImage : public Image {
public:
    QtImage(const std::string& name, const QImage& image) : m_name(name), m_image(image) {}
    const std::string& name() const override { return m_name; }
    double width() const override { return m_image.width(); }
    double height() const override { return m_image.height(); }
    const QImage& image() const { return m_image; }

private:
    std::string m_name;
    QImage m_image;
};

// Images by name from a folder of PNG files (name + ".png"); the progress
// bar images the folder lacks are drawn once, at load.
class QtImageLoader : public ImageLoader {
public:
    explicit QtImageLoader(const std::string& folder);
    std::shared_ptr<Image> load(const std::string& name, bool flipped) override;
    static QImage builtInImage(const std::string& name);

private:
    std::string m_folder;
    std::map<std::string, std::weak_ptr<Image> > m_cache;
};

// Our painter on a QPainter (y grows downward, as in the views' coordinates).
class QtPainter : public Painter {
public:
    explicit QtPainter(QPainter& p) : m_p(p) {}
    void fillRect(const Rect& r, const Color& c) override;
    void fillPath(const Path& p, const Color& c) override;
    void drawImage(const Image& image, const Rect& dest, const Rect& source, Composite op, double fraction) override;
    void drawText(const std::string& text, const Rect& rect, const Font& font, const Color& color,
                  Align align) override;
    static QColor toQt(const Color& c) { return QColor::fromRgbF(c.r, c.g, c.b, c.a); }
    static QRectF toQt(const Rect& r) { return QRectF(r.x, r.y, r.width, r.height); }
    static QPainterPath toQt(const Path& p);

private:
    QPainter& m_p;
};

} // namespace ui

/*
 * Supplies images by name and carries out the drawing calls of the Painter interface on a
 * QPainter. The loader tries its cache, then the PNG folder, then the images drawn in code, and
 * wraps the result in a QtImage. The painter converts rectangles, colours and paths to Qt's types
 * and draws only images of that same QtImage type. Calls that change the QPainter's settings save
 * and restore them, so one call does not affect the next.
 */
#include "QtPainter.h"

#include <QFile>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainterPath>

#include "QtMenuImages.h"

namespace ui {

QtImageLoader::QtImageLoader(const std::string& folder) : m_folder(folder) {}

QImage QtImageLoader::builtInImage(const std::string& name)
{
    struct Fill {
        const char* name;
        QColor top, bottom;
    };
    static const Fill fills[] = {
        {"progress_back_normal", QColor(236, 236, 236), QColor(200, 200, 200)},
        {"progress_fill_disabled", QColor(200, 200, 200), QColor(150, 150, 150)},
        {"progress_fill_orange", QColor(255, 190, 90), QColor(240, 120, 10)},
        {"progress_fill_red", QColor(245, 110, 100), QColor(200, 30, 25)},
        {"progress_fill_green", QColor(140, 220, 120), QColor(40, 160, 40)},
        {"progress_fill_blue", QColor(120, 170, 250), QColor(30, 90, 210)},
    };
    for (const Fill& f : fills) {
        if (name != f.name)
            continue;
        // A column one pixel wide: the bars stretch or repeat it.
        QImage img(1, 12, QImage::Format_ARGB32_Premultiplied);
        for (int y = 0; y < img.height(); ++y) {
            // t runs from 0 in the first row to 1 in the last, so both end colours appear exactly:
            // progress_back_normal goes from 236 in row 0 to 200 in row 11. The division needs a
            // height of at least 2.
            const double t = y / double(img.height() - 1);
            const QColor c = QColor::fromRgbF(f.top.redF() + (f.bottom.redF() - f.top.redF()) * t,
                                              f.top.greenF() + (f.bottom.greenF() - f.top.greenF()) * t,
                                              f.top.blueF() + (f.bottom.blueF() - f.top.blueF()) * t);
            img.setPixelColor(0, y, c);
        }
        return img;
    }
    // The menus', status item's, icon's and preferences' images.
    return QtMenuImages::image(name);
}

std::shared_ptr<Image> QtImageLoader::load(const std::string& name, bool)
{
    // The cache holds weak pointers, so an image lives only as long as some caller keeps it. An
    // expired entry fails lock(), and the image is loaded again and its entry overwritten below.
    auto it = m_cache.find(name);
    if (it != m_cache.end())
        if (std::shared_ptr<Image> held = it->second.lock())
            return held;
    // Names are our own, never outside input; a path in one is refused all the same.
    if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos)
        return nullptr;
    QImage img;
    const QString file = QString::fromStdString(m_folder + "/" + name + ".png");
    // A file in the folder takes precedence over the drawn image of the same name. If it cannot be
    // read, img stays null and the drawn image is used instead.
    if (!m_folder.empty() && QFile::exists(file))
        img.load(file);
    if (img.isNull())
        img = builtInImage(name);
    // A failure is not remembered, so a later call with the same name looks in the folder again.
    if (img.isNull())
        return nullptr;
    std::shared_ptr<Image> out = std::make_shared<QtImage>(name, img);
    m_cache[name] = out;
    return out;
}

void QtPainter::fillRect(const Rect& r, const Color& c)
{
    if (r.width <= 0 || r.height <= 0)
        return;
    m_p.fillRect(toQt(r), toQt(c));
}

QPainterPath QtPainter::toQt(const Path& p)
{
    QPainterPath q;
    for (const auto& e : p.elements()) {
        switch (e.kind) {
        case Path::MoveTo: q.moveTo(e.p[0].x, e.p[0].y); break;
        case Path::LineTo: q.lineTo(e.p[0].x, e.p[0].y); break;
        case Path::CurveTo: q.cubicTo(e.p[0].x, e.p[0].y, e.p[1].x, e.p[1].y, e.p[2].x, e.p[2].y); break;
        case Path::Close: q.closeSubpath(); break;
        }
    }
    return q;
}

void QtPainter::fillPath(const Path& p, const Color& c)
{
    if (p.empty())
        return;
    // Antialiasing is switched on for this path only; the restore keeps rectangles filled later
    // from inheriting it.
    m_p.save();
    m_p.setRenderHint(QPainter::Antialiasing, true);
    m_p.fillPath(toQt(p), toQt(c));
    m_p.restore();
}

void QtPainter::drawImage(const Image& image, const Rect& dest, const Rect& source, Composite op, double fraction)
{
    // An Image of another class has no QImage to draw and is passed over without an error.
    const QtImage* qi = dynamic_cast<const QtImage*>(&image);
    if (!qi || dest.width <= 0 || dest.height <= 0)
        return;
    const QRectF whole(0, 0, qi->width(), qi->height());
    // A source without a positive width and height means the whole image.
    QRectF src = source.width > 0 && source.height > 0 ? toQt(source) : whole;
    QRectF dst = toQt(dest);
    // A source reaching past the image draws the part it covers, where that
    // part falls in the destination.
    const QRectF inside = src.intersected(whole);
    if (inside.isEmpty())
        return;
    // The scale comes from the full source, before clipping, so the visible part keeps its size
    // and place. For a 20 by 20 image, source (-10, 0, 40, 20) and destination (0, 0, 80, 40)
    // scale by 2, and the image lands at x 20 with width 40. An empty image has already returned
    // above, so src has no zero side here.
    const double sx = dst.width() / src.width(), sy = dst.height() / src.height();
    dst = QRectF(dst.x() + (inside.x() - src.x()) * sx, dst.y() + (inside.y() - src.y()) * sy,
                 inside.width() * sx, inside.height() * sy);
    m_p.save();
    // Source mode replaces the destination's pixels, alpha included, so transparent parts of the
    // image clear what was there. Every other operation is blended over it.
    m_p.setCompositionMode(op == Composite::Copy ? QPainter::CompositionMode_Source
                                                 : QPainter::CompositionMode_SourceOver);
    m_p.setOpacity(fraction);
    m_p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    m_p.drawImage(dst, qi->image(), inside);
    m_p.restore();
}

void QtPainter::drawText(const std::string& text, const Rect& rect, const Font& font, const Color& color,
                         Align align)
{
    if (rect.width <= 0 || rect.height <= 0)
        return;
    QFont f = m_p.font();
    // Pixel sizes are whole numbers, so a size of 11.5 becomes 11. The family is still that of the
    // painter's current font.
    f.setPixelSize(static_cast<int>(font.size));
    f.setBold(font.bold);
    m_p.save();
    m_p.setFont(f);
    m_p.setPen(toQt(color));
    // The metrics must use the same font that is set on the painter, or the text would be
    // shortened for the wrong width.
    const QFontMetricsF metrics(f);
    // One line: a line break in outside text is shown as a blank.
    QString line = QString::fromStdString(text);
    line.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    const QString shown = metrics.elidedText(line, Qt::ElideRight, rect.width);
    const int flags = Qt::AlignVCenter | Qt::TextSingleLine |
                      (align == Align::Center ? Qt::AlignHCenter : align == Align::Right ? Qt::AlignRight : Qt::AlignLeft);
    m_p.drawText(toQt(rect), flags, shown);
    m_p.restore();
}

} // namespace ui

/*
 * Fills a window's background through a path with two square and two rounded corners.
 */
#include "RoundedWindowView.h"

ui::Path RoundedWindowView::outline(double w, double h)
{
    ui::Path p;
    p.moveTo(ui::Point(0, 0));
    p.lineTo(ui::Point(0, h - 16));
    // The end point comes first, then two control points, both on the corner itself. With h = 300
    // the curve runs from (0, 284) to (16, 300).
    p.curveTo(ui::Point(16, h), ui::Point(0, h), ui::Point(0, h));
    p.lineTo(ui::Point(w - 16, h));
    p.curveTo(ui::Point(w, h - 16), ui::Point(w, h), ui::Point(w, h));
    p.lineTo(ui::Point(w, 0));
    p.close();
    return p;
}

void RoundedWindowView::drawRect(ui::Painter& painter, const ui::Rect&)
{
    const ui::Rect b = bounds();
    if (b.width <= 0 || b.height <= 0)
        return;
    painter.fillRect(b, ui::Color::clear());
    painter.fillPath(outline(b.width, b.height), m_background);
}

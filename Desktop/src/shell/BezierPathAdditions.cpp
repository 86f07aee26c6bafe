/*
 * Fills gradients and rounded shapes from plain rectangles. The two void helpers paint at once;
 * the other two return a closed path that the caller paints, and the second of them builds on the
 * first.
 */
#include "BezierPathAdditions.h"

void BezierPathAdditions::drawRectWithGradient(ui::Painter& painter, const ui::Rect& rect, const ui::Color& start,
                                               const ui::Color& end)
{
    if (rect.width <= 0 || rect.height <= 0)
        return;
    painter.fillRect(ui::Rect(rect.x, rect.y, rect.width, 1), end);
    // A height of 1 ends with the row above: the loop does not run, so the divisor height - 1 is
    // never zero. At height 5, k runs from 1 to 4.
    for (int k = 1; rect.height - 1 > k - 1; ++k)
        painter.fillRect(ui::Rect(rect.x, rect.y + k, rect.width, 1),
                         start.blended(end, (k - 1) / (rect.height - 1)));
}

ui::Path BezierPathAdditions::bezierPathWithRoundRectInRect(const ui::Rect& r, double radius)
{
    ui::Path p;
    // Starting in the middle of an edge leaves each corner between two straight runs, so all four
    // can be arcs and close() only has to finish this edge.
    p.moveTo(ui::Point(r.x + r.width / 2, r.y + r.height));
    p.arcFromPointToPoint(ui::Point(r.x, r.y + r.height), ui::Point(r.x, r.y), radius);
    p.arcFromPointToPoint(ui::Point(r.x, r.y), ui::Point(r.x + r.width, r.y), radius);
    p.arcFromPointToPoint(ui::Point(r.x + r.width, r.y), ui::Point(r.x + r.width, r.y + r.height), radius);
    p.arcFromPointToPoint(ui::Point(r.x + r.width, r.y + r.height), ui::Point(r.x, r.y + r.height), radius);
    p.close();
    return p;
}

void BezierPathAdditions::fillLeftRoundedRectInRect(ui::Painter& painter, const ui::Rect& r, double radius,
                                                    const ui::Color& color)
{
    if (r.width < 4 || r.height <= 0)
        return;
    ui::Path p;
    // Both right corners are plain points; close() draws the edge at r.y back to the first one.
    p.moveTo(ui::Point(r.x + r.width, r.y));
    p.lineTo(ui::Point(r.x + r.width, r.y + r.height));
    p.arcFromPointToPoint(ui::Point(r.x, r.y + r.height), ui::Point(r.x, r.y), radius);
    p.arcFromPointToPoint(ui::Point(r.x, r.y), ui::Point(r.x + r.width, r.y), radius);
    p.close();
    painter.fillPath(p, color);
}

ui::Path BezierPathAdditions::bezierPathWithRoundedTopRectInRect(const ui::Rect& r, double radius)
{
    ui::Path p = bezierPathWithRoundRectInRect(r, radius);
    p.appendRect(ui::Rect(0, r.y, r.width, r.height / 2));
    return p;
}

/*
 * Builds outlines as a list of move, line, cubic and close elements, and mixes colours. Arcs and
 * rectangles are reduced to those elements. Each step also updates the current point, from which
 * the next line, curve or arc starts.
 */
#include "Graphics.h"

#include <cmath>

namespace ui {

Color Color::blended(const Color& to, double f) const
{
    return Color(r + (to.r - r) * f, g + (to.g - g) * f, b + (to.b - b) * f, a + (to.a - a) * f);
}

void Path::moveTo(Point p)
{
    m_elements.push_back(Element{MoveTo, {p, Point(), Point()}});
    m_current = m_start = p;
}

void Path::lineTo(Point p)
{
    if (m_elements.empty()) {
        moveTo(p);
        return;
    }
    m_elements.push_back(Element{LineTo, {p, Point(), Point()}});
    m_current = p;
}

void Path::curveTo(Point end, Point c1, Point c2)
{
    // An empty path has its current point at the origin, so the curve starts there.
    if (m_elements.empty())
        moveTo(m_current);
    m_elements.push_back(Element{CurveTo, {c1, c2, end}});
    m_current = end;
}

void Path::arcFromPointToPoint(Point corner, Point to, double r)
{
    const Point from = m_current;
    double ux = from.x - corner.x, uy = from.y - corner.y;
    double vx = to.x - corner.x, vy = to.y - corner.y;
    const double lu = std::hypot(ux, uy), lv = std::hypot(vx, vy);
    if (r <= 0 || lu == 0 || lv == 0) {
        lineTo(corner);
        return;
    }
    ux /= lu; uy /= lu;
    vx /= lv; vy /= lv;
    const double cosTheta = ux * vx + uy * vy;
    // Rounding can push the dot product just past 1, where acos gives NaN.
    const double theta = std::acos(std::max(-1.0, std::min(1.0, cosTheta)));
    if (theta < 1e-9 || std::fabs(theta - M_PI) < 1e-9) {
        lineTo(corner);   // the three points lie on one line: no arc
        return;
    }
    // Distance from the corner to both tangent points: at a right angle tan(theta / 2) is 1, so d
    // equals r. The point to gives only a direction; the path ends at t2.
    const double d = r / std::tan(theta / 2);
    const Point t1(corner.x + ux * d, corner.y + uy * d);
    const Point t2(corner.x + vx * d, corner.y + vy * d);
    lineTo(t1);
    // One cubic curve per corner arc (the swept angle is pi - theta).
    const double k = 4.0 / 3.0 * std::tan((M_PI - theta) / 4);
    curveTo(t2, Point(t1.x - ux * k * r, t1.y - uy * k * r), Point(t2.x - vx * k * r, t2.y - vy * k * r));
}

void Path::close()
{
    if (m_elements.empty())
        return;
    m_elements.push_back(Element{Close, {Point(), Point(), Point()}});
    // A line added after closing starts from the subpath's first point.
    m_current = m_start;
}

void Path::appendRect(const Rect& r)
{
    moveTo(Point(r.x, r.y));
    lineTo(Point(r.x + r.width, r.y));
    lineTo(Point(r.x + r.width, r.y + r.height));
    lineTo(Point(r.x, r.y + r.height));
    close();
}

} // namespace ui

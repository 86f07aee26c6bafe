#include "RowList.h"

namespace ui {

bool mouseInRects(const Point& p, const Rect* rects, int count, bool flipped)
{
    for (int i = 0; i < count; ++i) {
        const Rect& r = rects[i];
        if (p.x < r.x || p.x >= r.x + r.width)
            continue;
        // The edge on the side of the origin is inside: the top one in a
        // flipped view, the bottom one otherwise.
        if (flipped ? (p.y >= r.y && p.y < r.y + r.height) : (p.y > r.y && p.y <= r.y + r.height))
            return true;
    }
    return false;
}

} // namespace ui

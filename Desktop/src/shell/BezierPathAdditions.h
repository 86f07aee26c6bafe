#pragma once

#include "Graphics.h"

// Path drawing helpers the views share.
class BezierPathAdditions {
public:
    // Row by row from the end colour at the origin's row toward start.
    static void drawRectWithGradient(ui::Painter& painter, const ui::Rect& rect, const ui::Color& start,
                                     const ui::Color& end);
    // All four corners rounded by radius.
    static ui::Path bezierPathWithRoundRectInRect(const ui::Rect& rect, double radius);
    // Left corners rounded, right ones square; nothing under 4 points wide.
    static void fillLeftRoundedRectInRect(ui::Painter& painter, const ui::Rect& rect, double radius,
                                          const ui::Color& color);
    // The rounded path plus its lower half as a plain rectangle.
    static ui::Path bezierPathWithRoundedTopRectInRect(const ui::Rect& rect, double radius);
};

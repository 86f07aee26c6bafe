/*
 * Paints a bar in three layers, each over the last: a darker frame, a lighter inside and the
 * gradient. The percentage is read when drawing, from a variable that setTag changes for all bars
 * at once.
 */
#include "ReceiverProgressView.h"

#include "BezierPathAdditions.h"

namespace {
int g_tag = 0;
}

void ReceiverProgressView::setTag(int percent)
{
    g_tag = percent;
}

int ReceiverProgressView::tag()
{
    return g_tag;
}

void ReceiverProgressView::drawRect(ui::Painter& painter, const ui::Rect&)
{
    const ui::Rect b = bounds();
    painter.fillRect(b, ui::Color::white(0.7));
    painter.fillRect(ui::Rect(b.x + 1, b.y + 1, b.width - 2, b.height - 2), ui::Color::white(0.9));
    // At 50 percent and a width of 200 the gradient is 50 * 200 / 100 - 1.5 = 98.5 wide.
    BezierPathAdditions::drawRectWithGradient(
        painter, ui::Rect(b.x + 1, b.y + 1, g_tag * b.width / 100.0 - 1.5, b.height - 2),
        ui::Color::rgb255(252, 134, 8), ui::Color::rgb255(250, 163, 75));
}

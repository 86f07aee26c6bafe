/*
 * Paints two simple box backgrounds from the view's whole bounds, ignoring the dirty rectangle,
 * and sizes an image frame by a given or fitted scale.
 */
#include "ClearWhiteBox.h"

#include <algorithm>

#include "BezierPathAdditions.h"

void ClearWhiteBox::drawRect(ui::Painter& painter, const ui::Rect&)
{
    const ui::Rect b = bounds();
    if (b.width <= 10 || b.height <= 10)
        return;
    painter.fillPath(
        BezierPathAdditions::bezierPathWithRoundRectInRect(ui::Rect(b.x + 5, b.y + 6, b.width - 10, b.height - 10), 4),
        ui::Color::white(0.97, 0.98));
}

void GreyBorderedView::drawRect(ui::Painter& painter, const ui::Rect&)
{
    const ui::Rect b = bounds();
    painter.fillRect(b, windowFrameColor());
    painter.fillRect(ui::Rect(b.x + 1, b.y + 1, b.width - 2, b.height - 2), windowBackgroundColor());
}

void FlippedImageView::scaleFrameBy(double s)
{
    if (s == -1.0) {
        // Guards the divisions below; frame and redisplay count stay as they were.
        if (m_imageW <= 0 || m_imageH <= 0)
            return;
        // The smaller ratio keeps both sides inside: a 200 x 100 image in a 100 x 100 superview
        // gets 0.5, so 100 x 50.
        s = std::min(m_superH / m_imageH, m_superW / m_imageW);
    }
    m_frame = ui::Rect(m_frame.x, m_frame.y, m_imageW * s, m_imageH * s);
    ++m_redisplays;
}

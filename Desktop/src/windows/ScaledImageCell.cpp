/*
 * Fits an image into a frame without enlarging it: drawnRect works out the target and
 * drawInteriorWithFrame paints there.
 */
#include "ScaledImageCell.h"

#include <cmath>

ui::Rect ScaledImageCell::drawnRect(double w, double h, const ui::Rect& frame)
{
    const double W = frame.width, H = frame.height;
    double dw = w, dh = h;
    if (!(h <= H && w <= W)) {
        // The larger ratio sets the scale: 200 x 100 in a 100 x 100 frame has byWidth 2, giving
        // 100 x 50, 25 down.
        const double byHeight = h / H, byWidth = w / W;
        if (byHeight > byWidth) {
            dh = H;
            dw = std::round(w / byHeight);
        } else {
            dw = W;
            dh = std::round(h / byWidth);
        }
    }
    // std::round takes halves away from zero.
    return ui::Rect(frame.x + std::round(0.5 * (W - dw)), frame.y + std::round(0.5 * (H - dh)), dw, dh);
}

void ScaledImageCell::drawInteriorWithFrame(ui::Painter& p, const ui::Rect& frame, const ui::Image* image) const
{
    // An empty frame would make drawnRect divide by zero.
    if (!image || frame.width <= 0 || frame.height <= 0)
        return;
    p.drawImage(*image, drawnRect(image->width(), image->height(), frame), ui::Rect(), ui::Composite::SourceOver,
                m_enabled ? 1.0 : 0.5);
}

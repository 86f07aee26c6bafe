#pragma once

#include "Graphics.h"

// An image cell of window definitions: the image at its own size when it
// fits, else scaled down to fit keeping its proportions, centred, half
// transparent while the cell is disabled.
class ScaledImageCell {
public:
    void setEnabled(bool enabled) { m_enabled = enabled; }
    bool isEnabled() const { return m_enabled; }
    // Draws image (none draws nothing) into frame.
    void drawInteriorWithFrame(ui::Painter& painter, const ui::Rect& frame, const ui::Image* image) const;
    // Where an image of width x height is drawn in frame.
    static ui::Rect drawnRect(double width, double height, const ui::Rect& frame);

private:
    bool m_enabled = true;
};

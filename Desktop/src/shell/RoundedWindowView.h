#pragma once

#include "View.h"

// The content of a window with rounded bottom corners: transparent outside
// the rounded outline, the window's background colour inside. Our views'
// y grows downward, so the bottom edge lies at the bounds' height.
class RoundedWindowView : public ui::View {
public:
    explicit RoundedWindowView(const ui::Color& background = ui::Color::white(0.93)) : m_background(background) {}
    void drawRect(ui::Painter& painter, const ui::Rect& dirty) override;
    static ui::Path outline(double width, double height);

private:
    ui::Color m_background;
};

#pragma once

#include <vector>

#include "Graphics.h"
#include "TextLayout.h"

// A text view whose links show the pointing hand, turn orange while pressed
// and open in the browser when released on them.
class URLTextView {
public:
    static ui::Color linkColor() { return ui::Color(0.1, 0.3, 0.8, 1.0); }
    static ui::Color highlightColor() { return ui::Color(1.0, 0.5, 0.0, 1.0); }

    URLTextView(ui::LinkedText& text, const ui::TextLayout& layout) : m_text(text), m_layout(layout) {}
    // The cursor rectangles over the visible parts of the links.
    std::vector<ui::Rect> resetCursorRects(const ui::Rect& visible) const;
    // False when the press is not on a link: the view's own handling takes it.
    bool mouseDown(const ui::Point& p);
    void mouseDragged(const ui::Point& p);
    // Opens the link when released on it; the link colour comes back.
    void mouseUp(const ui::Point& p);
    bool tracking() const { return m_tracking; }
    bool highlighted() const { return m_highlighted; }

private:
    bool inRun(const ui::Point& p) const;

    ui::LinkedText& m_text;
    const ui::TextLayout& m_layout;
    bool m_tracking = false;
    bool m_highlighted = false;
    ui::Range m_run;
    std::string m_url;
    std::vector<ui::Rect> m_rects;
};

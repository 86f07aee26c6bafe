#pragma once

#include <functional>
#include <string>

#include "Graphics.h"

// The cell of a LinkButton: a borderless button whose title is drawn as a
// small blue hyperlink.
class LinkButtonCell {
public:
    struct Title {
        std::string text;
        double fontSize = 10;
        ui::Color color = ui::Color(0, 0, 1);
    };
    Title attributedTitle;
    std::function<void()> action;
    int alignment = 0;
    bool bordered = false;
    int highlightsBy = 1;   // pushed in
    bool showsBorderOnlyWhileMouseInside() const { return true; }
};

// A button drawn as a hyperlink, with the pointing-hand cursor over it.
class LinkButton {
public:
    void awakeFromNib();
    // A new cell with the same recipe each time.
    void setTitle(const std::string& title);
    // The cursor rectangle over the bounds and a new tracking rectangle;
    // the previous tracking rectangle is removed first.
    void resetCursorRects();
    const LinkButtonCell& cell() const { return _theCell; }
    void setAction(std::function<void()> a) { _theCell.action = std::move(a); }
    void setAlignment(int a) { _theCell.alignment = a; }
    void setBounds(const ui::Rect& r) { m_bounds = r; }
    int trackingRectTag() const { return trackingRectTag_; }
    const ui::Rect& cursorRect() const { return m_cursorRect; }
    void mouseUp();

private:
    LinkButtonCell _theCell;
    int trackingRectTag_ = 0;
    int m_nextTag = 1;
    ui::Rect m_bounds;
    ui::Rect m_cursorRect;
};

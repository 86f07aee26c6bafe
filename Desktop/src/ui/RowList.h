#pragma once

#include "Graphics.h"

namespace ui {

// What a row list shows: a count of rows of one height, each drawn on
// demand. The list draws only the rows in sight, so a refresh costs the
// rows shown, not the rows held.
class RowSource {
public:
    virtual ~RowSource() {}
    virtual int rowCount() const = 0;
    virtual double rowHeight() const = 0;
    virtual void drawRow(int row, Painter& painter, const Rect& rect, bool selected) = 0;
};

// The list itself, as the toolkit backs it.
class RowList {
public:
    virtual ~RowList() {}
    // The rows changed in number: everything is asked again.
    virtual void reloadData() = 0;
    // Rows first..last (inclusive) changed in content.
    virtual void reloadRows(int first, int last) = 0;
    virtual int selectedRow() const = 0;   // -1 when none
    virtual void selectRow(int row) = 0;
};

// NSMouseInRects: whether point lies in any of the count rectangles (tested in
// order; flipped: y grows downward, so a rectangle's top edge is inside).
bool mouseInRects(const Point& point, const Rect* rects, int count, bool flipped);

} // namespace ui

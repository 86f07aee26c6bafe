#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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
    // A click released inside row, at point in the row's own coordinates
    // (origin at its top left): the row's own buttons.
    virtual void clickRow(int, const Point&) {}
    // Drawn over the rows in sight, in the list's visible bounds.
    virtual void drawOverlay(Painter&, const Rect&) {}
    // What the row shows (a transfer), the same across reloads while the
    // row shows it: the list keeps its selection on it as rows come, go
    // and move. 0 when the source has none; its rows are then known by
    // their place alone.
    virtual std::uint64_t rowKey(int) const { return 0; }
    // A digest of what the row shows: a reload repaints only the rows
    // whose digest changed. 0 for a source that keeps none (every row is
    // repainted).
    virtual std::uint64_t rowDigest(int) const { return 0; }
    // The row's words, for the display and accessibility roles.
    virtual std::string rowText(int) const { return std::string(); }
};

// What the list reports of the user's handling of it; each may be empty.
struct RowListHandlers {
    std::function<void()> selectionChanged;
    std::function<void(int row)> doubleClicked;
    // The characters of a key typed while the list has the focus; true
    // when taken, else the list handles the key itself.
    std::function<bool(const std::string& characters)> keyPressed;
    // Files dropped on the list, as local paths; true when taken.
    std::function<bool(const std::vector<std::string>& paths)> filesDropped;
    // The Copy command.
    std::function<void()> copy;
};

// The list itself, as the toolkit backs it.
class RowList {
public:
    virtual ~RowList() {}
    // The rows changed in number, order or content: everything is asked
    // again, and the selection stays on the row it was on.
    virtual void reloadData() = 0;
    // Rows first..last (inclusive) changed in content.
    virtual void reloadRows(int first, int last) = 0;
    virtual int selectedRow() const = 0;   // -1 when none
    virtual void selectRow(int row) = 0;
    virtual void setHandlers(const RowListHandlers& handlers) = 0;
    // The height of the part of the list in sight.
    virtual double visibleHeight() const = 0;
    virtual void setFocus() = 0;
    virtual bool hasFocus() const = 0;
};

// The list of the headless tests: keeps the selection and what was
// reloaded, and lets the test act as the user.
class FakeRowList : public RowList {
public:
    explicit FakeRowList(RowSource& source) : m_source(source) {}
    int reloads = 0;
    std::vector<std::pair<int, int> > rowReloads;
    RowListHandlers handlers;
    double height = 400;
    bool focused = false;

    void reloadData() override { ++reloads; }
    void reloadRows(int first, int last) override { rowReloads.push_back(std::make_pair(first, last)); }
    int selectedRow() const override { return m_selected < m_source.rowCount() ? m_selected : -1; }
    void selectRow(int row) override { m_selected = row >= 0 && row < m_source.rowCount() ? row : -1; }
    void setHandlers(const RowListHandlers& h) override { handlers = h; }
    double visibleHeight() const override { return height; }
    void setFocus() override { focused = true; }
    bool hasFocus() const override { return focused; }

    // The user's acts: as the toolkit reports them.
    void userSelects(int row)
    {
        selectRow(row);
        if (handlers.selectionChanged)
            handlers.selectionChanged();
    }
    bool userTypes(const std::string& chars) { return handlers.keyPressed && handlers.keyPressed(chars); }
    bool userDrops(const std::vector<std::string>& paths)
    {
        return handlers.filesDropped && handlers.filesDropped(paths);
    }
    void userCopies()
    {
        if (handlers.copy)
            handlers.copy();
    }
    void userDoubleClicks(int row)
    {
        if (handlers.doubleClicked)
            handlers.doubleClicked(row);
    }
    // Draws every row as the toolkit would, into painter.
    void drawAll(Painter& painter, double width = 600)
    {
        const double h = m_source.rowHeight();
        for (int i = 0; i < m_source.rowCount(); ++i)
            m_source.drawRow(i, painter, Rect(0, i * h, width, h), i == selectedRow());
    }

private:
    RowSource& m_source;
    int m_selected = -1;
};

// NSMouseInRects: whether point lies in any of the count rectangles (tested in
// order; flipped: y grows downward, so a rectangle's top edge is inside).
bool mouseInRects(const Point& point, const Rect* rects, int count, bool flipped);

} // namespace ui

#pragma once

#include <utility>
#include <vector>

#include "Graphics.h"
#include "RowList.h"

// A list whose selection is drawn in a light blue with an edge line above
// and below each run of selected rows (grey while the list or its window is
// not in front), where a click selects the row under the pointer alone.
class ZVHighlightTableView {
public:
    explicit ZVHighlightTableView(ui::RowList& rows) : m_rows(rows) {}
    virtual ~ZVHighlightTableView() {}
    ui::RowList& rows() { return m_rows; }

    // Runs of consecutive selected rows, from the lowest up: first and last.
    static std::vector<std::pair<int, int> > selectionRuns(std::vector<int> selected);
    // The fill and edge colours; grey when the list is not the first
    // responder of the key window.
    static void selectionColors(bool active, ui::Color& fill, ui::Color& edge);
    // Draws the selection of those rows, each run over the union of its rows.
    void highlightSelection(ui::Painter& painter, const std::vector<int>& selected, double rowHeight, double width);
    // One run over rect.
    void highlightRun(ui::Painter& painter, const ui::Rect& rect);
    // Whether the list and its window are in front; set by the window.
    void setActive(bool active) { m_active = active; }
    bool isActive() const { return m_active; }

    // The row under a click (-1 below the last row) becomes the only selected one.
    void mouseDown(int row);
    void rightMouseDown(int row) { mouseDown(row); }
    void setAcceptsFirstMouse(bool on) { m_acceptsFirstMouse = on; }
    bool acceptsFirstMouse() const;
    // The list's mark over the rows; none in a plain list.
    virtual void drawMark(ui::Painter&, const ui::Rect&) {}

private:
    ui::RowList& m_rows;
    bool m_active = true;
    bool m_acceptsFirstMouse = false;
};

/*
 * Draws a list's selection as one block per run of neighbouring rows and keeps a click to a single
 * row. highlightSelection groups the row numbers with selectionRuns, and highlightRun paints each
 * group in the colours for the active state.
 */
#include "ZVHighlightTableView.h"

#include <algorithm>

#include "Application.h"

std::vector<std::pair<int, int> > ZVHighlightTableView::selectionRuns(std::vector<int> selected)
{
    // Sorted and without duplicates, a row extends the last run only if it follows directly: 5, 2,
    // 3, 3 gives (2, 3) and (5, 5).
    std::sort(selected.begin(), selected.end());
    selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
    std::vector<std::pair<int, int> > runs;
    for (int r : selected) {
        if (!runs.empty() && runs.back().second + 1 == r)
            runs.back().second = r;
        else
            runs.push_back(std::make_pair(r, r));
    }
    return runs;
}

namespace {
ui::Color toGrey(const ui::Color& c)
{
    // Weighted by perceived brightness: the fill 208, 228, 250 becomes about 224.5 in each
    // channel.
    const double w = 0.299 * c.r + 0.587 * c.g + 0.114 * c.b;
    return ui::Color(w, w, w, c.a);
}
} // namespace

void ZVHighlightTableView::selectionColors(bool active, ui::Color& fill, ui::Color& edge)
{
    fill = ui::Color::rgb255(208, 228, 250);
    edge = ui::Color::rgb255(187, 207, 250);
    if (!active) {
        fill = toGrey(fill);
        edge = toGrey(edge);
    }
}

void ZVHighlightTableView::highlightRun(ui::Painter& p, const ui::Rect& r)
{
    ui::Color fill, edge;
    selectionColors(m_active, fill, edge);
    // The edge colour fills the whole run first; the inset fill leaves one unit of it at top and
    // bottom.
    p.fillRect(r, edge);
    p.fillRect(ui::Rect(r.x, r.y + 1, r.width, r.height - 2), fill);
}

void ZVHighlightTableView::highlightSelection(ui::Painter& p, const std::vector<int>& selected, double h, double w)
{
    for (const auto& run : selectionRuns(selected))
        highlightRun(p, ui::Rect(0, run.first * h, w, (run.second - run.first + 1) * h));
}

void ZVHighlightTableView::mouseDown(int row)
{
    m_rows.selectRow(-1);
    if (row >= 0)
        m_rows.selectRow(row);
}

bool ZVHighlightTableView::acceptsFirstMouse() const
{
    if (!m_acceptsFirstMouse)
        return false;
    ui::Application* app = ui::application();
    return app && app->isActive();
}

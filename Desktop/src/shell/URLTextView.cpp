/*
 * Makes the links in a laid-out text respond to the mouse. mouseDown picks the link and keeps its
 * range, address and line rectangles; mouseDragged and mouseUp act only while m_tracking is set
 * and test the pointer against those same rectangles. m_highlighted mirrors the colour last given
 * to the link. The text and its layout are held by reference and must outlive the view.
 */
#include "URLTextView.h"

#include <algorithm>

#include "RowList.h"
#include "Services.h"
#include "Shell.h"

std::vector<ui::Rect> URLTextView::resetCursorRects(const ui::Rect& visible) const
{
    std::vector<ui::Rect> out;
    const ui::Range shown = m_layout.characterRangeInRect(visible);
    for (const auto& run : m_text.runs()) {
        // A run that ends just where the shown range starts, or starts just where it ends, does
        // not overlap it.
        if (run.url.empty() || run.range.end() <= shown.location || run.range.location >= shown.end())
            continue;
        for (const ui::Rect& r : m_layout.lineRectsForRange(run.range)) {
            const double x0 = std::max(r.x, visible.x), y0 = std::max(r.y, visible.y);
            const double x1 = std::min(r.x + r.width, visible.x + visible.width);
            const double y1 = std::min(r.y + r.height, visible.y + visible.height);
            // Lines of a wrapped link that lie outside the visible area come out with no width or
            // height and are dropped.
            if (x1 > x0 && y1 > y0)
                out.push_back(ui::Rect(x0, y0, x1 - x0, y1 - y0));
        }
    }
    return out;
}

bool URLTextView::inRun(const ui::Point& p) const
{
    // Our views count y downward, as a flipped view does.
    return ui::mouseInRects(p, m_rects.data(), static_cast<int>(m_rects.size()), true);
}

bool URLTextView::mouseDown(const ui::Point& p)
{
    std::size_t index = 0;
    if (m_text.text().empty() || !m_layout.characterIndexAt(p, index))
        return false;
    if (!m_text.linkAt(index, m_url, m_run))
        return false;
    m_rects = m_layout.lineRectsForRange(m_run);
    // Finding a link at the character index is not enough: the press must also fall within the
    // link's own rectangles. Otherwise tracking never starts.
    if (!inRun(p))
        return false;
    m_text.setColor(m_run, highlightColor());
    m_highlighted = true;
    m_tracking = true;
    return true;
}

void URLTextView::mouseDragged(const ui::Point& p)
{
    if (!m_tracking)
        return;
    const bool inside = inRun(p);
    // Recolours only when the pointer crosses the link's edge, not on each move.
    if (inside && !m_highlighted) {
        m_text.setColor(m_run, highlightColor());
        m_highlighted = true;
    } else if (!inside && m_highlighted) {
        m_text.setColor(m_run, linkColor());
        m_highlighted = false;
    }
}

void URLTextView::mouseUp(const ui::Point& p)
{
    if (!m_tracking)
        return;
    // Cleared before the shell is called, so a mouse event arriving during that call finds no
    // press in progress.
    m_tracking = false;
    // Releasing outside the link cancels the press. The test needs m_rects, which is why they are
    // cleared last.
    if (inRun(p))
        if (plat::Shell* shell = plat::services().shell)
            shell->openUrl(m_url);   // an unusable address is simply not opened
    m_text.setColor(m_run, linkColor());
    m_highlighted = false;
    m_rects.clear();
}

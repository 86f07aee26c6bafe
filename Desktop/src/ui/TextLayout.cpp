/*
 * Keeps a text and its non-overlapping link runs, which are offsets into that text; setting the
 * text drops them, so links are added afterwards.
 */
#include "TextLayout.h"

namespace ui {

void LinkedText::setText(const std::string& text)
{
    m_text = text;
    m_runs.clear();
}

void LinkedText::addLink(const Range& r, const std::string& url, const Color& color)
{
    if (r.location >= m_text.size() || r.length == 0)
        return;
    Run run;
    // Clipped to the text: at size 10, (8, 5) becomes (8, 2).
    run.range = Range(r.location, std::min(r.length, m_text.size() - r.location));
    run.url = url;
    run.color = color;
    run.underlined = true;
    // The link added first wins; ranges that merely touch are both kept.
    for (const Run& o : m_runs)
        if (o.range.location < run.range.end() && run.range.location < o.range.end())
            return;   // links do not overlap
    m_runs.push_back(run);
}

bool LinkedText::linkAt(std::size_t index, std::string& url, Range& effective) const
{
    for (const Run& r : m_runs)
        if (index >= r.range.location && index < r.range.end() && !r.url.empty()) {
            url = r.url;
            effective = r.range;
            return true;
        }
    return false;
}

void LinkedText::setColor(const Range& range, const Color& color)
{
    // Needs the exact stored range, after clipping, as linkAt reports it.
    for (Run& r : m_runs)
        if (r.range == range)
            r.color = color;
}

} // namespace ui

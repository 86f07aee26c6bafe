/*
 * Keeps a link's title and click action in one cell, which mouseUp runs if set.
 */
#include "LinkButton.h"

void LinkButton::awakeFromNib()
{
    setTitle(_theCell.attributedTitle.text);
}

void LinkButton::setTitle(const std::string& title)
{
    LinkButtonCell cell;
    cell.attributedTitle.text = title;
    cell.action = _theCell.action;
    cell.alignment = _theCell.alignment;
    // Only the action and alignment carry over; other cell fields return to their defaults.
    _theCell = cell;
}

void LinkButton::resetCursorRects()
{
    m_cursorRect = m_bounds;
    // Tags count up from 1, so 0 keeps meaning "none".
    trackingRectTag_ = m_nextTag++;
}

void LinkButton::mouseUp()
{
    if (_theCell.action)
        _theCell.action();
}

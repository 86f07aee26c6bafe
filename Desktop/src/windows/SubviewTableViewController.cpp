/*
 * Sits between the toolkit's list and the controller that holds the rows. Row counts come from the
 * delegate, and drawing and clicks go to the row view it returns, while the table draws the
 * selection and the overlay. Without a delegate the list is empty.
 */
#include "SubviewTableViewController.h"

#include "TransferSubviewController.h"
#include "ZVHighlightTableView.h"

void SubviewTableViewController::reloadTableView()
{
    if (m_table)
        m_table->rows().reloadData();
}

void SubviewTableViewController::actionDelete()
{
    // The delegate has to opt in, as the default answer is false.
    if (_delegate && _delegate->respondsToActionDelete())
        _delegate->actionDelete();
}

int SubviewTableViewController::rowCount() const
{
    return _delegate ? _delegate->numberOfRowsInTableView() : 0;
}

double SubviewTableViewController::rowHeight() const
{
    return TransferSubviewController::kRowHeight;
}

void SubviewTableViewController::drawRow(int row, ui::Painter& painter, const ui::Rect& rect, bool selected)
{
    // The order matters: background, selection, then the row's content; a later fill would cover
    // what came before.
    painter.fillRect(rect, ui::Color::white(1));
    if (selected && m_table)
        m_table->highlightRun(painter, rect);
    SubviewRow* view = _delegate ? _delegate->tableViewViewForRow(row) : nullptr;
    if (view)
        view->draw(painter, rect, selected);
}

void SubviewTableViewController::drawOverlay(ui::Painter& painter, const ui::Rect& bounds)
{
    if (m_table)
        m_table->drawMark(painter, bounds);
}

void SubviewTableViewController::clickRow(int row, const ui::Point& point)
{
    SubviewRow* view = _delegate ? _delegate->tableViewViewForRow(row) : nullptr;
    if (view)
        view->click(point);
}

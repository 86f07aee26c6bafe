/*
 * Ties a transfer list's row widget to its controller and handles the keys, Copy and the mark
 * itself. awakeFromNib must run first: it loads the mark and installs the handlers. Selection
 * changes, double clicks and drops then go to the controller's delegate, while keys and Copy come
 * back to keyDown and copy here. tile compares the height of the rows with the visible height and
 * posts only when the answer flips.
 */
#include "TransferTableView.h"

#include "Application.h"
#include "Clipboard.h"
#include "NotificationCenter.h"
#include "Services.h"
#include "Shell.h"
#include "ShellContext.h"
#include "SubviewTableViewController.h"
#include "TransferListController.h"
#include "ZVCiCalls.h"

TransferTableView::TransferTableView(ui::RowList& rows, SubviewTableViewController& controller,
                                     TransferListController& list, const char* markImage,
                                     const char* scrollerNotification)
    : ZVHighlightTableView(rows), m_controller(controller), m_list(list), m_markName(markImage),
      m_notification(scrollerNotification)
{
}

void TransferTableView::awakeFromNib()
{
    if (ui::application())
        m_mark = ui::application()->images().load(m_markName, true);
    m_controller.setTableView(this);
    ui::RowListHandlers h;
    // The handlers keep this pointer and the table's own, so both objects must outlive any event
    // the row list sends. The delegate is looked up at each event: it may be set later, and
    // without one the event is dropped.
    SubviewTableViewController* c = &m_controller;
    h.selectionChanged = [c]() {
        if (c->delegate())
            c->delegate()->tableViewSelectionDidChange();
    };
    h.doubleClicked = [c](int row) {
        if (c->delegate())
            c->delegate()->tableViewDoubleClick(row);
    };
    h.keyPressed = [this](const std::string& chars) { return keyDown(chars); };
    h.copy = [this]() { copy(); };
    h.filesDropped = [c](const std::vector<std::string>& paths) {
        return c->delegate() && c->delegate()->tableViewAcceptDrop(paths);
    };
    rows().setHandlers(h);
}

namespace {
// The first code point of a UTF-8 text, and how many there are (up to 2).
unsigned firstCodePoint(const std::string& s, int& count)
{
    count = 0;
    unsigned first = 0;
    size_t i = 0;
    // Two code points are enough for the caller to tell a single key from a longer text.
    while (i < s.size() && count < 2) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        unsigned cp = c;
        size_t len = 1;
        // The lead byte gives the length and the top bits, and each further byte adds six. EF 9C
        // A8 starts as 0xF, becomes 0x3DC, then 0xF728.
        if (c >= 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else if (c >= 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xC0) {
            len = 2;
            cp = c & 0x1F;
        }
        // A sequence cut off by the end of the text is not counted, so a lone broken one leaves
        // count at 0.
        if (i + len > s.size())
            return count == 0 ? 0 : first;
        for (size_t k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        if (count == 0)
            first = cp;
        ++count;
        i += len;
    }
    return first;
}
} // namespace

bool TransferTableView::keyDown(const std::string& chars)
{
    int count = 0;
    const unsigned c = firstCodePoint(chars, count);
    if (count == 0)
        return false;
    // Delete alone, or forward delete: clear the selected package. The
    // delete-character key only where the delegate clears packages.
    if ((count == 1 && c == 127) || c == 0xF728) {
        m_controller.actionDelete();
        return true;
    }
    if (c == 0xF73E && m_controller.delegate() && m_controller.delegate()->respondsToActionDelete()) {
        m_controller.actionDelete();
        return true;
    }
    return false;
}

void TransferTableView::tile()
{
    addOrRemoveScroller();
}

void TransferTableView::addOrRemoveScroller()
{
    // Rows that fill the view exactly need no scroller: with 40 high rows in a view of 400, ten
    // give false and eleven true.
    const bool needs = m_controller.rowCount() * m_controller.rowHeight() > rows().visibleHeight();
    if (needs == m_hasScroller)
        return;
    // Stored before posting, so that an observer asking hasVerticalScroller() already gets the new
    // answer.
    m_hasScroller = needs;
    plat::NotificationCenter::defaultCenter().post(m_notification, plat::SettingValue::flag(needs));
}

void TransferTableView::copy()
{
    plat::Services& s = plat::services();
    if (rows().selectedRow() < 0) {
        if (s.shell)
            s.shell->beep();
        return;
    }
    ZVTransferState* r = m_list.selectedTransfer();
    ZVCiCalls* ci = shellContext().ci;
    // Only a missing selection beeps; without a record, an engine or a link the clipboard keeps
    // its content.
    if (!r || !ci)
        return;
    const std::string url = ci->getTorrentAttribute(r->m_torrentNumber, "packageURL");
    if (!url.empty() && s.clipboard)
        s.clipboard->setText(url);
}

void TransferTableView::drawMark(ui::Painter& p, const ui::Rect& b)
{
    if (!m_mark)
        return;
    const double w = m_mark->width(), h = m_mark->height();
    // Drawn at the image's own size: a 64 by 64 mark in bounds of 300 by 200 at the origin starts
    // at (236, 136).
    p.drawImage(*m_mark, ui::Rect(b.x + b.width - w, b.y + b.height - h, w, h), ui::Rect(), ui::Composite::SourceOver,
                0.3);
}

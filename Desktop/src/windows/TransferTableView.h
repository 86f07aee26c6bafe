#pragma once

#include <memory>
#include <string>

#include "ZVHighlightTableView.h"

class SubviewTableViewController;
class TransferListController;
namespace ui {
class Image;
}

// The table of a transfer list: a faint mark of the list's kind in its
// bottom right corner, the delete keys clear the selected package, Copy
// puts its package link on the clipboard, and a change of whether it needs
// a vertical scroller is posted for the list's header.
class TransferTableView : public ZVHighlightTableView {
public:
    TransferTableView(ui::RowList& rows, SubviewTableViewController& controller, TransferListController& list,
                      const char* markImage, const char* scrollerNotification);
    // Loads the mark and connects the list's handlers.
    void awakeFromNib();
    // True when the key was taken (a delete key).
    bool keyDown(const std::string& characters);
    // Lays out after a change of the rows: the scroller follows.
    void tile();
    void addOrRemoveScroller();
    bool hasVerticalScroller() const { return m_hasScroller; }
    void copy();
    // The mark at the bottom right of bounds, at 0.3 opacity.
    void drawMark(ui::Painter& painter, const ui::Rect& bounds) override;
    const std::string& markImageName() const { return m_markName; }
    const std::string& scrollerNotification() const { return m_notification; }

private:
    SubviewTableViewController& m_controller;
    TransferListController& m_list;
    std::string m_markName, m_notification;
    std::shared_ptr<ui::Image> m_mark;
    bool m_hasScroller = false;
};

class ReceiverTableView : public TransferTableView {
public:
    ReceiverTableView(ui::RowList& rows, SubviewTableViewController& c, TransferListController& list)
        : TransferTableView(rows, c, list, "down_arrow", "ZVReceiverTableViewDidAddOrRemoveScroller")
    {
    }
};

class SenderTableView : public TransferTableView {
public:
    SenderTableView(ui::RowList& rows, SubviewTableViewController& c, TransferListController& list)
        : TransferTableView(rows, c, list, "up_arrow", "ZVSenderTableViewDidAddOrRemoveScroller")
    {
    }
};

class RssTableView : public TransferTableView {
public:
    RssTableView(ui::RowList& rows, SubviewTableViewController& c, TransferListController& list)
        : TransferTableView(rows, c, list, "rss-back.png", "ZVRssTableViewDidAddOrRemoveScroller")
    {
    }
};

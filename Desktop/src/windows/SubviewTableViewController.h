#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "RowList.h"

class ZVHighlightTableView;

// A row that draws itself into its list and takes the clicks on it.
class SubviewRow {
public:
    virtual ~SubviewRow() {}
    virtual void draw(ui::Painter& painter, const ui::Rect& rect, bool selected) = 0;
    virtual void click(const ui::Point& point) = 0;
};

// What the list's controller answers; only the row count and the rows are
// required, the rest have the permissive defaults of a plain table.
class SubviewTableViewControllerDataSourceProtocol {
public:
    virtual ~SubviewTableViewControllerDataSourceProtocol() {}
    virtual int numberOfRowsInTableView() = 0;
    // None leaves the row empty.
    virtual SubviewRow* tableViewViewForRow(int row) = 0;
    // What the row shows, its digest and its words (see ui::RowSource).
    virtual std::uint64_t tableViewKeyForRow(int) { return 0; }
    virtual std::uint64_t tableViewDigestForRow(int) { return 0; }
    virtual std::string tableViewTextForRow(int) { return std::string(); }
    virtual void tableViewSelectionDidChange() {}
    // Files dropped on the list; false refuses the drop.
    virtual bool tableViewAcceptDrop(const std::vector<std::string>&) { return false; }
    virtual void tableViewDoubleClick(int) {}
    // Whether the controller clears rows with the delete keys, and doing so.
    virtual bool respondsToActionDelete() const { return false; }
    virtual void actionDelete() {}
};

// The one-view-per-row machinery over the toolkit's list: the list asks it
// for its rows and hands it the user's clicks, and it asks the list's
// controller (its delegate, not owned) for the row views.
class SubviewTableViewController : public ui::RowSource {
public:
    SubviewTableViewController() {}
    void setDelegate(SubviewTableViewControllerDataSourceProtocol* delegate) { _delegate = delegate; }
    SubviewTableViewControllerDataSourceProtocol* delegate() const { return _delegate; }
    // The table that draws the selection (not owned) and the toolkit's list under it.
    void setTableView(ZVHighlightTableView* table) { m_table = table; }
    ZVHighlightTableView* tableView() const { return m_table; }
    // Asks the list for every row again.
    void reloadTableView();
    void actionDelete();

    int rowCount() const override;
    double rowHeight() const override;
    void drawRow(int row, ui::Painter& painter, const ui::Rect& rect, bool selected) override;
    void clickRow(int row, const ui::Point& point) override;
    void drawOverlay(ui::Painter& painter, const ui::Rect& bounds) override;
    std::uint64_t rowKey(int row) const override { return _delegate ? _delegate->tableViewKeyForRow(row) : 0; }
    std::uint64_t rowDigest(int row) const override { return _delegate ? _delegate->tableViewDigestForRow(row) : 0; }
    std::string rowText(int row) const override { return _delegate ? _delegate->tableViewTextForRow(row) : std::string(); }

private:
    SubviewTableViewControllerDataSourceProtocol* _delegate = nullptr;
    ZVHighlightTableView* m_table = nullptr;
};

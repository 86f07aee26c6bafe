#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "NotificationCenter.h"
#include "SegmentedControl.h"
#include "SubviewTableViewController.h"
#include "TransferSubviewController.h"
#include "TransferTableView.h"
#include "ZVTransferState.h"

// One list of the main window (received, sent or channel items): its rows,
// newest first, shown through the one-view-per-row table; the control
// buttons under it and the commands on the selected package; files dropped
// on it. The rows are refreshed when their records or the engine's figures
// of their transfers change (the model's tick), and a row is repainted only
// when what it shows changed.
class TransferListController : public SubviewTableViewControllerDataSourceProtocol {
public:
    typedef std::vector<std::unique_ptr<TransferSubviewController> > Rows;

    explicit TransferListController(ZVTransferState::ZVTransferDirection direction);
    ~TransferListController() override;
    TransferListController(const TransferListController&) = delete;
    TransferListController& operator=(const TransferListController&) = delete;

    // The list made last that shows the records of that direction, while it
    // exists; none before the main window is loaded.
    static TransferListController* listOf(ZVTransferState::ZVTransferDirection direction);

    // The window definition's parts (not owned); sets the list up once.
    void awakeFromNib(ui::RowList& table, ui::SegmentedControl& controls);
    // The row source the toolkit's list draws from; exists before the list.
    SubviewTableViewController& tableViewController() { return m_tableViewController; }
    TransferTableView* subviewTableView() { return m_table.get(); }
    ui::SegmentedControl* controlsView() { return m_controls; }
    Rows& subviewControllers() { return m_rows; }
    ZVTransferState::ZVTransferDirection direction() const { return m_direction; }

    // A row for the record at the top, selected.
    void addNewTransfer(ZVTransferState* record);
    // Refreshes the rows of one torrent number, or every row for 0.
    void updateTransferStateForContext(uint32_t torrentNumber);
    void reloadTableView();
    virtual void validateButtons() = 0;
    // The selected row and its record; none without a selection or record.
    TransferSubviewController* selectedRow();
    ZVTransferState* selectedTransfer();
    // The row showing that record, none when none does.
    TransferSubviewController* findSubviewControllerWithTransfer(ZVTransferState* record);
    // Removes the row of the record; the table is reloaded in any case.
    void deleteItem(ZVTransferState* record);

    // Every row refreshed, the changed ones repainted.
    void refreshRows();
    // The rows of those transfers refreshed, the changed ones repainted; the
    // others, the order and the selection stay as they are.
    void refreshTransfers(const std::vector<uint32_t>& torrentNumbers);
    // Whether the header above the list shows a vertical scroller, as the list does.
    bool headerHasScroller() const { return m_headerHasScroller; }

    // Commands of the control buttons, the double click and the keyboard.
    void actionControls(int segment);
    void actionGetInfo();
    void actionPause();
    void actionDelete() override = 0;
    void actionForward();
    // Asks first; then every row and record of the list go.
    void actionClearHistory();

    // The table's questions.
    int numberOfRowsInTableView() override { return static_cast<int>(m_rows.size()); }
    SubviewRow* tableViewViewForRow(int row) override;
    std::uint64_t tableViewKeyForRow(int row) override;
    std::uint64_t tableViewDigestForRow(int row) override;
    std::string tableViewTextForRow(int row) override;
    void tableViewSelectionDidChange() override;
    bool tableViewAcceptDrop(const std::vector<std::string>& paths) override;
    void tableViewDoubleClick(int) override { actionGetInfo(); }
    bool respondsToActionDelete() const override { return true; }

protected:
    virtual std::unique_ptr<TransferSubviewController> newRow() = 0;
    virtual std::unique_ptr<TransferTableView> newTable(ui::RowList& rows) = 0;
    // The package information window's mode for the record.
    virtual int infoMode(ZVTransferState& record) const = 0;
    // Segment 3: forward, or keep on the channel list.
    virtual void actionSegment3() { actionForward(); }
    // Detaches and removes the row at index.
    void removeRow(std::size_t index);
    // Rows ordered newest first again; true when the order changed.
    bool sortRows();
    bool beepWithoutSelection();
    // The received and channel lists' clear, with or without the files.
    void clearAll(bool fromLast);
    // The clear's question; ui::AlertFirstButton clears.
    virtual int clearHistoryAlert() = 0;
    // The index of the row of that record, found again after an alert ran
    // the event loop (the model may have deleted records and rows
    // meanwhile); the number of rows when none shows it.
    std::size_t rowIndexOf(uint32_t torrentNumber, uint32_t transferId) const;
    // Removes the row at index and its record from the model, the whole
    // torrent when the record was its last; nothing when the row's record
    // is gone.
    void deleteRowAndRecord(std::size_t index);
    // Refreshes the rows that pick selects, repainting each run of rows
    // whose display changed in one reload.
    template <typename Pick>
    void refreshPicked(Pick pick);

    ZVTransferState::ZVTransferDirection m_direction;
    SubviewTableViewController m_tableViewController;
    std::unique_ptr<TransferTableView> m_table;
    ui::RowList* m_rowList = nullptr;
    ui::SegmentedControl* m_controls = nullptr;
    Rows m_rows;
    plat::NotificationCenter::Token m_tokens[2] = {0, 0};
    bool m_headerHasScroller = false;
};

#pragma once

// What the bridge and the desktop callbacks ask of the transfer lists and
// the main window: the received, sent and channel lists with their rows, and
// the main window with its banner. The main window's controller implements
// it and installs itself in the bridge (libZelvoController::setLists); while
// none is installed the callbacks leave the lists alone. Main thread only.

#include <cstddef>
#include <string>
#include <vector>

class ZVTransferState;

class TransferListsView {
public:
    enum List { Received = 0, Sent = 1, Channels = 2 };

    virtual ~TransferListsView() {}

    // Rows of a list, in list order (the list's subview controllers).
    virtual std::size_t rowCount(List list) = 0;
    // The record a row shows (null when it shows none).
    virtual ZVTransferState* rowTransfer(List list, std::size_t row) = 0;
    // The row shows record from now on (setTransfer:; null lets go of it).
    virtual void setRowTransfer(List list, std::size_t row, ZVTransferState* record) = 0;
    // A new row at the end for record (addNewTransfer:).
    virtual void addNewTransfer(List list, ZVTransferState* record) = 0;
    // Takes one row out of the list, without touching its record.
    virtual void removeRow(List list, std::size_t row) = 0;
    // Drops every row (clearSubViews).
    virtual void clearSubViews(List list) = 0;
    // Drops the row of record (deleteItem:), when it has one.
    virtual void deleteItem(List list, ZVTransferState* record) = 0;
    virtual void reloadTableView(List list) = 0;
    virtual void validateButtons(List list) = 0;
    // Refreshes the rows of that torrent number (updateTransferStateForContext:).
    virtual void updateTransferStateForContext(List list, unsigned torNo) = 0;
    // Refreshes the rows of those transfers, the others left as they are.
    virtual void refreshTransfers(List list, const std::vector<unsigned>& torNos)
    {
        for (unsigned torNo : torNos)
            updateTransferStateForContext(list, torNo);
    }
    // Whether the sent list has a package being sent (isTransferring).
    virtual bool isTransferring() = 0;

    // The main window made key and brought to the front.
    virtual void bringMainWindowToFront() = 0;
    // The banner's address (setBannerUrl:; empty for none), its reload, and
    // the offline banner page.
    virtual void setBannerUrl(const std::string& url) = 0;
    virtual void refreshAdBanner() = 0;
    virtual void loadOfflineAdBanner() = 0;
    // The main window shows its channel list (showRss).
    virtual void showRss() = 0;
};

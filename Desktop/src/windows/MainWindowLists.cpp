/*
 * Routes calls made through the TransferListsView interface to the list controllers, the main
 * window's controller and the window itself. A List value picks the controller; the row calls then
 * work directly on that controller's row vector, while the others are passed on unchanged. It
 * keeps no state of its own beyond the references, so what it refers to must outlive it.
 */
#include "MainWindowLists.h"

#include "MainWindow.h"
#include "MainWndController.h"
#include "ReceiverController.h"
#include "RssController.h"
#include "SenderController.h"

MainWindowLists::MainWindowLists(ReceiverController& received, SenderController& sent, RssController& channels,
                                 MainWndController& controller, MainWindow& window)
    : m_received(received), m_sent(sent), m_channels(channels), m_controller(controller), m_window(window)
{
}

TransferListController& MainWindowLists::list(List which)
{
    switch (which) {
    case Sent:
        return m_sent;
    case Channels:
        return m_channels;
    case Received:
    // A value outside the enumeration falls back to the received list, so the result is always a
    // valid reference.
    default:
        return m_received;
    }
}

std::size_t MainWindowLists::rowCount(List which)
{
    return list(which).subviewControllers().size();
}

ZVTransferState* MainWindowLists::rowTransfer(List which, std::size_t row)
{
    // Taken by reference, so changes made through it in the methods below reach the controller's
    // own rows.
    TransferListController::Rows& rows = list(which).subviewControllers();
    return row < rows.size() ? rows[row]->transfer() : nullptr;
}

void MainWindowLists::setRowTransfer(List which, std::size_t row, ZVTransferState* record)
{
    TransferListController::Rows& rows = list(which).subviewControllers();
    if (row < rows.size()) {
        // The record is replaced first, so that display works from the new one. A row past the end
        // is ignored.
        rows[row]->setTransfer(record);
        rows[row]->display();
    }
}

void MainWindowLists::addNewTransfer(List which, ZVTransferState* record)
{
    list(which).addNewTransfer(record);
}

void MainWindowLists::removeRow(List which, std::size_t row)
{
    TransferListController::Rows& rows = list(which).subviewControllers();
    if (row >= rows.size())
        return;
    // The row lets go of its record before it leaves the vector. The table is not reloaded here;
    // reloadTableView is a separate call.
    rows[row]->setTransfer(nullptr);
    rows.erase(rows.begin() + row);
}

void MainWindowLists::clearSubViews(List which)
{
    TransferListController::Rows& rows = list(which).subviewControllers();
    // Each removal moves the remaining rows down by one, so index 0 is always the next to go:
    // three rows take three passes.
    while (!rows.empty())
        removeRow(which, 0);
}

void MainWindowLists::deleteItem(List which, ZVTransferState* record)
{
    list(which).deleteItem(record);
}

void MainWindowLists::reloadTableView(List which)
{
    list(which).reloadTableView();
}

void MainWindowLists::validateButtons(List which)
{
    list(which).validateButtons();
}

void MainWindowLists::updateTransferStateForContext(List which, unsigned torNo)
{
    list(which).updateTransferStateForContext(torNo);
}

void MainWindowLists::refreshTransfers(List which, const std::vector<unsigned>& torNos)
{
    list(which).refreshTransfers(torNos);
}

bool MainWindowLists::isTransferring()
{
    // Only the sent list is asked; packages being received do not count.
    return m_sent.isTransferring();
}

void MainWindowLists::bringMainWindowToFront()
{
    // The result is dropped: when the window's gate refuses, the request has no visible effect.
    m_window.makeKeyAndOrderFront();
}

void MainWindowLists::setBannerUrl(const std::string& url)
{
    m_controller.setBannerUrl(url);
}

void MainWindowLists::refreshAdBanner()
{
    m_controller.refreshAdBanner();
}

void MainWindowLists::loadOfflineAdBanner()
{
    m_controller.loadOfflineAdBanner();
}

void MainWindowLists::showRss()
{
    m_controller.showRss();
}

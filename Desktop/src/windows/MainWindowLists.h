#pragma once

#include "TransferListsView.h"

class MainWindow;
class MainWndController;
class ReceiverController;
class RssController;
class SenderController;
class TransferListController;

// The lists and the main window as the bridge and the desktop callbacks
// reach them: installed in the bridge once the main window is loaded.
// Everything is not owned; main thread only.
class MainWindowLists : public TransferListsView {
public:
    MainWindowLists(ReceiverController& received, SenderController& sent, RssController& channels,
                    MainWndController& controller, MainWindow& window);

    std::size_t rowCount(List list) override;
    ZVTransferState* rowTransfer(List list, std::size_t row) override;
    void setRowTransfer(List list, std::size_t row, ZVTransferState* record) override;
    void addNewTransfer(List list, ZVTransferState* record) override;
    void removeRow(List list, std::size_t row) override;
    void clearSubViews(List list) override;
    void deleteItem(List list, ZVTransferState* record) override;
    void reloadTableView(List list) override;
    void validateButtons(List list) override;
    void updateTransferStateForContext(List list, unsigned torNo) override;
    void refreshTransfers(List list, const std::vector<unsigned>& torNos) override;
    bool isTransferring() override;
    void bringMainWindowToFront() override;
    void setBannerUrl(const std::string& url) override;
    void refreshAdBanner() override;
    void loadOfflineAdBanner() override;
    void showRss() override;

private:
    TransferListController& list(List which);

    ReceiverController& m_received;
    SenderController& m_sent;
    RssController& m_channels;
    MainWndController& m_controller;
    MainWindow& m_window;
};

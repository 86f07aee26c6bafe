/*
 * Runs the list of sent packages on top of TransferListController. It supplies the rows and table,
 * decides which control segments are enabled, and asks before it clears a package. Both the
 * buttons and isTransferring go by the state of the rows' records.
 */
#include "SenderController.h"

#include "Dialogs.h"
#include "SenderSubviewController.h"
#include "WindowBridge.h"

SenderController::SenderController() : TransferListController(ZVTransferState::ZV_SENT) {}

SenderController* SenderController::instance()
{
    return static_cast<SenderController*>(listOf(ZVTransferState::ZV_SENT));
}

std::unique_ptr<TransferSubviewController> SenderController::newRow()
{
    return std::unique_ptr<TransferSubviewController>(new SenderSubviewController);
}

std::unique_ptr<TransferTableView> SenderController::newTable(ui::RowList& rows)
{
    return std::unique_ptr<TransferTableView>(new SenderTableView(rows, m_tableViewController, *this));
}

void SenderController::validateButtons()
{
    ui::SegmentedControl* c = m_controls;
    if (!c)
        return;
    c->setToolTip(0, "Click for package description");
    c->setToolTip(2, "Click to clear transfer");
    ZVTransferState* r = selectedTransfer();
    if (r) {
        c->setEnabled(true);
        c->setSegmentEnabled(0, true);
        // The label mirrors the choice actionPause makes from the same state.
        c->setLabel(1, r->m_state == ZVTransferState::ZV_PAUSED ? "Resume" : "Pause");
        // Only a selection while logged in returns early. The other paths fall through and disable
        // segments 1 and 2; info stays enabled for a selection while logged out.
        if (windowBridge() && windowBridge()->isLoggedIn()) {
            c->setSegmentEnabled(1, r->m_state != ZVTransferState::ZV_COMPLETE);
            c->setSegmentEnabled(2, true);
            return;
        }
    } else {
        c->setSegmentEnabled(0, false);
    }
    c->setSegmentEnabled(1, false);
    c->setSegmentEnabled(2, false);
}

void SenderController::actionDelete()
{
    if (beepWithoutSelection())
        return;
    ZVTransferState* r = selectedTransfer();
    if (!r)
        return;
    // The list may change while the alert is up, so the row is found again by its numbers. If it
    // has gone, rowIndexOf returns the row count and deleteRowAndRecord does nothing.
    const uint32_t tor = r->m_torrentNumber, transId = r->m_transferId;
    if (Dialogs::dialogsClearSentItem("") != ui::AlertFirstButton)
        return;
    deleteRowAndRecord(rowIndexOf(tor, transId));
    reloadTableView();
    validateButtons();
}

int SenderController::clearHistoryAlert() { return Dialogs::dialogsClearSentHistory(""); }

bool SenderController::isTransferring()
{
    for (auto& row : m_rows) {
        // A detached row has no record and is skipped.
        ZVTransferState* r = row->transfer();
        if (r && r->m_state == ZVTransferState::ZV_ACTIVE)
            return true;
    }
    return false;
}

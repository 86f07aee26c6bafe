/*
 * Gives the shared list base the received list's row type, table type, button rule and delete
 * command. The button rule is split so that another list can reuse its common part and get the
 * selected record back through the reference. Deleting asks the user first, then acts on ids
 * copied before the question.
 */
#include "ReceiverController.h"

#include "Dialogs.h"
#include "ReceiverSubviewController.h"
#include "SenderController.h"
#include "WindowBridge.h"
#include "ZVTransferHelpers.h"

ReceiverController::ReceiverController() : TransferListController(ZVTransferState::ZV_RECEIVED) {}

ReceiverController::ReceiverController(ZVTransferState::ZVTransferDirection direction)
    : TransferListController(direction)
{
}

ReceiverController* ReceiverController::instance()
{
    // The cast holds only while the list registered for this direction is a ReceiverController.
    return static_cast<ReceiverController*>(listOf(ZVTransferState::ZV_RECEIVED));
}

std::unique_ptr<TransferSubviewController> ReceiverController::newRow()
{
    return std::unique_ptr<TransferSubviewController>(new ReceiverSubviewController);
}

std::unique_ptr<TransferTableView> ReceiverController::newTable(ui::RowList& rows)
{
    return std::unique_ptr<TransferTableView>(new ReceiverTableView(rows, m_tableViewController, *this));
}

bool ReceiverController::validateCommonButtons(ZVTransferState*& r)
{
    ui::SegmentedControl* c = m_controls;
    if (!c)
        return false;
    c->setToolTip(0, "Click for package description");
    c->setToolTip(2, "Click to clear transfer");
    r = selectedTransfer();
    if (!r) {
        c->setEnabled(false);
        return false;
    }
    c->setEnabled(true);
    // Segments 1 and 2 need a login; segment 0, the description, stays usable without one.
    const bool in = windowBridge() && windowBridge()->isLoggedIn();
    c->setSegmentEnabled(1, in);
    c->setSegmentEnabled(2, in);
    if (r->m_state == ZVTransferState::ZV_PAUSED) {
        c->setLabel(1, "Resume");
        c->setToolTip(1, "Resume selected transfer");
    } else {
        c->setLabel(1, "Pause");
        c->setToolTip(1, "Pause selected transfer");
    }
    // Must follow the login rule, which would otherwise enable pausing for a finished transfer.
    if (r->m_state == ZVTransferState::ZV_COMPLETE)
        c->setSegmentEnabled(1, false);
    return true;
}

void ReceiverController::validateButtons()
{
    ZVTransferState* r = nullptr;
    validateCommonButtons(r);
}

void ReceiverController::actionDelete()
{
    if (beepWithoutSelection())
        return;
    TransferSubviewController* row = selectedRow();
    ZVTransferState* r = row->transfer();
    if (!r)
        return;
    // The alert runs the event loop: the model may delete the record and
    // the callbacks the row meanwhile, so both are found again by their ids.
    const uint32_t tor = r->m_torrentNumber, transId = r->m_transferId;
    const int answer =
        Dialogs::dialogsClearReceivedItem(ZVWideToUtf8(r->m_packageName), r->m_state != ZVTransferState::ZV_WAITING);
    WindowBridge* b = windowBridge();
    const std::size_t index = rowIndexOf(tor, transId);
    if (answer == ui::AlertFirstButton) {
        deleteRowAndRecord(index);
    } else if (answer == ui::AlertFirstButton + 2) {
        if (SenderController* sent = SenderController::instance()) {
            TransferListController::Rows& rows = sent->subviewControllers();
            // Running backwards keeps the erase from skipping rows: after row 1 of three is
            // erased, the old row 2 moves to index 1, but it has already been checked.
            for (std::size_t i = rows.size(); i-- > 0;)
                if (rows[i]->tID() == tor) {
                    rows[i]->setTransfer(nullptr);
                    rows.erase(rows.begin() + i);
                }
            sent->reloadTableView();
        }
        // The row may have gone while the alert was up, so the index found afterwards is tested
        // before use.
        if (index < m_rows.size())
            removeRow(index);
        // Only the copied id is used here, since the record may no longer exist. The rows go
        // first, so the list drops its row before the torrent is deleted.
        if (b)
            b->deleteTorrent(tor, true, false, true);
    } else {
        // Any other answer changes nothing, so the reload is skipped.
        return;
    }
    reloadTableView();
    validateButtons();
}

int ReceiverController::clearHistoryAlert()
{
    return Dialogs::dialogsClearReceivedHistory("");
}

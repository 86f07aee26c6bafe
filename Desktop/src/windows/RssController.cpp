/*
 * Specialises the received list for channel items. It supplies its own rows and table and uses
 * control segment 3 to flip m_keep on a complete record; the shared button logic comes from the
 * base classes.
 */
#include "RssController.h"

#include "Dialogs.h"
#include "RssSubviewController.h"

RssController::RssController() : ReceiverController(ZVTransferState::ZV_CHANNEL) {}

RssController* RssController::instance()
{
    // The cast holds as long as only an RssController is built with ZV_CHANNEL.
    return static_cast<RssController*>(listOf(ZVTransferState::ZV_CHANNEL));
}

std::unique_ptr<TransferSubviewController> RssController::newRow()
{
    return std::unique_ptr<TransferSubviewController>(new RssSubviewController);
}

std::unique_ptr<TransferTableView> RssController::newTable(ui::RowList& rows)
{
    return std::unique_ptr<TransferTableView>(new RssTableView(rows, m_tableViewController, *this));
}

void RssController::validateButtons()
{
    if (m_controls)
        m_controls->setToolTip(3, "Click here to keep the selected package so it doesn't get auto-deleted");
    ZVTransferState* r = nullptr;
    // Keeping applies to a complete record alone, the same condition actionKeep tests before it
    // flips the flag.
    if (validateCommonButtons(r))
        m_controls->setSegmentEnabled(3, r->m_state == ZVTransferState::ZV_COMPLETE);
}

void RssController::actionKeep()
{
    if (beepWithoutSelection())
        return;
    ZVTransferState* r = selectedTransfer();
    if (r && r->m_state == ZVTransferState::ZV_COMPLETE)
        r->m_keep = !r->m_keep;
    reloadTableView();
    validateButtons();
}

void RssController::clearSubViews()
{
    // False removes from the front, one row at a time.
    clearAll(false);
}

int RssController::clearHistoryAlert()
{
    return Dialogs::dialogsClearRssHistory("");
}

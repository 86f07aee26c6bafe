/*
 * Adds a keep flag, a queued label and the channel's own save folder to a received row.
 * updateState copies m_keep from the record to the button, and actionKeep goes the other way, from
 * the button to the record.
 */
#include "RssSubviewController.h"

#include "ShellContext.h"
#include "ZVCiCalls.h"
#include "ZVTransferHelpers.h"

namespace {
const char* const kUnkeepTip = "Click here to un-keep this package";
const char* const kKeepTip = "Click here to keep this package so it doesn't get auto-deleted";
}

void RssSubviewController::updateState(ZVTransferState& r, bool needsPassword)
{
    ReceiverSubviewController::updateState(r, needsPassword);
    RowButton& k = m_fields.keepButton;
    k.toolTip = r.m_keep ? kUnkeepTip : kKeepTip;
    k.on = r.m_keep;
    // The button is visible only while the item is kept, so keeping starts elsewhere, as in
    // RssController::actionKeep.
    k.hidden = !r.m_keep;
}

void RssSubviewController::showWaitingTime(ZVTransferState& r)
{
    if (r.m_queued) {
        m_fields.eta.hidden = false;
        m_fields.eta.text = "QUEUED";
    }
}

std::string RssSubviewController::downloadFolder(ZVTransferState& r)
{
    ZVCiCalls* ci = shellContext().ci;
    ZVCiFeedRecord feed;
    // An unknown channel or an empty folder falls back to the received row's folder.
    if (ci && ci->rssGetFeedInfo(r.m_channelAddress, feed) && !feed.saveFolder.empty())
        return ZVWideToUtf8(feed.saveFolder);
    return ReceiverSubviewController::downloadFolder(r);
}

void RssSubviewController::actionKeep()
{
    ZVTransferState* r = transfer();
    if (!r)
        return;
    // The button's on state must already be switched when this runs.
    r->m_keep = m_fields.keepButton.on;
    m_fields.keepButton.toolTip = r->m_keep ? kUnkeepTip : kKeepTip;
}

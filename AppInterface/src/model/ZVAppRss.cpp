// Channel items in the application model: a package a channel saved is
// handed to the shell, and each channel keeps no more complete items than
// its download allowance.

#include "ZVApp.h"

#include <cstring>

#include "ZVAppCi.h"
#include "ZVCoreMsg.h"
#include "ZVLog.h"

void ZVApp::NewRssItem(XMPPRssNewZelvoParams* p)
{
    ZVLOG_OBJ_INFO(this, "App: NewRssItem");
    if (p == nullptr || p->filePath == nullptr)
        return;
    const std::wstring sender = p->title != nullptr ? ZVUtf8ToWide(p->title, std::strlen(p->title)) : std::wstring();
    OnRssUpdate(boost::filesystem::wpath(ZVUtf8ToWide(p->filePath, std::strlen(p->filePath))), sender, p->guid,
                p->url, p->givenUrl, p->autodownload);
}

void ZVApp::CheckRssFifo(const char* channelAddress)
{
    CheckRssFifo(channelAddress, GetTransfers(ZVTransferState::ZV_CHANNEL));
}

void ZVApp::CheckRssFifo(const char* channelAddress, TransferList* list)
{
    if (channelAddress == nullptr || list == nullptr)
        return;
    const std::string channel(channelAddress);
    const int32_t limit = m_facade->rssGetFeedFifo(channel);
    if (limit < 1)
        return;
    for (;;) {
        // The complete items of the channel that the user did not keep, and
        // the one that completed first (the first in list order on ties).
        size_t count = 0;
        ZVTransferState* oldest = nullptr;
        for (ZVTransferState* r : *list) {
            if (r->m_keep || r->m_channelAddress != channel || r->m_state != ZVTransferState::ZV_COMPLETE)
                continue;
            ++count;
            if (oldest == nullptr || r->m_completed < oldest->m_completed)
                oldest = r;
        }
        if (count <= static_cast<size_t>(limit))
            return;
        const size_t before = list->size();
        const uint32_t torNo = oldest->m_torrentNumber;
        if (GetTransCount(m_transferMap, torNo) == 1)
            DeleteTorrent(torNo, true, false, true);
        else
            DeleteTransfer(oldest, ZVTransferState::ZV_CHANNEL, true);
        // A record of another list that no removal from the channel list
        // reaches would be counted for ever.
        if (list->size() >= before) {
            ZVLOG_OBJ_ERROR(this, "App: channel item of tor# %u could not be removed", torNo);
            return;
        }
    }
}

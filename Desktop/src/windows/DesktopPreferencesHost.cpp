/*
 * Carries the preference panes' requests to the running client: the bridge is asked for the
 * application model on each call that needs it, and a missing model reads as not a guest, as 0 KB
 * of cache, or as nothing to clear.
 */
#include "DesktopPreferencesHost.h"

#include "ReceiverController.h"
#include "RssController.h"
#include "SenderController.h"
#include "ZVDesktopApp.h"
#include "ZVTransferHelpers.h"
#include "libZelvoController.h"

bool DesktopPreferencesHost::isGuest()
{
    ZVDesktopApp* app = m_bridge.zvApp();
    return app && app->IsGuest();
}

void DesktopPreferencesHost::throttleUpload(long long kibPerSecond) { m_bridge.throttleUpload(kibPerSecond); }

long long DesktopPreferencesHost::managedCacheKBytes()
{
    ZVDesktopApp* app = m_bridge.zvApp();
    return app ? static_cast<long long>(GetTotalKBytes(app->GetTransfers(ZVTransferState::ZV_MANAGED))) : 0;
}

void DesktopPreferencesHost::clearManagedCache()
{
    // The model removes the records and their files through the facade.
    ZVDesktopApp* app = m_bridge.zvApp();
    if (app && app->GetFacade())
        app->DeleteAllTransfers(ZVTransferState::ZV_MANAGED, true);
}

void DesktopPreferencesHost::clearHistory(History which)
{
    // The null start covers a value that matches none of the cases; the check after the switch
    // then skips the clearing, as it does when instance() returns null.
    TransferListController* list = nullptr;
    switch (which) {
    case Received: list = ReceiverController::instance(); break;
    case Sent: list = SenderController::instance(); break;
    case Channels: list = RssController::instance(); break;
    }
    if (list)
        list->actionClearHistory();
}

void DesktopPreferencesHost::showAddChannelWindow()
{
    if (m_showAddChannel)
        m_showAddChannel();
}

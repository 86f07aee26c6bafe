/*
 * Turns the events of the transfer model into changes of the lists, windows, dialogs, settings and
 * notifications, which it reaches through the bridge and the platform services. View updates
 * raised while ProcessCoreMessages runs are gathered in m_rebuildPending and m_pendingRows, and
 * FlushViewUpdates carries them out when the turn ends; outside a turn they are carried out at
 * once. CopyFacadeFlags first copies the pause, count and password flags from the facade into
 * members, so that the rows are refreshed against current values. Handlers that delete a received
 * transfer take its row out of the list before its record goes. REST requests get their result
 * through out pointers or through the callbacks in m_restAnswers.
 */
#include "ZVDesktopApp.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include <boost/filesystem.hpp>

#include "Alert.h"
#include "DesktopShellWindows.h"
#include "Dialogs.h"
#include "KeyChain.h"
#include "NotificationCenter.h"
#include "NoticeHandler.h"
#include "PackageFetcher.h"
#include "PackageSafety.h"
#include "Paths.h"
#include "PreferencesWndController.h"
#include "RunLoop.h"
#include "Services.h"
#include "Shell.h"
#include "ShellContext.h"
#include "ShellWindows.h"
#include "TransferListsView.h"
#include "UserDefaults.h"
#include "ZVAppCi.h"
#include "ZVCiCalls.h"
#include "ZVLog.h"
#include "ZVRand.h"
#include "ZVTorrentStatusCommon.h"
#include "LoginWndController.h"
#include "libZelvoController.h"

// Names posted to the default notification center. LoginFailed carries the result code as an
// integer; the other two are posted without a value.
const char* const ZVDesktopApp::LoginComplete = "ZVLoginComplete";
const char* const ZVDesktopApp::LoginFailed = "ZVLoginFailed";
const char* const ZVDesktopApp::LoggedOut = "ZVLoggedOut";

namespace {

// Results without a name of their own in the result list.
const ZVResult kNotAvailable = static_cast<ZVResult>(-10180);
// OnCoreError looks for this code in a failed record, so that a later core error does not replace
// the e-mail failure already shown.
const ZVResult kEmailFailure = static_cast<ZVResult>(-10200);

plat::NotificationCenter& appCenter() { return plat::NotificationCenter::defaultCenter(); }

// Encodes wide text as UTF-8, one code point per wchar_t, taking one to four bytes by its size.
// The euro sign, 0x20AC, falls in the three-byte branch: 0xE0|0x2, 0x80|0x02 and 0x80|0x2C give E2
// 82 AC.
std::string narrow(const std::wstring& w)
{
    std::string out;
    for (wchar_t c : w) {
        const unsigned long u = static_cast<unsigned long>(c);
        if (u < 0x80) {
            out += static_cast<char>(u);
        } else if (u < 0x800) {
            out += static_cast<char>(0xC0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else if (u < 0x10000) {
            out += static_cast<char>(0xE0 | (u >> 12));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (u >> 18));
            out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return out;
}

// Decodes UTF-8 without ever failing: a byte that starts no complete sequence becomes one '?' and
// decoding goes on at the next byte. C3 A9 gives 0xE9, while a lone C3 at the end of the text
// gives '?'.
std::wstring widen(const std::string& s)
{
    std::wstring out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte's high bits tell how many continuation bytes follow. 0xC3 >> 5 is 6, so
        // one follows; a stray continuation byte such as 0xA9 matches no pattern and yields -1.
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        // Also catches a sequence cut off by the end of the text, before s[i + k] is read below.
        // With size 5, a two-byte lead at i = 4 gives 4 + 1 >= 5 and is refused. The extra 1 for
        // plain ASCII keeps the last character from being refused.
        if (extra < 0 || i + extra >= s.size() + (extra == 0 ? 1 : 0)) {
            out += L'?';
            ++i;
            continue;
        }
        // Keeps the payload bits of the lead byte alone; each continuation byte then shifts in six
        // more. For C3 A9 this is 3, then (3 << 6) | 0x29 = 0xE9.
        unsigned long u = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            const unsigned char n = static_cast<unsigned char>(s[i + k]);
            if ((n & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            u = (u << 6) | (n & 0x3F);
        }
        out += ok ? static_cast<wchar_t>(u) : L'?';
        // After a broken sequence only the lead byte is skipped, so the byte that broke it is
        // decoded afresh and a valid character there is not lost.
        i += ok ? extra + 1 : 1;
    }
    return out;
}

// Shows a message with a single OK button. Without an alert presenter in the shell context the
// message is dropped, so callers need no check of their own.
void alertInformational(const std::string& message, const std::string& informative)
{
    ui::AlertPresenter* alerts = shellContext().alerts;
    if (alerts == nullptr)
        return;
    ui::AlertSpec a;
    a.style = ui::AlertSpec::Informational;
    a.messageText = message;
    a.informativeText = informative;
    a.buttons = {"OK"};
    alerts->runModal(a);
}

} // namespace

ZVDesktopApp::ZVDesktopApp(libZelvoController& bridge) : ZVApp(boost::filesystem::wpath()), m_bridge(bridge) {}

ZVDesktopApp::~ZVDesktopApp() {}

std::string ZVDesktopApp::ToUtf8(const std::wstring& text) { return narrow(text); }

std::wstring ZVDesktopApp::FromUtf8(const std::string& text) { return widen(text); }

// Brings the main window forward for records of send type 4 and leaves the windows alone for any
// other. The two error handlers, OnPackageError and OnCoreError, end with it.
void ZVDesktopApp::FrontWindowForSendType(ZVTransferState* record)
{
    if (record->m_sendType == 4)
        if (TransferListsView* lists = m_bridge.lists())
            lists->bringMainWindowToFront();
}

// Opens the proxy login panel once: the flag set at the end makes further errors return early
// until the bridge's flag is cleared. Codes that are not about authentication return without
// setting it, so a later authentication error can still open the panel.
void ZVDesktopApp::OnProxyError(unsigned code)
{
    ZVLOG_OBJ_ERROR(this, "ZVApp: OnProxyError: %d", int(code));
    if (m_bridge.receivedProxyError())
        return;
    if (code != ZV_PROXYERR_AUTHTYPE && code != ZV_PROXYERR_MISCONFIGURED)
        return;
    // The password goes with its account into the credential store, never
    // among the plain settings.
    PreferencesWndController::setProxyUsername(m_bridge.proxyUser());
    // Stored under the same user name that was just set, so that name and password stay a pair.
    PreferencesWndController::storeProxyPassword(m_bridge.proxyUser(), m_bridge.proxyPassword());
    // The panel opens after this pump run, which it would block otherwise.
    libZelvoController* bridge = &m_bridge;
    if (plat::RunLoop* loop = plat::services().runLoop)
        loop->postToMain([bridge] {
            // The bridge may have been replaced or destroyed before this task runs, so its pointer
            // is compared with the current instance before anything is called on it.
            if (libZelvoController::instance() == bridge)
                bridge->actionShowProxyAuthPanel();
        });
    m_bridge.setReceivedProxyError(true);
}

void ZVDesktopApp::OnEmailFail(ZVTransferState* record)
{
    record->m_errorText = record->m_forwarded ? L"Email error; retry" : L"Publish failed; retry";
    // The row alone said it: a send that never left stayed at 0 % with the
    // reason only in the log, so the sender is told.
    Dialogs::dialogEmailError();
}

void ZVDesktopApp::OnExpiredTorrent(ZVTransferState* record)
{
    record->m_errorText = L"Expired";
    if (ShellWindows* w = m_bridge.windows())
        w->showExpiredWindow(record->m_packageName, record->m_torrentNumber);
}

// The row is dropped while record is still valid, and the torrent number is the last thing read
// from it, since DeleteTorrent ends the transfer. The caller decides through deleteFiles and
// purged what goes with it.
void ZVDesktopApp::OnCanceledTorrent(ZVTransferState* record, bool showAlert, bool deleteFiles, bool purged)
{
    record->m_errorText = L"Canceled";
    if (showAlert)
        Dialogs::canceledTorrent(narrow(record->m_packageName));
    if (TransferListsView* lists = m_bridge.lists())
        lists->deleteItem(TransferListsView::Received, record);
    DeleteTorrent(record->m_torrentNumber, deleteFiles, purged, true);
}

// Unlike a cancellation, this always tells the user and always asks for the files to be deleted.
void ZVDesktopApp::OnBlacklistTorrent(ZVTransferState* record)
{
    record->m_errorText = L"Removed";
    Dialogs::blacklistTorrent(narrow(record->m_packageName));
    if (TransferListsView* lists = m_bridge.lists())
        lists->deleteItem(TransferListsView::Received, record);
    DeleteTorrent(record->m_torrentNumber, true, false, true);
}

// The direction decides what a conflict means: a sent package is given up, a managed one is
// started again in a cleared place, and for the others the user is told and shown the package
// information again. badName only chooses the dialog of that last case.
void ZVDesktopApp::OnFileNameConflict(ZVTransferState* record, bool badName)
{
    TransferListsView* lists = m_bridge.lists();
    ShellWindows* windows = m_bridge.windows();
    switch (record->m_direction) {
    case ZVTransferState::ZV_SENT: {
        Dialogs::dialogCannotShare();
        // The sent list's newest row shows the package that could not be
        // shared: it lets go of the record before the record goes.
        const bool hasRow = lists && lists->rowCount(TransferListsView::Sent) > 0;
        // hasRow is worked out once, before anything is removed, so the row emptied here is the
        // same one taken out below. In between, the row holds no record and cannot refer to the
        // one RemoveTransfer drops.
        if (hasRow)
            lists->setRowTransfer(TransferListsView::Sent, 0, nullptr);
        // The facade is told first, because the torrent number is read from the record that
        // RemoveTransfer takes away.
        if (ZVCiCalls* ci = m_bridge.zvci())
            ci->cancelTransfer(record->m_torrentNumber, false, std::string());
        RemoveTransfer(record);
        if (hasRow) {
            lists->removeRow(TransferListsView::Sent, 0);
            lists->reloadTableView(TransferListsView::Sent);
            lists->validateButtons(TransferListsView::Sent);
        }
        break;
    }
    case ZVTransferState::ZV_MANAGED: {
        if (!windows)
            break;
        // Old content under the managed path is deleted so that the start below does not meet the
        // same conflict again. An empty path skips the deletion, and a failed deletion is not
        // reported: the start is attempted in either case.
        const std::string path = windows->managedPath(record);
        if (!path.empty()) {
            boost::system::error_code ec;
            boost::filesystem::remove_all(path, ec);
        }
        windows->startTorrentWithPath(record, path);
        break;
    }
    default:
        if (badName)
            Dialogs::dialogCreateFail();
        else
            Dialogs::dialogExistingFile();
        if (windows)
            windows->showPackageInfoForTransfer(record);
        break;
    }
}

// Both loops run before the base class handles the duplicate, so the answer does not depend on
// what that call leaves of the records. Only a duplicate that was being sent is explained to the
// user; other directions stop after the base call.
void ZVDesktopApp::DuplicateTorrent(uint32_t newTorNo, int32_t existing)
{
    bool sending = false;
    for (const ZVTransferState* r : TransfersOf(newTorNo))
        sending = sending || r->m_direction == ZVTransferState::ZV_SENT;
    std::wstring earlier;
    for (const ZVTransferState* r : TransfersOf(static_cast<uint32_t>(existing)))
        if (earlier.empty())
            earlier = r->m_packageName;
    ZVApp::DuplicateTorrent(newTorNo, existing);
    if (!sending)
        return;
    // Told after the pump's turn: the recipients get the package that holds
    // these files, under its own name, and the row shows it so.
    const std::string name = ToUtf8(earlier);
    const std::string informative =
        (name.empty() ? std::string("A package you already have holds these files")
                      : "The package \"" + name + "\" holds these files") +
        ", so Zelvo sends that package to the recipients you entered instead of making a new one.";
    // The text is captured by value, since the strings of this call are gone when the message is
    // shown.
    if (plat::RunLoop* loop = plat::services().runLoop)
        loop->postToMain([informative] { alertInformational("You have sent these files before.", informative); });
}

void ZVDesktopApp::OnPackageError(ZVTransferState* record)
{
    record->m_errorText = L"Packaging error";
    FrontWindowForSendType(record);
}

// Gives the short text for a row, or an empty one for a code without wording here. A missing
// tracker token depends on the direction: a received or channel package is unavailable, while for
// the others publishing failed.
std::wstring ZVDesktopApp::CoreErrorText(ZVTransferState::ZVTransferDirection direction, ZVResult code)
{
    // Switched as an int because -10180, the value of kNotAvailable, has no enumerator to use as a
    // label.
    switch (static_cast<int>(code)) {
    case ZV_ERR_NO_TRACKERTOKEN:
        return direction == ZVTransferState::ZV_RECEIVED || direction == ZVTransferState::ZV_CHANNEL
                   ? L"Package unavailable"
                   : L"Publish failed...";
    case ZV_ERR_TRACKER:
        return L"Please wait...";
    case ZV_ERR_NO_SUCH_TORRENT:
        return L"Package unavailable";
    case -10180:
        return L"Not available";
    case ZV_FAILURE:
        return L"File error";
    case ZV_ERR_NODE_NOT_VERIFIED:
    case ZV_ERR_UNAUTHORIZED:
    case ZV_MSG_SERVER_ERROR:
        return L"Publish failed...";
    default:
        return std::wstring();
    }
}

// Marks the record as failed unless one of three cases keeps its present state: it is already
// complete, it is a sent record and the code is kNotAvailable, or it already failed with an e-mail
// error, which tells the sender more than a later core error.
void ZVDesktopApp::OnCoreError(ZVTransferState* record, ZVResult code)
{
    if (record->m_state == ZVTransferState::ZV_COMPLETE)
        return;
    if (code == kNotAvailable && record->m_direction == ZVTransferState::ZV_SENT)
        return;
    if (record->m_state == ZVTransferState::ZV_FAILED &&
        (record->m_errorCode == ZV_ERR_BADEMAILADDR || record->m_errorCode == kEmailFailure))
        return;
    record->m_state = ZVTransferState::ZV_FAILED;
    record->m_errorCode = code;
    record->m_errorText = CoreErrorText(record->m_direction, code);
    // The text above is made from the original code; only the stored code changes here. A sent
    // record without a tracker token thus reads "Publish failed..." and holds ZV_MSG_SERVER_ERROR,
    // while a received one keeps ZV_ERR_NO_TRACKERTOKEN.
    if (code == ZV_ERR_NO_TRACKERTOKEN && record->m_direction != ZVTransferState::ZV_RECEIVED &&
        record->m_direction != ZVTransferState::ZV_CHANNEL)
        record->m_errorCode = ZV_MSG_SERVER_ERROR;
    FrontWindowForSendType(record);
}

// Code 100 is the one that has a message here; other codes pass silently.
void ZVDesktopApp::OnDisplayError(unsigned code)
{
    if (code == 100)
        alertInformational("Error - no email address", "You must have an email address to send Zelvo packages!");
}

void ZVDesktopApp::OnUpgrade07User()
{
    Dialogs::dialogConfirmEmail();
    if (plat::Shell* shell = plat::services().shell)
        shell->openUrl(shellContext().webSiteAddress + "/link/verify_profile");
    LoginWndController::instance().showWindow();
}

// Copies the model's sender address, sender name and guest state into the user defaults. The name
// is wide in the model and is stored as UTF-8.
void ZVDesktopApp::OnProfileUpdated()
{
    plat::UserDefaults* d = plat::services().defaults;
    if (d == nullptr)
        return;
    d->setValue("kEmailAddress", plat::SettingValue::text(GetSenderAddress()));
    d->setValue("kEmailName", plat::SettingValue::text(narrow(GetSenderName())));
    d->setValue("kIsAnon", plat::SettingValue::flag(IsGuest()));
}

void ZVDesktopApp::OnUpgradeAvailable()
{
    // The overload with an error code is used so that a failure to resolve the path does not throw
    // out of this callback.
    boost::system::error_code ec;
    const boost::filesystem::path full = boost::filesystem::absolute(GetUpgradeFile().GetFullPath().wstring(), ec);
    m_bridge.upgradeAvailable(full.string());
}

void ZVDesktopApp::OnIPUpdate() {}

void ZVDesktopApp::OnPackageComplete(ZVTransferState*) {}

// Makes the rows of one list show the model's records in order, reusing the rows it has and adding
// the missing ones. With 2 rows and 5 records, rows 0 and 1 are handed their records and 3 are
// added. Surplus rows are not removed here, and the caller must have checked that the lists exist.
void ZVDesktopApp::RebuildList(int which, ZVTransferState::ZVTransferDirection direction)
{
    TransferListsView* lists = m_bridge.lists();
    const TransferListsView::List list = static_cast<TransferListsView::List>(which);
    const TransferList& records = *GetTransfers(direction);
    for (size_t i = 0; i < records.size(); ++i) {
        if (i < lists->rowCount(list))
            lists->setRowTransfer(list, i, records[i]);
        else
            lists->addNewTransfer(list, records[i]);
    }
    // Once for the whole list: a reload per record made restoring a
    // thousand transfers take minutes.
    lists->reloadTableView(list);
    lists->validateButtons(list);
}

// Runs one turn of the model's message pump with the view updates held back, so that many events
// for the same rows cost one refresh. The flag is lowered before the flush, so an update raised by
// the flush itself is carried out at once instead of waiting for the next turn.
uint32_t ZVDesktopApp::ProcessCoreMessages()
{
    // Not re-entered: no callback runs the pump again.
    m_inPumpTurn = true;
    uint32_t r = 0;
    try {
        r = ZVApp::ProcessCoreMessages();
    } catch (...) {
        // An exception still ends the turn properly: with the flag left up, later updates from
        // outside the pump would only be noted and not shown. What was noted before the exception
        // is shown, then it goes on to the caller.
        m_inPumpTurn = false;
        FlushViewUpdates();
        throw;
    }
    m_inPumpTurn = false;
    FlushViewUpdates();
    return r;
}

// During a pump turn this only notes what has to be refreshed. A request for everything sets one
// flag, which outweighs the row marks when flushed.
void ZVDesktopApp::OnUpdateViews(unsigned torNo, UpdateViewType type)
{
    if (!m_inPumpTurn) {
        UpdateViewsNow(torNo, type);
        return;
    }
    if (type == ZV_VIEW_ALL) {
        m_rebuildPending = true;
        return;
    }
    // Each list keeps a single mark: none, one torrent number, or every row. Updates for 7 and 7
    // leave 7; a following 9 turns it into kEveryRow, where it stays until the flush.
    auto note = [torNo](unsigned& pending) {
        if (pending == kNoRow)
            pending = torNo;
        else if (pending != torNo)
            pending = kEveryRow;
    };
    // Index 0 is the received list and index 1 the sent list, the order FlushViewUpdates reads
    // them in. ZV_VIEW_BOTH marks the two.
    if (type == ZV_VIEW_BOTH || type == ZV_VIEW_RECEIVED)
        note(m_pendingRows[0]);
    if (type == ZV_VIEW_BOTH || type == ZV_VIEW_SENT)
        note(m_pendingRows[1]);
}

// Refreshes just the rows of the given torrent numbers, at once, even within a pump turn. The
// general flags are copied one time for the whole batch, and the password flag for those numbers
// that need it.
void ZVDesktopApp::OnTransfersChanged(const std::vector<uint32_t>& torNos)
{
    TransferListsView* lists = m_bridge.lists();
    if (lists == nullptr)
        return;
    const std::vector<unsigned> changed(torNos.begin(), torNos.end());
    CopyFacadeFlags(kNoRow);
    // A tick names running transfers mostly; only a complete record's row
    // shows the lock.
    for (unsigned torNo : changed) {
        // One torrent number can have several records, so the whole range is searched; a single
        // complete one among them is enough to ask the facade.
        const auto range = GetTransferMap().equal_range(torNo);
        if (std::any_of(range.first, range.second,
                        [](const auto& e) { return e.second->m_state == ZVTransferState::ZV_COMPLETE; }))
            CopyFacadeFlags(torNo);
    }
    for (TransferListsView::List list :
         {TransferListsView::Received, TransferListsView::Sent, TransferListsView::Channels})
        lists->refreshTransfers(list, changed);
}

// The marks are copied and cleared before any row is refreshed, so the next turn starts empty even
// if a refresh throws. A full rebuild makes the single row marks needless, and they are dropped
// with it.
void ZVDesktopApp::FlushViewUpdates()
{
    const bool rebuild = m_rebuildPending;
    const unsigned received = m_pendingRows[0], sent = m_pendingRows[1];
    m_rebuildPending = false;
    m_pendingRows[0] = m_pendingRows[1] = kNoRow;
    if (rebuild) {
        // Every row is handed its record again and shown.
        UpdateViewsNow(0, ZV_VIEW_ALL);
        return;
    }
    if (sent != kNoRow)
        UpdateViewsNow(sent, ZV_VIEW_SENT);
    if (received != kNoRow)
        UpdateViewsNow(received, ZV_VIEW_RECEIVED);
}

// Has three modes. kNoRow copies the two general flags, a torrent number updates the password flag
// of that transfer, and kEveryRow rebuilds the password set from the complete records. Without a
// facade the previous values stay.
void ZVDesktopApp::CopyFacadeFlags(unsigned torNo)
{
    ZVCiCalls* ci = m_bridge.zvci();
    if (ci == nullptr)
        return;
    if (torNo == kNoRow) {
        m_allPaused = ci->allTorrentsPaused();
        // Absent, the count is shown; present, only a text holding "true".
        const std::string param = ci->getSubscriptionParam("showDownloadCount");
        m_showDownloadCount = param.empty() || param.find("true") != std::string::npos;
        return;
    }
    // Insert or erase keeps the set in step with the latest answer. Any result other than
    // ZV_ERR_PASSWORD counts as needing no password.
    auto copy = [this, ci](unsigned n) {
        if (ci->isPassword(n) == ZV_ERR_PASSWORD)
            m_needsPassword.insert(n);
        else
            m_needsPassword.erase(n);
    };
    if (torNo != kEveryRow) {
        copy(torNo);
        return;
    }
    // Only a complete record's row shows the lock: a list of a thousand
    // running transfers asks the facade nothing.
    m_needsPassword.clear();
    // Starts at a value that stands for no single transfer. It moves only when a number is copied,
    // so several complete records of number 5 lead to one question, and an active record of 5 met
    // first does not hide a complete one after it.
    unsigned previous = kEveryRow;
    for (const auto& entry : GetTransferMap())
        if (entry.first != previous && entry.second->m_state == ZVTransferState::ZV_COMPLETE)
            copy(previous = entry.first);
}

// Carries out an update immediately: the flags first, then the rows, then the buttons that depend
// on them. Without lists it does nothing, not even ask the facade.
void ZVDesktopApp::UpdateViewsNow(unsigned torNo, UpdateViewType type)
{
    TransferListsView* lists = m_bridge.lists();
    if (lists == nullptr)
        return;
    CopyFacadeFlags(kNoRow);
    // A full update ignores torNo, which FlushViewUpdates passes as 0, and refreshes the password
    // flags of every complete transfer instead.
    CopyFacadeFlags(type == ZV_VIEW_ALL ? kEveryRow : torNo);
    switch (type) {
    case ZV_VIEW_ALL: {
        RebuildList(TransferListsView::Received, ZVTransferState::ZV_RECEIVED);
        RebuildList(TransferListsView::Sent, ZVTransferState::ZV_SENT);
        const TransferList& channels = *GetTransfers(ZVTransferState::ZV_CHANNEL);
        // RebuildList leaves surplus rows standing, so a channel list that has shrunk is emptied
        // and filled anew. With 3 rows and 2 channels this branch runs; with 2 and 2 the rows are
        // reused.
        if (channels.size() < lists->rowCount(TransferListsView::Channels)) {
            lists->clearSubViews(TransferListsView::Channels);
            for (size_t i = channels.size(); i-- > 0;)
                lists->addNewTransfer(TransferListsView::Channels, channels[i]);
        } else {
            RebuildList(TransferListsView::Channels, ZVTransferState::ZV_CHANNEL);
        }
        break;
    }
    case ZV_VIEW_BOTH:
        lists->updateTransferStateForContext(TransferListsView::Sent, torNo);
        lists->validateButtons(TransferListsView::Sent);
        lists->updateTransferStateForContext(TransferListsView::Received, torNo);
        lists->validateButtons(TransferListsView::Received);
        break;
    case ZV_VIEW_RECEIVED:
        lists->updateTransferStateForContext(TransferListsView::Received, torNo);
        lists->validateButtons(TransferListsView::Received);
        break;
    case ZV_VIEW_SENT:
        lists->updateTransferStateForContext(TransferListsView::Sent, torNo);
        lists->validateButtons(TransferListsView::Sent);
        break;
    default:
        break;
    }
}

// Sets the package's banner, refuses a package that may not be shared, or shows the ad for a
// received one. When the facade does not know the transfer, it gets neither a banner nor a
// refusal.
void ZVDesktopApp::OnDownloadStarted(ZVTransferState* record, bool* veto)
{
    ZVCiCalls* ci = m_bridge.zvci();
    ZVCiTransferRecord facade;
    const bool known = ci && ci->getTorrentStatus(record->m_torrentNumber, facade);
    TransferListsView* lists = m_bridge.lists();
    if (known && facade.bannerType == 1 && !facade.bannerUrl.empty() && lists) {
        lists->setBannerUrl(facade.bannerUrl);
        lists->refreshAdBanner();
    }
    // Managed transfers are exempt from the refusal. For the others the row goes first, the caller
    // learns of it through veto when it passed one, and the torrent is deleted with its files
    // last, because record is not to be used after that.
    if (known && !facade.shareable && record->m_direction != ZVTransferState::ZV_MANAGED) {
        alertInformational("Restricted package",
                           "You are trying to open a streaming package. Viewing is only available via the "
                           "originating website.");
        if (lists)
            lists->deleteItem(TransferListsView::Received, record);
        if (veto)
            *veto = true;
        DeleteTorrent(record->m_torrentNumber, true, false, true);
        return;
    }
    if (record->m_direction == ZVTransferState::ZV_RECEIVED)
        m_bridge.showAd(record);
}

// Handles received and channel transfers only. Taking the banner down uses the same test as
// putting it up in OnDownloadStarted, so a transfer without a banner leaves another one's in
// place. The notice is shown either way.
void ZVDesktopApp::OnDownloadComplete(ZVTransferState* record)
{
    if (record->m_direction != ZVTransferState::ZV_RECEIVED && record->m_direction != ZVTransferState::ZV_CHANNEL)
        return;
    ZVCiTransferRecord facade;
    ZVCiCalls* ci = m_bridge.zvci();
    if (ci && ci->getTorrentStatus(record->m_torrentNumber, facade) && facade.bannerType == 1 &&
        !facade.bannerUrl.empty()) {
        if (TransferListsView* lists = m_bridge.lists()) {
            lists->setBannerUrl(std::string());
            lists->refreshAdBanner();
        }
    }
    NoticeHandler::notifyWithPackage(narrow(record->m_packageName), record->GetImage(), record->m_torrentNumber);
}

// Send type 4 is left out here even when the record is meant for the web.
void ZVDesktopApp::OnUploadStarted(ZVTransferState* record)
{
    if (record->m_sendToWeb && record->m_sendType != 4)
        m_bridge.showSendToWeb(record);
}

bool ZVDesktopApp::CCSelfOnEmails() { return true; }

bool ZVDesktopApp::UseSoapEmail() { return true; }

void ZVDesktopApp::OnLoginSuccessful()
{
    appCenter().post(LoginComplete);
    if (ShellWindows* w = m_bridge.windows())
        w->updateDockIconWithOfflineStatus(false);
    // The account is kept only once the service took it.
    const std::string user = GetUserName();
    if (plat::UserDefaults* d = plat::services().defaults)
        d->setValue("kZelvoName", plat::SettingValue::text(user));
    // The guest's word is a setting, not a secret: it goes to no keyring
    // (on a first start, that would have the desktop ask for the password
    // of a new one).
    std::string password;
    // The password is stored only after the service accepted the login, and only if the bridge
    // still has one pending for this very user; otherwise the keyring entry stays as it was.
    if (user != shellContext().guestWord && m_bridge.pendingPassword(user, password))
        KeyChain::putPasswordInKeychainForService("kZelvoClient", user, password);
}

// Shows the offline state and hands the result to the listeners before deciding about a retry. An
// account the service refused would be refused again, so those results start no timer.
void ZVDesktopApp::OnLoginFailed(ZVResult result)
{
    if (ShellWindows* w = m_bridge.windows())
        w->updateDockIconWithOfflineStatus(true);
    appCenter().post(LoginFailed, plat::SettingValue::integer(result));
    // A service that could not be reached (rather than one that refused the
    // account) is tried again as after a lost connection, every 15 s once
    // it can be reached, with the identity the model holds.
    switch (static_cast<int>(result)) {
    case ZV_ERR_UNAUTHORIZED:
    case ZV_ERR_PASSWORD:
    case ZV_ERR_NODE_NOT_VERIFIED:
    case ZV_MSG_SERVER_ERROR:
        break;
    default:
        m_bridge.setSilentLoginTimer();
        break;
    }
}

// A refused account is reported as a failed login and not retried. Any other loss of the
// connection starts the silent login timer and counts as logged out.
void ZVDesktopApp::OnDisconnected(ZVResult result)
{
    if (result == ZV_ERR_UNAUTHORIZED) {
        appCenter().post(LoginFailed, plat::SettingValue::integer(result));
        return;
    }
    // The error is shown once: the flag is lowered here, so a first drop posts LoginFailed and
    // LoggedOut, and a following one posts LoggedOut alone until the flag is raised again.
    if (m_bridge.showLoginError()) {
        appCenter().post(LoginFailed, plat::SettingValue::integer(result));
        m_bridge.setShowLoginError(false);
    }
    m_bridge.setSilentLoginTimer();
    appCenter().post(LoggedOut);
    if (ShellWindows* w = m_bridge.windows())
        w->updateDockIconWithOfflineStatus(true);
}

void ZVDesktopApp::OnCancelLogin() {}

void ZVDesktopApp::OnLogout()
{
    appCenter().post(LoggedOut);
    if (ShellWindows* w = m_bridge.windows())
        w->updateDockIconWithOfflineStatus(true);
}

// The user is warned first, then the transfer is cancelled in the facade; no files are asked to be
// deleted.
void ZVDesktopApp::OnUnknownAttributeVersion(unsigned torNo)
{
    m_bridge.warnOldSaveFile();
    if (ZVCiCalls* ci = m_bridge.zvci())
        ci->cancelTransfer(torNo, false, std::string());
}

void ZVDesktopApp::OnRssUpdate(const boost::filesystem::wpath& file, const std::wstring& sender, const char*,
                               const char*, const char* channelAddress, bool start)
{
    // A null channel address becomes an empty string, since a std::string must not be built from a
    // null pointer.
    if (ShellWindows* w = m_bridge.windows())
        w->openRSSZelvoFile(boost::filesystem::path(file.wstring()).string(), sender,
                            channelAddress ? channelAddress : "", start);
}

void ZVDesktopApp::OnConnectiveityTest(int) {}

void ZVDesktopApp::OnFailedBugReport()
{
    // The form closed when the report went out; a report the service never
    // took is told, or the user believes it arrived.
    Dialogs::dialogGenericError("Your problem report could not be delivered. Please check your connection and send "
                                "it again.");
}

void ZVDesktopApp::OnAllTorrentsStarted() { CheckManagedCacheToSetting(); }

// Reads the cache limit from the settings and fits it into 32 bits: -5 gives 0, 5000000000 gives
// 4294967295, and without settings it is 0.
void ZVDesktopApp::CheckManagedCacheToSetting()
{
    const long long limit = plat::services().defaults ? plat::services().defaults->integerForKey("kCacheSize") : 0;
    // A negative setting is no limit the cache could keep: it reads as none.
    CheckManagedCache(limit < 0 ? 0u : static_cast<uint32_t>(std::min<long long>(limit, UINT32_MAX)));
}

void ZVDesktopApp::OnRssItemFailed(const char*, const std::wstring&, const char*) {}

// A package handed over directly has no address to take a file name from; apart from that it goes
// the same way as one fetched from a URL.
void ZVDesktopApp::OnRestLoadPackage(const std::vector<char>& package, const std::string& password, bool p2p,
                                     const boost::filesystem::wpath& destination, const std::string& kind,
                                     ZVTransferState** record, ZVResult* result, unsigned* torNo)
{
    OnRestLoadPackageFromUrl(std::string(), package, password, p2p, destination, kind, record, result, torNo);
}

// Writes the package to a temporary file, has the windows open it and removes the file again. Each
// out pointer may be null. The record is set to null at the start, so a failure leaves no stale
// pointer with the caller; torNo is written only after the open was attempted.
void ZVDesktopApp::OnRestLoadPackageFromUrl(const std::string& url, const std::vector<char>& package,
                                            const std::string& password, bool p2p,
                                            const boost::filesystem::wpath& destination, const std::string& kind,
                                            ZVTransferState** record, ZVResult* result, unsigned* torNo)
{
    if (record)
        *record = nullptr;
    // A file of our own in the temporary folder, in a private folder of its
    // own (so that no file a local user placed there is written through),
    // named as the URL names it: a package of one file is listed under that
    // name, never under the temporary file's.
    const std::string tmp = plat::Paths::tempDir();
    const std::string path = PackageFetcher::writePackageFile(tmp, url, package.data(), package.size());
    // An empty path means the file could not be written, so there is nothing to clean up on this
    // way out.
    if (path.empty()) {
        if (result)
            *result = ZV_ERR_IO_ERROR;
        return;
    }
    ShellWindows* w = m_bridge.windows();
    // The file already exists here, so this early exit has to remove it as well.
    if (w == nullptr) {
        PackageSafety::removeTempPackageFile(tmp, path);
        if (result)
            *result = ZV_FAILURE;
        return;
    }
    // These values stand if the open call reports nothing of its own.
    int code = ZV_OK;
    unsigned number = 0;
    ZVTransferState* opened =
        w->openZelvoFile(path, "REST", password, p2p, kind == "stream",
                         boost::filesystem::path(destination.wstring()).string(), &code, &number);
    // The facade has its own copy by now.
    PackageSafety::removeTempPackageFile(tmp, path);
    if (record)
        *record = opened;
    if (result)
        *result = static_cast<ZVResult>(code);
    if (torNo)
        *torNo = number;
}

// Gives 1 when the package was opened or revealed, and -1 for a missing record, missing windows or
// a failed attempt. Callers need no check for null beforehand.
int ZVDesktopApp::RestOpenStatus(ZVTransferState* record, bool tokenValid)
{
    if (record == nullptr)
        return -1;
    ShellWindows* w = m_bridge.windows();
    if (w == nullptr)
        return -1;
    // A page without a validated token only shows where the files are:
    // nothing of the package is opened or run on its word.
    const bool done = tokenValid ? w->openTransfer(record, true) : w->revealTransfer(record, true);
    return done ? 1 : -1;
}

// The request id goes back with the status so that the answer reaches the right request. A failure
// is answered too, with -1; without an installed callback the package is still opened but nothing
// is answered.
void ZVDesktopApp::OnRestOpenPackage(uint64_t requestId, ZVTransferState* record, bool tokenValid,
                                     const std::string& callback, const std::string& format)
{
    const int status = RestOpenStatus(record, tokenValid);
    if (m_restAnswers.open)
        m_restAnswers.open(requestId, record, status, callback, format);
}

// The outcome of the subscription, good or bad, is passed on with the request id and the channel's
// address.
void ZVDesktopApp::OnRestSubscribe(uint64_t requestId, const std::string& channelUrl, const std::string& callback,
                                   const std::string& format)
{
    const bool subscribed = m_bridge.subscribeRss(channelUrl);
    if (m_restAnswers.subscribe)
        m_restAnswers.subscribe(requestId, callback, format, subscribed, channelUrl);
}

void ZVDesktopApp::OnRestShutdown()
{
    m_bridge.requestTerminate();
}

std::string ZVDesktopApp::OnRestGetKeyValue(const std::string&, const std::string&) { return std::string(); }

void ZVDesktopApp::OnRestSetKeyValue(const std::string&, const std::string&, const std::string&) {}

// Lets one channel download run at a time: while any is active nothing is started, otherwise the
// first queued and waiting one in list order is. With one complete and two queued channels, the
// second record starts and the third waits for a later call.
void ZVDesktopApp::OnUpdateRSSQueue()
{
    const TransferList& channels = *GetTransfers(ZVTransferState::ZV_CHANNEL);
    for (ZVTransferState* r : channels)
        if (r->m_state == ZVTransferState::ZV_ACTIVE)
            return;
    for (ZVTransferState* r : channels) {
        if (r->m_queued && r->m_state == ZVTransferState::ZV_WAITING) {
            // Taken off the queue before the start, so that a later call does not pick the same
            // record again.
            r->m_queued = false;
            if (ShellWindows* w = m_bridge.windows())
                w->startTorrentWithPath(r, boost::filesystem::path(r->m_path.wstring()).string());
            return;
        }
    }
}

// Gives an empty path while there are no windows, so callers have to expect one. The windows
// return the path as UTF-8, which widen turns into wide text.
boost::filesystem::wpath ZVDesktopApp::GetManagedPath(ZVTransferState* record)
{
    ShellWindows* w = m_bridge.windows();
    return w ? boost::filesystem::wpath(widen(w->managedPath(record))) : boost::filesystem::wpath();
}

// The hash is copied as raw bytes with its fixed length, ZVTorrentHash::SIZE, so a zero byte
// within it does not cut it short. It needs no record and no windows, unlike the overload above.
boost::filesystem::wpath ZVDesktopApp::GetManagedPath(const ZVTorrentStatusCommon& status)
{
    // From the facade record's hash: the model asks also for transfers it
    // no longer lists.
    const std::string hash(reinterpret_cast<const char*>(status.m_hash.data()), ZVTorrentHash::SIZE);
    return boost::filesystem::wpath(widen(DesktopShellWindows::managedPathForHash(hash)));
}

// A torrent number can belong to several records, so the transfer id is needed to pick one. The
// leading :: reaches the free function, which this method's own name would otherwise hide.
ZVTransferState* ZVDesktopApp::GetTransferByID(uint32_t torNo, uint32_t transId)
{
    return ::GetTransferByID(GetTransferMap(), torNo, transId);
}

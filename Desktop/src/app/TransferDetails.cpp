/*
 * Turns the figures of the engine and the model into what the user reads or sends: rate and time
 * texts for the transfer rows, a plain-text dump of the transfers, and the bug report that can
 * carry it. It also chooses what is shown for a record, such as the send-to-web page, an ad or an
 * error page, and subscribes to channels. Row texts are made from the model's snapshots and come
 * back empty while the facade is not running; the dump can still list the model's transfers then.
 * Windows and lists are reached through the bridge and skipped when it has none.
 */
#include "TransferDetails.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>

#include "Dialogs.h"
#include "Paths.h"
#include "Services.h"
#include "ShellContext.h"
#include "ShellWindows.h"
#include "StringFormatter.h"
#include "TransferListsView.h"
#include "UserDefaults.h"
#include "Utilities.h"
#include "ZVCiCalls.h"
#include "ZVDesktopApp.h"
#include "ZVLog.h"
#include "ZVResult.h"
#include "ZVServiceLog.h"
#include "libZelvoController.h"

namespace {

// Counts 1024 bytes to the KB and keeps two decimals, so 1536 gives "1.50". Callers add the unit
// themselves.
std::string formatRate(double bytesPerSecond)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", bytesPerSecond / 1024.0);
    return buf;
}

void append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append(std::string& out, const char* format, ...)
{
    // Short lines are formatted on the stack. The length n leaves out the closing null, so 1023
    // characters still fit and 1024 need the second pass.
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof buf) {
        out.append(buf, static_cast<size_t>(n));
        return;
    }
    // The first pass used up ap, so it is started again for the second. The string has one extra
    // char for the null that vsnprintf writes, and the resize drops it afterwards.
    std::string big(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, format);
    std::vsnprintf(&big[0], big.size(), format, ap);
    va_end(ap);
    big.resize(static_cast<size_t>(n));
    out += big;
}

std::string utf8(const std::wstring& w) { return ZVDesktopApp::ToUtf8(w); }

// Tracker tokens are credentials of the service: a dump that leaves the
// machine shows only that one was there.
std::string redacted(const std::string& token) { return token.empty() ? std::string() : "<redacted>"; }

// The rows read the engine's figures from the model's copy, which each tick
// updates for the transfers that changed; none yet reads as the facade's
// answer for a transfer it does not know.
// The model, while the facade runs: without it the rows show no figures.
ZVDesktopApp* rowModel(const libZelvoController* c) { return c->zvci() ? c->zvApp() : nullptr; }

// Returns a copy, so callers hold no pointer into the model. A null app and an unknown torrent
// number both give a default snapshot.
ZVTransferSnapshot snapshotOf(ZVDesktopApp* app, unsigned torNo)
{
    const ZVTransferSnapshot* s = app ? app->TransferSnapshot(torNo) : nullptr;
    return s ? *s : ZVTransferSnapshot();
}
} // namespace

std::string TransferDetails::timeRemaining(unsigned torNo) const
{
    ZVDesktopApp* app = rowModel(&m_bridge);
    if (app == nullptr)
        return std::string();
    const ZVTransferSnapshot s = snapshotOf(app, torNo);
    // -1 and -2 stand for states, not durations. They must be caught before the cast below, where
    // -1 would turn into a huge unsigned value.
    if (s.timeRemaining == -1)
        return "Connecting...";
    if (s.timeRemaining == -2)
        return "Connected";
    return StringFormatter::formatDuration(static_cast<unsigned>(s.timeRemaining)) + " (" +
           formatRate(s.downloadRate) + " KB/s)";
}

std::string TransferDetails::timeRemainingExtended(unsigned torNo) const
{
    ZVDesktopApp* app = rowModel(&m_bridge);
    if (app == nullptr)
        return std::string();
    const ZVTransferSnapshot s = snapshotOf(app, torNo);
    // The two states have no extended form; timeRemaining() is what names them.
    if (s.timeRemaining == -1 || s.timeRemaining == -2)
        return std::string();
    return StringFormatter::formatDurationExtended(std::to_string(s.timeRemaining).c_str());
}

std::string TransferDetails::uploadRate(unsigned torNo) const
{
    // snapshotOf() accepts a null app, so the test can follow the call. A snapshot without an
    // upload rate leaves the text empty instead of showing a speed of 0.00.
    ZVDesktopApp* app = rowModel(&m_bridge);
    const ZVTransferSnapshot s = snapshotOf(app, torNo);
    if (app == nullptr || !s.hasUploadRate)
        return std::string();
    return "Speed: " + formatRate(s.uploadRate) + "KB/s";
}

// Looks only at the Sent list, so a running download does not count. Rows without a record are
// skipped.
bool TransferDetails::isTransferringFiles() const
{
    TransferListsView* lists = m_bridge.lists();
    if (lists == nullptr)
        return false;
    for (size_t i = 0, n = lists->rowCount(TransferListsView::Sent); i < n; ++i) {
        ZVTransferState* r = lists->rowTransfer(TransferListsView::Sent, i);
        if (r && r->m_state == ZVTransferState::ZV_ACTIVE)
            return true;
    }
    return false;
}

// Walks the transfer map once and writes a torrent's block ahead of its transfers whenever the
// number differs from the entry before: entries of torrents 5, 5 and 7 get a block before the
// first and the third. A torrent whose transfers were not side by side in the map would have its
// block repeated. Without the facade only the transfer blocks are written.
std::string TransferDetails::torrentStates() const
{
    std::string out;
    ZVDesktopApp* app = m_bridge.zvApp();
    if (app == nullptr)
        return out;
    ZVCiCalls* ci = m_bridge.zvci();
    // Lets the first entry have its torrent block even when its number is 0, the value previous
    // starts with.
    bool first = true;
    unsigned previous = 0;
    for (const auto& entry : app->GetTransferMap()) {
        const ZVTransferState* r = entry.second;
        if (first || r->m_torrentNumber != previous) {
            first = false;
            previous = r->m_torrentNumber;
            ZVCiTransferRecord t;
            // A facade record that is gone gives no block.
            if (ci && ci->getTorrentStatus(r->m_torrentNumber, t)) {
                append(out, "\n-------------------------\ndumping torrent %d\n", int(r->m_torrentNumber));
                append(out, "desc: %s\n", utf8(t.description).c_str());
                append(out, "name: %s\n", utf8(t.packageName).c_str());
                append(out, "suspended: %d\n", t.suspended ? 1 : 0);
                append(out, "dstDir: %s\n", utf8(t.destination).c_str());
                append(out, "lastError: %d\n", t.lastError);
                append(out, "gotOneToken: %d\n", t.token.empty() ? 0 : 1);
                append(out, "sentCompletion: %d\n", t.completed ? 1 : 0);
                append(out, "coreId: %d\n", int(t.engineId));
                // The service's tracker URL carries the user's passkey, and
                // this dump goes out in bug reports: its host alone.
                append(out, "tracker: %s\n", t.tracker.empty() ? "" : ZVServiceLog::urlHost(t.tracker).c_str());
                append(out, "token: %s\n", redacted(t.token).c_str());
                static const char hex[] = "0123456789abcdef";
                std::string id;
                // Each byte becomes two lower-case digits, high half first: 0xAF gives "af".
                // Reading it as unsigned char keeps bytes from 0x80 up from producing a negative
                // index.
                for (unsigned char c : t.infoHash) {
                    id += hex[c >> 4];
                    id += hex[c & 15];
                }
                append(out, "hash: %s\n", id.c_str());
            }
        }
        append(out, "\n---------\n\t transfer: %d\n", int(r->m_transferId));
        append(out, "\t m_toFrom: %s\n", utf8(r->m_counterpart).c_str());
        append(out, "\t m_rootPath: %s\n", utf8(r->m_path.wstring()).c_str());
        append(out, "\t m_description: %s\n", utf8(r->m_description).c_str());
        append(out, "\t m_packagePercent: %d\n", int(r->m_packagingPercent));
        append(out, "\t m_recvPercent: %d\n", int(r->m_downloadProgress));
        append(out, "\t m_sentPercent: %d\n", int(r->m_uploadProgress));
        append(out, "\t m_totalKBytes: %d\n", int(r->m_size));
        append(out, "\t m_direction: %d\n", int(r->m_direction));
        append(out, "\t m_bWaitingForData: %d\n", int(r->m_waitingForData));
        append(out, "\t m_subject: %s\n", utf8(r->m_subject).c_str());
        append(out, "\t m_message: %s\n", utf8(r->m_message).c_str());
        append(out, "\t m_error: %s\n", utf8(r->m_errorText).c_str());
        out += "\n";
    }
    return out;
}

bool TransferDetails::postBugReport(const std::string& summary, const std::string& description, unsigned category,
                                    bool withSystemInfo) const
{
    ZVCiCalls* ci = m_bridge.zvci();
    if (ci == nullptr)
        return false;
    // Beside the client's own log in its data folder (the Mac crash
    // reporter's folder means nothing here).
    const std::string crashLog =
        plat::Paths::join(plat::Paths::join(plat::Paths::applicationSupport(), "dat"), "Zelvo.crash.log");
    std::string text = description;
    if (withSystemInfo)
        text += torrentStates();
    struct stat st;
    const std::string email = libZelvoController::stringSetting("kEmailAddress");
    int r;
    // The stat only asks whether a crash log is there. If so, its path goes along as the last
    // argument; otherwise that argument is empty.
    if (::stat(crashLog.c_str(), &st) == 0)
        r = ci->postBugReport(ZVDesktopApp::FromUtf8(summary), ZVDesktopApp::FromUtf8(description), email, category,
                              withSystemInfo, ZVDesktopApp::FromUtf8(crashLog));
    else
        r = ci->postBugReport(ZVDesktopApp::FromUtf8(summary), ZVDesktopApp::FromUtf8(text), email, category,
                              withSystemInfo, std::wstring());
    return libZelvoController::succeeded(r);
}

void TransferDetails::showSendToWeb(ZVTransferState* record)
{
    ZVCiCalls* ci = m_bridge.zvci();
    if (ci == nullptr || record == nullptr)
        return;
    std::string id = ci->getTorrentAttribute(record->m_torrentNumber, "packageId");
    // Null bytes at the end of the attribute would otherwise end up inside the URL. An id made of
    // nothing else becomes empty and stops the call below.
    while (!id.empty() && id.back() == '\0')
        id.pop_back();
    const std::string address = ci->getServiceAddress("SendToWeb");
    if (id.empty() || address.empty())
        return;
    const std::string key = ci->getTorrentKey(record->m_torrentNumber);
    std::string url = address + "?action=html&id=" + id;
    if (!key.empty()) {
        // The key opens the package: it travels only over an encrypted
        // connection.
        if (address.compare(0, 8, "https://") != 0) {
            // The page is still shown, only without the key and without the embed parameter, which
            // is added together with it.
            ZVLOG_OBJ_WARN(this, "ZVApp: send-to-web page is not https; the package key stays here");
        } else {
            static const char hex[] = "0123456789ABCDEF";
            std::string k;
            for (unsigned char c : key) {
                k += hex[c >> 4];
                k += hex[c & 15];
            }
            url += "&key=" + k;
            if (record->m_sendType == 1)
                url += "&embed=im";
        }
    }
    if (ShellWindows* windows = m_bridge.windows())
        windows->showSendToWeb(url);
}

// Shows an ad only at brand level "100", which a missing level also counts as. The result says
// that an ad was due, and is true even when no windows are installed to show it.
bool TransferDetails::showAd(ZVTransferState* record, unsigned (*drawPercent)())
{
    ZVCiCalls* ci = m_bridge.zvci();
    if (ci == nullptr || record == nullptr)
        return false;
    std::string level = ci->getSubscriptionParam("brandLevel");
    if (level.empty())
        level = "100";
    if (level != "100")
        return false;
    ZVCiTransferRecord t;
    const bool interstitial = ci->getTorrentStatus(record->m_torrentNumber, t) && t.bannerType == 2 &&
                              !t.bannerUrl.empty();
    // A torrent with its own interstitial banner skips the draw, so drawPercent is not called for
    // it. For the others the draw decides: with a popup percentage of 30, a draw of 30 shows the
    // ad and 31 does not.
    if (!interstitial && static_cast<int>(drawPercent()) > ci->getPopupAdPercent())
        return false;
    if (ShellWindows* windows = m_bridge.windows())
        windows->showInterstitialAd(record);
    return true;
}

// Picks the page resource from the error code and passes the record's own error text as the window
// title. Codes without a case of their own get the general "Error" page.
void TransferDetails::showTransferError(ZVTransferState* record)
{
    if (record == nullptr)
        return;
    const char* resource = "Error";
    switch (static_cast<int>(record->m_errorCode)) {
    case -10170:
    case -10130:
        resource = "Package_unavailable";
        break;
    case -10110:
        resource = "Please_wait";
        break;
    case -10180:
        resource = "Currently_unavailable";
        break;
    case -1:
        resource = "File_error";
        break;
    case -10050:
    case 10340:
        resource = "Publish_failed";
        break;
    case 10440:
        resource = "Email_error";
        break;
    default:
        break;
    }
    if (ShellWindows* windows = m_bridge.windows())
        windows->showInformation(resource, record->m_errorText);
}

bool TransferDetails::subscribeRss(const std::string& url)
{
    ZVCiCalls* ci = m_bridge.zvci();
    if (ci == nullptr)
        return false;
    // A channel the engine already knows counts as success at once: no age check, no question, and
    // its options stay as they are.
    ZVCiFeedRecord known;
    if (ci->rssGetFeedInfo(url, known))
        return true;
    plat::UserDefaults* d = plat::services().defaults;
    // The age check applies only when an age is stored; with kAge at 0 the subscription goes
    // ahead.
    if (d && d->integerForKey("kAge") != 0 && NotOldEnough()) {
        Dialogs::dialogTooYoungForChannel();
        return false;
    }
    const bool added = ci->rssAddFeed(url, 3);
    if (added) {
        // A page asked for this channel: its items download on their own
        // only once the user said so.
        bool autoDownload = false;
        if (ui::AlertPresenter* alerts = shellContext().alerts) {
            ui::AlertSpec a;
            a.style = ui::AlertSpec::Informational;
            a.messageText = "Download new items automatically?";
            a.informativeText = "A web page subscribed you to the channel " + url +
                                ". Zelvo can download its new packages as they appear.";
            a.buttons = {"Download Automatically", "Not Now"};
            autoDownload = alerts->runModal(a) == ui::AlertFirstButton;
        }
        // Set only for a feed that was really added. Without an alert presenter nobody can agree,
        // so autoDownload is still false here.
        ci->rssSetFeedOptions(url, autoDownload, 3, known.saveFolder);
    }
    // The channel list is brought up even when adding failed; the return value alone tells the
    // caller which it was.
    if (TransferListsView* lists = m_bridge.lists())
        lists->showRss();
    return added;
}

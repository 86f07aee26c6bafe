/*
 * Turns a package file or a channel item into a running or waiting transfer, and later opens or
 * reveals what was received. Both open paths hand the file to the facade, read back its status,
 * build a ZVTransferState from it and give that record to the lists and the model. An ordinary
 * package may then start at once through the starter, while a channel item is only marked for the
 * RSS queue. In openZelvoFile a non-null resultCode marks a caller that wants a code instead of
 * windows and error dialogs about the file. Opening falls back to revealing the folder whenever a
 * file should not or cannot be singled out.
 */
#include "PackageOpener.h"

#include <boost/filesystem.hpp>

#include "Alert.h"
#include "Dialogs.h"
#include "PackageStarter.h"
#include "PackageSafety.h"
#include "Paths.h"
#include "Services.h"
#include "Shell.h"
#include "ShellContext.h"
#include "ShellWindows.h"
#include "SysInfo.h"
#include "TransferListsView.h"
#include "UserDefaults.h"
#include "ZVCiCalls.h"
#include "ZVDesktopApp.h"
#include "ZVFileName.h"
#include "ZVResult.h"
#include "ZVTransferState.h"
#include "libZelvoController.h"

namespace {

// Changes ASCII letters only, independent of the locale; bytes of UTF-8 sequences pass through
// untouched.
std::string packageOpenerLower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The file's name without its folder and extension.
std::string packageOpenerStem(const std::string& path)
{
    // "/in/photos.zelvo" gives "photos" and "a.tar.gz" gives "a.tar". A dot in first place is kept
    // as part of the name, so ".zelvo" stays whole.
    const std::size_t slash = path.find_last_of('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = base.find_last_of('.');
    if (dot != std::string::npos && dot != 0)
        base.erase(dot);
    return base;
}

bool packageOpenerMakeFolder(const std::string& folder)
{
    // The answer comes from the final check, not from create_directories, so a folder that already
    // exists counts as success.
    boost::system::error_code ec;
    boost::filesystem::create_directories(boost::filesystem::path(folder), ec);
    return boost::filesystem::is_directory(boost::filesystem::path(folder), ec);
}

} // namespace

// Versions above 6 hold UTF-8; older ones are widened byte by byte. The bytes C3 A9 become one
// character (é) for version 7 but two (Ã©) for version 6.
std::wstring PackageOpener::decodeForwarder(const std::string& bytes, int version)
{
    std::string text = bytes;
    // Attributes are stored with their terminating zero.
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    if (version > 6)
        return ZVDesktopApp::FromUtf8(text);
    std::wstring out;
    for (unsigned char c : text)
        out += static_cast<wchar_t>(c);
    return out;
}

// Finds the row that already shows this torrent, Received before Channels, and answers null when
// there is none. A stream skips the Received list, so only a channel row can match it.
ZVTransferState* PackageOpener::showDuplicate(unsigned torNo, bool fromStream, int* resultCode)
{
    TransferListsView* lists = m_bridge.lists();
    if (lists == nullptr)
        return nullptr;
    for (TransferListsView::List list : {TransferListsView::Received, TransferListsView::Channels}) {
        if (list == TransferListsView::Received && fromStream)
            continue;
        for (std::size_t i = 0; i < lists->rowCount(list); ++i) {
            ZVTransferState* row = lists->rowTransfer(list, i);
            if (row == nullptr || row->m_torrentNumber != torNo)
                continue;
            // A caller that asked for a code gets the row without a window being raised.
            if (resultCode != nullptr)
                return row;
            if (list == TransferListsView::Channels)
                lists->showRss();
            lists->bringMainWindowToFront();
            if (ShellWindows* w = m_bridge.windows())
                w->showPackageInfoForTransfer(row);
            return row;
        }
    }
    return nullptr;
}

ZVTransferState* PackageOpener::openZelvoFile(const std::string& path, const std::string& transType,
                                              const std::string& password, bool setP2P, bool fromStream,
                                              const std::string& destination, int* resultCode, unsigned* torNo)
{
    if (packageOpenerLower(plat::Paths::extension(path)) == "torrent")
        return nullptr;
    ZVCiCalls* ci = m_bridge.zvci();
    ZVDesktopApp* app = m_bridge.zvApp();
    plat::UserDefaults* d = plat::services().defaults;
    if (ci == nullptr || app == nullptr) {
        if (resultCode)
            *resultCode = ZV_ERR_IO_ERROR;
        return nullptr;
    }
    // The caller's destination wins over the stored download path. Without defaults and without a
    // destination the folder is empty and the open fails.
    const std::string folder = !destination.empty() ? destination : d ? d->stringForKey("kDownloadPath") : "";
    // The folder is checked before startDownload, so that an unusable one leaves no torrent
    // registered in the facade.
    if (folder.empty() || !packageOpenerMakeFolder(folder)) {
        if (resultCode)
            *resultCode = ZV_ERR_IO_ERROR;
        return nullptr;
    }
    unsigned n = 0;
    const int result = ci->startDownload(ZVDesktopApp::FromUtf8(path), transType, setP2P, n);
    if (resultCode)
        *resultCode = result;
    if (torNo)
        *torNo = n;

    // A duplicate yields no record even when its row was found and shown. Callers recognise it by
    // the result code and the torrent number, both stored just above.
    if (result == ZV_ERR_DUPLICATE_TORRENT) {
        if (showDuplicate(n, fromStream, resultCode) != nullptr)
            return nullptr;
        if (resultCode == nullptr && !fromStream)
            if (TransferListsView* lists = m_bridge.lists())
                lists->bringMainWindowToFront();
        return nullptr;
    }
    ZVCiTransferRecord status;
    // A started download whose status cannot be read counts as a failure too: ZV_OK is then turned
    // into ZV_ERR_IO_ERROR for a caller that reads the code, and others see the invalid-file
    // dialog.
    if (result != ZV_OK || !ci->getTorrentStatus(n, status)) {
        if (resultCode == nullptr) {
            if (result == ZV_ERR_METAINFO_VERSION) {
                // The second button of the alert leads to the download page; another answer just
                // ends the open.
                if (Dialogs::dialogOldZelvoFile() == ui::AlertFirstButton + 1)
                    if (plat::Shell* shell = plat::services().shell)
                        shell->openUrl(shellContext().webSiteAddress + "/link/download_linux");
            }
            else if (result == ZV_ERR_WRONG_KEY)
                Dialogs::badKeyZelvoFile();
            else
                Dialogs::dialogInvalidZelvoFile();
        } else if (result == ZV_OK) {
            *resultCode = ZV_ERR_IO_ERROR;
        }
        return nullptr;
    }

    // The forwarder's encoding depends on the package's version, so both are read from the same
    // torrent.
    std::wstring counterpart = decodeForwarder(ci->getTorrentAttribute(n, "forwarder"), ci->getTorrentVersion(n));
    if (counterpart.empty() && status.bitTorrent)
        counterpart = L"Torrent";
    std::wstring name = ZVDesktopApp::FromUtf8(packageOpenerStem(path));
    // A package of several files goes by its own name; a single file, or a package without a name,
    // keeps the stem of the opened path.
    if (status.files.size() > 1 && !status.packageName.empty())
        name = status.packageName;
    // Sizes are kept in whole kilobytes, rounded down: 5000 bytes become 4. The kind separates
    // streams (managed) from received packages, and the state stays waiting until something starts
    // it.
    auto* record = new ZVTransferState(counterpart, name, ZVDesktopApp::FromUtf8(folder), status.description, 0, 0,
                                       static_cast<uint32_t>(status.totalSize / 1024), 100,
                                       fromStream ? ZVTransferState::ZV_MANAGED : ZVTransferState::ZV_RECEIVED,
                                       ZVTransferState::ZV_WAITING, false, n, 1);
    // The facade may know a file only by name; the name then stands in for the path.
    for (const ZVCiPackageFile& f : status.files)
        record->m_files.push_back(ZVFileInfo(f.path.empty() ? f.name : f.path, f.size / 1024));
    record->m_bitTorrent = status.bitTorrent;
    const std::string packageName = ci->getTorrentAttribute(n, "packageName");
    // The fixed 7 selects the UTF-8 branch whatever the package's version, since this attribute is
    // written as UTF-8; the call also strips the terminating zero.
    if (!packageName.empty())
        record->m_packageName = decodeForwarder(packageName, 7);

    TransferListsView* lists = m_bridge.lists();
    if (!fromStream && lists)
        lists->addNewTransfer(TransferListsView::Received, record);
    // The cache makes room before the new stream joins it: the trim takes
    // the transfers completed longest ago first, and one not completed yet
    // would count as the oldest of all.
    if (fromStream)
        app->CheckManagedCacheToSetting();
    app->AddTransfer(record, true, true, true);
    if (resultCode == nullptr && !fromStream && lists)
        lists->bringMainWindowToFront();

    // Streams and callers that take a code start without asking; for the rest the kAutoDownload
    // setting decides.
    const bool start = (d && d->boolForKey("kAutoDownload")) || fromStream || resultCode != nullptr;
    if (start) {
        // A stream goes to the managed path the windows supply for it, not to the download folder,
        // unless there are no windows to ask.
        const std::string into = fromStream && m_bridge.windows() ? m_bridge.windows()->managedPath(record) : folder;
        if (password.empty()) {
            startTorrent(record, into);
        } else {
            // A failed start replaces the earlier ZV_OK in the code, yet the record stays in the
            // model and is still returned. The branch without a password has no result to report.
            const int started = startTorrentWithPassword(record, into, password);
            if (started != ZV_OK && resultCode != nullptr)
                *resultCode = started;
        }
    } else if (resultCode == nullptr && !fromStream) {
        // Nothing has started here: the package's information is shown and the transfer remains
        // waiting.
        if (ShellWindows* w = m_bridge.windows())
            w->showPackageInfoForTransfer(record);
    }
    return record;
}

// Starts a transfer for which no password was given. It ends without a result when the facade, the
// record, its status or the starter is missing, or when the disk is too small; the transfer then
// stays as it was.
void PackageOpener::startTorrent(ZVTransferState* record, const std::string& folder)
{
    ZVCiCalls* ci = m_bridge.zvci();
    ZVCiTransferRecord status;
    if (ci == nullptr || record == nullptr || !ci->getTorrentStatus(record->m_torrentNumber, status))
        return;
    packageOpenerMakeFolder(folder);
    // The test for a positive size comes before the cast, because a negative size would turn into
    // a huge unsigned number and look like a full disk.
    if (status.totalSize > 0 && static_cast<std::uint64_t>(status.totalSize) > SysInfo::freeDiskSpace(folder)) {
        Dialogs::dialogLowDiskSpace();
        return;
    }
    if (m_starter == nullptr)
        return;
    // A protected package is not started here; the starter asks for the password and receives the
    // folder to go on with.
    if (ci->isPassword(record->m_torrentNumber) == ZV_ERR_PASSWORD) {
        m_starter->askPassword(record, ZVDesktopApp::FromUtf8(folder));
        return;
    }
    m_starter->startTorrent(record, ZVDesktopApp::FromUtf8(folder), std::string());
}

// Makes the same checks as startTorrent but answers -1 for each refusal, so the caller can tell it
// from ZV_OK. Otherwise the answer is the starter's own result.
int PackageOpener::startTorrentWithPassword(ZVTransferState* record, const std::string& folder,
                                            const std::string& password)
{
    ZVCiCalls* ci = m_bridge.zvci();
    ZVCiTransferRecord status;
    if (ci == nullptr || record == nullptr || !ci->getTorrentStatus(record->m_torrentNumber, status))
        return -1;
    packageOpenerMakeFolder(folder);
    if (status.totalSize > 0 && static_cast<std::uint64_t>(status.totalSize) > SysInfo::freeDiskSpace(folder)) {
        Dialogs::dialogLowDiskSpace();
        return -1;
    }
    if (m_starter == nullptr)
        return -1;
    return m_starter->startTorrent(record, ZVDesktopApp::FromUtf8(folder), password);
}

// Opens one file of a transfer, or reveals the transfer when PackageSafety says so for that file.
// A missing file, an absent shell and a failed open all end in the same dialog, which suppressUI
// silences.
bool PackageOpener::openOneFile(ZVTransferState* record, const std::string& path, bool suppressUI)
{
    boost::system::error_code ec;
    const bool exists = boost::filesystem::exists(boost::filesystem::path(path), ec);
    if (exists && PackageSafety::mustReveal(path))
        return revealTransfer(record, suppressUI);
    plat::Shell* shell = plat::services().shell;
    if (exists && shell && shell->openFile(path))
        return true;
    if (!suppressUI)
        Dialogs::dialogsCannotOpenFile(path);
    return false;
}

// Picks what to open: the only file, else the file named by the package's "keyfile" attribute,
// else nothing but the folder. The answer is true when the shell opened or revealed something.
bool PackageOpener::openTransfer(ZVTransferState* record, bool suppressUI)
{
    if (record == nullptr)
        return false;
    ZVCiCalls* ci = m_bridge.zvci();
    if (ci)
        ci->openTransfer(record->m_torrentNumber);
    if (record->m_files.size() == 1)
        return openOneFile(record, record->m_files[0].GetFullPath().string(), suppressUI);
    if (record->m_files.empty())
        return revealTransfer(record, suppressUI);
    std::string keyfile = ci ? ci->getTorrentAttribute(record->m_torrentNumber, "keyfile") : std::string();
    // The attribute is stored with its terminating zero, which would otherwise spoil the
    // comparison with the file names.
    while (!keyfile.empty() && keyfile.back() == '\0')
        keyfile.pop_back();
    if (keyfile.empty())
        return revealTransfer(record, suppressUI);
    // The keyfile comes with the package: it is opened only when it names
    // one of the transfer's own files.
    const std::string folder = record->m_files[0].GetFullPath().parent_path().string();
    std::vector<std::string> names;
    for (const ZVFileInfo& f : record->m_files) {
        const std::string full = f.GetFullPath().string();
        // Names are taken relative to the first file's folder. With /d/p as that folder,
        // /d/p/sub/b.txt becomes "sub/b.txt"; the slash in the comparison keeps /d/pq/c.txt from
        // matching, and such files outside the folder are left out.
        if (full.compare(0, folder.size() + 1, folder + "/") == 0)
            names.push_back(full.substr(folder.size() + 1));
    }
    if (!PackageSafety::isFileOfTransfer(keyfile, names))
        return revealTransfer(record, suppressUI);
    // The same relative form is joined to the folder again, so the path opened is the one that was
    // just matched.
    return openOneFile(record, folder + "/" + keyfile, suppressUI);
}

// Shows the transfer's folder in the file manager. The record's own path comes first; without one,
// as for packages created here, the folder of the first file is used.
bool PackageOpener::revealTransfer(ZVTransferState* record, bool suppressUI)
{
    if (record == nullptr)
        return false;
    if (ZVCiCalls* ci = m_bridge.zvci())
        ci->openTransfer(record->m_torrentNumber);
    std::string folder;
    boost::system::error_code ec;
    if (!record->m_path.empty()) {
        folder = record->m_path.string();
        // A transfer of several files may sit in a subfolder named after the package; that one is
        // shown if it exists, else the path itself. A single file needs no such step.
        if (record->m_files.size() != 1) {
            const boost::filesystem::path inner = record->m_path / record->m_packageName;
            if (boost::filesystem::exists(inner, ec))
                folder = inner.string();
        }
    } else if (!record->m_files.empty()) {
        folder = record->m_files[0].GetFullPath().parent_path().string();
    }
    plat::Shell* shell = plat::services().shell;
    if (!folder.empty() && shell && shell->reveal(folder))
        return true;
    if (!suppressUI)
        Dialogs::dialogsCannotOpenFile(folder);
    return false;
}

// Adds one item of a channel and answers its torrent number, or the largest unsigned value when no
// transfer was made. Duplicates end quietly; other failures show a dialog, and the channel's
// address goes to the two that concern the file itself.
unsigned PackageOpener::openRSSZelvoFile(const std::string& path, const std::wstring& channelTitle,
                                         const std::string& channelUrl, bool start)
{
    const unsigned none = static_cast<unsigned>(-1);
    if (packageOpenerLower(plat::Paths::extension(path)) == "torrent")
        return none;
    ZVCiCalls* ci = m_bridge.zvci();
    ZVDesktopApp* app = m_bridge.zvApp();
    plat::UserDefaults* d = plat::services().defaults;
    if (ci == nullptr || app == nullptr)
        return none;
    unsigned n = 0;
    const int result = ci->startDownload(ZVDesktopApp::FromUtf8(path), "RSS", true, n);
    if (result == ZV_ERR_DUPLICATE_TORRENT)
        return none;
    ZVCiTransferRecord status;
    if (result != ZV_OK || !ci->getTorrentStatus(n, status)) {
        if (result == ZV_ERR_METAINFO_VERSION) {
            if (Dialogs::dialogOldZelvoFile() == ui::AlertFirstButton + 1)
                if (plat::Shell* shell = plat::services().shell)
                    shell->openUrl(shellContext().webSiteAddress + "/link/download_linux");
        } else if (result == ZV_ERR_WRONG_KEY) {
            Dialogs::badKeyZelvoFileRss(channelUrl);
        } else {
            Dialogs::dialogInvalidZelvoFileRss(channelUrl);
        }
        return none;
    }
    ZVCiFeedRecord feed;
    const bool known = ci->rssGetFeedInfo(channelUrl, feed);
    // A folder already stored for the feed is used as it stands; only a feed without one gets a
    // folder built from its title.
    std::string folder = ZVDesktopApp::ToUtf8(feed.saveFolder);
    if (folder.empty()) {
        // The title comes from the channel's own feed: one folder name, so
        // that it cannot climb out of the channel folder.
        const std::string base = d ? d->stringForKey("kChannelPath") : std::string();
        folder = base + "/" + PackageSafety::channelFolderName(ZVDesktopApp::ToUtf8(channelTitle));
        // Stores the chosen folder with the feed and hands its other options back unchanged. An
        // unknown feed has no options to update.
        if (known)
            ci->rssSetFeedOptions(channelUrl, feed.autoDownload, feed.keep, ZVDesktopApp::FromUtf8(folder));
    }
    // Made with the process's umask, like every other folder of the user.
    packageOpenerMakeFolder(folder);

    std::wstring name = ZVDesktopApp::FromUtf8(packageOpenerStem(path));
    if (status.files.size() > 1 && !status.packageName.empty())
        name = status.packageName;
    auto* record = new ZVTransferState(channelTitle, name, ZVDesktopApp::FromUtf8(folder), status.description, 0, 0,
                                       static_cast<uint32_t>(status.totalSize / 1024), 100,
                                       ZVTransferState::ZV_CHANNEL, ZVTransferState::ZV_WAITING, false, n, 1);
    for (const ZVCiPackageFile& f : status.files)
        record->m_files.push_back(ZVFileInfo(f.path.empty() ? f.name : f.path, f.size / 1024));
    record->m_bitTorrent = status.bitTorrent;
    record->m_channelAddress = channelUrl;
    const std::string packageName = ci->getTorrentAttribute(n, "packageName");
    if (!packageName.empty())
        record->m_packageName = decodeForwarder(packageName, 7);

    // Values are stored with their terminating zero.
    const auto zeroEnded = [](const std::string& v) { return std::string(v.c_str(), v.size() + 1); };
    const std::string title = ZVDesktopApp::ToUtf8(feed.title);
    // For a plain torrent the channel's details are stored as local attributes. A package carries
    // them itself, and they are written only when it has no rssUrl yet, so details it arrived with
    // are kept.
    if (status.bitTorrent) {
        ci->setLocalTorrentAttribute(n, "rssUrl", zeroEnded(channelUrl));
        // Title and link are optional in a feed; empty ones are not written, while the channel's
        // address is.
        if (!title.empty())
            ci->setLocalTorrentAttribute(n, "rssTitle", zeroEnded(title));
        if (!feed.link.empty())
            ci->setLocalTorrentAttribute(n, "rssLink", zeroEnded(feed.link));
    } else if (ci->getTorrentAttribute(n, "rssUrl").empty()) {
        ci->forceTorrentAttribute(n, "rssUrl", zeroEnded(channelUrl));
        if (!title.empty())
            ci->forceTorrentAttribute(n, "rssTitle", zeroEnded(title));
        if (!feed.link.empty())
            ci->forceTorrentAttribute(n, "rssLink", zeroEnded(feed.link));
    }
    TransferListsView* lists = m_bridge.lists();
    if (lists)
        lists->addNewTransfer(TransferListsView::Channels, record);
    // The record is complete by now: its files, channel address and package name are set before
    // the lists and the model receive it.
    app->AddTransfer(record, true, true, true);
    if (lists) {
        lists->bringMainWindowToFront();
        lists->showRss();
    }
    // Unlike openZelvoFile, this starts nothing itself: the item is marked as queued and the model
    // is told to look at its RSS queue. Without start it stays waiting in the channel list.
    if (start) {
        record->m_queued = true;
        app->OnUpdateRSSQueue();
    }
    return n;
}

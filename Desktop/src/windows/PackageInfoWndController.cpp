/*
 * Fills one reusable form from a transfer record and passes its buttons' commands on to the window
 * bridge, the shell and the dialogs. Only the transfer's two ids are kept, and commands that act
 * on the transfer look the record up again and skip that work when it is gone. Showing a transfer
 * loads the form if needed, stores the ids, then derives a mode from direction and state that
 * decides which controls appear. The file table is a copy taken at that refresh, and launching a
 * file works from the copied paths.
 */
#include "PackageInfoWndController.h"

#include <boost/filesystem/operations.hpp>

#include "AddRssWndController.h"
#include "Alert.h"
#include "DesktopSheets.h"
#include "Dialogs.h"
#include "MainWndController.h"
#include "PackageSafety.h"
#include "Paths.h"
#include "Services.h"
#include "Shell.h"
#include "ShellContext.h"
#include "StringFormatter.h"
#include "UserDefaults.h"
#include "WindowBridge.h"
#include "ZVCiCalls.h"
#include "ZVTransferHelpers.h"
#include "ZVTransferState.h"

namespace {

PackageInfoWndController* g_packageInfo = nullptr;

// A package attribute as text, without the final zero byte the facade keeps.
std::string packageInfoAttribute(unsigned torNo, const char* name)
{
    // Without a facade the attribute reads as empty, which the window treats the same as a package
    // that lacks it.
    ZVCiCalls* ci = DesktopSheets::facade();
    std::string v = ci ? ci->getTorrentAttribute(torNo, name) : std::string();
    // All trailing zero bytes go, not just one, so a value made only of them becomes empty and the
    // empty() tests that hide the web and subscribe controls hold.
    while (!v.empty() && v.back() == '\0')
        v.pop_back();
    return v;
}

bool packageInfoIsChannel(const ZVTransferState& r) { return r.m_direction == ZVTransferState::ZV_CHANNEL; }

} // namespace

PackageInfoWndController::PackageInfoWndController() {}

PackageInfoWndController::~PackageInfoWndController()
{
    // The constructor is public, so an instance made outside shared() may exist; its end must not
    // clear the pointer to the shared one.
    if (g_packageInfo == this)
        g_packageInfo = nullptr;
}

PackageInfoWndController& PackageInfoWndController::shared()
{
    if (g_packageInfo == nullptr)
        g_packageInfo = new PackageInfoWndController();
    return *g_packageInfo;
}

PackageInfoWndController* PackageInfoWndController::existing() { return g_packageInfo; }

void PackageInfoWndController::release()
{
    delete g_packageInfo;
    g_packageInfo = nullptr;
}

// Receiving gives 1 while waiting, 2 when complete and 0 for every other state; a channel record
// counts as receiving. Any other direction gives 4 when complete and 3 otherwise. A paused
// received transfer is therefore 0, and a paused sent one is 3.
int PackageInfoWndController::modeFor(const ZVTransferState& r)
{
    const bool receiving =
        r.m_direction == ZVTransferState::ZV_RECEIVED || r.m_direction == ZVTransferState::ZV_CHANNEL;
    if (receiving)
        return r.m_state == ZVTransferState::ZV_WAITING ? 1 : r.m_state == ZVTransferState::ZV_COMPLETE ? 2 : 0;
    return r.m_state == ZVTransferState::ZV_COMPLETE ? 4 : 3;
}

bool PackageInfoWndController::loadWindow()
{
    // Returning early here keeps awakeFromNib to one run per form, so the actions are wired once
    // and a folder already chosen is not reset.
    if (m_form)
        return true;
    m_form = ui::loadForm("PackageInfoWnd");
    // A failed load leaves m_form null, so the next call tries again; the other methods test
    // m_form for this case.
    if (!m_form)
        return false;
    awakeFromNib();
    return true;
}

void PackageInfoWndController::awakeFromNib()
{
    ui::Form& f = *m_form;
    _infoMode = 1;
    _packageInfo.awakeFromNib();
    _pathButton.awakeFromNib();
    plat::UserDefaults* d = plat::services().defaults;
    // The saved download folder is only the starting choice; a waiting episode replaces it with
    // its own path in updateWindowFromTransfer.
    if (d)
        _pathButton.setSelectedPath(d->stringForKey("kDownloadPath"));
    _pathButton.setWindow(&f.window());
    f.attachFolderChooser("_pathButton", _pathButton);
    ui::Rect frame;
    // The text under this key is written by windowWillClose; if it does not parse as a frame, it
    // is ignored.
    if (d && ui::Window::frameFromText(d->stringForKey("kPackageInfoWnd"), frame))
        f.window().setFrame(frame);
    const struct {
        const char* outlet;
        void (PackageInfoWndController::*action)();
    } actions[] = {
        {"_downloadAllButton", &PackageInfoWndController::actionDownload},
        {"_openButton", &PackageInfoWndController::actionOpen},
        {"_sendToWebButton", &PackageInfoWndController::actionSendToWeb},
        {"_closeButton", &PackageInfoWndController::actionCloseWindow},
        {"_okButton", &PackageInfoWndController::actionCloseWindow},
        {"_descriptionButton", &PackageInfoWndController::actionShowDescription},
        {"_shareButton", &PackageInfoWndController::actionShare},
        {"_downloadToButton", &PackageInfoWndController::actionReveal},
        {"_subscribeButton", &PackageInfoWndController::actionSubscribe},
        {"_tableView", &PackageInfoWndController::launchSelectedFile},
    };
    for (const auto& a : actions) {
        // The lambda captures this copy of the member pointer. It outlives the local table, so a
        // reference to the table's entry would dangle once this method returns.
        void (PackageInfoWndController::*action)() = a.action;
        f.onAction(a.outlet, [this, action] { (this->*action)(); });
    }
    f.onClose([this] { windowWillClose(); });
    f.setRows("_tableView", _packageInfo.cells());
    f.center();
    f.showKey();
}

void PackageInfoWndController::showWindow()
{
    if (m_form)
        m_form->showKey();
    else
        loadWindow();
}

bool PackageInfoWndController::isVisible() const { return m_form && m_form->window().isVisible(); }

void PackageInfoWndController::showPackageInfoForTransfer(ZVTransferState* record)
{
    // On the very first call there is no form to centre yet; showWindow loads it and awakeFromNib
    // does the centring. A window already on screen keeps its place and only changes its content.
    if (!isVisible()) {
        if (m_form)
            m_form->center();
        showWindow();
    }
    setTransfer(record);
    updateWindow();
    if (m_form)
        m_form->showKey();
}

void PackageInfoWndController::setTransfer(ZVTransferState* record)
{
    // The flag tells "no transfer" apart from a transfer whose ids happen to be 0, so the ids need
    // no reserved value.
    m_hasTransfer = record != nullptr;
    m_torrentNumber = record ? record->m_torrentNumber : 0;
    m_transferId = record ? record->m_transferId : 0;
}

ZVTransferState* PackageInfoWndController::transfer() const
{
    WindowBridge* b = windowBridge();
    // A missing bridge gives null as well, so callers need just one test for both cases.
    return m_hasTransfer && b ? b->transferByID(m_torrentNumber, m_transferId) : nullptr;
}

void PackageInfoWndController::updateWindow()
{
    // When the record has gone, the refresh is skipped and the form keeps what it last showed.
    ZVTransferState* r = transfer();
    if (r && m_form)
        updateWindowFromTransfer(*r);
}

void PackageInfoWndController::updateWindowFromTransfer(ZVTransferState& r)
{
    ui::Form& f = *m_form;
    _infoMode = modeFor(r);
    const bool channel = packageInfoIsChannel(r);
    f.window().setTitle(channel ? "Episode Info" : "Package Info");
    // Only a waiting episode sets the folder from its record. For other records the chooser keeps
    // its present choice, whether that came from the settings or from the user.
    if (channel && r.m_state == ZVTransferState::ZV_WAITING)
        _pathButton.setSelectedPath(r.m_path.string());

    const bool receiving = r.m_direction == ZVTransferState::ZV_RECEIVED || channel;
    WindowBridge* b = windowBridge();
    // For a received transfer the sender is the counterpart; for a sent one it is the bridge's own
    // sender name, or empty text without a bridge.
    const std::wstring from = receiving ? r.m_counterpart : b ? b->senderName() : std::wstring();
    f.setText("_fromField", ZVWideToUtf8(from));

    // The form is reused between transfers, so the button is enabled again first; otherwise an
    // unfinished BitTorrent transfer shown earlier would leave it disabled for the next one.
    // Whether it is hidden is settled separately by the mode below.
    f.setEnabled("_shareButton", true);
    if (r.m_bitTorrent) {
        f.setImage("_imageView", "bt_logo.png");
        if (r.m_state != ZVTransferState::ZV_COMPLETE)
            f.setEnabled("_shareButton", false);
    } else {
        // The record's own image; the application has no picture of it to name.
        f.setImage("_imageView", std::string());
    }
    f.setText("_titleField", ZVWideToUtf8(r.m_packageName));

    const bool described = !r.m_description.empty();
    f.setHidden("_descriptionButton", !described);
    f.setToolTip("_descriptionButton", described ? ZVWideToUtf8(r.m_description) : std::string());

    const size_t files = r.m_files.size();
    // The record's size is in kilobytes, and the multiplication is done in floating point: 2048
    // becomes 2097152 bytes. The plural "s" starts at two files, so one file reads "(1 File)" and
    // three read "(3 Files)".
    f.setText("_totalSizeField", "Size: " + StringFormatter::formatBytes(static_cast<float>(r.m_size) * 1024.0f) +
                                     " (" + std::to_string(files) + " File" + (files >= 2 ? "s" : "") + ")");
    std::vector<PackageInfo::Row> rows;
    for (const ZVFileInfo& file : r.m_files) {
        PackageInfo::Row row;
        row.path = file.GetFullPath().string();
        row.bytes = file.GetSizeKB() * 1024u;   // 64-bit: a file of many gigabytes keeps its size
        rows.push_back(row);
    }
    // The array must be replaced before cells() is read from it. launchSelectedFile uses the
    // table's row number as an index into this array, so both must keep the same order.
    _packageInfo.setArray(std::move(rows));
    f.setRows("_tableView", _packageInfo.cells());

    // While a transfer is packaging or paused, neither the web nor the subscribe control is shown,
    // whatever its attributes say. Otherwise each needs its own attribute to be non-empty, and an
    // episode never offers to subscribe.
    const bool offered = r.m_state != ZVTransferState::ZV_PACKAGING && r.m_state != ZVTransferState::ZV_PAUSED;
    const bool webShown = offered && !packageInfoAttribute(r.m_torrentNumber, "packageId").empty();
    f.setHidden("_sendToWebButton", !webShown);
    f.setHidden("_sendToWebIcon", !webShown);
    const bool subscribeShown =
        !channel && offered && !packageInfoAttribute(r.m_torrentNumber, "rssUrl").empty();
    f.setHidden("_subscribeButton", !subscribeShown);
    f.setHidden("_rssIcon", !subscribeShown);

    // Hidden up front because the sending modes below do not touch it; modes 0 and 2 show it again
    // with the folder's name.
    f.setHidden("_downloadToButton", true);
    const std::string folderName = plat::Paths::lastComponent(r.m_path.string());
    switch (_infoMode) {
    case 0:
    case 1:
    case 2: {
        // Mode 1 offers the download button and the folder chooser and hides sharing. Mode 0 shows
        // the folder and the close button. Mode 2 replaces the close button with open and OK. Each
        // control is set both ways, since the form may still carry the look of another mode.
        const bool waiting = _infoMode == 1, complete = _infoMode == 2;
        f.setHidden("_downView", false);
        f.setHidden("_downloadAllButton", !waiting);
        f.setHidden("_pathButton", !waiting);
        f.setHidden("_downloadToButton", waiting);
        if (!waiting)
            f.setText("_downloadToButton", folderName);
        f.setHidden("_upView", true);
        f.setHidden("_closeButton", complete);
        f.setHidden("_openButton", !complete);
        f.setHidden("_okButton", !complete);
        f.setHidden("_shareButton", waiting);
        break;
    }
    // Modes 3 and 4 share this layout and differ only in the wording before the counterpart's
    // name.
    default: {
        const std::string to = ZVWideToUtf8(r.m_counterpart);
        f.setHidden("_downView", true);
        f.setHidden("_upView", false);
        f.setHidden("_closeButton", false);
        f.setHidden("_openButton", true);
        f.setHidden("_okButton", true);
        f.setText("_sendingToField", (_infoMode == 3 ? "Sending to: " : "Sent to: ") + to);
        f.setToolTip("_sendingToField", to);
        f.setHidden("_shareButton", false);
        break;
    }
    }
}

void PackageInfoWndController::closeWindow()
{
    if (m_form)
        m_form->window().close();
}

void PackageInfoWndController::actionDownload()
{
    ZVTransferState* r = transfer();
    WindowBridge* b = windowBridge();
    if (r && b)
        b->startTorrent(r, _pathButton.path());
    // The window closes even when the record has gone and nothing could be started.
    closeWindow();
}

void PackageInfoWndController::actionOpen()
{
    // The bridge's opening applies the rules for received files.
    ZVTransferState* r = transfer();
    if (r && windowBridge())
        windowBridge()->openTransfer(r);
}

void PackageInfoWndController::actionSendToWeb()
{
    ZVTransferState* r = transfer();
    if (r && windowBridge())
        windowBridge()->showSendToWeb(r);
}

void PackageInfoWndController::actionCloseWindow() { closeWindow(); }

void PackageInfoWndController::actionShowDescription()
{
    ZVTransferState* r = transfer();
    ui::AlertPresenter* alerts = shellContext().alerts;
    if (!r || !alerts)
        return;
    ui::AlertSpec a;
    a.style = ui::AlertSpec::Informational;
    a.messageText = packageInfoIsChannel(*r) ? "Episode Description" : "Package Description";
    // The text is converted into the alert's own fields before it runs, so the record is not read
    // again once the modal alert is up.
    a.informativeText = ZVWideToUtf8(r->m_description);
    a.buttons = {"OK"};
    alerts->runModal(a);
}

void PackageInfoWndController::actionShare()
{
    ZVTransferState* r = transfer();
    if (r && windowBridge())
        windowBridge()->showComposerForwarded(r);
    closeWindow();
}

void PackageInfoWndController::actionReveal()
{
    ZVTransferState* r = transfer();
    plat::Shell* shell = plat::services().shell;
    // A record without a path has no folder to show, so the command ends here without a message.
    if (!r || !shell || r->m_path.empty())
        return;
    const std::string path = r->m_path.string();
    // The folder received into opens in the file manager; should it be a
    // program it is only shown, never run.
    if (PackageSafety::mustReveal(path))
        shell->reveal(path);
    else
        shell->openFile(path);
}

void PackageInfoWndController::actionSubscribe()
{
    ZVTransferState* r = transfer();
    if (!r)
        return;
    const std::string url = packageInfoAttribute(r->m_torrentNumber, "rssUrl");
    ZVCiCalls* ci = DesktopSheets::facade();
    ZVCiFeedRecord known;
    // The facade fills the record for a feed it already knows, and the dialog then shows the
    // stored title. An unknown feed, or a missing facade, leads to the add window with the address
    // filled in. Either way the main window then turns to its feeds.
    if (ci && ci->rssGetFeedInfo(url, known)) {
        Dialogs::dialogAlreadySubscribed(ZVWideToUtf8(known.title), url);
    } else {
        AddRssWndController& add = AddRssWndController::instance();
        add.setUrl(url);
        add.showWindow();
    }
    if (MainWndController* main = MainWndController::instance())
        main->showRss();
}

void PackageInfoWndController::launchSelectedFile()
{
    if (!m_form)
        return;
    const int row = m_form->selectedRow("_tableView");
    const std::vector<PackageInfo::Row>& rows = _packageInfo.array();
    // The row must lie inside the copied array; a negative one or one past the end launches
    // nothing.
    if (row < 0 || static_cast<size_t>(row) >= rows.size())
        return;
    const std::string path = rows[static_cast<size_t>(row)].path;
    plat::Shell* shell = plat::services().shell;
    boost::system::error_code ec;
    // With the error code the check does not throw: a path that cannot be examined counts as
    // missing and ends in the dialog below.
    const bool exists = boost::filesystem::exists(boost::filesystem::path(path), ec);
    // Received files follow the opening rules: a program or launcher is
    // shown in its folder and never started from here.
    if (exists && shell && PackageSafety::mustReveal(path)) {
        // A failed reveal falls through to the dialog and does not try openFile, because the else
        // belongs to the outer test.
        if (shell->reveal(path))
            return;
    } else if (exists && shell && shell->openFile(path)) {
        return;
    }
    Dialogs::dialogsCannotOpenFile(path);
}

void PackageInfoWndController::windowWillClose()
{
    plat::UserDefaults* d = plat::services().defaults;
    // The frame is read while the form still exists; closing does not destroy the form, so a later
    // showWindow reuses it.
    if (d && m_form)
        d->setValue("kPackageInfoWnd", plat::SettingValue::text(ui::Window::frameToText(m_form->window().frame())));
}

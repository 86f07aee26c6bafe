// The windows the running client installs in its bridge: package files,
// package URLs and links reach the application model and the lists through
// them, transfers start through the model (into the download folder or,
// streamed, into the managed folder), a password package asks in its
// sheet, failed fetches end in the sheet or, for the REST API, in -390, and
// the expired-package window goes once it is closed.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include "AppFixture.h"
#include "DesktopShellWindows.h"
#include "PackagePasswordWndController.h"
#include "PackageUrlOpener.h"
#include "Paths.h"

namespace ZV_UNIT_ID {

using namespace zvtest;

class ShellWindowsTest : public AppFixture {
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        start();
        loop.advance(0.1);
        installed.reset(new DesktopShellWindows(*bridge));
        installed->hooks().packageInfo = [this](ZVTransferState* r) { hookLog.push_back("packageInfo " + recordName(r)); };
        installed->hooks().composer = [this](const std::vector<std::string>& f) {
            hookLog.push_back("composer " + std::to_string(f.size()));
        };
        installed->setExpiredWindowFactory([this] {
            auto w = std::unique_ptr<FakeExpiredWindow>(new FakeExpiredWindow(expiredLog));
            expired = w.get();
            return std::unique_ptr<ui::ExpiredWindow>(std::move(w));
        });
        PackagePasswordWndController::setWindowFactory([this] {
            auto w = std::unique_ptr<FakePasswordWindow>(new FakePasswordWindow());
            password = w.get();
            return std::unique_ptr<ui::PackagePasswordWindow>(std::move(w));
        });
        downloads = home + "/Downloads/Zelvo";
        defaults->setValue("kDownloadPath", plat::SettingValue::text(downloads));
        facts.freeSpace[downloads] = 1 << 30;
        ci.result = ZV_OK;
    }
    void TearDown() override
    {
        PackagePasswordWndController::release();
        PackagePasswordWndController::setWindowFactory(nullptr);
        urlOpener.reset();
        installed.reset();
        AppFixture::TearDown();
    }
    // The facade's record of the next package: one file, a hash of its own.
    void nextPackage(unsigned torNo)
    {
        ci.nextTorrent = torNo;
        ZVCiTransferRecord r;
        r.totalSize = 2048;
        r.infoHash = std::string(19, '\x11') + static_cast<char>(torNo);
        r.files.push_back(ZVCiPackageFile{L"a.mov", L"", 2048});
        ci.transfers[torNo] = r;
    }
    bool modelDid(const std::string& call) { return count(model().log, call) != 0; }
    std::string managedFolder(unsigned torNo)
    {
        return home + "/.local/share/Zelvo/.managed/." + std::string(24, '0') + std::string(38, '1') +
               "0123456789ABCDEF"[torNo >> 4] + "0123456789ABCDEF"[torNo & 15];
    }

    std::unique_ptr<DesktopShellWindows> installed;
    std::unique_ptr<PackageUrlOpener> urlOpener;
    std::vector<std::string> hookLog, expiredLog;
    FakeExpiredWindow* expired = nullptr;
    FakePasswordWindow* password = nullptr;
    std::string downloads;
};

// One table of ways in, each through the installed windows into the
// model: what the lists, the model's facade calls, the hooks and the
// alerts show afterwards.
TEST_F(ShellWindowsTest, PackagesReachTheModelThroughTheInstalledWindows)
{
    ASSERT_EQ(installed.get(), bridge->windows());
    ZVTransferState* existing = addRecord(5, ZVTransferState::ZV_RECEIVED, ZVTransferState::ZV_WAITING, L"Old");
    lists.rows[TransferListsView::Received].push_back(existing);
    const struct {
        const char* what;
        const char* path;
        int facadeResult;
        bool autoDownload, stream, passworded;
        const char* forwarder;
        // What must follow.
        bool record, receivedRow, started, packageInfo, passwordSheet;
        const wchar_t* counterpart;
    } cases[] = {
        {"auto-download on starts into the download folder", "/in/A.zelvo", ZV_OK, true, false, false, "", true,
         true, true, false, false, L""},
        {"auto-download off waits in its information window", "/in/B.ZELVO", ZV_OK, false, false, false, "", true,
         true, false, true, false, L""},
        {"a stream starts into the managed folder, unlisted", "/in/C.zelvo", ZV_OK, false, true, false, "", true,
         false, true, false, false, L""},
        {"a package of format 6 or older names its forwarder in ISO-8859-1", "/in/D.zelvo", ZV_OK, true, false,
         false, "Jos\xe9", true, true, true, false, false, L"Jos\u00e9"},
        {"a password package asks before it starts", "/in/E.zelvo", ZV_OK, true, false, true, "", true, true, false,
         false, true, L""},
        {"a duplicate shows the transfer already there", "/in/Old.zelvo", ZV_ERR_DUPLICATE_TORRENT, true, false,
         false, "", false, false, false, true, false, L""},
        {"a .torrent file is not opened", "/in/linux.torrent", ZV_OK, true, false, false, "", false, false, false,
         false, false, L""},
    };
    unsigned torNo = 20;
    FakePasswordWindow* sheet = nullptr;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        defaults->setValue("kAutoDownload", plat::SettingValue::flag(c.autoDownload));
        ci.result = c.facadeResult;
        nextPackage(++torNo);
        if (c.facadeResult == ZV_ERR_DUPLICATE_TORRENT)
            ci.nextTorrent = 5;
        if (c.passworded)
            ci.passwordProtected.insert(torNo);
        if (c.forwarder[0])
            ci.attributes[torNo]["forwarder"] = c.forwarder;
        facts.freeSpace[managedFolder(torNo)] = 1 << 30;
        hookLog.clear();
        model().log.clear();
        ci.calls.clear();
        password = nullptr;
        const std::size_t rowsBefore = lists.rows[TransferListsView::Received].size();

        ZVTransferState* r = bridge->windows()->openZelvoFile(c.path, "", "", true, c.stream, "", nullptr, nullptr);

        EXPECT_EQ(c.record, r != nullptr);
        EXPECT_EQ(rowsBefore + (c.receivedRow ? 1 : 0), lists.rows[TransferListsView::Received].size());
        if (r) {
            EXPECT_EQ(r, app().GetTransferByID(torNo, 1));
            EXPECT_EQ(std::wstring(c.counterpart), r->m_counterpart);
        }
        const std::string folder = c.stream ? managedFolder(torNo) : downloads;
        EXPECT_EQ(c.started, modelDid("resumeTransfer(" + std::to_string(torNo) + ",true)"));
        EXPECT_EQ(c.started, modelDid("setTorrentDirectory(" + std::to_string(torNo) + "," + folder + ")"));
        if (c.started) {
            EXPECT_EQ(ZVTransferState::ZV_ACTIVE, r->m_state);
            EXPECT_EQ(folder, r->m_path.string());
        }
        if (c.packageInfo) {
            ASSERT_EQ(1u, hookLog.size());
            EXPECT_EQ("packageInfo " + recordName(r ? r : existing), hookLog[0]);
        } else {
            EXPECT_TRUE(hookLog.empty());
        }
        EXPECT_EQ(c.passwordSheet, password != nullptr);
        if (c.passwordSheet)
            sheet = password;
        const bool torrentFile = std::string(c.path).find(".torrent") != std::string::npos;
        EXPECT_EQ(torrentFile ? 0u : 1u, count(ci.calls, "startDownload "));
        EXPECT_TRUE(alerts.shown.empty());
        ci.passwordProtected.clear();
    }

    // The password sheet starts the waiting transfer through the model once
    // the facade took the password.
    ASSERT_TRUE(PackagePasswordWndController::exists());
    model().log.clear();
    ASSERT_NE(nullptr, sheet);
    sheet->typed = "s3cret";
    sheet->ok();
    EXPECT_TRUE(modelDid("resumeTransfer(25,true)"));
    EXPECT_EQ(1u, count(ci.calls, "setPassword s3cret 25"));
}

// A stream opened into a full cache: the cache makes room first, and the
// new stream is never what it trims.
TEST_F(ShellWindowsTest, AStreamOpenedIntoAFullCacheTrimsTheOldOnesOnly)
{
    ZVTransferState* old = addRecord(8, ZVTransferState::ZV_MANAGED, ZVTransferState::ZV_COMPLETE, L"Old");
    ZVTransferState* newer = addRecord(9, ZVTransferState::ZV_MANAGED, ZVTransferState::ZV_COMPLETE, L"Newer");
    old->m_size = newer->m_size = 1024;
    old->m_completed = 1;
    newer->m_completed = 2;
    defaults->setValue("kCacheSize", plat::SettingValue::integer(1));
    nextPackage(30);
    facts.freeSpace[managedFolder(30)] = 1 << 30;
    ZVTransferState* stream = bridge->windows()->openZelvoFile("/in/Clip.zelvo", "STRM", "", true, true, "", nullptr,
                                                                nullptr);
    ASSERT_NE(nullptr, stream);
    const auto& cache = *app().GetTransfers(ZVTransferState::ZV_MANAGED);
    EXPECT_EQ(2u, cache.size());
    EXPECT_EQ(1, std::count(cache.begin(), cache.end(), stream));
    EXPECT_EQ(1, std::count(cache.begin(), cache.end(), newer));
    EXPECT_EQ((std::vector<std::string>{"cancelTransfer(8,true,0,unknown,0)"}), modelCancels());
}

// A package URL that cannot be fetched: the sheet that names it for a link
// or a page, -390 without a sheet for the REST API; a fetched one is
// opened, quiet when the caller asked for the result.
TEST_F(ShellWindowsTest, FailedFetchesEndInTheSheetOrInMinus390)
{
    urlOpener.reset(new PackageUrlOpener(*bridge));
    const struct {
        const char* what;
        const char* url;
        const char* type;
        int getResult;
        bool quiet;
        int result;
        bool sheet, opened;
    } cases[] = {
        {"a link whose package is gone", "http://packages.example.test/gone.zelvo", "URI", -390, false,
         ZV_ERR_HTTP_FAILURE, true, false},
        {"the REST API's package that is gone", "http://packages.example.test/gone.zelvo", "REST", -390, true,
         ZV_ERR_HTTP_FAILURE, false, false},
        {"the REST API asking for the local API itself", "http://127.0.0.1:60513/rest/shutdown", "REST", ZV_OK, true,
         ZV_ERR_HTTP_FAILURE, false, false},
        {"a link to this machine's IPv6 loopback", "http://[::1]:60513/rest/version", "URI", ZV_OK, false,
         ZV_ERR_HTTP_FAILURE, true, false},
        {"the REST API's package that arrives", "http://packages.example.test/a.zelvo", "REST", ZV_OK, true, ZV_OK,
         false, true},
    };
    unsigned torNo = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ci.result = c.getResult;
        nextPackage(++torNo);
        alerts.shown.clear();
        bool called = false;
        int result = 12345;
        ZVTransferState* record = nullptr;
        urlOpener->open(c.url, c.type, "", false, "", c.quiet, [&](ZVTransferState* r, int code, unsigned) {
            called = true;
            result = code;
            record = r;
        });
        EXPECT_FALSE(called);
        ASSERT_TRUE(settle([&] { return called; }));
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(c.opened, record != nullptr);
        ASSERT_EQ(c.sheet ? 1u : 0u, alerts.shown.size());
        if (c.sheet) {
            EXPECT_EQ("Package Download Failed", alerts.shown[0].alert.messageText);
            EXPECT_EQ("Zelvo could not download the package at:\n" + std::string(c.url),
                      alerts.shown[0].alert.informativeText);
        }
    }
}

// The engine's check of resolved names guards the fetches of the running
// client: this machine's own name resolves to an address of its own and
// is refused, as are inner literals; a public literal needs no lookup.
// What a URL spells is judged before the fetch, without resolving: inner
// addresses in any spelling and the "localhost" names are refused; other
// names are judged by the address the GET connects to (the adapter's public
// GET), where no later answer of a resolver can differ.
TEST(PackageUrlOpenerCheck, SpelledInnerAddressesAreRefusedNamesGoToTheConnect)
{
    EXPECT_FALSE(PackageUrlOpener::resolvedHostAllowed("http://127.0.0.1:60513/rest/version"));
    EXPECT_FALSE(PackageUrlOpener::resolvedHostAllowed("http://2130706433:60513/rest/version"));
    EXPECT_FALSE(PackageUrlOpener::resolvedHostAllowed("http://localhost/a.zelvo"));
    EXPECT_FALSE(PackageUrlOpener::resolvedHostAllowed("http://[fd00::1]/a.zelvo"));
    EXPECT_TRUE(PackageUrlOpener::resolvedHostAllowed("http://93.184.216.34/a.zelvo"));
    EXPECT_TRUE(PackageUrlOpener::resolvedHostAllowed("http://packages.example.test/a.zelvo"));
}

TEST_F(ShellWindowsTest, ManagedFoldersAndTheTransferFolder)
{
    nextPackage(9);
    ZVTransferState* r = addRecord(9, ZVTransferState::ZV_MANAGED, ZVTransferState::ZV_WAITING);
    EXPECT_EQ(managedFolder(9), installed->managedPath(r));
    EXPECT_EQ(managedFolder(9), app().GetManagedPath(r).string());
    // A transfer the facade no longer knows has none.
    EXPECT_EQ("", installed->managedPathForTorrent(99));
    EXPECT_EQ("", DesktopShellWindows::managedPathForHash("short"));
    EXPECT_EQ(std::string(24, '0') + "00FF" + std::string(36, 'A'),
              DesktopShellWindows::transferIdText(std::string("\x00\xff", 2) + std::string(18, '\xaa')));

    libZelvoController::setTorrentDirectory(home + "/Elsewhere", 9);
    EXPECT_EQ(home + "/Elsewhere", libZelvoController::torrentDirectory());
    EXPECT_EQ(1u, count(ci.calls, "setTorrentDirectory 9"));
}

// Each expired package has a window of its own; a closed one goes, with
// its countdown, after its close handler returned.
TEST_F(ShellWindowsTest, ExpiredWindowsGoOnceClosed)
{
    bridge->windows()->showExpiredWindow(L"Holiday", 4);
    ASSERT_NE(nullptr, expired);
    EXPECT_EQ(1u, installed->expiredWindows());
    EXPECT_EQ(1u, count(expiredLog, "name Holiday"));
    loop.advance(3.0);
    EXPECT_EQ(1u, count(expiredLog, "Checking other sources...\n\n(Please wait 7 seconds)"));
    expired->closed();
    EXPECT_EQ(1u, installed->expiredWindows());
    loop.runPosted();
    EXPECT_EQ(0u, installed->expiredWindows());
    const std::size_t told = expiredLog.size();
    loop.advance(10.0);
    EXPECT_EQ(told, expiredLog.size());

    // Without a window to show, nothing is kept.
    installed->setExpiredWindowFactory(nullptr);
    bridge->windows()->showExpiredWindow(L"Other", 5);
    EXPECT_EQ(0u, installed->expiredWindows());
    // Hooks left empty show nothing; the composer's is filled here.
    bridge->windows()->showSendToWeb("http://www.example.test/");
    bridge->windows()->showComposerWithFiles({"/in/a.txt", "/in/b.txt"});
    EXPECT_EQ((std::vector<std::string>{"composer 2"}), hookLog);

    // Gone, the windows are no longer the bridge's.
    installed.reset();
    EXPECT_EQ(nullptr, bridge->windows());
}

} // namespace ZV_UNIT_ID

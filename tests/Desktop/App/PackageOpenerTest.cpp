/*
 * Checks how PackageOpener turns package files into transfer records, starts them or leaves them
 * waiting, asks for passwords, opens finished transfers and files channel items. nextPackage
 * prepares what ci reports for the next open, the stored settings decide on auto-download and
 * folders, and a recording starter takes the place of the real download start. Results are read
 * back from the returned record, the list rows, the logs and the alerts. The opener needs a
 * started fixture whose loop has been advanced, and a starter, before the first package is opened.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "AppFixture.h"
#include "ZVTestCommand.h"
#include "PackageOpener.h"
#include "PackageStarter.h"

namespace ZV_UNIT_ID {

using namespace zvtest;

// Writes each start and password question as one line instead of acting on it, and leaves the
// record's state alone. A start of number 31 with password pw reads "start 31 <folder>
// password=pw"; without a password the last part is missing, so a plain start can be told apart.
class RecordingStarter : public PackageStarter {
public:
    std::vector<std::string> log;
    // Returned by startTorrent, so a test can make the start fail with a code of its choice.
    int answer = ZV_OK;
    int startTorrent(ZVTransferState* r, const std::wstring& folder, const std::string& password) override
    {
        log.push_back("start " + std::to_string(r->m_torrentNumber) + " " + ZVDesktopApp::ToUtf8(folder) +
                      (password.empty() ? "" : " password=" + password));
        return answer;
    }
    void askPassword(ZVTransferState* r, const std::wstring& folder) override
    {
        log.push_back("askPassword " + std::to_string(r->m_torrentNumber) + " " + ZVDesktopApp::ToUtf8(folder));
    }
};

class PackageOpenerTest : public AppFixture {
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        start();
        // Lets the engine's start finish, so that the opener below works on a bridge that is
        // ready.
        loop.advance(0.1);
        opener.reset(new PackageOpener(*bridge));
        opener->setStarter(&starter);
        downloads = home + "/Downloads/Zelvo";
        plat::services().defaults->setValue("kDownloadPath", plat::SettingValue::text(downloads));
        windows.managed = home + "/.managed/.X";
        // 1 GiB free in both target folders against packages of 4096 bytes, so lack of room plays
        // no part until a test lowers the number.
        facts.freeSpace[downloads] = 1 << 30;
        facts.freeSpace[windows.managed] = 1 << 30;
        ci.result = ZV_OK;
    }
    void TearDown() override
    {
        // The opener was built on *bridge, so it must be gone before the fixture tears down.
        opener.reset();
        AppFixture::TearDown();
    }
    // The facade's record of the next package opened.
    void nextPackage(unsigned torNo, int files, bool bitTorrent = false)
    {
        // The number handed out for the next open is also the key of the record below; both have
        // to agree for the opener to find the package's details.
        ci.nextTorrent = torNo;
        ZVCiTransferRecord r;
        r.totalSize = 4096;
        r.packageName = L"Several";
        r.description = L"what it is";
        r.bitTorrent = bitTorrent;
        for (int i = 0; i < files; ++i)
            r.files.push_back(ZVCiPackageFile{L"f" + std::to_wstring(i), L"", 1024});
        ci.transfers[torNo] = r;
    }
    std::string downloads;
    RecordingStarter starter;
    std::unique_ptr<PackageOpener> opener;
};

TEST_F(PackageOpenerTest, PackageFilesBecomeWaitingOrRunningDownloads)
{
    // The last three flags are the expected outcome: whether the starter was called, whether the
    // package window came up, and whether a row was added to the received list.
    const struct {
        const char* what;
        const char* path;
        bool autoDownload, stream, bitTorrent;
        int files;
        const char* forwarder;
        const wchar_t* counterpart;
        const wchar_t* name;
        bool started, infoWindow, receivedRow;
    } cases[] = {
        {"auto-download on", "/in/Holiday.ZELVO", true, false, false, 1, "ann@example.test", L"ann@example.test",
         L"Holiday", true, false, true},
        {"auto-download off waits", "/in/Holiday.zelvo", false, false, false, 1, "", L"", L"Holiday", false, true,
         true},
        {"a stream starts anyway, unlisted", "/in/Clip.zelvo", false, true, false, 1, "", L"", L"Clip", true, false,
         false},
        {"several files take the package's name", "/in/x.zelvo", true, false, false, 2, "", L"", L"Several", true,
         false, true},
        {"a plain torrent", "/in/linux.zelvo", true, false, true, 1, "", L"Torrent", L"linux", true, false, true},
        // The fake's packages are of format version 2: ISO-8859-1.
        {"an old forwarder", "/in/Old.zelvo", true, false, false, 1, "Jos\xe9", L"Jos\u00e9", L"Old", true, false,
         true},
    };
    // Incremented before use, so the six rows get the numbers 11 to 16 and none runs into the
    // record of an earlier row.
    unsigned torNo = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        plat::services().defaults->setValue("kAutoDownload", plat::SettingValue::flag(c.autoDownload));
        nextPackage(++torNo, c.files, c.bitTorrent);
        // Rows with an empty forwarder get no attribute at all, rather than an empty one.
        if (c.forwarder[0])
            ci.attributes[torNo]["forwarder"] = c.forwarder;
        lists.rows[TransferListsView::Received].clear();
        windows.log.clear();
        starter.log.clear();
        alerts.shown.clear();
        ZVTransferState* r = opener->openZelvoFile(c.path, "", "", true, c.stream, "", nullptr, nullptr);
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(torNo, r->m_torrentNumber);
        // Started rows are still waiting too, because the recording starter changes no state.
        EXPECT_EQ(ZVTransferState::ZV_WAITING, r->m_state);
        // A stream becomes a managed transfer: it is saved in the managed folder and stays out of
        // the received list.
        EXPECT_EQ(c.stream ? ZVTransferState::ZV_MANAGED : ZVTransferState::ZV_RECEIVED, r->m_direction);
        EXPECT_EQ(std::wstring(c.counterpart), r->m_counterpart);
        // A package with one file is named after the package file, with the ending removed
        // whatever its case: /in/Holiday.ZELVO gives Holiday, although ci reports the name
        // Several. That name is used once there are two files.
        EXPECT_EQ(std::wstring(c.name), r->m_packageName.empty() ? L"" : r->m_packageName) ;
        // The size is counted in KiB and comes from totalSize: 4096 / 1024 = 4. Adding up the
        // files would give 1 or 2.
        EXPECT_EQ(4u, r->m_size);
        EXPECT_EQ(static_cast<std::size_t>(c.files), r->m_files.size());
        EXPECT_EQ(c.receivedRow ? 1u : 0u, lists.rows[TransferListsView::Received].size());
        EXPECT_EQ(c.infoWindow ? 1u : 0u, count(windows.log, "packageInfo " + recordName(r)));
        if (c.started) {
            ASSERT_EQ(1u, starter.log.size());
            EXPECT_EQ("start " + std::to_string(torNo) + " " + (c.stream ? windows.managed : downloads),
                      starter.log[0]);
        } else {
            EXPECT_TRUE(starter.log.empty());
        }
        EXPECT_TRUE(alerts.shown.empty());
    }
}

TEST_F(PackageOpenerTest, DuplicatesTorrentsAndFailures)
{
    // A duplicate shows the row already there and adds nothing.
    ZVTransferState* existing = addRecord(5, ZVTransferState::ZV_RECEIVED, ZVTransferState::ZV_WAITING);
    lists.rows[TransferListsView::Received].push_back(existing);
    ci.nextTorrent = 5;
    ci.result = ZV_ERR_DUPLICATE_TORRENT;
    EXPECT_EQ(nullptr, opener->openZelvoFile("/in/Holiday.ZELVO", "", "", true, false, "", nullptr, nullptr));
    EXPECT_EQ(1u, lists.rows[TransferListsView::Received].size());
    EXPECT_EQ(1u, count(windows.log, "packageInfo " + recordName(existing)));
    EXPECT_TRUE(alerts.shown.empty());

    // A .torrent file is not opened at all.
    ci.calls.clear();
    // An arbitrary starting value: if it survives, the result pointer was not written, and the
    // upper-case ending shows that the check ignores case.
    int code = 12345;
    EXPECT_EQ(nullptr, opener->openZelvoFile("/in/a.TORRENT", "", "", true, false, "", &code, nullptr));
    EXPECT_EQ(12345, code);
    EXPECT_EQ(0u, count(ci.calls, "startDownload "));

    // A null message means that only the presence of one alert is checked, not its wording.
    const struct {
        int result;
        const char* message;
    } failures[] = {
        {ZV_ERR_METAINFO_VERSION, "New Zelvo version needed"},
        {ZV_ERR_WRONG_KEY, nullptr},
        {-5, nullptr},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.result);
        ci.result = f.result;
        alerts.shown.clear();
        EXPECT_EQ(nullptr, opener->openZelvoFile("/in/Bad.zelvo", "", "", true, false, "", nullptr, nullptr));
        ASSERT_EQ(1u, alerts.shown.size());
        if (f.message) {
            EXPECT_EQ(f.message, alerts.shown[0].alert.messageText);
        }
        // A caller that asked for the result gets it and sees no alert.
        alerts.shown.clear();
        code = 0;
        EXPECT_EQ(nullptr, opener->openZelvoFile("/in/Bad.zelvo", "REST", "", true, false, "", &code, nullptr));
        EXPECT_EQ(f.result, code);
        EXPECT_TRUE(alerts.shown.empty());
    }
    // The one row is the duplicate's from the start of the test; none of the failures added
    // another.
    EXPECT_EQ(1u, lists.rows[TransferListsView::Received].size());

    // A destination that cannot be made.
    ci.result = ZV_OK;
    code = 0;
    // No folder can be created under /proc, and ci.result is ZV_OK, so the error can only come
    // from preparing the destination.
    EXPECT_EQ(nullptr, opener->openZelvoFile("/in/A.zelvo", "", "", true, false, "/proc/no/such", &code, nullptr));
    EXPECT_EQ(ZV_ERR_IO_ERROR, code);
}

TEST_F(PackageOpenerTest, APasswordPackageWaitsAndStartingItAsksForThePassword)
{
    // With auto-download off the open itself starts nothing, which leaves the record waiting for
    // the explicit start below.
    plat::services().defaults->setValue("kAutoDownload", plat::SettingValue::flag(false));
    ci.result = ZV_OK;
    nextPackage(30, 1);
    ci.passwordProtected.insert(30);
    ZVTransferState* r = opener->openZelvoFile("/in/Secret.zelvo", "", "", true, false, "", nullptr, nullptr);
    ASSERT_NE(nullptr, r);
    EXPECT_TRUE(starter.log.empty());
    // For a protected package a start without a password is turned into the password question, and
    // the starter's startTorrent is not reached.
    opener->startTorrent(r, downloads);
    EXPECT_EQ((std::vector<std::string>{"askPassword 30 " + downloads}), starter.log);
    // The starter's code must come back unchanged. It stays set, which is why the next open also
    // reports -10230 through its result pointer.
    starter.answer = -10230;
    EXPECT_EQ(-10230, opener->startTorrentWithPassword(r, downloads, "wrong"));
    // Given with the open, the password goes straight to the start.
    nextPackage(31, 1);
    int code = 0;
    starter.log.clear();
    // Auto-download is still off here, so this start does not depend on that setting.
    ASSERT_NE(nullptr, opener->openZelvoFile("/in/S2.zelvo", "REST", "pw", true, false, "", &code, nullptr));
    EXPECT_EQ((std::vector<std::string>{"start 31 " + downloads + " password=pw"}), starter.log);
    EXPECT_EQ(-10230, code);

    // Too little room: the alert, and the transfer stays waiting.
    facts.freeSpace[downloads] = 100;
    starter.log.clear();
    alerts.shown.clear();
    EXPECT_EQ(-1, opener->startTorrentWithPassword(r, downloads, "pw"));
    EXPECT_TRUE(starter.log.empty());
    EXPECT_EQ(1u, alerts.shown.size());
}

TEST_F(PackageOpenerTest, FinishedTransfersOpenOnlyTheirOwnHarmlessFiles)
{
    const std::string in = home + "/in";
    // Creates the parent folder, writes the file and returns its absolute path. The mode is set
    // explicitly because the table tells a program from a document by, among other things, its
    // execute bits.
    const auto write = [&](const std::string& name, const std::string& body, mode_t mode) {
        runCommand("mkdir -p \"$(dirname '" + in + "/" + name + "')\"");
        writeWholeFile(in + "/" + name, body);
        chmod((in + "/" + name).c_str(), mode);
        return in + "/" + name;
    };
    write("Show/ep.mp4", "....", 0644);
    write("Show/notes.txt", "....", 0644);
    const struct {
        const char* what;
        std::vector<std::string> files;
        const char* keyfile;
        const char* expect;   // "file:<path>", "reveal:<path>" or "alert"
    } cases[] = {
        {"a film opens", {write("movie.mp4", "....", 0644)}, "", "file:movie.mp4"},
        {"a launcher is revealed", {write("Game.desktop", "[Desktop Entry]\n", 0644)}, "", "reveal:"},
        {"a program is revealed", {write("tool", "#!/bin/sh\n", 0755)}, "", "reveal:"},
        {"a missing file", {in + "/gone.mp4"}, "", "alert"},
        {"several files, no keyfile", {in + "/Show/ep.mp4", in + "/Show/notes.txt"}, "", "reveal:"},
        {"the keyfile of the package", {in + "/Show/ep.mp4", in + "/Show/notes.txt"}, "ep.mp4", "file:Show/ep.mp4"},
        {"a keyfile outside the package", {in + "/Show/ep.mp4", in + "/Show/notes.txt"}, "../movie.mp4", "reveal:"},
        {"a keyfile that is no file of it", {in + "/Show/ep.mp4", in + "/Show/notes.txt"}, "other.mp4", "reveal:"},
    };
    unsigned torNo = 50;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZVTransferState* r = addRecord(++torNo, ZVTransferState::ZV_RECEIVED, ZVTransferState::ZV_COMPLETE);
        // Keyfile names are resolved against the package, whose files all lie under this folder;
        // ep.mp4 is found as Show/ep.mp4 by its file name alone.
        r->m_path = boost::filesystem::wpath(ZVDesktopApp::FromUtf8(in));
        r->m_files.clear();
        for (const auto& f : c.files)
            r->m_files.push_back(ZVFileInfo(ZVDesktopApp::FromUtf8(f), 1));
        // The value is stored with a trailing NUL, which must be dropped before comparing names.
        // The keyfile ../movie.mp4 does exist, since the first row's initializer wrote it, so it
        // is passed over for not belonging to the package and not for being missing.
        if (c.keyfile[0])
            ci.attributes[torNo]["keyfile"] = std::string(c.keyfile) + '\0';
        shell.opened.clear();
        shell.revealed.clear();
        alerts.shown.clear();
        const bool opened = opener->openTransfer(r, false);
        const std::string expect = c.expect;
        // The five characters "file:" are cut off and the rest is taken relative to the input
        // folder, so "file:Show/ep.mp4" expects that file under Show to be opened.
        if (expect.compare(0, 5, "file:") == 0) {
            EXPECT_TRUE(opened);
            EXPECT_EQ((std::vector<std::string>{"file:" + in + "/" + expect.substr(5)}), shell.opened);
        } else if (expect == "reveal:") {
            EXPECT_TRUE(opened);
            EXPECT_TRUE(shell.opened.empty());
            EXPECT_EQ(1u, shell.revealed.size());
        } else {
            EXPECT_FALSE(opened);
            EXPECT_TRUE(shell.opened.empty());
            EXPECT_EQ(1u, alerts.shown.size());
        }
    }
}

TEST_F(PackageOpenerTest, ChannelItemsLandInOneFolderNamedFromTheTitle)
{
    const std::string channels = home + "/Channels";
    plat::services().defaults->setValue("kChannelPath", plat::SettingValue::text(channels));
    ZVCiFeedRecord feed;
    // The same address is passed to openRSSZelvoFile below, which ties the item to this feed.
    feed.url = "http://c.example.test/f";
    feed.title = L"Evil";
    feed.link = "http://c.example.test/";
    ci.feedRecords.push_back(feed);
    nextPackage(70, 1);
    // The folder mode expected below is 0777 without the umask bits 022, that is 0755. Fixing the
    // mask keeps the tester's own setting out of it, and it is restored at once because it applies
    // to the whole process.
    const mode_t oldMask = umask(022);
    const unsigned n = opener->openRSSZelvoFile("/in/Item.zelvo", L"../../../etc/x", "http://c.example.test/f", true);
    umask(oldMask);
    EXPECT_EQ(70u, n);
    struct stat st;
    // Dots and slashes are stripped from the title, so ../../../etc/x becomes the single name etcx
    // and the folder stays directly inside the channels folder.
    ASSERT_EQ(0, stat((channels + "/etcx").c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 0777u);
    ASSERT_EQ(1u, lists.rows[TransferListsView::Channels].size());
    ZVTransferState* r = lists.rows[TransferListsView::Channels][0];
    EXPECT_EQ(ZVTransferState::ZV_CHANNEL, r->m_direction);
    EXPECT_EQ(channels + "/etcx", r->m_path.string());
    EXPECT_EQ("http://c.example.test/f", r->m_channelAddress);
    // Queued, and the channel queue started it at once.
    EXPECT_EQ(1u, count(windows.log, "start " + recordName(r) + " " + channels + "/etcx"));
    // The feed record remembers the folder for later items; its last four characters are enough to
    // recognise etcx.
    EXPECT_EQ(L"etcx", ci.feedRecords[0].saveFolder.substr(ci.feedRecords[0].saveFolder.size() - 4));
    EXPECT_EQ(1u, count(lists.log, "showRss"));

    ci.result = ZV_ERR_DUPLICATE_TORRENT;
    // Failure is reported as -1 cast to unsigned. The duplicate, the failed open and the .torrent
    // file all return it, yet together they raise just one alert and add no row.
    EXPECT_EQ(static_cast<unsigned>(-1), opener->openRSSZelvoFile("/in/Item.zelvo", L"Evil", feed.url, false));
    ci.result = -5;
    EXPECT_EQ(static_cast<unsigned>(-1), opener->openRSSZelvoFile("/in/Bad.zelvo", L"Evil", feed.url, false));
    ci.result = ZV_OK;
    EXPECT_EQ(static_cast<unsigned>(-1), opener->openRSSZelvoFile("/in/a.torrent", L"Evil", feed.url, false));
    EXPECT_EQ(1u, alerts.shown.size());
    EXPECT_EQ(1u, lists.rows[TransferListsView::Channels].size());
}

TEST(PackageOpenerForwarder, VersionDecidesTheEncoding)
{
    // Up to version 6 each byte is one ISO-8859-1 character: E9 is U+00E9, while the bytes C3 A9
    // come out as two characters. From version 7 the same two bytes are UTF-8 for one character.
    EXPECT_EQ(L"Jos\u00e9", PackageOpener::decodeForwarder("Jos\xe9", 6));
    EXPECT_EQ(L"Jos\u00c3\u00a9", PackageOpener::decodeForwarder("Jos\xc3\xa9", 6));
    // The explicit length of 6 keeps the trailing NUL in the input, and the decoded name must come
    // out without it.
    EXPECT_EQ(L"Jos\u00e9", PackageOpener::decodeForwarder(std::string("Jos\xc3\xa9\0", 6), 7));
    EXPECT_EQ(L"", PackageOpener::decodeForwarder("", 7));
}

} // namespace ZV_UNIT_ID

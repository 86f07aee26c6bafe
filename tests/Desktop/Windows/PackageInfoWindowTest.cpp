// The package information window over a fake window definition: what each
// direction and state shows, the file table, and the actions on the
// transfer, which is looked up anew at every use.

#include <gtest/gtest.h>

#include <fstream>

#include <boost/filesystem/operations.hpp>

#include "AddRssWndController.h"
#include "FakeForm.h"
#include "FolderDialog.h"
#include "MainWndController.h"
#include "PackageInfoWndController.h"
#include "UserDefaults.h"
#include "Windows/WindowsFixture.h"
#include "ZVFileName.h"

namespace ZV_UNIT_ID {

using Dir = ZVTransferState::ZVTransferDirection;
using St = ZVTransferState::ZVTransferStates;

// Works on the shared window controller, one per test. Records live in the fake bridge, the
// window's controls in the fake form, and a test compares the two after show() or updateWindow().
class PackageInfoWindowTest : public zvtest::WindowsFixture {
protected:
    void SetUp() override
    {
        WindowsFixture::SetUp();
        // Set before a window is loaded, so the folder button starts from a known default.
        defaults->setValue("kDownloadPath", plat::SettingValue::text(home + "/Zelvo Packages"));
    }
    void TearDown() override
    {
        // The shared controllers would otherwise carry over into the next test. Calls they leave
        // posted are run while the base fixture still stands.
        PackageInfoWndController::release();
        AddRssWndController::release();
        loop.runPosted();
        WindowsFixture::TearDown();
    }
    // Returns the bridge's own record, so a test can change it afterwards and have updateWindow()
    // pick the change up. The number tor identifies the transfer in the bridge's call log and in
    // ci.attributes.
    ZVTransferState& record(Dir dir, St state, uint32_t tor = 3)
    {
        ZVTransferState& r = bridge.add(dir, state, tor);
        r.m_packageName = L"Holiday pictures";
        r.m_path = boost::filesystem::wpath(L"/data/in/Summer 2026");
        return r;
    }
    // Uses the same controller each time, so a second call in a test moves the open window to
    // another transfer.
    PackageInfoWndController& show(ZVTransferState& r)
    {
        PackageInfoWndController& c = PackageInfoWndController::shared();
        c.showPackageInfoForTransfer(&r);
        return c;
    }
    // Looked up at each use, because releasing the controller and showing again loads a new form.
    // A form must have been loaded before.
    ui::FakeForm& form() { return *forms.last("PackageInfoWnd"); }

    ui::FakeFormFactory forms;
};

// One window passes through the six cases in turn, so each mode must also undo what the mode
// before it showed or hid.
TEST_F(PackageInfoWindowTest, EachModeShowsItsControls)
{
    // The five modes by direction and state, and the controls that tell them apart.
    struct Case {
        const char* name;
        Dir dir;
        St state;
        // For received and channel items the mode follows the state: 0 while downloading, 1
        // waiting, 2 complete. The sent and managed cases expect 3 and 4.
        int mode;
        // down, downloadAll, path, downloadTo, up, close, open, ok, share:
        // shown (+), hidden (-) or left as they were (.)
        const char* shown;
    } cases[] = {
        {"received, downloading", Dir::ZV_RECEIVED, St::ZV_ACTIVE, 0, "+--+-+--+"},
        {"received, waiting", Dir::ZV_RECEIVED, St::ZV_WAITING, 1, "+++--+---"},
        {"received, complete", Dir::ZV_RECEIVED, St::ZV_COMPLETE, 2, "+--+--+++"},
        {"channel item, waiting", Dir::ZV_CHANNEL, St::ZV_WAITING, 1, "+++--+---"},
        {"sent, uploading", Dir::ZV_SENT, St::ZV_ACTIVE, 3, "-..-++--+"},
        {"managed, complete", Dir::ZV_MANAGED, St::ZV_COMPLETE, 4, "-..-++--+"},
    };
    // In the order of the characters in shown. In "+--+-+--+" index 3 is '+', so _downloadToButton
    // must be visible, and index 6 is '-', so _openButton must be hidden.
    const char* outlets[] = {"_downView",  "_downloadAllButton", "_pathButton", "_downloadToButton", "_upView",
                             "_closeButton", "_openButton", "_okButton", "_shareButton"};
    uint32_t tor = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZVTransferState& r = record(c.dir, c.state, tor++);
        PackageInfoWndController& info = show(r);
        EXPECT_EQ(c.mode, info.infoMode());
        for (size_t i = 0; i < 9; ++i)
            if (c.shown[i] != '.') {
                // One comparison serves both signs: '-' expects hidden and '+' expects not hidden.
                EXPECT_EQ(c.shown[i] == '-', form().isHidden(outlets[i])) << outlets[i];
            }
        EXPECT_EQ(c.dir == Dir::ZV_CHANNEL ? "Episode Info" : "Package Info", form().title());
    }
}

// The from field names the other side for a received package and the user's own name for a sent
// one.
TEST_F(PackageInfoWindowTest, TextsOfEachDirection)
{
    ZVTransferState& done = record(Dir::ZV_RECEIVED, St::ZV_COMPLETE, 1);
    show(done);
    EXPECT_EQ("ann@example.test", form().text("_fromField"));
    EXPECT_EQ("Holiday pictures", form().text("_titleField"));
    // A complete package names the folder it was received into.
    EXPECT_EQ("Summer 2026", form().text("_downloadToButton"));

    ZVTransferState& sending = record(Dir::ZV_SENT, St::ZV_ACTIVE, 2);
    sending.m_counterpart = L"carl@example.test, dora@example.test";
    show(sending);
    EXPECT_EQ("Bob Sender", form().text("_fromField"));
    EXPECT_EQ("Sending to: carl@example.test, dora@example.test", form().text("_sendingToField"));
    // The tool tip holds the recipients without the words in front of them.
    EXPECT_EQ("carl@example.test, dora@example.test", form().c("_sendingToField").toolTip);
    sending.m_state = St::ZV_COMPLETE;
    // The wording changes with the state on a mere update, without showing the transfer again.
    PackageInfoWndController::shared().updateWindow();
    EXPECT_EQ("Sent to: carl@example.test, dora@example.test", form().text("_sendingToField"));
}

TEST_F(PackageInfoWindowTest, SizeTextAndFileTable)
{
    ZVTransferState& r = record(Dir::ZV_RECEIVED, St::ZV_COMPLETE);
    struct Case {
        size_t files;
        // The singular is used for 0 as well as for 1.
        const char* text;
    } cases[] = {{0, "Size: 1.0MB (0 File)"}, {1, "Size: 1.0MB (1 File)"}, {2, "Size: 1.0MB (2 Files)"}};
    for (const Case& c : cases) {
        // The size is in kilobytes, so 1024 reads 1.0MB. It is taken from the record, not added
        // up: the files come to 0, 512 and 1024 KB while the text stays the same.
        r.m_size = 1024;
        r.m_files.clear();
        for (size_t i = 0; i < c.files; ++i)
            r.m_files.push_back(ZVFileInfo(boost::filesystem::wpath(L"/data/in/f" + std::to_wstring(i) + L".jpg"), 512));
        show(r);
        EXPECT_EQ(c.text, form().text("_totalSizeField"));
    }
    // A file of 5 GB keeps its size: kilobytes times 1024 without overflow.
    r.m_files.clear();
    // 5 * 1024 * 1024 KB are 5368709120 bytes, more than 32 bits can hold, so the product needs
    // 64-bit arithmetic.
    r.m_files.push_back(ZVFileInfo(boost::filesystem::wpath(L"/data/in/film.MOV"), 5ull * 1024 * 1024));
    r.m_files.push_back(ZVFileInfo(boost::filesystem::wpath(L"/data/in/README"), 1));
    show(r);
    const PackageInfo& table = PackageInfoWndController::shared().packageInfo();
    ASSERT_EQ(2, table.numberOfRowsInTableView());
    EXPECT_EQ(5ull * 1024 * 1024 * 1024, table.array()[0].bytes);
    // Columns are named by number strings: "0" is the extension, "1" the file name and "2" the
    // size. An unknown column or a row past the end gives "Invalid".
    EXPECT_EQ("5.0GB", table.objectValue("2", 0));
    EXPECT_EQ("film.MOV", table.objectValue("1", 0));
    EXPECT_EQ("MOV", table.objectValue("0", 0));
    // README has no extension, which gives an empty text and not "Invalid".
    EXPECT_EQ("", table.objectValue("0", 1));
    EXPECT_EQ("Invalid", table.objectValue("3", 0));
    EXPECT_EQ("Invalid", table.objectValue("1", 2));
    EXPECT_EQ((std::vector<std::string>{"MOV", "film.MOV", "5.0GB"}), form().c("_tableView").rows.at(0));
}

TEST_F(PackageInfoWindowTest, DescriptionSendToWebAndSubscribeFollowTheTransfer)
{
    // The explicit length 6 keeps the zero byte at the end of the id; the send-to-web button must
    // appear all the same.
    ci.attributes[1]["packageId"] = std::string("PKG-1\0", 6);
    // Attributes are keyed by the transfer's number, here 1. The package id brings up send-to-web,
    // the feed address brings up subscribe.
    ci.attributes[1]["rssUrl"] = "http://feeds.example.test/films.xml";
    ZVTransferState& described = record(Dir::ZV_RECEIVED, St::ZV_COMPLETE, 1);
    described.m_description = L"Our summer";
    show(described);
    EXPECT_FALSE(form().isHidden("_descriptionButton"));
    EXPECT_EQ("Our summer", form().c("_descriptionButton").toolTip);
    EXPECT_FALSE(form().isHidden("_sendToWebButton"));
    EXPECT_FALSE(form().isHidden("_sendToWebIcon"));
    EXPECT_FALSE(form().isHidden("_subscribeButton"));
    EXPECT_FALSE(form().isHidden("_rssIcon"));

    // Paused: neither send-to-web nor subscribe, whatever the attributes.
    described.m_state = St::ZV_PAUSED;
    PackageInfoWndController::shared().updateWindow();
    EXPECT_TRUE(form().isHidden("_sendToWebButton"));
    EXPECT_TRUE(form().isHidden("_subscribeButton"));

    // The next package has no description and no attributes.
    ZVTransferState& plain = record(Dir::ZV_RECEIVED, St::ZV_COMPLETE, 2);
    // Transfer 2 has no attributes, so the controls shown for transfer 1 must be hidden again.
    show(plain);
    EXPECT_TRUE(form().isHidden("_descriptionButton"));
    EXPECT_TRUE(form().isHidden("_sendToWebButton"));
    EXPECT_TRUE(form().isHidden("_subscribeButton"));

    // A channel item never offers to subscribe.
    ci.attributes[4]["rssUrl"] = "http://feeds.example.test/films.xml";
    // Complete and with a feed address, this item differs from the first one in its direction, and
    // that is what keeps the button hidden.
    show(record(Dir::ZV_CHANNEL, St::ZV_COMPLETE, 4));
    EXPECT_TRUE(form().isHidden("_subscribeButton"));
}

// The share button is visible during a download, so the test looks at whether it is enabled.
TEST_F(PackageInfoWindowTest, BitTorrentTransfersAreForwardedOnlyOnceComplete)
{
    ZVTransferState& bt = record(Dir::ZV_RECEIVED, St::ZV_ACTIVE);
    bt.m_bitTorrent = true;
    show(bt);
    EXPECT_EQ("bt_logo.png", form().c("_imageView").image);
    EXPECT_FALSE(form().isEnabled("_shareButton"));
    bt.m_state = St::ZV_COMPLETE;
    PackageInfoWndController::shared().updateWindow();
    EXPECT_TRUE(form().isEnabled("_shareButton"));
}

TEST_F(PackageInfoWindowTest, ActionsReachTheBridgeWithTheTransferOfNow)
{
    ZVTransferState& waiting = record(Dir::ZV_RECEIVED, St::ZV_WAITING, 5);
    PackageInfoWndController& info = show(waiting);
    EXPECT_EQ(home + "/Zelvo Packages", info.pathButton().path());
    // Starts the transfer into the folder on the path button and then closes the window.
    EXPECT_TRUE(form().click("_downloadAllButton"));
    EXPECT_TRUE(bridge.called("startTorrent 5 " + home + "/Zelvo Packages"));
    EXPECT_FALSE(form().visible());

    ZVTransferState& done = record(Dir::ZV_RECEIVED, St::ZV_COMPLETE, 6);
    // Shows the window again after the download command closed it.
    show(done);
    EXPECT_TRUE(form().visible());
    EXPECT_TRUE(form().click("_openButton"));
    EXPECT_TRUE(bridge.called("openTransfer 6"));
    // On a complete package this button opens the folder that was received into, instead of
    // starting a download.
    EXPECT_TRUE(form().click("_downloadToButton"));
    EXPECT_EQ(std::vector<std::string>{"file:/data/in/Summer 2026"}, shell.opened);
    EXPECT_TRUE(form().click("_shareButton"));
    EXPECT_TRUE(bridge.called("showComposerForwarded 6"));
    EXPECT_FALSE(form().visible());

    // Set before show(), which decides from the attributes whether the button appears.
    ci.attributes[7]["packageId"] = "PKG-7";
    ZVTransferState& sent = record(Dir::ZV_SENT, St::ZV_COMPLETE, 7);
    show(sent);
    EXPECT_TRUE(form().click("_sendToWebButton"));
    EXPECT_TRUE(bridge.called("showSendToWeb 7"));

    // The record goes: the window keeps what it showed, and its buttons
    // reach nothing.
    bridge.remove(sent);
    // Counting the calls catches any that reaches the bridge, whatever its name.
    const size_t before = bridge.calls.size();
    info.updateWindow();
    EXPECT_EQ("Sent to: ann@example.test", form().text("_sendingToField"));
    form().click("_sendToWebButton");
    form().click("_shareButton");
    EXPECT_EQ(before, bridge.calls.size());
    // The transfer is looked up by the controller, so a removed record gives null and not a stale
    // pointer.
    EXPECT_EQ(nullptr, info.transfer());
}

// Shows a channel item and then a package in the same window; the alert's title must follow the
// current transfer's direction.
TEST_F(PackageInfoWindowTest, DescriptionAlertNamesEpisodeOrPackage)
{
    ZVTransferState& item = record(Dir::ZV_CHANNEL, St::ZV_COMPLETE, 1);
    item.m_description = L"Episode one";
    show(item);
    form().click("_descriptionButton");
    ZVTransferState& pkg = record(Dir::ZV_RECEIVED, St::ZV_COMPLETE, 2);
    pkg.m_description = L"Photos";
    show(pkg);
    form().click("_descriptionButton");
    ASSERT_EQ(2u, alerts.shown.size());
    EXPECT_EQ("Episode Description", alerts.shown[0].alert.messageText);
    EXPECT_EQ("Episode one", alerts.shown[0].alert.informativeText);
    EXPECT_EQ("Package Description", alerts.shown[1].alert.messageText);
    EXPECT_EQ(std::vector<std::string>{"OK"}, alerts.shown[1].alert.buttons);
}

TEST_F(PackageInfoWindowTest, SubscribeAsksTheAddChannelWindowOrSaysItIsKnown)
{
    // Three tabs, of which index 2 holds the channels.
    ui::FakeTabView tabs(3);
    MainWindowParts parts;
    parts.tabs = &tabs;
    MainWndController main;
    // Subscribing also selects a tab, so a main window with tabs has to be awake.
    main.awakeFromNib(parts);

    const std::string url = "http://feeds.example.test/films.xml";
    ci.attributes[1]["rssUrl"] = url;
    show(record(Dir::ZV_RECEIVED, St::ZV_COMPLETE, 1));
    form().click("_subscribeButton");
    ASSERT_NE(nullptr, AddRssWndController::existing());
    EXPECT_EQ(url, forms.last("AddRssWnd")->text("_rssUrlField"));
    EXPECT_EQ(2, tabs.selected);
    EXPECT_TRUE(alerts.shown.empty());

    // Already subscribed: said so, and the channels tab still comes up.
    forms.last("AddRssWnd")->userCloses();
    // Runs what closing the window posted, so the first controller is gone; otherwise existing()
    // could not show at the end that no second one was made.
    loop.runPosted();
    // Moves away from the channels tab, so the last check proves that it is selected again.
    tabs.selected = 0;
    ZVCiFeedRecord known;
    // The same address as in the attributes is what makes the feed a known one; its title is then
    // named in the alert.
    known.url = url;
    known.title = L"Films";
    ci.feedRecords.push_back(known);
    form().click("_subscribeButton");
    ASSERT_EQ(1u, alerts.shown.size());
    EXPECT_NE(std::string::npos, alerts.shown[0].alert.informativeText.find("Films"));
    EXPECT_EQ(nullptr, AddRssWndController::existing());
    EXPECT_EQ(2, tabs.selected);
}

// Covers a plain file, two kinds of program and a missing file, one per row.
TEST_F(PackageInfoWindowTest, DoubleClickOpensFilesButOnlyRevealsPrograms)
{
    const std::string dir = root + "/in";
    boost::filesystem::create_directories(dir);
    // gone.txt is left out here but listed in the record below, so its row points to a file that
    // does not exist.
    for (const char* name : {"photo.jpg", "setup.sh", "run.desktop"})
        std::ofstream(dir + "/" + name) << "x";
    ZVTransferState& r = record(Dir::ZV_RECEIVED, St::ZV_COMPLETE);
    for (const char* name : {"photo.jpg", "setup.sh", "run.desktop", "gone.txt"})
        r.m_files.push_back(ZVFileInfo(boost::filesystem::wpath(dir + "/" + name), 1));
    show(r);
    ui::FakeForm& f = form();
    // Rows follow the order of the record's files: row 0 is opened, rows 1 and 2 are revealed in
    // their folder, row 3 raises an alert.
    for (int row = 0; row < 4; ++row) {
        f.c("_tableView").selectedRow = row;
        f.click("_tableView");
    }
    EXPECT_EQ(std::vector<std::string>{"file:" + dir + "/photo.jpg"}, shell.opened);
    EXPECT_EQ((std::vector<std::string>{dir + "/setup.sh", dir + "/run.desktop"}), shell.revealed);
    ASSERT_EQ(1u, alerts.shown.size());
    EXPECT_NE(std::string::npos, alerts.shown[0].alert.informativeText.find("gone.txt"));
    // No row selected: nothing.
    f.c("_tableView").selectedRow = -1;
    // The count of opened files stays at one, from photo.jpg.
    f.click("_tableView");
    EXPECT_EQ(1u, shell.opened.size());
}

TEST_F(PackageInfoWindowTest, TheFrameIsKeptAndTheWindowComesBackCentred)
{
    show(record(Dir::ZV_RECEIVED, St::ZV_COMPLETE));
    form().window().setFrame(ui::Rect(10, 20, 500, 400));
    form().click("_okButton");
    // Closing the window stores the frame as text: x, y, width, height.
    EXPECT_EQ("10 20 500 400", defaults->stringForKey("kPackageInfoWnd"));
    EXPECT_EQ(1, forms.loaded["PackageInfoWnd"]);
    // Compared with the count after the next show: the window is centred once more, while the form
    // is not loaded a second time.
    const int centred = form().centred;
    show(record(Dir::ZV_SENT, St::ZV_ACTIVE, 4));
    EXPECT_TRUE(form().visible());
    EXPECT_EQ(centred + 1, form().centred);
    EXPECT_EQ(1, forms.loaded["PackageInfoWnd"]);

    // A new run's window starts with the saved frame.
    PackageInfoWndController::release();
    // After the release a new form is loaded, so the frame it has can only come from the setting.
    show(record(Dir::ZV_SENT, St::ZV_ACTIVE, 5));
    EXPECT_EQ(ui::Rect(10, 20, 500, 400), form().window().frame());
}

TEST_F(PackageInfoWindowTest, AFolderPickedWithOtherBecomesTheDefault)
{
    ZVTransferState& waiting = record(Dir::ZV_RECEIVED, St::ZV_WAITING, 5);
    PackageInfoWndController& info = show(waiting);
    ui::FakeFolderDialog panel;
    // Stands in for the real dialog, so the test itself can deliver the chosen folder.
    info.pathButton().setFolderDialog(&panel);
    // From the menu: this download only.
    info.pathButton().chooseFolder(4);
    // The button has moved to the menu's folder while the stored default is unchanged.
    EXPECT_EQ(FolderChooserPopupButton::folderForTag(4), info.pathButton().path());
    EXPECT_EQ(home + "/Zelvo Packages", defaults->stringForKey("kDownloadPath"));
    // With "Other...": also the default from now on.
    info.pathButton().chooseFolder(8);
    // The pick reaches both the setting and the button, as the download started below shows.
    panel.finish(1, root + "/picked");
    EXPECT_EQ(root + "/picked", defaults->stringForKey("kDownloadPath"));
    form().click("_downloadAllButton");
    EXPECT_TRUE(bridge.called("startTorrent 5 " + root + "/picked"));
    // The panel is local, but the controller lives until TearDown, so its pointer to the panel is
    // cleared here.
    info.pathButton().setFolderDialog(nullptr);
}

// A waiting channel item proposes the path in its own record instead of the default download
// folder.
TEST_F(PackageInfoWindowTest, AChannelItemWaitingOffersItsChannelsFolder)
{
    ZVTransferState& item = record(Dir::ZV_CHANNEL, St::ZV_WAITING, 8);
    item.m_path = boost::filesystem::wpath(L"/data/Channels/Films");
    EXPECT_EQ("/data/Channels/Films", show(item).pathButton().path());
    // Nothing shown before a transfer is set, and nothing changes without one.
    PackageInfoWndController::release();
    // A released controller is made anew by shared() and has no transfer yet; loading and updating
    // it must cope with that.
    PackageInfoWndController& fresh = PackageInfoWndController::shared();
    fresh.loadWindow();
    fresh.updateWindow();
    EXPECT_EQ("", form().text("_titleField"));
    EXPECT_EQ(nullptr, fresh.transfer());
}

} // namespace ZV_UNIT_ID

/*
 * Drives the three transfer list controllers through fake tables and segmented buttons and checks
 * what the fakes recorded. A typical test puts a record into the fake bridge and the list with
 * add(), acts as the user would through a table or button, and then reads back the row order, the
 * repainted ranges, the alerts and the bridge's log of calls. Adding a record also selects it, so
 * many tests act on the newest record without selecting it first. Answers to alerts have to be
 * queued before the action that shows the alert. The last two tests need no lists and check image
 * fitting and a progress value on their own.
 */
#include <gtest/gtest.h>

#include "ReceiverController.h"
#include "RssController.h"
#include "ScaledImageCell.h"
#include "SenderController.h"
#include "TorrentInfo.h"
#include "Windows/WindowsFixture.h"

namespace ZV_UNIT_ID {

typedef ZVTransferState S;

// The three lists of the main window over fake tables and buttons.
class ListsTest : public zvtest::WindowsFixture {
protected:
    // The tables are built from the controllers' table view controllers, so the controllers have
    // to stay declared before the tables: members are constructed in the order of their
    // declaration. The buttons get four segments, numbered 0 to 3 in the tests.
    ListsTest()
        : receivedRows(received.tableViewController()), sentRows(sent.tableViewController()),
          channelRows(channel.tableViewController()), receivedButtons(4), sentButtons(4), channelButtons(4)
    {
    }
    void SetUp() override
    {
        // The base fixture comes first, so that the lists wake with its bridge, alerts and loop
        // already set up.
        WindowsFixture::SetUp();
        received.awakeFromNib(receivedRows, receivedButtons);
        sent.awakeFromNib(sentRows, sentButtons);
        channel.awakeFromNib(channelRows, channelButtons);
    }
    // Creates the record in the bridge with the list's own direction and then hands its address to
    // the list, as two separate steps. Tests keep the returned reference while they add more
    // records and change its fields later, so the bridge must not move its records. The pair of
    // tor and transId is what transferByID() looks up.
    ZVTransferState& add(TransferListController& list, S::ZVTransferStates state, uint32_t tor, double created = 0,
                         uint32_t transId = 1)
    {
        // The name is built from the torrent number, so torrent 1 is "Package 1" in the texts of
        // the alerts.
        ZVTransferState& r = bridge.add(list.direction(), state, tor, transId, L"Package " + std::to_wstring(tor),
                                        created);
        list.addNewTransfer(&r);
        return r;
    }
    // Reads the torrent numbers from the rows and not from the bridge, so it shows the order on
    // screen even for a row whose record is gone.
    static std::vector<uint32_t> order(TransferListController& list)
    {
        std::vector<uint32_t> v;
        for (auto& row : list.subviewControllers())
            v.push_back(row->tID());
        return v;
    }
    // Needs at least one alert shown, because back() on an empty vector is undefined.
    const ui::AlertSpec& lastAlert() { return alerts.shown.back().alert; }

    ReceiverController received;
    SenderController sent;
    RssController channel;
    ui::FakeRowList receivedRows, sentRows, channelRows;
    ui::FakeSegmentedControl receivedButtons, sentButtons, channelButtons;
};

// Checks that refreshTransfers() repaints a row only if its transfer is named and its text has
// changed, and that it does so without a reload of the table.
TEST_F(ListsTest, EachListIsItsClassesInstanceAndRefreshesTheTransfersThatChanged)
{
    EXPECT_EQ(&received, ReceiverController::instance());
    EXPECT_EQ(&sent, SenderController::instance());
    EXPECT_EQ(&channel, RssController::instance());
    // The created time equals the torrent number, so with the newest first transfer t stands in
    // row 20 - t: 18 in row 2, 17 in row 3, 10 in row 10 and 5 in row 15.
    for (uint32_t t = 1; t <= 20; ++t)
        add(received, S::ZV_ACTIVE, t, t);
    // No timer re-reads the rows: the model's tick names what changed.
    EXPECT_EQ(0u, loop.pendingTimers());

    // Only the rows of the transfers named whose texts changed are
    // repainted, in runs; a changed row that was not named waits.
    ZVTransferState* a = bridge.transferByID(18, 1);   // rows 2 and 3 (newest first)
    ZVTransferState* b = bridge.transferByID(17, 1);
    ZVTransferState* c = bridge.transferByID(5, 1);    // row 15
    ZVTransferState* d = bridge.transferByID(10, 1);   // row 10, not named
    // Four records change, but only three of them are named in the next call. Transfer 10 keeps
    // its old text on screen until a later call names it.
    a->m_downloadProgress = b->m_downloadProgress = c->m_downloadProgress = d->m_downloadProgress = 300;
    receivedRows.rowReloads.clear();
    receivedRows.selectRow(3);
    const int reloads = receivedRows.reloads;
    // Transfer 7 is named without having changed, so its row 13 must not appear among the
    // repaints. The ranges include both ends: the neighbours 2 and 3 make one run, and row 15 is a
    // run of its own.
    received.refreshTransfers({18, 17, 5, 7});
    EXPECT_EQ((std::vector<std::pair<int, int> >{{2, 3}, {15, 15}}), receivedRows.rowReloads);
    EXPECT_EQ(reloads, receivedRows.reloads); // no reset of the list
    EXPECT_EQ(3, receivedRows.selectedRow());
    receivedRows.rowReloads.clear();
    // The same transfers again, now with nothing new to show: the first call already brought the
    // rows up to date, so no repaint may follow.
    received.refreshTransfers({18, 17, 5});
    EXPECT_TRUE(receivedRows.rowReloads.empty());
    received.refreshTransfers({10});
    EXPECT_EQ((std::vector<std::pair<int, int> >{{10, 10}}), receivedRows.rowReloads);

    ZVTransferState& up = add(sent, S::ZV_ACTIVE, 40, 1);
    // A sent row takes its figure from the upload progress, which counts in tenths of a percent:
    // 100 is shown as 10%.
    up.m_uploadProgress = 100;
    sentRows.rowReloads.clear();
    sent.refreshTransfers({40});
    EXPECT_EQ(1u, sentRows.rowReloads.size());
    EXPECT_NE(std::string::npos, sent.subviewControllers()[0]->fields().transferPercentage.text.find("(10%)"));
}

// Checks the sorting by created time and that the selection belongs to a record, not to a row
// number.
TEST_F(ListsTest, RowsAreNewestFirstAndANewRecordIsSelected)
{
    add(received, S::ZV_WAITING, 1, 10);
    add(received, S::ZV_WAITING, 2, 30);
    EXPECT_EQ(0, receivedRows.selectedRow());
    // Created at 20, this record falls between 30 and 10 and lands in row 1. The selection has to
    // follow it there and not stay on row 0.
    add(received, S::ZV_WAITING, 3, 20);
    EXPECT_EQ((std::vector<uint32_t>{2, 3, 1}), order(received));
    EXPECT_EQ(1, receivedRows.selectedRow());   // the row just added
    EXPECT_TRUE(receivedRows.focused);

    // A record whose created time changes moves when the model refreshes the
    // list, and the selection stays on it.
    bridge.transferByID(1, 1)->m_created = 40;
    // Row 2 still holds record 1 here, because the new created time of 40 takes effect only with
    // the refresh. Afterwards the record is the newest and stands in row 0, with the selection on
    // it.
    receivedRows.selectRow(2);
    const int reloads = receivedRows.reloads;
    received.updateTransferStateForContext(0);
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), order(received));
    EXPECT_EQ(0, receivedRows.selectedRow());
    EXPECT_GT(receivedRows.reloads, reloads);
    EXPECT_EQ(3, received.numberOfRowsInTableView());

    // A row whose record the model deleted goes to the end.
    bridge.remove(*bridge.transferByID(2, 1));
    // The row itself stays in the list until it is deleted, so three rows remain and the row still
    // answers with torrent number 2.
    received.updateTransferStateForContext(0);
    EXPECT_EQ((std::vector<uint32_t>{1, 3, 2}), order(received));
}

// Goes through combinations of list, record state and sign-in, and compares the state of the
// control and its four segments with a table.
TEST_F(ListsTest, ButtonsFollowTheSelectedRecordAndTheSignIn)
{
    // The field control is the state of the control as a whole, seg0 to seg3 tell whether a
    // segment can be used, and label1 is the text of segment 1, which changes between Pause and
    // Resume.
    struct Case {
        int list;   // 0 received, 1 sent, 2 channel
        S::ZVTransferStates state;
        bool loggedIn;
        bool control, seg0, seg1, seg2, seg3;
        const char* label1;
    };
    // Segment 1 is off for a complete record, and segments 1 and 2 are off when signed out.
    // Segment 3 of the channel list is on only for the complete record, while in the other two
    // lists it stays on even when signed out. The label follows the record alone: a paused one
    // reads Resume also when signed out.
    const Case cases[] = {
        {0, S::ZV_WAITING, true, true, true, true, true, true, "Pause"},
        {0, S::ZV_PAUSED, true, true, true, true, true, true, "Resume"},
        {0, S::ZV_COMPLETE, true, true, true, false, true, true, "Pause"},
        {0, S::ZV_ACTIVE, false, true, true, false, false, true, "Pause"},
        {1, S::ZV_ACTIVE, true, true, true, true, true, true, "Pause"},
        {1, S::ZV_COMPLETE, true, true, true, false, true, true, "Pause"},
        {1, S::ZV_PAUSED, false, true, true, false, false, true, "Resume"},
        {2, S::ZV_COMPLETE, true, true, true, false, true, true, "Pause"},
        {2, S::ZV_ACTIVE, true, true, true, true, true, false, "Pause"},
        {2, S::ZV_PAUSED, false, true, true, false, false, false, "Resume"},
    };
    // Both arrays are indexed by Case::list, so their order has to match the numbers given there.
    TransferListController* lists[] = {&received, &sent, &channel};
    ui::FakeSegmentedControl* buttons[] = {&receivedButtons, &sentButtons, &channelButtons};
    uint32_t tor = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.list) + " state " + std::to_string(c.state) + (c.loggedIn ? " in" : " out"));
        // The sign-in is set before the record is added, because adding selects the new row and
        // that brings the buttons up to date. The rising torrent number also serves as the created
        // time, so the new record is the newest in its list.
        bridge.loggedIn = c.loggedIn;
        add(*lists[c.list], c.state, tor, tor);
        ++tor;
        const ui::FakeSegmentedControl& b = *buttons[c.list];
        EXPECT_EQ(c.control, b.enabled);
        EXPECT_EQ(c.seg0, b.usable(0));
        EXPECT_EQ(c.seg1, b.usable(1));
        EXPECT_EQ(c.seg2, b.usable(2));
        EXPECT_EQ(c.seg3, b.usable(3));
        EXPECT_EQ(c.label1, b.label(1));
    }
    EXPECT_EQ("Click for package description", receivedButtons.toolTip(0));
    EXPECT_EQ("Click to clear transfer", sentButtons.toolTip(2));
    EXPECT_EQ("Click here to keep the selected package so it doesn't get auto-deleted", channelButtons.toolTip(3));

    // Without a selected record: the received and channel controls are
    // disabled whole, the sent one only in its segments.
    receivedRows.userSelects(-1);
    sentRows.userSelects(-1);
    EXPECT_FALSE(receivedButtons.enabled);
    EXPECT_TRUE(sentButtons.enabled);
    EXPECT_FALSE(sentButtons.usable(0));
    EXPECT_FALSE(sentButtons.usable(1));

    // Signing in recomputes them.
    bridge.loggedIn = true;
    // Row 0 holds the paused channel record of the last case, whose segment 1 depends on the
    // sign-in. The flag in the bridge is then changed by hand, which tells the list nothing, hence
    // the direct call of validateButtons().
    channelRows.userSelects(0);
    bridge.loggedIn = false;
    channel.validateButtons();
    EXPECT_FALSE(channelButtons.usable(1));
    bridge.loggedIn = true;
    // Here no method of the list is called: the notification alone has to make it recompute its
    // buttons.
    post("ZVLoginComplete");
    EXPECT_TRUE(channelButtons.usable(1));
}

// Follows the three answers to the clear alert and checks which rows go and whether the bridge is
// asked to delete one transfer or the whole torrent.
TEST_F(ListsTest, ClearingAReceivedPackageAsksAndRemovesOnlyWhatItShould)
{
    // Waiting: only Clear and Cancel.
    ZVTransferState& waiting = add(received, S::ZV_WAITING, 1, 1);
    // Answers count from 1000 in the order of the buttons: 1000 is Clear, 1001 is Cancel and 1002
    // is the third button, where there is one. Cancel must leave both the row and the bridge
    // untouched.
    alerts.answers.push_back(1001);
    receivedButtons.click(2);
    EXPECT_EQ((std::vector<std::string>{"Clear", "Cancel"}), lastAlert().buttons);
    EXPECT_EQ("Are you sure you want to remove Package 1?", lastAlert().informativeText);
    EXPECT_EQ(1u, received.subviewControllers().size());
    EXPECT_TRUE(bridge.calls.empty());

    // Clear of the torrent's only record removes the torrent, files kept.
    (void)waiting;
    alerts.answers.push_back(1000);
    receivedButtons.click(2);
    EXPECT_TRUE(received.subviewControllers().empty());
    EXPECT_TRUE(bridge.called("deleteTorrent 1 refresh"));

    // A record of a forwarded package: the sent record stays, and so does the engine's transfer.
    add(sent, S::ZV_COMPLETE, 2, 2, 2);
    // Torrent 2 now has a sent record with transfer number 2 and a received one with number 1.
    // Clearing the received one may therefore delete only transfer 2/1 in direction 1, and not the
    // torrent that the sent record still uses.
    add(received, S::ZV_COMPLETE, 2, 3, 1);
    alerts.answers.push_back(1000);
    received.actionDelete();
    EXPECT_EQ((std::vector<std::string>{"Clear", "Cancel", "Clear and Delete downloaded files"}), lastAlert().buttons);
    EXPECT_TRUE(bridge.called("deleteTransfer 2/1 dir 1 refresh"));
    EXPECT_EQ(1u, sent.subviewControllers().size());

    // Clear and delete: the sent rows of the torrent go too.
    add(received, S::ZV_ACTIVE, 2, 4, 3);
    // Torrent 9 is the counter-check: deleting torrent 2 with its files takes the sent row of
    // torrent 2 away, but this row has to stay.
    add(sent, S::ZV_COMPLETE, 9, 5, 1);
    alerts.answers.push_back(1002);
    received.actionDelete();
    EXPECT_TRUE(bridge.called("deleteTorrent 2 files refresh"));
    EXPECT_TRUE(received.subviewControllers().empty());
    EXPECT_EQ((std::vector<uint32_t>{9}), order(sent));

    // Nothing selected: a beep and no alert.
    const std::size_t shown = alerts.shown.size();
    received.actionDelete();
    received.actionPause();
    received.actionForward();
    channel.actionKeep();
    // Four actions without a selection give four beeps, one for each call above.
    EXPECT_EQ(4, shell.beeps);
    EXPECT_EQ(shown, alerts.shown.size());
}

// Checks the same choice between transfer and torrent for the sent list, and then the clearing of
// whole lists.
TEST_F(ListsTest, ClearingASentPackageAndTheHistories)
{
    add(sent, S::ZV_COMPLETE, 1, 1, 1);
    // Both records belong to torrent 1. The newer one, with transfer number 2, is selected and
    // goes first, as a single transfer because the other still needs the torrent. The second
    // deletion meets the last record and so removes the torrent. It selects nothing itself and
    // relies on the selection moving to the row that is left.
    add(sent, S::ZV_COMPLETE, 1, 2, 2);   // sent twice
    alerts.answers.push_back(1000);
    sentButtons.click(2);
    EXPECT_EQ("Clear Sent Package?", lastAlert().messageText);
    EXPECT_TRUE(bridge.called("deleteTransfer 1/2 dir 0 refresh"));
    alerts.answers.push_back(1000);
    sent.actionDelete();
    EXPECT_TRUE(bridge.called("deleteTorrent 1 refresh"));
    EXPECT_TRUE(sent.subviewControllers().empty());

    add(received, S::ZV_COMPLETE, 3, 1);
    add(received, S::ZV_COMPLETE, 4, 2);
    // Cancel comes first, to show that both rows survive it. The number at the end of
    // deleteAllTransfers is the direction: 1 for received, 2 for the channel and 0 for sent.
    alerts.answers.push_back(1001);
    received.actionClearHistory();
    EXPECT_EQ(2u, received.subviewControllers().size());
    alerts.answers.push_back(1000);
    received.actionClearHistory();
    EXPECT_TRUE(received.subviewControllers().empty());
    EXPECT_TRUE(bridge.called("deleteAllTransfers 1"));
    add(channel, S::ZV_COMPLETE, 5, 1);
    alerts.answers.push_back(1000);
    channel.actionClearHistory();
    EXPECT_TRUE(bridge.called("deleteAllTransfers 2"));
    alerts.answers.push_back(1000);
    // The sent list is already empty at this point, and the request still has to reach the bridge.
    sent.actionClearHistory();
    EXPECT_TRUE(bridge.called("deleteAllTransfers 0"));
}

// Checks which bridge call comes from which segment, and that the actions read the record as it is
// at the moment of the click.
TEST_F(ListsTest, PauseForwardKeepAndInfoActOnTheSelectedRecord)
{
    ZVTransferState& r = add(received, S::ZV_ACTIVE, 1, 1);
    receivedButtons.click(1);
    // The state is changed behind the controller's back, with no refresh. The next click on
    // segment 1 has to resume and not pause again, so the action must go by the record and not by
    // the label shown.
    r.m_state = S::ZV_PAUSED;
    receivedButtons.click(1);
    // Segment 3 forwards and segment 0 opens the information. The double click does the same as
    // segment 0, which is why showPackageInfo stands twice in the log.
    receivedButtons.click(3);
    receivedButtons.click(0);
    receivedRows.userDoubleClicks(0);
    EXPECT_EQ((std::vector<std::string>{"pauseTorrent 1", "resumeTorrent 1", "showComposerForwarded 1",
                                        "showPackageInfo", "showPackageInfo"}),
              bridge.calls);

    // Keeping flips the flag of a complete channel item only.
    ZVTransferState& item = add(channel, S::ZV_ACTIVE, 2, 1);
    channel.actionKeep();
    EXPECT_FALSE(item.m_keep);
    item.m_state = S::ZV_COMPLETE;
    // Segment 3 was disabled while the item was active, and a changed field does not enable it, so
    // the buttons are recomputed before the click.
    channel.validateButtons();
    channelButtons.click(3);
    EXPECT_TRUE(item.m_keep);
    channelButtons.click(3);
    EXPECT_FALSE(item.m_keep);

    // The information window follows the selection only when it exists.
    bridge.calls.clear();
    receivedRows.userSelects(0);
    EXPECT_TRUE(bridge.calls.empty());
    bridge.infoWindow = true;
    receivedRows.userSelects(0);
    // Adding a sent record selects it, so this line makes a call of its own, for torrent 3. The
    // last number in the logged calls is the torrent. The first number for torrent 1 goes from 1
    // to 0 once its download progress is 10.
    ZVTransferState& s = add(sent, S::ZV_COMPLETE, 3, 1);
    r.m_downloadProgress = 10;
    receivedRows.userSelects(0);
    EXPECT_EQ((std::vector<std::string>{"updatePackageInfo 1 1", "updatePackageInfo 4 3", "updatePackageInfo 0 1"}),
              bridge.calls);
    (void)s;
}

// Checks how a drop is sorted by its first path: a package or torrent file is opened, and other
// drops go to the composer.
TEST_F(ListsTest, DroppedFilesOpenPackagesOrTheComposer)
{
    struct Case {
        std::vector<std::string> paths;
        bool loggedIn;
        const char* call;   // or the alert shown when none
    };
    // Only the first path decides. With b.torrent in front the other two files are ignored, while
    // x.txt in front sends the whole drop to the composer, y.zelvo included. The ending is
    // compared with regard to case, so A.ZELVO is a plain file, and zelvo.d in a folder name does
    // not count. Opening works signed out, but the composer needs the sign-in.
    const Case cases[] = {
        {{"/tmp/a.zelvo"}, false, "openZelvoFile /tmp/a.zelvo '' p2p"},
        {{"/tmp/b.torrent", "/tmp/c.zelvo", "/tmp/d.txt"}, true, "openZelvoFile /tmp/b.torrent '' p2p"},
        {{"/tmp/A.ZELVO"}, true, "showComposerWithFiles /tmp/A.ZELVO"},
        {{"/tmp/x.txt", "/tmp/y.zelvo"}, true, "showComposerWithFiles /tmp/x.txt /tmp/y.zelvo"},
        {{"/tmp/zelvo.d/file"}, true, "showComposerWithFiles /tmp/zelvo.d/file"},
        {{"/tmp/A.ZELVO"}, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.paths[0]);
        bridge.calls.clear();
        alerts.shown.clear();
        bridge.loggedIn = c.loggedIn;
        // The drop counts as accepted even when the user only gets the alert. A drop without
        // paths, tried at the end, is refused.
        EXPECT_TRUE(sentRows.userDrops(c.paths));
        if (c.call) {
            EXPECT_EQ(std::vector<std::string>{c.call}, bridge.calls);
            EXPECT_TRUE(alerts.shown.empty());
        } else {
            EXPECT_TRUE(bridge.calls.empty());
            // Has to stop the test if no alert came, since lastAlert() reads the last element of
            // the list.
            ASSERT_EQ(1u, alerts.shown.size());
            EXPECT_EQ("You must be online to send files or start a download.", lastAlert().informativeText);
        }
    }
    EXPECT_FALSE(channelRows.userDrops({}));
}

TEST_F(ListsTest, DeleteKeysClearTheSelectedPackageAndOtherKeysPassOn)
{
    add(channel, S::ZV_COMPLETE, 1, 1);
    // The text must be exactly one delete character. Two of them in one string, another key or no
    // character at all are passed on and show no alert.
    const struct {
        const char* chars;
        bool taken;
    } keys[] = {{"\x7f", true}, {"\xef\x9c\xa8", true}, {"\xef\x9c\xbe", true}, {"\r", false},
                {"\x7f\x7f", false}, {"a", false}, {"", false}};
    for (const auto& k : keys) {
        SCOPED_TRACE(k.chars);
        alerts.shown.clear();
        // The answer is Cancel, so the one record is still there for the next key. A key that is
        // passed on leaves its answer unused, and the queue is therefore emptied at the end of the
        // round.
        alerts.answers.push_back(1001);
        EXPECT_EQ(k.taken, channelRows.userTypes(k.chars));
        EXPECT_EQ(k.taken ? 1u : 0u, alerts.shown.size());
        alerts.answers.clear();
    }
    EXPECT_EQ(1u, channel.subviewControllers().size());
}

// Checks that the notification is posted only when the scroller appears or goes, not at each
// reload.
TEST_F(ListsTest, TheScrollerAppearsPastTheVisibleHeightAndTheHeaderFollows)
{
    std::vector<bool> posted;
    // The observer writes to a local vector by reference and is registered with the shared default
    // centre. It has to be removed before the test returns, or a later post would write to a
    // vector that no longer exists.
    plat::NotificationCenter::Token t = plat::NotificationCenter::defaultCenter().addObserver(
        "ZVReceiverTableViewDidAddOrRemoveScroller", [&](const plat::SettingValue& v) { posted.push_back(v.toFlag()); });
    receivedRows.height = 7 * TransferSubviewController::kRowHeight;   // seven rows fit exactly
    for (uint32_t i = 1; i <= 7; ++i)
        add(received, S::ZV_COMPLETE, i, i);
    EXPECT_TRUE(posted.empty());
    EXPECT_FALSE(received.headerHasScroller());
    ZVTransferState& eighth = add(received, S::ZV_COMPLETE, 8, 8);
    EXPECT_EQ(std::vector<bool>{true}, posted);
    EXPECT_TRUE(received.headerHasScroller());
    // Eight rows before and after: the scroller's state is the same, so nothing more is posted.
    // Deleting the eighth record brings the list back to seven rows, which fit, and posts false.
    received.reloadTableView();
    EXPECT_EQ(std::vector<bool>{true}, posted);
    received.deleteItem(&eighth);
    EXPECT_EQ((std::vector<bool>{true, false}), posted);
    EXPECT_FALSE(received.headerHasScroller());
    plat::NotificationCenter::defaultCenter().removeObserver(t);
}

// Checks copying with no row, with a row that has no link and with a link, and then the picture
// drawn over each list.
TEST_F(ListsTest, CopyPutsThePackageLinkOnTheClipboard)
{
    TransferTableView* table = received.subviewTableView();
    table->copy();
    EXPECT_EQ(1, shell.beeps);
    add(received, S::ZV_COMPLETE, 1, 1);
    table->copy();
    EXPECT_EQ("", clipboard.text());
    // The attribute is set after the row was made, so the link has to be looked up when the user
    // copies.
    ci.attributes[1]["packageURL"] = "http://www.zelvo.test/p/abc.zelvo";
    receivedRows.userCopies();
    EXPECT_EQ("http://www.zelvo.test/p/abc.zelvo", clipboard.text());

    // The list's mark lies over the bottom right corner, faint.
    ui::RecordingPainter p;
    received.tableViewController().drawOverlay(p, ui::Rect(0, 0, 600, 400));
    ASSERT_EQ(1u, p.ops.size());
    EXPECT_EQ("down_arrow", p.ops[0].image);
    // The fake picture is 10 by 10, so in an area of 600 by 400 its corner lies at 590 and 390.
    EXPECT_EQ(ui::Rect(590, 390, 10, 10), p.ops[0].rect);
    EXPECT_EQ(0.3, p.ops[0].fraction);
    EXPECT_EQ("down_arrow", table->markImageName());
    EXPECT_EQ("up_arrow", sent.subviewTableView()->markImageName());
    EXPECT_EQ("rss-back.png", channel.subviewTableView()->markImageName());
}

// Covers the calls that name a record or a torrent, also when the list has no row for it.
TEST_F(ListsTest, TheBridgesCallsFindRefreshAndRemoveRows)
{
    ZVTransferState& a = add(channel, S::ZV_ACTIVE, 1, 1);
    ZVTransferState& b = add(channel, S::ZV_ACTIVE, 2, 2);
    EXPECT_EQ(channel.subviewControllers()[1].get(), channel.findSubviewControllerWithTransfer(&a));
    // This record goes into the bridge only and never into the list, so looking it up gives null,
    // and deleting it later must leave the two rows alone.
    ZVTransferState& other = bridge.add(S::ZV_CHANNEL, S::ZV_ACTIVE, 3);
    EXPECT_EQ(nullptr, channel.findSubviewControllerWithTransfer(&other));

    a.m_state = S::ZV_PAUSED;
    b.m_state = S::ZV_PAUSED;
    const int reloads = channelRows.reloads;
    // The context is a torrent number: 1 refreshes only the row of that torrent, and the other
    // keeps its old text although its record is paused too. The context 0 refreshes both rows. The
    // number 77 matches no row and causes no reload, so three calls make two reloads.
    channel.updateTransferStateForContext(1);
    EXPECT_EQ("Paused", channel.subviewControllers()[1]->fields().transferPercentage.text);
    EXPECT_NE("Paused", channel.subviewControllers()[0]->fields().transferPercentage.text);
    channel.updateTransferStateForContext(0);
    EXPECT_EQ("Paused", channel.subviewControllers()[0]->fields().transferPercentage.text);
    channel.updateTransferStateForContext(77);
    EXPECT_EQ(reloads + 2, channelRows.reloads);

    channel.deleteItem(&other);
    EXPECT_EQ(2u, channel.subviewControllers().size());
    channel.deleteItem(&b);
    EXPECT_EQ((std::vector<uint32_t>{1}), order(channel));
    channel.clearSubViews();
    EXPECT_TRUE(channel.subviewControllers().empty());

    EXPECT_FALSE(sent.isTransferring());
    ZVTransferState& up = add(sent, S::ZV_PAUSED, 4, 1);
    EXPECT_FALSE(sent.isTransferring());
    // No refresh follows the change: isTransferring() has to read the current state of the record.
    // An empty list and a paused record both give false.
    up.m_state = S::ZV_ACTIVE;
    EXPECT_TRUE(sent.isTransferring());
}

TEST_F(ListsTest, SelectionIsHighlightedInRunsAndGreyWhenInactive)
{
    // The rows arrive unsorted and come back as sorted runs that include both ends: 7, 3, 2, 4
    // becomes 2 to 4 and 7 to 7.
    EXPECT_EQ((std::vector<std::pair<int, int> >{{2, 4}, {7, 7}}),
              ZVHighlightTableView::selectionRuns({7, 3, 2, 4}));
    ui::RecordingPainter p;
    TransferTableView* table = received.subviewTableView();
    // With rows 10 high and 100 wide, rows 2 to 4 start at 20 and are 30 high. A run is painted
    // twice, first whole in the edge colour and then in the fill colour, one unit shorter at top
    // and bottom: from 21, 28 high. Two runs give four operations.
    table->highlightSelection(p, {2, 3, 4, 7}, 10, 100);
    ASSERT_EQ(4u, p.ops.size());
    EXPECT_EQ(ui::Rect(0, 20, 100, 30), p.ops[0].rect);
    EXPECT_EQ(ui::Color::rgb255(187, 207, 250), p.ops[0].color);
    EXPECT_EQ(ui::Rect(0, 21, 100, 28), p.ops[1].rect);
    EXPECT_EQ(ui::Color::rgb255(208, 228, 250), p.ops[1].color);
    EXPECT_EQ(ui::Rect(0, 70, 100, 10), p.ops[2].rect);

    ui::Color fill, edge;
    // Inactive colours are grey, which here means equal parts of red, green and blue.
    ZVHighlightTableView::selectionColors(false, fill, edge);
    EXPECT_EQ(fill.r, fill.g);
    EXPECT_EQ(fill.g, fill.b);

    // A click selects the row under it alone; below the last row, none.
    add(received, S::ZV_COMPLETE, 1, 1);
    add(received, S::ZV_COMPLETE, 2, 2);
    table->rightMouseDown(1);
    EXPECT_EQ(1, receivedRows.selectedRow());
    table->mouseDown(-1);
    EXPECT_EQ(-1, receivedRows.selectedRow());

    EXPECT_FALSE(table->acceptsFirstMouse());
    table->setAcceptsFirstMouse(true);
    EXPECT_TRUE(table->acceptsFirstMouse());
    // The setting alone is not enough: a first click is accepted only while the application is
    // active as well.
    app.setActive(false);
    EXPECT_FALSE(table->acceptsFirstMouse());
}

TEST(ScaledImageCellTest, ImagesFitTheirCellCentredAndFadedWhenDisabled)
{
    // An image too large is scaled by its longer side and never enlarged, then centred, with the
    // results rounded. For 200 by 100 the height becomes 25 and the top (50 - 25) / 2 = 12.5,
    // rounded to 13. For 51 by 10 the height is 9.8, rounded to 10.
    const struct {
        double w, h;
        ui::Rect want;
    } cases[] = {
        {200, 100, ui::Rect(0, 13, 50, 25)},   // wider than high: 50 wide
        {100, 200, ui::Rect(13, 0, 25, 50)},   // higher than wide: 50 high
        {40, 30, ui::Rect(5, 10, 40, 30)},     // fits: its own size
        {50, 50, ui::Rect(0, 0, 50, 50)},
        {51, 10, ui::Rect(0, 20, 50, 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        EXPECT_EQ(c.want, ScaledImageCell::drawnRect(c.w, c.h, ui::Rect(0, 0, 50, 50)));
    }
    // The place is relative to the frame: the offsets 5 and 10 from the table are added to 100 and
    // 200.
    EXPECT_EQ(ui::Rect(105, 210, 40, 30), ScaledImageCell::drawnRect(40, 30, ui::Rect(100, 200, 50, 50)));

    ScaledImageCell cell;
    ui::RecordingPainter p;
    ui::FakeImageLoader::FakeImage img("thumb");
    // Without an image the cell draws nothing and must not fail.
    cell.drawInteriorWithFrame(p, ui::Rect(0, 0, 50, 50), nullptr);
    EXPECT_TRUE(p.ops.empty());
    cell.setEnabled(false);
    cell.drawInteriorWithFrame(p, ui::Rect(0, 0, 50, 50), &img);
    ASSERT_EQ(1u, p.ops.size());
    EXPECT_EQ(0.5, p.ops[0].fraction);
    EXPECT_EQ(ui::Rect(20, 20, 10, 10), p.ops[0].rect);
}

TEST(TorrentInfoTest, ThePercentageOnlyRises)
{
    TorrentInfo info;
    info.setPercentage(40);
    // The lower value is ignored, so the percentage stays at 40 until a higher one arrives.
    info.setPercentage(25);
    EXPECT_EQ(40, info.percentage());
    info.setPercentage(41);
    EXPECT_EQ(41, info.percentage());
}

} // namespace ZV_UNIT_ID

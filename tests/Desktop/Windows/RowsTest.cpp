/*
 * Builds list rows for received, channel and sent transfers over a fake bridge and checks what
 * each row's fields hold. A test adds a record to the bridge, hands it to a row through rowFor,
 * and reads the row's fields back. The row goes on referring to that record, so later steps change
 * the record in place and call display() again to see the effect. Clicks are aimed with the places
 * computed for the row's width, and their effects are read from the bridge's list of calls. The
 * facade's counter of flag reads shows that painting did not go through it.
 */
#include <gtest/gtest.h>

#include "ReceiverSubviewController.h"
#include "RssSubviewController.h"
#include "SenderSubviewController.h"
#include "StringFormatter.h"
#include "Windows/WindowsFixture.h"

namespace ZV_UNIT_ID {

typedef ZVTransferState S;

class RowsTest : public zvtest::WindowsFixture {
protected:
    // Binds the row to the record before the first display(), so the fields are already filled
    // when the row is returned. The row is given the record's address, so changes a test makes to
    // r afterwards show up at the next display().
    template <class Row>
    std::unique_ptr<Row> rowFor(ZVTransferState& r)
    {
        std::unique_ptr<Row> row(new Row);
        row->setTransfer(&r);
        row->display();
        return row;
    }
};

// What a received or channel row shows in each state: which places are in
// sight and what the percentage field says.
TEST_F(RowsTest, ReceivedAndChannelRowsFollowTheRecordsState)
{
    // One expected row per record state. The seven flags from bar to lock say what is in sight, so
    // each is compared with the negation of a field's hidden flag.
    struct Case {
        S::ZVTransferStates state;
        bool channel, queued, password;
        bool bar, percentage, eta, download, open, error, lock;
        // Null means the text is not compared here. An empty string is compared, so a waiting row
        // must show its percentage field with nothing in it.
        const char* text;   // of the percentage field, when shown
    };
    // The two waiting channel cases differ only in queued: the time field is in sight for the
    // queued one and hidden for the other. The two complete cases differ only in the password,
    // which brings the lock and changes nothing else.
    const Case cases[] = {
        {S::ZV_WAITING, false, true, false, false, true, false, true, false, false, false, ""},
        {S::ZV_WAITING, true, true, false, false, true, true, true, false, false, false, ""},
        {S::ZV_WAITING, true, false, false, false, true, false, true, false, false, false, ""},
        {S::ZV_COMPLETE, false, false, false, false, true, false, false, true, false, false, "11/14/23 10:13PM"},
        {S::ZV_COMPLETE, false, false, true, false, true, false, false, true, false, true, "11/14/23 10:13PM"},
        {S::ZV_FAILED, false, false, true, true, false, false, false, false, true, false, nullptr},
        {S::ZV_PAUSED, true, false, false, true, true, false, false, false, false, false, "Paused"},
        {S::ZV_ACTIVE, false, false, false, true, true, true, false, false, false, false, nullptr},
    };
    // Each record needs its own number, because password protection is kept in the bridge by
    // number and is not cleared between cases. The fifth case protects number 5; reusing that
    // number would show a lock on a later row.
    unsigned tor = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + (c.channel ? " channel" : " received") + (c.queued ? " queued" : ""));
        ZVTransferState& r = bridge.add(c.channel ? S::ZV_CHANNEL : S::ZV_RECEIVED, c.state, tor);
        r.m_queued = c.queued;
        r.m_completed = 1700000000;   // 2023-11-14 22:13:20 UTC
        // Progress is counted in thousandths, so 420 stands for 42%. The bar takes the number as
        // it is.
        r.m_downloadProgress = 420;
        r.m_errorText = L"Disk full";
        if (c.password)
            bridge.passwordProtected.insert(tor);
        // Both kinds of row are held through the received row's type, so one set of checks serves
        // both.
        std::unique_ptr<ReceiverSubviewController> row =
            c.channel ? std::unique_ptr<ReceiverSubviewController>(rowFor<RssSubviewController>(r))
                      : rowFor<ReceiverSubviewController>(r);
        const RowFields& f = row->fields();
        EXPECT_EQ("Holiday pictures", f.packageName.text);
        EXPECT_EQ("Holiday pictures", f.packageName.toolTip);
        EXPECT_EQ("ann@example.test", f.from.text);
        EXPECT_EQ(c.bar, !f.progress.hidden);
        EXPECT_EQ(c.percentage, !f.transferPercentage.hidden);
        EXPECT_EQ(c.eta, !f.eta.hidden);
        EXPECT_EQ(c.download, !f.downloadButton.hidden);
        EXPECT_EQ(c.open, !f.openButton.hidden);
        EXPECT_EQ(c.error, !f.errorLink.hidden);
        EXPECT_EQ(c.lock, !f.lockIcon.hidden);
        if (c.text) {
            EXPECT_EQ(c.text, f.transferPercentage.text);
        }
        // Only two cases show the time field: the queued channel item, which says QUEUED, and the
        // active received one, which gives the time left. That is why the channel flag is enough
        // to choose the expected text.
        if (c.eta) {
            EXPECT_EQ(c.channel ? "QUEUED" : "2 minutes", f.eta.text);
        }
        if (c.bar) {
            EXPECT_EQ(420, f.progress.value);
        }
        // The paused mark belongs to the paused state alone; a waiting or failed row must not
        // carry it.
        EXPECT_EQ(c.state == S::ZV_PAUSED, row->indicator().paused());
        if (c.error) {
            EXPECT_EQ("Disk full", f.errorLink.title);
        }
        ++tor;
    }
    // The rows read the model's copy: no repaint asked the facade.
    EXPECT_EQ(0, ci.flagReads);
}

TEST_F(RowsTest, ActiveRowsShowBytesOfTheSizeAndATruncatedPercent)
{
    // The size is in units of 1024 bytes and the progress in thousandths: 1000 * 1024 = 1024000 in
    // all, and 500/1000 of that is 512000. Both are whole numbers small enough for a float to hold
    // exactly, so they can be compared for equality.
    float done = 0, total = 0;
    TransferSubviewController::progressBytes(500, 1000, done, total);
    EXPECT_EQ(512000.0f, done);
    EXPECT_EQ(1024000.0f, total);

    ZVTransferState& r = bridge.add(S::ZV_RECEIVED, S::ZV_ACTIVE, 4);
    r.m_size = 1000;
    r.m_downloadProgress = 500;
    std::unique_ptr<ReceiverSubviewController> row = rowFor<ReceiverSubviewController>(r);
    EXPECT_EQ(StringFormatter::formatBytes(512000) + " of " + StringFormatter::formatBytes(1024000) + " (50%)",
              row->fields().transferPercentage.text);
    // 999 thousandths is 99.9%. Rounding would announce 100% before the transfer is done, so the
    // fraction is cut off.
    r.m_downloadProgress = 999;
    row->display();
    EXPECT_NE(std::string::npos, row->fields().transferPercentage.text.find("(99%)"));

    // Size and progress are unsigned and the bytes are computed in double: the largest size does not wrap.
    TransferSubviewController::progressBytes(1000, 0xFFFFFFFFu, done, total);
    // The largest size gives 4294967295 * 1024, about 4.398e12 bytes. A product kept in 32 bits
    // would come out near 4.29e9 and fail this bound.
    EXPECT_GT(total, 4.0e12f);

    // While the facade holds every transfer (before sign-in) the bar stays, the texts go.
    bridge.allPaused = true;
    // The record is still active with progress 999, so the change in the row comes from the
    // bridge's flag alone.
    row->display();
    EXPECT_FALSE(row->fields().progress.hidden);
    EXPECT_TRUE(row->fields().transferPercentage.hidden);
    EXPECT_TRUE(row->fields().eta.hidden);
    EXPECT_EQ(0, ci.flagReads);
}

TEST_F(RowsTest, DatesAreMonthDayYearInTwelveHoursWithTheCLocalesMarks)
{
    // 22:13:20 UTC becomes 10:13PM with the seconds dropped. Midnight is written as 12:00, not
    // 00:00, and one-digit months, days and hours get a leading zero, as the next two dates show.
    EXPECT_EQ("11/14/23 10:13PM", TransferSubviewController::completionDate(1700000000));
    EXPECT_EQ("01/01/70 12:00AM", TransferSubviewController::completionDate(0));
    EXPECT_EQ("03/05/24 09:07AM", TransferSubviewController::completionDate(1709629620));
}

TEST_F(RowsTest, SentRowsFollowTheRecordsState)
{
    struct Case {
        S::ZVTransferStates state;
        bool bar, percentage, eta, error, share, packaging;
        const char* text;
    };
    const Case cases[] = {
        {S::ZV_COMPLETE, false, true, false, false, true, false, "11/14/23 10:13PM"},
        {S::ZV_PAUSED, true, true, false, false, false, false, "Paused"},
        {S::ZV_ACTIVE, true, true, true, false, false, false, nullptr},
        {S::ZV_PACKAGING, true, true, false, false, false, true, "packaging 40%"},
    };
    unsigned tor = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        ZVTransferState& r = bridge.add(S::ZV_SENT, c.state, tor++);
        r.m_completed = 1700000000;
        r.m_uploadProgress = 300;
        // Packaging has its own percentage, apart from the upload progress. The two values differ
        // so that a row reading the wrong one is caught.
        r.m_packagingPercent = 40;
        r.m_counterpart = L"bob@example.test, eve@example.test";
        std::unique_ptr<SenderSubviewController> row = rowFor<SenderSubviewController>(r);
        const RowFields& f = row->fields();
        EXPECT_EQ("bob@example.test, eve@example.test", f.recipients.text);
        EXPECT_EQ(c.bar, !f.progress.hidden);
        EXPECT_EQ(c.percentage, !f.transferPercentage.hidden);
        EXPECT_EQ(c.eta, !f.eta.hidden);
        EXPECT_EQ(c.error, !f.errorLink.hidden);
        EXPECT_EQ(c.share, !f.shareButton.hidden);
        EXPECT_EQ(c.packaging, row->indicator().packaging());
        if (c.text) {
            EXPECT_EQ(c.text, f.transferPercentage.text);
        }
        // A sent row uses the time field for the speed, where a received row shows the time left.
        if (c.state == S::ZV_ACTIVE) {
            EXPECT_EQ("12.0 KB/s", f.eta.text);
        }
        if (c.bar) {
            // The packaging percentage is brought to the bar's thousandths, 40 * 10 = 400; in the
            // other states the bar takes the upload progress of 300 directly.
            EXPECT_EQ(c.packaging ? 400 : 300, f.progress.value);
        }
    }

    // In error the time field is emptied but keeps its visibility.
    ZVTransferState& r = bridge.add(S::ZV_SENT, S::ZV_ACTIVE, 30);
    std::unique_ptr<SenderSubviewController> row = rowFor<SenderSubviewController>(r);
    // The field has to be in sight before the failure, or the later check that it stayed visible
    // would prove nothing.
    ASSERT_FALSE(row->fields().eta.hidden);
    r.m_state = S::ZV_FAILED;
    r.m_errorText = L"Upload failed";
    // display() returns true when the row has changed since it was last displayed.
    EXPECT_TRUE(row->display());
    EXPECT_EQ("", row->fields().eta.text);
    EXPECT_FALSE(row->fields().eta.hidden);
    EXPECT_FALSE(row->fields().errorLink.hidden);
    EXPECT_EQ("Upload failed", row->fields().errorLink.title);
}

// The row shows the record's count as the model keeps it (raised by the
// ticks) and the account's choice from the model's copy; it asks the facade
// for neither.
TEST_F(RowsTest, TheDownloadCountShowsTheRecordsCountUnlessHiddenOrForwarded)
{
    ZVTransferState& r = bridge.add(S::ZV_SENT, S::ZV_COMPLETE, 5);
    // -1 stands for a count that is not known yet, which is different from 0: the row hides the
    // field for -1 but shows "Downloads: 0" for zero.
    ASSERT_EQ(-1, r.m_downloadCount);
    ci.downloadCounts[5] = 9;   // what the facade would say: never asked
    std::unique_ptr<SenderSubviewController> row = rowFor<SenderSubviewController>(r);
    EXPECT_TRUE(row->fields().downloads.hidden);   // unknown yet

    r.m_downloadCount = 0;
    row->display();
    EXPECT_FALSE(row->fields().downloads.hidden);
    EXPECT_EQ("Downloads: 0", row->fields().downloads.text);
    r.m_downloadCount = 7;
    row->display();
    EXPECT_EQ("Downloads: 7", row->fields().downloads.text);

    bridge.showDownloads = false;
    row->display();
    EXPECT_TRUE(row->fields().downloads.hidden);
    // The account's choice is turned back on first, so that only the forwarded mark can hide the
    // count in the next check.
    bridge.showDownloads = true;
    r.m_forwarded = true;
    row->display();
    EXPECT_TRUE(row->fields().downloads.hidden);
    EXPECT_FALSE(row->fields().forwarded.hidden);
    // Hiding the count leaves the number in the record as it was.
    EXPECT_EQ(7, r.m_downloadCount);
}

TEST_F(RowsTest, ChannelRowsKeepAndTheirKeepButtonShowsOnlyForKeptItems)
{
    ZVTransferState& r = bridge.add(S::ZV_CHANNEL, S::ZV_COMPLETE, 6);
    std::unique_ptr<RssSubviewController> row = rowFor<RssSubviewController>(r);
    EXPECT_TRUE(row->fields().keepButton.hidden);
    r.m_keep = true;
    row->display();
    EXPECT_FALSE(row->fields().keepButton.hidden);
    EXPECT_TRUE(row->fields().keepButton.on);
    EXPECT_EQ("Click here to un-keep this package", row->fields().keepButton.toolTip);

    // A click on the button turns it off, and the record with it.
    ui::RecordingPainter p;
    // The row is drawn at the same width of 600 that places() is asked for, so that the point
    // clicked below lies inside the button as the row has laid it out.
    row->draw(p, ui::Rect(0, 0, 600, TransferSubviewController::kRowHeight), false);
    const TransferSubviewController::Places pl = TransferSubviewController::places(600);
    row->click(ui::Point(pl.keepButton.x + 2, pl.keepButton.y + 2));
    EXPECT_FALSE(r.m_keep);
    EXPECT_EQ("Click here to keep this package so it doesn't get auto-deleted", row->fields().keepButton.toolTip);
}

TEST_F(RowsTest, DownloadButtonsFollowSignInAndStartDownloadsIntoTheirFolder)
{
    bridge.loggedIn = false;
    ZVTransferState& waiting = bridge.add(S::ZV_RECEIVED, S::ZV_WAITING, 7);
    ZVTransferState& done = bridge.add(S::ZV_RECEIVED, S::ZV_COMPLETE, 8);
    // Both rows are alive while the notifications are posted. The waiting one must follow them
    // without a display() call from here; the complete one must keep its button hidden even after
    // signing in.
    std::unique_ptr<ReceiverSubviewController> a = rowFor<ReceiverSubviewController>(waiting);
    std::unique_ptr<ReceiverSubviewController> b = rowFor<ReceiverSubviewController>(done);
    EXPECT_FALSE(a->fields().downloadButton.enabled);
    post("ZVLoginComplete");
    EXPECT_TRUE(a->fields().downloadButton.enabled);
    EXPECT_FALSE(a->fields().downloadButton.hidden);
    EXPECT_TRUE(b->fields().downloadButton.hidden);
    post("ZVLoggedOut");
    EXPECT_FALSE(a->fields().downloadButton.enabled);
    post("ZVLoginComplete");
    // A failed sign-in disables the button just as signing out does, so the test signs in again
    // first to have something to lose.
    plat::NotificationCenter::defaultCenter().post("ZVLoginFailed", plat::SettingValue::integer(-1));
    EXPECT_FALSE(a->fields().downloadButton.enabled);

    defaults->setValue("kDownloadPath", plat::SettingValue::text("/home/ann/Zelvo Packages"));
    a->startDownload();
    EXPECT_TRUE(bridge.called("startTorrent 7 /home/ann/Zelvo Packages"));
    // Starting the download hides the button at once, though the test has not changed the record's
    // state.
    EXPECT_TRUE(a->fields().downloadButton.hidden);

    // A channel item goes to its channel's folder, else to the default one.
    ZVTransferState& item = bridge.add(S::ZV_CHANNEL, S::ZV_WAITING, 9);
    item.m_channelAddress = "http://channels.zelvo.test/films";
    std::unique_ptr<RssSubviewController> c = rowFor<RssSubviewController>(item);
    // No feed record matches the channel's address yet, so the default folder is used. Once a
    // record with the same url is added, its save folder takes over.
    c->startDownload();
    EXPECT_TRUE(bridge.called("startTorrent 9 /home/ann/Zelvo Packages"));
    ZVCiFeedRecord feed;
    feed.url = item.m_channelAddress;
    feed.saveFolder = L"/home/ann/Films";
    ci.feedRecords.push_back(feed);
    c->startDownload();
    EXPECT_TRUE(bridge.called("startTorrent 9 /home/ann/Films"));
}

TEST_F(RowsTest, ARowWhoseRecordIsGoneKeepsItsFieldsAndDoesNothing)
{
    ZVTransferState& r = bridge.add(S::ZV_RECEIVED, S::ZV_PAUSED, 11);
    std::unique_ptr<ReceiverSubviewController> row = rowFor<ReceiverSubviewController>(r);
    // rowFor has already displayed this state, so a second display() finds nothing new and returns
    // false.
    EXPECT_FALSE(row->display());   // nothing changed since
    bridge.remove(r);
    EXPECT_FALSE(row->display());
    // The fields keep what they last showed rather than being emptied.
    EXPECT_EQ("Paused", row->fields().transferPercentage.text);
    row->actionResumeDownload();
    row->startDownload();
    row->actionControls(0);
    row->loginComplete();
    // None of the four actions above may reach the bridge once the record is gone.
    EXPECT_TRUE(bridge.calls.empty());

    row->setTransfer(nullptr);
    EXPECT_EQ(0u, row->tID());
    EXPECT_EQ(0u, row->transID());
    EXPECT_EQ(nullptr, row->transfer());
}

TEST_F(RowsTest, ButtonsOfARowCallTheBridge)
{
    ZVTransferState& r = bridge.add(S::ZV_RECEIVED, S::ZV_COMPLETE, 12);
    std::unique_ptr<ReceiverSubviewController> row = rowFor<ReceiverSubviewController>(r);
    ui::RecordingPainter p;
    row->draw(p, ui::Rect(0, 0, 600, TransferSubviewController::kRowHeight), false);
    const TransferSubviewController::Places pl = TransferSubviewController::places(600);
    // The open button has two halves: the first opens the transfer, the second opens the composer
    // to forward it.
    row->click(ui::Point(pl.openSegment[0].x + 1, pl.openSegment[0].y + 1));
    row->click(ui::Point(pl.openSegment[1].x + 1, pl.openSegment[1].y + 1));
    EXPECT_EQ((std::vector<std::string>{"openTransfer 12", "showComposerForwarded 12"}), bridge.calls);

    // Pause and resume from the row, by the record's state.
    r.m_state = S::ZV_ACTIVE;
    // The action reads the state from the record at the moment of the call; no display() is needed
    // between the changes. Active leads to a pause, paused to a resume.
    row->actionResumeDownload();
    r.m_state = S::ZV_PAUSED;
    row->actionResumeDownload();
    r.m_state = S::ZV_FAILED;
    // Here display() is needed: the error link is hidden in the earlier states and must be in
    // sight before it can be clicked.
    row->display();
    row->click(ui::Point(pl.errorLink.x + 150, pl.errorLink.y + 2));
    row->actionReveal();
    // The bridge's list is not cleared in between, so it still begins with the two calls from the
    // open button.
    EXPECT_EQ((std::vector<std::string>{"openTransfer 12", "showComposerForwarded 12", "pauseTorrent 12",
                                        "resumeTorrent 12", "showTransferError 12", "revealTransfer 12"}),
              bridge.calls);
}

} // namespace ZV_UNIT_ID

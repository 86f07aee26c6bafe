/*
 * Puts the windows' bridge over a running client and checks where its calls end up: in the states
 * of the transfer records, in the calls logged by the model and the facade, in the list updates
 * and in the windows opened. Several records can share one torrent number, and much of what is
 * checked depends on that: a call may concern one record while the engine's transfer serves
 * another. Tests clear the model's log after adding records, so that exact comparisons see just
 * the calls under test.
 */
#include <gtest/gtest.h>

#include "App/AppFixture.h"
#include "DesktopWindowBridge.h"
#include "PackageUrlOpener.h"

namespace ZV_UNIT_ID {

typedef ZVTransferState S;

// The windows' bridge over the running client's bridge and model, with the
// recording facade, lists and windows of the application's tests.
class DesktopWindowBridgeTest : public zvtest::AppFixture {
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        start();
        // Built after start(), because it takes a reference to the fixture's bridge.
        windowsBridge.reset(new DesktopWindowBridge(*bridge));
    }
    void TearDown() override
    {
        // Goes first, while the bridge it refers to still exists.
        windowsBridge.reset();
        AppFixture::TearDown();
    }
    std::unique_ptr<DesktopWindowBridge> windowsBridge;
};

TEST_F(DesktopWindowBridgeTest, PauseAndResumeChangeTheTorrentsRunningRecordsAndTellTheFacade)
{
    ZVTransferState* down = addRecord(3, S::ZV_RECEIVED, S::ZV_ACTIVE);
    ZVTransferState* up = addRecord(3, S::ZV_SENT, S::ZV_COMPLETE);
    ZVTransferState* waiting = addRecord(4, S::ZV_RECEIVED, S::ZV_WAITING);
    // Torrent 3 has two records; the transfer id tells them apart, and the received one, added
    // first, has id 1.
    EXPECT_EQ(down, windowsBridge->transferByID(3, 1));
    EXPECT_EQ(2u, windowsBridge->transferCount(3));
    model().log.clear();
    windowsBridge->pauseTorrent(3);
    EXPECT_EQ(S::ZV_PAUSED, down->m_state);
    EXPECT_EQ(S::ZV_COMPLETE, up->m_state);
    windowsBridge->pauseTorrent(4);   // not begun: nothing to pause
    EXPECT_EQ(S::ZV_WAITING, waiting->m_state);
    windowsBridge->resumeTorrent(3);
    EXPECT_EQ(S::ZV_ACTIVE, down->m_state);
    // One call for the torrent, not one for each record, and none for torrent 4, which was still
    // waiting.
    EXPECT_EQ((std::vector<std::string>{"suspendTransfer(3,true)", "resumeTransfer(3,true)"}),
              model().log);
    EXPECT_EQ(2u, count(lists.log, "update received 3"));   // the pause and the resume
}

TEST_F(DesktopWindowBridgeTest, DeletingRemovesTheTorrentOrOnlyOneRecord)
{
    addRecord(5, S::ZV_RECEIVED, S::ZV_COMPLETE);
    ZVTransferState* sent = addRecord(5, S::ZV_SENT, S::ZV_COMPLETE);
    model().log.clear();
    windowsBridge->deleteTransfer(sent, S::ZV_SENT, true);
    EXPECT_EQ(1u, windowsBridge->transferCount(5));
    EXPECT_TRUE(modelCancels().empty());   // the engine's transfer stays
    // Takes the last record with it, so now the engine's transfer is cancelled too. The first
    // flag, true, arrives as the second value of cancelTransfer.
    windowsBridge->deleteTorrent(5, true, false, true);
    EXPECT_EQ(0u, windowsBridge->transferCount(5));
    EXPECT_EQ(std::vector<std::string>{"cancelTransfer(5,true,0,complete,0)"}, modelCancels());

    addRecord(6, S::ZV_RECEIVED, S::ZV_COMPLETE, L"a");
    addRecord(7, S::ZV_RECEIVED, S::ZV_COMPLETE, L"b");
    addRecord(7, S::ZV_SENT, S::ZV_COMPLETE, L"b");
    model().log.clear();
    // Torrent 6 loses its one record and is cancelled. Torrent 7 still has a sent record that
    // needs the engine's transfer, so no cancel is logged for it.
    windowsBridge->deleteAllTransfers(S::ZV_RECEIVED, false);
    EXPECT_TRUE(app().GetTransfers(S::ZV_RECEIVED)->empty());
    EXPECT_EQ(1u, windowsBridge->transferCount(7));   // its sent record stays
    EXPECT_EQ(std::vector<std::string>{"cancelTransfer(6,false,0,complete,0)"}, modelCancels());
}

TEST_F(DesktopWindowBridgeTest, OpeningAndStartingGoThroughTheBridgesWindows)
{
    ZVTransferState* r = addRecord(8, S::ZV_RECEIVED, S::ZV_WAITING);
    windowsBridge->openZelvoFile("/tmp/a.zelvo", "", true);
    windowsBridge->startTorrent(r, "/home/ann/Zelvo Packages");
    windowsBridge->openTransfer(r);
    windowsBridge->showComposerWithFiles({"/tmp/x.txt"});
    // "8/1" is the torrent number and the transfer id.
    EXPECT_EQ((std::vector<std::string>{"open /tmp/a.zelvo type= p2p=1 stream=0 dest=",
                                        "start 8/1 /home/ann/Zelvo Packages", "openTransfer 8/1",
                                        "composer /tmp/x.txt"}),
              windows.log);
    EXPECT_FALSE(windowsBridge->isLoggedIn());
    EXPECT_EQ(bridge->okToShowMainWindow(), windowsBridge->okToShowMainWindow());
}

// A package the banner's page offered (the user clicked and confirmed) is
// fetched by the bridge's opener of package URLs and opened like a file;
// without an opener nothing is fetched.
TEST_F(DesktopWindowBridgeTest, TheBannersPackageDownloadsGoThroughTheBridgesUrlOpener)
{
    // A fetch would succeed, so the missing call below can only come from the missing opener.
    ci.result = ZV_OK;
    windowsBridge->openZelvoFromURL("http://ads.example.test/Offer.zelvo");
    // Lets posted work run first; otherwise a fetch that was merely waiting would pass as none.
    loop.runPosted();
    EXPECT_TRUE(windows.log.empty());
    EXPECT_EQ(0u, count(ci.calls, "get http://ads.example.test/Offer.zelvo"));

    PackageUrlOpener opener(*bridge);
    bridge->setUrlOpener(&opener);
    windowsBridge->openZelvoFromURL("http://ads.example.test/Offer.zelvo");
    // The download finishes later than the call, so the test waits for the window to be opened.
    ASSERT_TRUE(settle([&] { return !windows.log.empty(); }));
    EXPECT_EQ(1u, count(ci.calls, "get http://ads.example.test/Offer.zelvo"));
    ASSERT_EQ(1u, windows.log.size());
    EXPECT_NE(std::string::npos, windows.log[0].find("/Offer.zelvo type= p2p=1 stream=0 dest=")) << windows.log[0];
    EXPECT_EQ(std::string::npos, windows.log[0].find("quiet"));
    // The opener is local to this test while the bridge keeps a pointer to it, so the pointer is
    // cleared before the opener goes.
    bridge->setUrlOpener(nullptr);
}

} // namespace ZV_UNIT_ID

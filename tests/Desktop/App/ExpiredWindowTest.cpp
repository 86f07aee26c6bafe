/*
 * Runs ExpiredWndController against a fake window, with time moved by hand through loop.advance.
 * What the controller does to the window arrives as strings in the shared log, so the tests check
 * the order of the writes as well as their text. The tests play the user by calling the fake's own
 * methods, such as ok, close and cancel. They then read the effects from the log, the controller's
 * countdown state and the fixture's records of opened addresses and model cancels.
 */
#include <gtest/gtest.h>

#include "AppFixture.h"
#include "ExpiredWndController.h"

namespace ZV_UNIT_ID {

using namespace zvtest;

class ExpiredWindowTest : public AppFixture {
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        start();
        // The raw pointer has to be taken before the move, which leaves w null; from then on the
        // controller owns the window.
        auto w = std::unique_ptr<FakeExpiredWindow>(new FakeExpiredWindow(log));
        window = w.get();
        controller.reset(new ExpiredWndController(std::move(w)));
        controller->setPackageName(L"Holiday");
        controller->setTorrent(4);
        controller->onClosed([this] { closedCount++; });
    }
    void TearDown() override
    {
        // Left to the member's destructor, the controller would go only after AppFixture::TearDown
        // had run.
        controller.reset();
        AppFixture::TearDown();
    }
    std::vector<std::string> log;
    FakeExpiredWindow* window = nullptr;
    std::unique_ptr<ExpiredWndController> controller;
    int closedCount = 0;
};

TEST_F(ExpiredWindowTest, CountsDownThenTellsTheOutcome)
{
    controller->showWindow();
    EXPECT_EQ((std::vector<std::string>{"name Holiday", "ok hidden", "Checking other sources...\n\n(Please wait 10 seconds)",
                                        "key"}),
              log);
    loop.advance(9.0);
    EXPECT_EQ("Checking other sources...\n\n(Please wait 1 seconds)", log.back());
    loop.advance(1.0);
    EXPECT_EQ("ok shown", log.back());
    // The outcome text is written before the button appears, so it is the last entry but one.
    EXPECT_EQ("This package is currently unavailable for download.\n\nPlease contact the sender and ask them to resend.",
              log[log.size() - 2]);
    EXPECT_FALSE(controller->counting());
    // The explanation is the web site's.
    window->explain();
    EXPECT_EQ((std::vector<std::string>{"url:http://www.zelvo.test/link/why_expire"}), shell.opened);
    window->ok();
    EXPECT_EQ("close", log.back());
    EXPECT_EQ(1, closedCount);
    EXPECT_TRUE(modelCancels().empty());
}

TEST_F(ExpiredWindowTest, ClosingStopsTheCountdown)
{
    controller->showWindow();
    loop.advance(3.0);
    const std::size_t written = log.size();
    window->close();
    EXPECT_FALSE(controller->counting());
    loop.advance(20.0);
    // The one extra entry is the close itself. Three of the ten seconds had passed, so secondsLeft
    // stays at 7 through the further 20.
    EXPECT_EQ(written + 1, log.size()) << "the closed window was still written to";
    EXPECT_EQ(7, controller->secondsLeft());
}

TEST_F(ExpiredWindowTest, CancelRemovesTheTransfer)
{
    ZVTransferState* r = addRecord(4, ZVTransferState::ZV_RECEIVED, ZVTransferState::ZV_ACTIVE);
    // A second record of the same package, under its own transfer id and not put in the list,
    // shows that the cancel reaches beyond the listed row.
    addRecord(4, ZVTransferState::ZV_SENT, ZVTransferState::ZV_ACTIVE)->m_transferId = 2;
    lists.rows[TransferListsView::Received].push_back(r);
    controller->showWindow();
    window->cancel();
    EXPECT_TRUE(lists.rows[TransferListsView::Received].empty());
    // Cancelled through the model, files and all, and with them every
    // record of the package.
    const std::vector<std::string> cancels = modelCancels();
    ASSERT_EQ(1u, cancels.size());
    EXPECT_EQ(0u, cancels[0].find("cancelTransfer(4,true,")) << cancels[0];
    EXPECT_EQ(0u, count(ci.calls, "cancelTransfer 4"));
    EXPECT_EQ(nullptr, app().GetTransferByID(4, 1));
    EXPECT_EQ(nullptr, app().GetTransferByID(4, 2));
    EXPECT_EQ("close", log.back());
    EXPECT_FALSE(controller->counting());
}

} // namespace ZV_UNIT_ID

/*
 * Tests the password sheet of a package: a password is tried against ci first, and only an
 * accepted one closes the sheet and starts the download through the PackageStarter. The controller
 * is a shared instance that gets its window from a factory, so the fixture installs a fake window
 * and removes both again. Tests fill in the controller, show the sheet, then press ok or cancel on
 * the fake.
 */
#include <gtest/gtest.h>

#include "AppFixture.h"
#include "PackagePasswordWndController.h"
#include "PackageStarter.h"

namespace ZV_UNIT_ID {

using namespace zvtest;

class PasswordStarter : public PackageStarter {
public:
    std::vector<std::string> log;
    int startTorrent(ZVTransferState* r, const std::wstring& folder, const std::string& pw) override
    {
        // The password follows the folder without a separator, so a line that ends in the folder
        // also proves that an empty password was passed.
        log.push_back("start " + std::to_string(r->m_torrentNumber) + " " + ZVDesktopApp::ToUtf8(folder) + pw);
        return ZV_OK;
    }
    void askPassword(ZVTransferState*, const std::wstring&) override {}
};

class PackagePasswordTest : public AppFixture {
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        start();
        PackagePasswordWndController::setWindowFactory([this] {
            auto w = std::unique_ptr<FakePasswordWindow>(new FakePasswordWindow());
            // Ownership moves on with the returned pointer; this raw copy is only for the test to
            // type and press buttons, and is valid as long as the window lives.
            window = w.get();
            return std::unique_ptr<ui::PackagePasswordWindow>(std::move(w));
        });
    }
    void TearDown() override
    {
        // The shared controller goes first, then the factory, whose lambda captures this fixture
        // and must not outlive it.
        PackagePasswordWndController::release();
        PackagePasswordWndController::setWindowFactory(nullptr);
        AppFixture::TearDown();
    }
    FakePasswordWindow* window = nullptr;
    PasswordStarter starter;
};

TEST_F(PackagePasswordTest, OnlyAnAcceptedPasswordStartsTheDownload)
{
    ZVTransferState* r = addRecord(8, ZVTransferState::ZV_RECEIVED, ZVTransferState::ZV_WAITING);
    PackagePasswordWndController& c = PackagePasswordWndController::instance();
    c.setSender(L"Ann \u00e9");
    c.setPath(L"/dl");
    c.setID(8);
    c.setStarter(&starter, r);
    c.showSheet();
    ASSERT_NE(nullptr, window);
    EXPECT_EQ("Need the password? Please contact Ann \xc3\xa9.", window->sender);
    EXPECT_EQ((std::vector<std::string>{"begin"}), window->log);

    window->typed = "wrong";
    // The refused try leaves the sheet open, with no "end" in its log, and empties the field for
    // the next attempt.
    ci.result = -10230;
    window->ok();
    EXPECT_EQ(1u, alerts.shown.size());
    EXPECT_TRUE(starter.log.empty());
    EXPECT_EQ((std::vector<std::string>{"begin"}), window->log);
    EXPECT_EQ("", window->typed);

    window->typed = "right";
    ci.result = ZV_OK;
    window->ok();
    EXPECT_EQ((std::vector<std::string>{"start 8 /dl"}), starter.log);
    EXPECT_EQ((std::vector<std::string>{"begin", "end 1"}), window->log);
    // The controller goes away in a posted task and not within ok(), so the loop has to run before
    // exists() turns false.
    loop.runPosted();
    EXPECT_FALSE(PackagePasswordWndController::exists());
}

TEST_F(PackagePasswordTest, CancelLeavesTheTransferWaiting)
{
    ZVTransferState* r = addRecord(9, ZVTransferState::ZV_RECEIVED, ZVTransferState::ZV_WAITING);
    PackagePasswordWndController& c = PackagePasswordWndController::instance();
    c.setID(9);
    c.setStarter(&starter, r);
    c.showSheet();
    ASSERT_NE(nullptr, window);
    window->cancel();
    // The sheet ends with 0 on cancel and with 1 after an accepted password.
    EXPECT_EQ((std::vector<std::string>{"begin", "end 0"}), window->log);
    EXPECT_TRUE(starter.log.empty());
    EXPECT_EQ(0u, count(ci.calls, "setPassword 9"));
    loop.runPosted();
    EXPECT_FALSE(PackagePasswordWndController::exists());
}

} // namespace ZV_UNIT_ID

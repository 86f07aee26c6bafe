// The add-channel window's channel test runs on a worker of its own: the
// window stays usable while the facade waits for the feed, the answer comes
// back on the main thread, and a window closed meanwhile hears nothing.

#include <gtest/gtest.h>

#include <atomic>

#include "AddRssWndController.h"
#include "DesktopSheets.h"
#include "FakeForm.h"
#include "Windows/ChannelFacade.h"
#include "Windows/WindowsFixture.h"
#include "ZVResult.h"
#include "ZVTestCommand.h"

namespace ZV_UNIT_ID {

// Counts the calls handed to the main thread.
class CountingLoop : public plat::FakeRunLoop {
public:
    std::atomic<int> posts{0};
    void postToMain(Task task) override
    {
        plat::FakeRunLoop::postToMain(std::move(task));
        ++posts;
    }
};

class AddChannelConcurrencyTest : public zvtest::WindowsFixture {
protected:
    void TearDown() override
    {
        // A test that ended early leaves no worker waiting on the facade.
        facade.release(0);
        plat::services().runLoop = &loop;
        DesktopSheets::releaseAll();
        loop.runPosted();
        shellContext().ci = &ci;
        WindowsFixture::TearDown();
    }
    ui::FakeForm& form() { return *forms.last("AddRssWnd"); }

    ui::FakeFormFactory forms;
    CountingLoop counting;
    zvtest::ChannelFacade facade;
};

TEST_F(AddChannelConcurrencyTest, TheChannelTestRunsOffTheMainThreadAndTellsItsOutcome)
{
    shellContext().ci = &facade;
    AddRssWndController& add = AddRssWndController::instance();
    add.setUrl("http://feeds.example.test/films.xml");
    add.showWindow();
    ui::FakeForm& f = form();
    EXPECT_EQ("http://feeds.example.test/films.xml", f.text("_rssUrlField"));
    f.c("_rssUrlField").text = "http://feeds.example.test/other.xml";
    f.click("_testButton");
    // The click returned while the facade still waits for the feed.
    ASSERT_TRUE(zvtest::waitUntil([&] { return !facade.testedUrl().empty(); }, 5000));
    EXPECT_EQ("http://feeds.example.test/other.xml 60", facade.testedUrl());
    EXPECT_TRUE(add.testing());
    EXPECT_FALSE(f.isEnabled("_testButton"));
    loop.runPosted();
    EXPECT_TRUE(alerts.shown.empty());
    facade.release(ZV_ERR_TIMEOUT);
    ASSERT_TRUE(zvtest::waitUntil([&] {
        loop.runPosted();
        return !alerts.shown.empty();
    }, 5000));
    EXPECT_EQ("Channel test failed", alerts.shown[0].alert.messageText);
    EXPECT_NE(std::string::npos, alerts.shown[0].alert.informativeText.find("(timeout)"));
    EXPECT_EQ(std::vector<std::string>{"Ok"}, alerts.shown[0].alert.buttons);
    EXPECT_TRUE(f.isEnabled("_testButton"));
}

TEST_F(AddChannelConcurrencyTest, AClosedWindowHearsNothingOfItsTest)
{
    plat::services().runLoop = &counting;
    shellContext().ci = &facade;
    AddRssWndController::instance().showWindow();
    form().c("_rssUrlField").text = "http://feeds.example.test/a.xml";
    form().click("_testButton");
    ASSERT_TRUE(zvtest::waitUntil([&] { return !facade.testedUrl().empty(); }, 5000));
    form().click("_cancelButton");
    counting.runPosted();
    EXPECT_EQ(nullptr, AddRssWndController::existing());
    const int before = counting.posts;
    facade.release(ZV_RSS_TEST_HAS_ZELVOS);
    // The answer arrives on the run loop and is dropped there.
    ASSERT_TRUE(zvtest::waitUntil([&] { return counting.posts > before; }, 5000));
    counting.runPosted();
    EXPECT_TRUE(alerts.shown.empty());
}

} // namespace ZV_UNIT_ID

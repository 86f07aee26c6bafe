// The application delegate: one copy per user (a later copy forwards its
// arguments and ends), the launch order, files handed over, the quit
// confirmation and its delayed quit; and the desktop notification of a
// received package with its click.

#include "AppDelegate.h"
#include "AppFixture.h"
#include "ZVCoreMsg.h"

namespace ZV_UNIT_ID {

using zvtest::AppFixture;
using R = ZVTransferState;

class Launch : public AppFixture {
protected:
    // The delegate is built on the fixture's engine and its bridge holds pointers to the fixture's
    // lists and windows, so it goes before they are torn down.
    void TearDown() override
    {
        delegate.reset();
        AppFixture::TearDown();
    }
    void launch()
    {
        // A fatal gtest assertion returns from the enclosing function, so launch() has to keep its
        // void return type.
        ASSERT_TRUE(AppDelegate::initialize({}));
        // Quitting is a callback here, so a test can count quits while the process runs on.
        delegate.reset(new AppDelegate(engine, [this] { ++quits; }));
        delegate->applicationWillFinishLaunching();
        delegate->bridge()->setLists(&lists);
        delegate->bridge()->setWindows(&windows);
    }
    std::unique_ptr<AppDelegate> delegate;
    int quits = 0;
};

TEST_F(Launch, ASecondCopyForwardsItsArgumentsAndEnds)
{
    launch();
    EXPECT_TRUE(LoginWndController::exists());
    EXPECT_TRUE(NoticeHandler::instance().registered());
    EXPECT_EQ((std::vector<std::string>{"initApp", "create", "registerRestHandler www.zelvo.test"}), engineLog);

    // Both instances share one registry, which is how the second finds the first. Swapping the
    // service pointer makes the next initialize call act as the later copy, and the forwarded file
    // is already in windows.log when that call returns.
    plat::FakeSingleInstance second(registry);
    plat::services().instance = &second;
    EXPECT_FALSE(AppDelegate::initialize({"/home/ann/Holiday.zelvo"}));
    EXPECT_TRUE(alerts.shown.empty());
    // After a successful forward, initialize only returns false; no exit is requested and no alert
    // shown.
    EXPECT_TRUE(exits.empty());
    EXPECT_EQ((std::vector<std::string>{"open /home/ann/Holiday.zelvo type= p2p=1 stream=0 dest="}), windows.log);
    // Nothing to forward: the first copy comes to the front.
    EXPECT_FALSE(AppDelegate::initialize({}));
    EXPECT_EQ((std::vector<std::string>{"front"}), lists.log);

    // A copy whose first does not answer tells the user and ends.
    instance->onArguments(nullptr);
    EXPECT_FALSE(AppDelegate::initialize({"x.zelvo"}));
    ASSERT_EQ(1u, alerts.shown.size());
    EXPECT_EQ("You have another copy of Zelvo running.", alerts.shown[0].alert.informativeText);
    EXPECT_EQ((std::vector<int>{0}), exits);
    // second is a local, so the service pointer must go back to the fixture's instance before it
    // is destroyed, or teardown would be left with a dangling pointer.
    plat::services().instance = instance.get();
}

TEST_F(Launch, FilesHandedOver)
{
    launch();
    // A single package file is opened, whatever the case of its extension. Two files at once, or a
    // file of another type, go to the composer instead.
    delegate->openFiles({"/a/One.ZELVO"});
    delegate->openFiles({"/a/One.zelvo", "/a/Two.zelvo"});
    delegate->openFiles({"/a/photo.jpg"});
    EXPECT_EQ((std::vector<std::string>{"open /a/One.ZELVO type= p2p=1 stream=0 dest=",
                                        "composer /a/One.zelvo /a/Two.zelvo", "composer /a/photo.jpg"}),
              windows.log);
    EXPECT_TRUE(AppDelegate::isZelvoFile("x.Zelvo"));
    // Only the last extension counts, and here that is .txt.
    EXPECT_FALSE(AppDelegate::isZelvoFile("x.zelvo.txt"));
}

TEST_F(Launch, QuitAsksWhileSendingAndQuitsLater)
{
    launch();
    loop.advance(0.3);
    lists.transferring = true;
    delegate->terminate();
    ASSERT_EQ(1u, alerts.shown.size());
    EXPECT_EQ("Do you really wish to quit?", alerts.shown[0].alert.messageText);
    EXPECT_TRUE(alerts.shown[0].sheet);
    EXPECT_EQ(0, quits);
    alerts.endSheet(1001);   // Cancel
    // One second is longer than the 0.7 s quit delay, so a quit wrongly scheduled by Cancel would
    // show up here.
    loop.advance(1);
    EXPECT_EQ(0, quits);
    EXPECT_NE(nullptr, delegate->bridge()->zvApp());

    delegate->terminate();
    alerts.endSheet(1000);   // Quit, 0.7 s later
    // 0.69 s is just short of the delay; the next 0.01 s completes the 0.7 s and the quit runs.
    loop.advance(0.69);
    EXPECT_EQ(0, quits);
    loop.advance(0.01);
    EXPECT_EQ(1, quits);
    // One alert for each terminate call: the delayed quit doesn't ask a second time.
    EXPECT_EQ(2u, alerts.shown.size());
    EXPECT_EQ(nullptr, delegate->bridge()->zvApp());
    EXPECT_EQ("endApp", engineLog.back());
}

TEST_F(Launch, QuitsAtOnceWithoutTheQuestion)
{
    launch();
    loop.advance(0.3);
    // With the setting off, the same active transfer no longer holds up the quit, which happens
    // inside terminate without the loop advancing.
    defaults->setValue("kPromptBeforeQuitWithActiveUploads", plat::SettingValue::flag(false));
    lists.transferring = true;
    delegate->terminate();
    EXPECT_EQ(1, quits);
    EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(Launch, RestShutdownQuitsAfterThePumpRun)
{
    launch();
    loop.advance(0.3);
    delegate->bridge()->zvApp()->OnRestShutdown();
    // The quit is posted to the loop, so the count is still 0 when OnRestShutdown returns and
    // becomes 1 once the posted work has run.
    EXPECT_EQ(0, quits);
    loop.runPosted();
    EXPECT_EQ(1, quits);
}

class Notices : public AppFixture {};

TEST_F(Notices, APackageReceivedAndItsClick)
{
    start();
    loop.advance(0.3);
    // Entries from startup are dropped so that the "front" counts below start from zero.
    lists.log.clear();
    R* r = addRecord(4, R::ZV_RECEIVED, R::ZV_ACTIVE, L"/dl/Holiday Photos");
    r->m_packageName = L"/dl/Holiday Photos";
    app().OnDownloadComplete(r);
    ASSERT_EQ(1u, notifier.posts.size());
    EXPECT_EQ("Package Received", notifier.posts[0].title);
    // The package name is a full path, and the notice shows just its last component.
    EXPECT_EQ("Holiday Photos", notifier.posts[0].body);
    EXPECT_EQ((std::vector<std::string>{"Incoming Package", "Package Received", "Package Sent"}),
              NoticeHandler::instance().registrationDictionaryForGrowl().at("DefaultNotifications"));
    EXPECT_EQ("Zelvo", NoticeHandler::instance().applicationNameForGrowl());

    // The click reveals the destination (never runs it) and brings the main
    // window forward.
    const std::string dest = "/dl/Holiday Photos/setup.exe";
    // The stored attribute carries a trailing NUL. std::string compares it like any other
    // character, so the revealed path matches dest only if the NUL has been removed.
    model().localAttributes[{4, "destination"}] = dest + std::string(1, '\0');
    ASSERT_TRUE(bool(notifier.handler));
    notifier.handler(notifier.posts[0].context);
    EXPECT_EQ((std::vector<std::string>{dest}), shell.revealed);
    EXPECT_TRUE(shell.opened.empty());
    EXPECT_EQ((std::vector<std::string>{"front"}), lists.log);

    // Contexts without the type, of another type, or with a bad number only
    // bring the window forward.
    for (const std::string& ctx : {std::string("kContext=4"), NoticeHandler::clickContext("x", 3, 4),
                                  std::string("kType=2\nkContext=4x"), std::string("kType=2\nkContext=99999999999"),
                                  std::string()}) {
        notifier.handler(ctx);
        // The count stays at 1 from the valid click above. In "4x" the number has a trailing
        // letter, and 99999999999 is too large for 32 bits.
        EXPECT_EQ(1u, shell.revealed.size()) << ctx;
    }
    // One "front" from the valid click and one from each of the five contexts make 6.
    EXPECT_EQ(6u, lists.log.size());
}

TEST_F(Notices, WithoutANotificationServiceNothingRegisters)
{
    plat::services().notifier = nullptr;
    EXPECT_FALSE(NoticeHandler::instance().registered());
    // Nothing is expected after this call: the test passes if it returns normally with no notifier
    // and a null second argument.
    NoticeHandler::notifyWithPackage("x", nullptr, 1);
}

} // namespace ZV_UNIT_ID

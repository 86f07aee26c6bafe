/*
 * Sends links to an AppDelegate built over the fixture's fakes and checks what the user is asked
 * and what happens afterwards. A link enters through openFiles or through the arguments of a
 * second copy, an alert puts the question, endSheet answers it, and the result is read from the
 * logs of ci, windows, lists and shell. launch() has to come first, and the virtual loop has to be
 * advanced before links are acted on. The expected outcome of a fetch is placed in ci.result
 * before the answer is given.
 */
#include <gtest/gtest.h>

#include "AppDelegate.h"
#include "AppFixture.h"
#include "FakeSingleInstance.h"
#include "ZelvoLinkHandler.h"

namespace ZV_UNIT_ID {

using namespace zvtest;

class LinkLaunch : public AppFixture {
protected:
    void TearDown() override
    {
        // The delegate was built on the fixture's engine and holds pointers to its lists and
        // windows, so it goes before the fixture takes those down.
        delegate.reset();
        AppFixture::TearDown();
    }
    void launch()
    {
        ASSERT_TRUE(AppDelegate::initialize({}));
        delegate.reset(new AppDelegate(engine, [] {}));
        delegate->applicationWillFinishLaunching();
        delegate->bridge()->setLists(&lists);
        delegate->bridge()->setWindows(&windows);
    }
    // A later copy started with these arguments hands them over.
    void secondCopy(const std::vector<std::string>& args)
    {
        // Sharing the registry with the first instance is what makes initialize return false here.
        // The service pointer is swapped for this one call and put back before the local object
        // dies, otherwise it would dangle.
        plat::FakeSingleInstance second(registry);
        plat::services().instance = &second;
        EXPECT_FALSE(AppDelegate::initialize(args));
        plat::services().instance = instance.get();
    }
    bool sawCall(const std::string& call) { return count(ci.calls, call) != 0; }
    std::unique_ptr<AppDelegate> delegate;
};

TEST_F(LinkLaunch, AForwardedDownloadLinkAsksThenFetchesAndOpensThePackage)
{
    launch();
    ci.result = ZV_OK;
    secondCopy({"zelvo:download?http://packages.example.test/a.zelvo"});
    // The engine is not ready yet: the link waits, and is no file for the
    // composer.
    EXPECT_TRUE(windows.log.empty());
    EXPECT_TRUE(alerts.shown.empty());
    // The link was held while the engine started; advancing the loop lets the start finish and the
    // question appear, once.
    loop.advance(2.0);
    ASSERT_EQ(1u, alerts.shown.size());
    EXPECT_EQ("Download this package?", alerts.shown[0].alert.messageText);
    EXPECT_NE(std::string::npos,
              alerts.shown[0].alert.informativeText.find("http://packages.example.test/a.zelvo"));
    // Asking comes before fetching: nothing may go out until the first button is pressed.
    EXPECT_FALSE(sawCall("get http://packages.example.test/a.zelvo"));
    alerts.endSheet(ui::AlertFirstButton);
    ASSERT_TRUE(settle([&] { return !windows.log.empty(); }));
    EXPECT_TRUE(sawCall("get http://packages.example.test/a.zelvo"));
    // A link's URL is outside input: only a public address is connected.
    EXPECT_EQ((std::vector<std::string>{"public http://packages.example.test/a.zelvo"}), ci.publicGets);
    ASSERT_EQ(1u, windows.log.size());
    // A find result of 0 means the entry starts with "open /", so what gets opened is a file at an
    // absolute local path, not the URL.
    EXPECT_EQ(0u, windows.log[0].find("open /"));
    EXPECT_NE(std::string::npos, windows.log[0].find(" type=URI p2p=1 stream=0 dest="));
    EXPECT_EQ(1u, alerts.shown.size());
}

TEST_F(LinkLaunch, AStreamLLinkOpensThePlayerOnTheFirstFile)
{
    // The player is sent to the port this client serves.
    shellContext().localServerPort = 61234;
    launch();
    loop.advance(0.1);
    ci.result = ZV_OK;
    // The number 9 given here is the key under which the status is stored in ci.transfers below,
    // which is how the record and its info hash meet.
    ZVTransferState* r = new ZVTransferState(L"", L"Clip", L"/m", L"", 0, 0, 1, 100, ZVTransferState::ZV_MANAGED,
                                             ZVTransferState::ZV_WAITING, false, 9, 1);
    r->m_files.push_back(ZVFileInfo(L"/m/My Clip \u00e9.mov", 1));
    delegate->bridge()->zvApp()->AddTransfer(r, false, false);
    windows.opened = r;
    ZVCiTransferRecord status;
    // Twenty raw bytes: 01, AB and eighteen times FF. In the stream URL they become 40 upper-case
    // hex digits, 01AB followed by 36 F, with zeros padded in front.
    status.infoHash = std::string("\x01\xab", 2) + std::string(18, '\xff');
    ci.transfers[9] = status;
    delegate->openFiles({"zelvo:streamL?http://packages.example.test/v.zelvo"});
    EXPECT_TRUE(delegate->bridge()->okToShowMainWindow());
    alerts.endSheet(ui::AlertFirstButton);
    // The main window is allowed while the question is up and held back once the user has agreed
    // to the stream.
    EXPECT_FALSE(delegate->bridge()->okToShowMainWindow());
    ASSERT_TRUE(settle([&] { return !shell.opened.empty(); }));
    EXPECT_NE(std::string::npos, windows.log[0].find(" type=STRML p2p=1 stream=1"));
    // The port is the one set in shellContext, and the folder /m stays out of the URL. In the file
    // name a space turns into %20 and U+00E9 into its UTF-8 bytes %C3%A9; the .mov ending gives
    // the MIME type.
    EXPECT_EQ("url:http://localhost:61234/stream/00000000000000000000000001AB" + std::string(36, 'F') +
                  "/My%20Clip%20%C3%A9.mov?mimeType=video/quicktime",
              shell.opened[0]);
}

TEST_F(LinkLaunch, PackageUrlsThatCannotBeFetchedEndInTheFailureSheet)
{
    launch();
    loop.advance(0.1);
    ASSERT_TRUE(delegate->bridge()->coreReady());
    // A null why marks a row that is asked about first and then fails in the fetch with its
    // result. The refused rows carry ZV_OK, so their failure cannot come from the fetch.
    const struct {
        const char* link;
        int result;
        bool fetched;
        const char* why;   // refused as spelt, before asking: the reason shown
    } cases[] = {
        {"zelvo:download?http://packages.example.test/missing.zelvo", -390, true, nullptr},
        {"zelvo:download?http://127.0.0.1:60513/api/v1/shutdown", ZV_OK, false, "loopback address"},
        {"zelvo:stream?http://192.168.1.7/a.zelvo", ZV_OK, false, "private address"},
        {"zelvo:download?file:///etc/passwd", ZV_OK, false, "bad URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        ci.result = c.result;
        ci.calls.clear();
        alerts.shown.clear();
        delegate->openFiles({c.link});
        ASSERT_EQ(1u, alerts.shown.size());
        const std::string url = std::string(c.link).substr(std::string(c.link).find('?') + 1);
        if (c.why != nullptr) {
            // Nothing to agree to: the refusal and its reason at once.
            EXPECT_EQ("Package Download Failed", alerts.shown[0].alert.messageText);
            EXPECT_EQ("Zelvo does not download this package (" + std::string(c.why) + "):\n" + url,
                      alerts.shown[0].alert.informativeText);
            alerts.endSheet(ui::AlertFirstButton);
        } else {
            alerts.endSheet(ui::AlertFirstButton);
            // Answered alerts stay in shown, so a size of 2 is the question plus the failure
            // sheet.
            ASSERT_TRUE(settle([&] { return alerts.shown.size() == 2; }));
            EXPECT_EQ("Package Download Failed", alerts.shown[1].alert.messageText);
            EXPECT_EQ("Zelvo could not download the package at:\n" + url, alerts.shown[1].alert.informativeText);
        }
        // For a refused link this shows that closing the sheet did not start a fetch after all.
        EXPECT_EQ(c.fetched, sawCall("get " + url));
        EXPECT_TRUE(windows.log.empty());
    }
}

TEST_F(LinkLaunch, SubscribeLinksAskAndASignInLinkSignsNobodyOut)
{
    launch();
    loop.advance(0.1);
    delegate->openFiles({"zelvo:subscribeto?fifo=5&url=http%3A%2F%2Fc.example.test%2Ff&autodownload=true"});
    ASSERT_EQ(1u, alerts.shown.size());
    EXPECT_NE(std::string::npos, alerts.shown[0].alert.informativeText.find("http://c.example.test/f"));
    EXPECT_TRUE(ci.feeds.empty());
    alerts.endSheet(ui::AlertFirstButton);
    EXPECT_EQ(1u, ci.feeds.count("http://c.example.test/f"));
    EXPECT_EQ(1u, count(lists.log, "showRss"));

    // A channel already known is named, not added again.
    ZVCiFeedRecord known;
    known.url = "http://c.example.test/known";
    known.title = L"Known";
    // The known channel is placed in feedRecords only, while a subscription shows up in feeds, so
    // a count of 0 there proves that nothing was added.
    ci.feedRecords.push_back(known);
    alerts.shown.clear();
    delegate->openFiles({"zelvo:subscribe?http://c.example.test/known"});
    alerts.endSheet(ui::AlertFirstButton);
    ASSERT_EQ(2u, alerts.shown.size());
    EXPECT_EQ(0u, ci.feeds.count("http://c.example.test/known"));

    // Compared before and after, because the log may already hold such a line from the launch.
    const std::size_t outBefore = count(model().log, "logout(2000)");
    delegate->openFiles({"zelvo:login?user=bob@example.test&pass=secret"});
    EXPECT_EQ(outBefore, count(model().log, "logout(2000)"));
    EXPECT_NE("bob@example.test", plat::services().defaults->stringForKey("kZelvoName"));
}

} // namespace ZV_UNIT_ID

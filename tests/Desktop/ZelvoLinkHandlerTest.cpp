/*
 * Feeds link texts to ZelvoLinkHandler and compares what comes out on two sides: the alerts the
 * user would see and the actions the link sets off. The fake presenter keeps each alert until the
 * test ends its sheet, which plays the user's answer. The recording actions log calls as text and
 * also play the engine, ready or failed, as a test sets them. For links that arrive before the
 * engine is ready, the tests advance the loop's time and look at the log after each step.
 */
#include <gtest/gtest.h>

#include "DesktopFixture.h"
#include "FakeAlertPresenter.h"
#include "ShellContext.h"
#include "ZelvoLinkActions.h"
#include "ZelvoLinkHandler.h"

namespace ZV_UNIT_ID {

// Turns each action into one line of log, so a test compares a whole call, arguments included,
// with a single string. ready and failed are read at each question, so a test can change the
// engine's state between two steps.
class RecordingLinkActions : public ZelvoLinkActions {
public:
    bool ready = true, failed = false;
    std::vector<std::string> log;

    bool coreReady() override { return ready; }
    bool engineFailed() override { return failed; }
    ui::Window* sheetParent() override { return nullptr; }
    // The opener's check of the address, as it would answer for an inner one.
    bool packageUrlAllowed(const std::string& url, std::string* why) override
    {
        if (url.find("//10.") == std::string::npos)
            return true;
        *why = "private address";
        return false;
    }
    void openPackageUrl(const std::string& url, const std::string& type, bool fromStream) override
    {
        // The word "stream" comes from fromStream and not from type, so a wrong flag shows even
        // when the type is right.
        log.push_back("open " + type + (fromStream ? " stream " : " ") + url);
    }
    void subscribe(const std::string& url, int keep, bool demographic) override
    {
        log.push_back("subscribe " + url + " keep=" + std::to_string(keep) + (demographic ? " demographic" : ""));
    }
    void compose(const std::string& a, const std::string& s, const std::string& m) override
    {
        log.push_back("compose " + a + "|" + s + "|" + m);
    }
    void composeForChannel(const std::string& c, const std::string& t, const std::string& ti,
                           const std::string& d) override
    {
        log.push_back("publish " + c + "|" + t + "|" + ti + "|" + d);
    }
    void showSignIn(const std::optional<std::string>& user) override
    {
        log.push_back("signIn " + (user ? *user : std::string("<none>")));
    }
};

class ZelvoLinkHandlerTest : public zvtest::DesktopFixture {
protected:
    void SetUp() override
    {
        DesktopFixture::SetUp();
        // Alerts raised through the shell context land in the member below, so the pointer is good
        // only as long as this fixture lives.
        shellContext().alerts = &alerts;
    }
    ui::FakeAlertPresenter alerts;
    RecordingLinkActions actions;
};

TEST_F(ZelvoLinkHandlerTest, LinksThatStartSomethingAskFirstNamingTheirUrl)
{
    const struct {
        const char* link;
        const char* question;   // empty: acts without asking
        const char* action;     // empty: nothing
    } cases[] = {
        {"ZELVO:Download?http://h.example/a.zelvo?k=1&x", "Download this package?",
         "open URI http://h.example/a.zelvo?k=1&x"},
        {"zelvo:stream?http://h.example/v.zelvo", "Play this package?", "open STRM stream http://h.example/v.zelvo"},
        {"zelvo:streaml?http://h.example/v.zelvo", "Play this package?", "open STRML stream http://h.example/v.zelvo"},
        {"zelvo:subscribe?http://c.example/feed", "Subscribe to this channel?", "subscribe http://c.example/feed keep=3"},
        {"zelvo:subscribeto?fifo=5&url=http%3A%2F%2Fc.example%2Ff&autodownload=true", "Subscribe to this channel?",
         "subscribe http://c.example/f keep=5"},
        {"zelvo:subscribeto?url=http://c.example/f&demographic=TRUE", "Subscribe to this channel?",
         "subscribe http://c.example/f keep=3 demographic"},
        {"zelvo:send?email_address=a%40b.example&subject=Hi%20you&files_to_send=%2Fetc%2Fshadow&message=m", "",
         "compose a@b.example|Hi you|m"},
        {"zelvo:publish?token=a%2B&channel=C%20h&title=T&desc=D", "", "publish C h|a%2B|T|D"},
        {"zelvo:login?user=bob&pass=secret", "", "signIn bob"},
        {"zelvo:login?pass=secret", "", "signIn <none>"},
    };
    // One handler takes all the links in turn, so a link that left something behind would disturb
    // the cases after it.
    ZelvoLinkHandler handler(actions);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        // Emptied for each link, so that the counts of one below speak of this link alone.
        alerts.shown.clear();
        actions.log.clear();
        handler.receive(c.link);
        if (c.question[0] == '\0') {
            EXPECT_TRUE(alerts.shown.empty());
        } else {
            ASSERT_EQ(1u, alerts.shown.size());
            EXPECT_EQ(c.question, alerts.shown[0].alert.messageText);
            const std::string url = std::string(c.link).substr(std::string(c.link).find('?') + 1);
            // A subscribeto link carries its address among other parameters, perhaps encoded
            // (fifo=5&url=http%3A%2F%2F...), so its raw text is not what the question would show.
            if (std::string(c.link).find("subscribeto") == std::string::npos) {
                EXPECT_NE(std::string::npos, alerts.shown[0].alert.informativeText.find(url));
            }
            EXPECT_TRUE(actions.log.empty()) << "acted before the user agreed";
            // The first button is the user's consent; the action expected below may be logged only
            // from here on.
            alerts.endSheet(ui::AlertFirstButton);
        }
        if (c.action[0] == '\0') {
            EXPECT_TRUE(actions.log.empty());
        } else {
            // Stops the test on a wrong count, since the next check reads the first entry.
            ASSERT_EQ(1u, actions.log.size());
            // The whole line is compared: the send case must come out as the address, subject and
            // message with nothing of files_to_send, and the publish token stays a%2B while the
            // channel C%20h becomes "C h".
            EXPECT_EQ(c.action, actions.log[0]);
        }
    }
    // Cancel starts nothing.
    alerts.shown.clear();
    actions.log.clear();
    handler.receive("zelvo:download?http://h.example/a.zelvo");
    // Any button but the first must count as a no, so ending the sheet is not by itself consent.
    alerts.endSheet(ui::AlertFirstButton + 1);
    EXPECT_TRUE(actions.log.empty());
}

// A package the client would refuse to fetch (an inner address) is refused
// before the user is asked to agree to it, and the user is told why.
TEST_F(ZelvoLinkHandlerTest, ARefusedPackageAddressIsRefusedBeforeAskingAndSaysWhy)
{
    ZelvoLinkHandler handler(actions);
    for (const char* link : {"zelvo:download?http://10.1.2.3/a.zelvo", "zelvo:stream?http://10.1.2.3/v.zelvo",
                             "zelvo:streaml?http://10.1.2.3/v.zelvo"}) {
        SCOPED_TRACE(link);
        alerts.shown.clear();
        actions.log.clear();
        handler.receive(link);
        // Exactly one alert: the refusal takes the place of the question instead of following it.
        ASSERT_EQ(1u, alerts.shown.size());
        EXPECT_EQ("Package Download Failed", alerts.shown[0].alert.messageText);
        // The brackets hold the text that packageUrlAllowed wrote to why.
        EXPECT_NE(std::string::npos, alerts.shown[0].alert.informativeText.find("(private address)"));
        EXPECT_NE(std::string::npos, alerts.shown[0].alert.informativeText.find("http://10.1.2.3/"));
        EXPECT_EQ(std::vector<std::string>{"OK"}, alerts.shown[0].alert.buttons);
        // The same button that means consent in a question; here it must start nothing.
        alerts.endSheet(ui::AlertFirstButton);
        EXPECT_TRUE(actions.log.empty());
    }
}

// A link that opens nothing (an unknown command, no argument where one is
// needed, no "?" at all) says so instead of swallowing the click; a long
// one is shown only in part.
TEST_F(ZelvoLinkHandlerTest, ALinkThatOpensNothingIsToldToTheUser)
{
    ZelvoLinkHandler handler(actions);
    // Far longer than the 500 characters allowed for the alert's text below, so showing it whole
    // would fail.
    const std::string longLink = "zelvo:frobnicate?" + std::string(5000, 'a');
    for (const std::string& link : {std::string("zelvo:frobnicate?x=1"), std::string("zelvo:subscribe?"),
                                    std::string("zelvo:subscribeto?fifo=3"), std::string("zelvo:subscribeto?url=&fifo=5"),
                                    std::string("zelvo:download"), std::string("zelvo:frob?x"),
                                    longLink}) {
        // Cut, so that a failure does not print the 5000 letters.
        SCOPED_TRACE(link.substr(0, 40));
        alerts.shown.clear();
        actions.log.clear();
        handler.receive(link);
        ASSERT_EQ(1u, alerts.shown.size());
        EXPECT_EQ("Zelvo cannot open this link.", alerts.shown[0].alert.messageText);
        const std::string& text = alerts.shown[0].alert.informativeText;
        // The start of the link must survive the shortening: for the long one that is
        // zelvo:frobnicate?aaa, while the 14 characters of zelvo:download are looked for whole.
        EXPECT_NE(std::string::npos, text.find(link.substr(0, 20))) << text;
        EXPECT_LT(text.size(), 500u);
        alerts.endSheet(ui::AlertFirstButton);
        EXPECT_TRUE(actions.log.empty());
    }
}

// The second link, half a second after the first, replaces it: one pending link is kept, not a
// queue.
TEST_F(ZelvoLinkHandlerTest, OnlyTheLatestLinkWaitsForTheEngineAndIsHandledOnce)
{
    actions.ready = false;
    ZelvoLinkHandler handler(actions);
    handler.receive("zelvo:login?user=first");
    loop.advance(0.5);
    handler.receive("zelvo:login?user=second");
    loop.advance(3.0);   // the first retry (2 s) and one more find no engine
    EXPECT_TRUE(actions.log.empty());
    EXPECT_TRUE(handler.waiting());
    // The loop has advanced 3.5 s in all. A retry must fall within the next second and find the
    // engine ready.
    actions.ready = true;
    loop.advance(1.0);
    ASSERT_EQ(1u, actions.log.size());
    EXPECT_EQ("signIn second", actions.log[0]);
    // Time for several more retries, had the handler kept its timer or the link.
    loop.advance(10.0);
    EXPECT_EQ(1u, actions.log.size());
    EXPECT_FALSE(handler.waiting());
    EXPECT_EQ(0u, loop.pendingTimers());
}

// A failed engine ends the wait for good: the next retry drops the link and leaves no timer.
TEST_F(ZelvoLinkHandlerTest, RetriesEndWhenTheEngineFailedToStart)
{
    actions.ready = false;
    ZelvoLinkHandler handler(actions);
    handler.receive("zelvo:login?user=bob");
    loop.advance(2.5);
    EXPECT_TRUE(handler.waiting());
    actions.failed = true;
    loop.advance(1.0);
    EXPECT_FALSE(handler.waiting());
    EXPECT_EQ(0u, loop.pendingTimers());
    EXPECT_TRUE(handler.pendingLink().empty());
    // An engine that becomes ready after all must not bring back the dropped link.
    actions.ready = true;
    loop.advance(5.0);
    EXPECT_TRUE(actions.log.empty());
}

// An argument is a link when it begins with the scheme, colon included, in any case. The path
// /home/u/zelvo:a.zelvo holds "zelvo:" further in and stays a file name, although ZelvoLink::parse
// would find a scheme in the middle of a text.
TEST_F(ZelvoLinkHandlerTest, ArgumentsThatAreLinks)
{
    EXPECT_TRUE(ZelvoLinkHandler::isLink("zelvo:download?http://h/a.zelvo"));
    EXPECT_TRUE(ZelvoLinkHandler::isLink("ZELVO:login?user=x"));
    EXPECT_FALSE(ZelvoLinkHandler::isLink("/home/u/zelvo:a.zelvo"));
    EXPECT_FALSE(ZelvoLinkHandler::isLink("a.zelvo"));
    EXPECT_FALSE(ZelvoLinkHandler::isLink("zelvo"));
}

} // namespace ZV_UNIT_ID

/*
 * Drives the composer, its captcha sheet, the sender identity window, the file list and the
 * desktop bridge through the application fixture. The outcome is read from recordings: the host's
 * log, the alerts, the facade's calls and the transfer records. readyComposer() brings the client
 * to the state in which a send passes, and tests then change something and call actionSend(). Part
 * of the composer's work is posted to the loop, so tests run the posted work before they read a
 * derived name. The composer is reached through static functions and shared within a test, and
 * TearDown releases it before the client goes down.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "App/AppFixture.h"
#include "CaptchaWndController.h"
#include "DesktopWindowBridge.h"
#include "ComposerWndController.h"
#include "EditEmailWndController.h"
#include "FilesAndFolders.h"
#include "WebView.h"

namespace ZV_UNIT_ID {

typedef ZVTransferState S;

// Records what the composer asks of its window.
class RecordingComposerHost : public ComposerHost {
public:
    // Entries stand in call order. Some tests compare the whole vector, so one extra or repeated
    // call fails them too.
    std::vector<std::string> log;
    // Kept from the latest captcha sheet so that a test can give the user's answer itself: 1 for
    // passed, 0 for given up.
    std::function<void(int)> captchaEnd;
    ui::Window* window() override { return nullptr; }
    void beginCaptchaSheet(std::function<void(int)> onEnd) override
    {
        log.push_back("captcha");
        captchaEnd = onEnd;
    }
    void showSenderIdentity() override { log.push_back("senderIdentity"); }
    void bringForward() override { log.push_back("forward"); }
    // Left out of the log on purpose of the exact comparisons: a refresh of the fields is no
    // action a test waits for.
    void fieldsChanged() override {}
    void beep() override { log.push_back("beep"); }
    void closeAfterSend() override { log.push_back("closed"); }
    std::string renderThumbnail(const std::string& path, bool movie) override
    {
        // Logs the part after the last slash, so expected texts do not depend on the fixture's
        // root. Without a slash rfind gives npos, npos + 1 wraps to 0, and the whole path is
        // logged.
        log.push_back(std::string(movie ? "movie " : "picture ") + path.substr(path.rfind('/') + 1));
        // A fixed marker instead of image bytes; the send test finds it again as the package's
        // thumbnail attribute.
        return "PNG";
    }
};

class ComposerTest : public zvtest::AppFixture {
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        start();
        loop.advance(0.3);
        files = root + "/files";
        mkdir(files.c_str(), 0755);
    }
    void TearDown() override
    {
        // The fixture does not own the composer, so it is released here, while the host and the
        // client it works with still exist.
        ComposerWndController::release();
        AppFixture::TearDown();
    }
    void write(const std::string& path, const std::string& bytes)
    {
        // Binary mode keeps the byte count exact for the size checks. The temporary stream closes
        // at the end of the statement, so the file is complete on disk when this returns.
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // A check under way may have read the old state, and the tick that would
    // ask again is skipped while it runs: the state changes once no check
    // runs, and the answer awaited is the next tick's.
    void setReachable(bool on)
    {
        // A failed ASSERT in this helper returns from the helper alone; the calling test goes on.
        ASSERT_TRUE(settle([&] { return !bridge->checkingNet(); }));
        reach->reachable = on;
        // Brings the next tick due. The wait after it needs both conditions, since the old answer
        // still stands while the new check runs.
        loop.advance(10);
        ASSERT_TRUE(settle([&] { return !bridge->checkingNet() && libZelvoController::isNetReachable() == on; }));
    }
    void signedIn()
    {
        // Signing in starts from the logged out state only, so a second call within a test just
        // posts another successful result.
        if (app().GetLoginState() == ZVApp::ZV_LOGGED_OUT)
            bridge->signIn();
        // The login's answer is posted by hand under the login cookie, so no server takes part.
        // The loop has to run afterwards to deliver it.
        model().post(ZVCoreMsg_createLoginResult(reinterpret_cast<void*>(ZVApp::LOGIN_COOKIE), ZV_OK, nullptr, true));
        loop.advance(0.05);
        ASSERT_EQ(ZVApp::ZV_LOGGED_IN, app().GetLoginState());
    }
    // A composer that passes every check: online, signed in, verified, a
    // sender, one file, a name and a recipient.
    ComposerWndController& readyComposer()
    {
        // The connection comes before the login, because going offline signs the client out. The
        // loop over the send checks calls this once per case, so whatever a case spoils has to be
        // set right again here.
        setReachable(true);
        signedIn();
        app().SetNodeVerified(true);
        defaults->setValue("kEmailName", plat::SettingValue::text("Ann"));
        defaults->setValue("kEmailAddress", plat::SettingValue::text("ann@example.com"));
        write(files + "/notes.txt", "some notes");
        ComposerWndController& c = ComposerWndController::instance(host);
        c.showWindowWithFiles({files + "/notes.txt"});
        // The package name is filled in by posted work: a single file lends its own name, here
        // notes.txt. Without this run the composer would be handed out without a name and fail
        // that check.
        loop.runPosted();
        c.recipients = "bob@example.com";
        return c;
    }
    // Returns a copy of the list, so an earlier result does not grow with later sends. The newest
    // record stands first, which is why tests read front().
    std::vector<S*> sent() { return *app().GetTransfers(S::ZV_SENT); }
    // Joins title and text as "title | text", so one comparison covers both. Without an alert the
    // result is empty.
    std::string lastAlert() const
    {
        return alerts.shown.empty() ? std::string() : alerts.shown.back().alert.messageText + " | " +
                                                          alerts.shown.back().alert.informativeText;
    }

    RecordingComposerHost host;
    std::string files;
};

TEST_F(ComposerTest, AFolderAndAFileBecomeOnePackageWithoutEmptyHiddenOrLinkedFiles)
{
    const std::string photos = files + "/Photos";
    mkdir(photos.c_str(), 0755);
    write(photos + "/a.jpg", std::string(3000, 'j'));
    write(photos + "/.DS_Store", "meta");
    write(photos + "/empty.txt", "");
    write(root + "/outside.txt", "not in the folder");
    // The target has content, so being a link is the one reason for it to stay out of the package.
    ASSERT_EQ(0, symlink((root + "/outside.txt").c_str(), (photos + "/link.txt").c_str()));
    write(files + "/top.txt", "top");
    setReachable(true);
    signedIn();
    defaults->setValue("kEmailName", plat::SettingValue::text("Ann"));

    const std::string path = bridge->createPackage({photos, files + "/top.txt", files + "/missing"}, "Trip", "d", 3,
                                                   "PNG", {}, "s", "m", "pw", 1, "tok");
    // Six candidates go in: four in Photos, top.txt and a path that does not exist. Two come out,
    // and the missing path is dropped without failing the package.
    ASSERT_EQ(2u, ci.packaged.size());
    // The second value is the name inside the package, which starts at the dropped folder itself;
    // the first is the full path on disk.
    EXPECT_EQ(L"Photos/a.jpg", ci.packaged[0].second);
    EXPECT_EQ(ZVDesktopApp::FromUtf8(photos + "/a.jpg"), ci.packaged[0].first);
    EXPECT_EQ(L"top.txt", ci.packaged[1].second);
    // Attributes: the name with its zero byte, the thumbnail as it came.
    const unsigned n = ci.nextTorrent - 1;
    // The explicit length of 5 keeps the zero byte; built from the bare literal, the string would
    // end after "Trip". The number n is the one just handed out, one below the facade's next.
    EXPECT_EQ(std::string("Trip\0", 5), ci.attributes[n]["packageName"]);
    EXPECT_EQ(std::string("Trip\0", 5), libZelvoController::getTorrentAttribute(n, "packageName"));
    EXPECT_EQ("PNG", ci.attributes[n]["thumbnail"]);
    // Both names come from the sender name set above: for a new package the packager and the
    // forwarder are the same person.
    EXPECT_EQ("Ann", libZelvoController::getLocalTorrentAttribute(n, "forwarder"));
    EXPECT_EQ("Ann", libZelvoController::getLocalTorrentAttribute(n, "packager"));
    // An attribute that was not set reads as an empty string, in the torrent's attributes and in
    // the local ones.
    EXPECT_EQ("", libZelvoController::getTorrentAttribute(n, "nothing"));
    EXPECT_EQ("", libZelvoController::getLocalTorrentAttribute(n, "nothing"));
    EXPECT_EQ(1u, count(ci.calls, "setPassword pw " + std::to_string(n)));
    // A link, not a publisher upload: no token for the facade.
    EXPECT_EQ(0u, count(ci.calls, "setPublishToken tok " + std::to_string(n)));
    // The sent list shows it packaging, counterpart "Web".
    ASSERT_EQ(1u, sent().size());
    S* r = sent()[0];
    EXPECT_EQ(L"Web", r->m_counterpart);
    EXPECT_EQ(S::ZV_PACKAGING, r->m_state);
    EXPECT_EQ(2u, r->m_files.size());
    EXPECT_EQ(1u, r->m_sendType);
    EXPECT_TRUE(r->m_sendToWeb);
    EXPECT_EQ(n, r->m_torrentNumber);

    // A second package of the same name gets a file of its own.
    const std::string again = bridge->createPackage({files + "/top.txt"}, "Trip", "", 1, "", {"bob@example.com"}, "",
                                                    "", "", 4, "tok");
    EXPECT_NE(path, again);
    EXPECT_EQ(".zelvo", path.substr(path.size() - 6));
    // Send type 4 decides the label even though a recipient was given.
    EXPECT_EQ(L"Publisher", sent().front()->m_counterpart);
    EXPECT_EQ(1u, count(ci.calls, "setPublishToken tok " + std::to_string(n + 1)));
    // A channel upload hands its token on as well, under the Web label.
    bridge->createPackage({files + "/top.txt"}, "Item", "", 1, "", {}, "", "", "", 3, "chan");
    EXPECT_EQ(1u, count(ci.calls, "setPublishToken chan " + std::to_string(n + 2)));
    EXPECT_EQ(L"Web", sent().front()->m_counterpart);
    EXPECT_EQ("chan", sent().front()->m_publishToken);
    // A name with a path in it stays in the data folder.
    const std::string odd = bridge->createPackage({files + "/top.txt"}, "../../x", "", 1, "", {}, "", "", "", 1, "");
    // Compares the two paths up to their last slash: "../../x" did not climb out of the directory
    // that holds the first package.
    EXPECT_EQ(path.substr(0, path.rfind('/')), odd.substr(0, odd.rfind('/')));
}

TEST_F(ComposerTest, AForwardOfAPackagePeersHoldIsCompleteAtOnce)
{
    // The model mails a forward only with a sender: the account's profile.
    libZelvoController::loginWithUser("ann@example.test", "pw");
    model().post(ZVCoreMsg_createUserProfileResult(nullptr, ZV_OK, "ann@example.test", "Ann", 7, "ann@example.test"));
    loop.advance(0.05);
    ZVCiTransferRecord rec;
    // Sizes arrive in bytes and are kept in whole KB: 10 * 1024 + 5 = 10245 bytes gives 10, the
    // rest is dropped. The file's 4096 bytes give 4.
    rec.totalSize = 10 * 1024 + 5;
    rec.files.push_back(ZVCiPackageFile{L"a.jpg", L"/in/a.jpg", 4096});
    ci.transfers[9] = rec;
    // Parts per thousand held by peers. The forward takes this value as its upload progress, and
    // 1000 makes it complete with nothing left to upload.
    ci.peerPerMille[9] = 1000;
    addRecord(9, S::ZV_SENT, S::ZV_COMPLETE);
    bridge->forwardPackage(9, "Trip", "", {}, "", "", 1);
    S* r = sent().front();
    EXPECT_EQ(L"Web/IM", r->m_counterpart);
    EXPECT_EQ(1000u, r->m_uploadProgress);
    EXPECT_EQ(S::ZV_COMPLETE, r->m_state);
    EXPECT_TRUE(r->m_forwarded);
    EXPECT_EQ(10u, r->m_size);
    // The forward shares torrent number 9 with the record added above, so it takes the next
    // transfer id; the forward after it gets 3.
    EXPECT_EQ(2u, r->m_transferId);
    ASSERT_EQ(1u, r->m_files.size());
    EXPECT_EQ(4u, r->m_files[0].GetSizeKB());

    // Half held by peers: active; recipients name the counterpart.
    ci.peerPerMille[9] = 500;
    bridge->forwardPackage(9, "Trip", "", {"a@example.com", "b@example.com"}, "", "", 0);
    EXPECT_EQ(L"a@example.com, b@example.com", sent().front()->m_counterpart);
    EXPECT_EQ(S::ZV_ACTIVE, sent().front()->m_state);
    EXPECT_EQ(3u, sent().front()->m_transferId);
    // An unknown package: nothing.
    const size_t before = sent().size();
    bridge->forwardPackage(77, "x", "", {}, "", "", 0);
    EXPECT_EQ(before, sent().size());
}

// Each check in its order: the first failing one speaks, nothing is sent.
TEST_F(ComposerTest, TheSendChecksRunInOrderEachWithItsAlert)
{
    // One way to spoil a ready composer, and the single reaction it must draw.
    struct Case {
        const char* what;
        // Runs after readyComposer(), so it overrides a value that was good until then.
        std::function<void(ComposerWndController&)> change;
        std::string expected;   // the alert, or a host action
    };
    const std::string forbidden =
        "Error | The package name may not contain any of these characters: < > : \" \\ | ? or begin or end with a .";
    // Apart from the offline entry, each one gives the send a single reason to fail. The size
    // entry is 1024 * 1048576 + 1 = 1073741825 bytes, one more than a limit of 1024 MB allows.
    const std::vector<Case> cases = {
        {"no sender address", [&](ComposerWndController&) { defaults->setValue("kEmailAddress", plat::SettingValue::text("")); },
         "senderIdentity"},
        {"no sender name", [&](ComposerWndController&) { defaults->setValue("kEmailName", plat::SettingValue::text("")); },
         "senderIdentity"},
        {"sender address invalid",
         [&](ComposerWndController&) { defaults->setValue("kEmailAddress", plat::SettingValue::text("ann")); },
         "Invalid Email Address. | ann is not a valid email address, try again."},
        {"forbidden character", [](ComposerWndController& c) { c.name = "a?b"; }, forbidden},
        {"name ends with a dot", [](ComposerWndController& c) { c.name = "trip."; }, forbidden},
        {"one byte over the limit",
         [](ComposerWndController&) { ComposerWndController::setPackageSize(1024ull * 1048576 + 1); },
         "Package Too Large. | Package size has exceeded 1.0GB. This is currently the limit of your Zelvo account. "
         "Please remove some files and try again."},
        {"no name", [](ComposerWndController& c) { c.name.clear(); },
         "Error | Please enter a package name for the files you are sending."},
        {"no title in Upload",
         [](ComposerWndController& c) {
             c.setSendType(ComposerWndController::Upload);
             c.name.clear();
         },
         "Error | Please enter a title for the item you are uploading."},
        {"no files", [](ComposerWndController& c) { c.files.clear(); },
         "No Files Added. | Please add at least one file or folder to the list."},
        {"a recipient that is no address", [](ComposerWndController& c) { c.recipients = "bob@example.com,,nobody"; },
         "Invalid Email Address. | nobody is not a valid email address, try again."},
        // The blanks after a comma belong to no address; the rest is checked whole.
        {"a blank before an address", [](ComposerWndController& c) { c.recipients = "bob@example.com, carl"; },
         "Invalid Email Address. | carl is not a valid email address, try again."},
        {"a name around an address",
         [](ComposerWndController& c) { c.recipients = "bob@example.com, Bob Smith <bob@example.test>"; },
         "Invalid Email Address. | Bob Smith <bob@example.test> is not a valid email address, try again."},
        {"no recipients", [](ComposerWndController& c) { c.recipients = ",,"; },
         "No recipients were specified. | Please enter at least one or more recipients."},
        // Last: going offline signs the client out.
        {"offline, and no files either (the first check)",
         [&](ComposerWndController& c) {
             // Two faults at once show the order: the alert is the one about the connection, so
             // that check runs ahead of the one for files.
             c.files.clear();
             setReachable(false);
         },
         "You are not connected to the internet. | You must be online to use this feature. Please check your "
         "internet connection and try again."},
    };
    for (const auto& k : cases) {
        ComposerWndController& c = readyComposer();
        // A case that began signed out would be stopped for that reason and prove nothing about
        // its own check.
        ASSERT_TRUE(libZelvoController::isLoggedIn()) << k.what;
        // Cleared after readyComposer() and before the change, so that what is read below comes
        // from this case alone.
        alerts.shown.clear();
        host.log.clear();
        ci.calls.clear();
        const size_t before = sent().size();
        k.change(c);
        c.actionSend();
        // A check speaks either through the host or through an alert. With no host entry the last
        // alert is the answer.
        const std::string got = host.log.empty() ? lastAlert() : host.log.back();
        EXPECT_EQ(k.expected, got) << k.what;
        EXPECT_EQ(before, sent().size()) << k.what;
        // A refused send leaves the same composer open, so the user can correct the field and try
        // again.
        EXPECT_EQ(ComposerWndController::current(), &c) << k.what;
    }
}

TEST_F(ComposerTest, ASendHandsTheBridgeTheCheckedValues)
{
    ComposerWndController& c = readyComposer();
    write(files + "/b.jpg", "picture");
    write(files + "/c.mov", "movie");
    // The order matters: the thumbnail is asked for the first movie or picture in the list, here
    // c.mov, and neither for the text file before it nor for b.jpg after it.
    c.files = {files + "/notes.txt", files + "/c.mov", files + "/b.jpg"};
    c.calculatePackageSize();
    loop.runPosted();
    // Set after the posted work, which could otherwise empty the name again because the list now
    // holds several files.
    c.name = "Trip";
    // With a limit of 3 the empty entry counts: the fourth, bad, is dropped.
    ci.subscriptionParams["maxEmailRecipients"] = "3";
    c.getSubLimits();
    // Splitting at the commas gives four entries. The first three are kept, the empty one among
    // them is skipped, and two addresses remain for the counterpart.
    c.recipients = "bob@example.com,,carl@example.com,not an address";
    // Longer than a message may be: the record below holds the first 2600 characters' worth of the
    // 3000.
    c.message = std::string(3000, 'm');
    c.actionSend();
    ASSERT_EQ(std::vector<std::string>({"movie c.mov", "closed"}), host.log);
    // The composer raised no alert of its own. (This fixture's model knows
    // no sender address, so the send itself fails and tells the sender.)
    for (const auto& a : alerts.shown)
        EXPECT_EQ("Send email failed!", a.alert.messageText);
    S* r = sent().front();
    EXPECT_EQ(L"bob@example.com, carl@example.com", r->m_counterpart);
    EXPECT_EQ(2600u, r->m_message.size());
    EXPECT_EQ(3u, ci.packaged.size());
    EXPECT_EQ("PNG", ci.attributes[r->m_torrentNumber]["thumbnail"]);
}

TEST_F(ComposerTest, AnUnverifiedComputerPassesTheCaptchaFirst)
{
    ComposerWndController& c = readyComposer();
    // Has to follow readyComposer(), which marks the computer as verified.
    app().SetNodeVerified(false);
    c.files.clear();   // would fail a check, but the captcha comes before
    c.actionSend();
    ASSERT_EQ(std::vector<std::string>({"captcha"}), host.log);
    // Giving up the captcha ends the attempt: no check runs, so even the empty file list raises no
    // alert.
    host.captchaEnd(0);
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_FALSE(app().IsNodeVerified());

    c.files = {files + "/notes.txt"};
    c.actionSend();
    // Passing it marks the computer as verified and carries on with the waiting send; actionSend()
    // is not called a second time.
    host.captchaEnd(1);
    EXPECT_TRUE(app().IsNodeVerified());
    // Looks at the last entry alone, since the log still holds both captcha requests.
    EXPECT_EQ("closed", host.log.back());
    // Verified now: no second captcha.
    ComposerWndController& d = readyComposer();
    host.log.clear();
    d.actionSend();
    EXPECT_EQ(std::vector<std::string>({"closed"}), host.log);
}

TEST_F(ComposerTest, ThumbnailRectangles)
{
    // The picture is scaled into a box of 100 by 75 and centred. 200 x 100 is halved to 100 x 50,
    // and half of the 25 left over, cut to a whole number, gives the top edge 12.
    EXPECT_EQ(ui::Rect(0, 12, 100, 50), ComposerWndController::thumbnailRect(200, 100));
    // Here the height decides: 75 / 200 makes the width 37.5, cut to 37, and half of the remaining
    // width gives the left edge 31. In the last case the proportions match the box, so no margin
    // is left.
    EXPECT_EQ(ui::Rect(31, 0, 37, 75), ComposerWndController::thumbnailRect(100, 200));
    EXPECT_EQ(ui::Rect(0, 0, 100, 75), ComposerWndController::thumbnailRect(400, 300));
}

TEST_F(ComposerTest, LimitsAndSizeTexts)
{
    struct Case {
        // The parameters' texts as the subscription supplies them; an empty one means that the
        // parameter is not set at all.
        std::string recipients, size;
        std::uint32_t maxEmail;
        std::int32_t maxPackage;
    };
    // The package limit comes in bytes and is kept in MB: 2147483648 / 1048576 = 2048, and 1000
    // bytes give 0. Blanks around the number do no harm, while "1.5e9" is not taken as a number
    // and leaves the default of 1024. For recipients, both "0" and "abc" fall back to 25.
    const std::vector<Case> cases = {
        {"", "", 25, 1024},
        {"0", "2147483648", 25, 2048},
        {"abc", " 2147483648 ", 25, 2048},
        {"40", "1.5e9", 40, 1024},
        {"40", "1000", 40, 0},
    };
    ComposerWndController& c = ComposerWndController::instance(host);
    for (const auto& k : cases) {
        // One composer serves all the cases, so the 1024 expected right after a 2048 also shows
        // that getSubLimits() returns to the default and does not keep the last limit.
        ci.subscriptionParams.clear();
        if (!k.recipients.empty())
            ci.subscriptionParams["maxEmailRecipients"] = k.recipients;
        if (!k.size.empty())
            ci.subscriptionParams["maxPackageSize"] = k.size;
        c.getSubLimits();
        EXPECT_EQ(k.maxEmail, c.maxEmail) << k.recipients;
        EXPECT_EQ(k.maxPackage, c.maxPackage) << k.size;
    }
    // MB are divided by 1024 and shown with at most one decimal: 1024 gives 1, 1536 gives 1.5, and
    // 100 gives 0.098, rounded to 0.1.
    EXPECT_EQ("Up to 1GB", ComposerWndController::sizeText(0, 1024));
    EXPECT_EQ("Up to 1.5GB", ComposerWndController::sizeText(0, 1536));
    EXPECT_EQ("Up to 0.1GB", ComposerWndController::sizeText(0, 100));
}

TEST_F(ComposerTest, TheNameFollowsTheFilesUntilTheUserTypesOne)
{
    write(files + "/one.txt", "1");
    write(files + "/two.txt", "2");
    ComposerWndController& c = ComposerWndController::instance(host);
    c.showWindowEmpty();
    c.addFile(files + "/one.txt");
    loop.runPosted();
    EXPECT_EQ("one.txt", c.name);
    c.addFile(files + "/two.txt");
    loop.runPosted();
    // One file lends its name to the package; with two there is no obvious name, so the field is
    // emptied for the user to fill.
    EXPECT_EQ("", c.name);
    // Typing: cut to 64 with a beep; end characters go, inner ones stay.
    c.nameTyped(std::string(65, 'n'));
    EXPECT_EQ(std::string(64, 'n'), c.name);
    EXPECT_EQ("beep", host.log.back());
    alerts.shown.clear();
    c.nameTyped("Trip:");
    EXPECT_EQ("Trip", c.name);
    c.nameTyped("a:b");
    EXPECT_EQ("a:b", c.name);
    // One alert for each of the two names. The inner colon stays in the field but is still warned
    // about, and it is among the characters the send check refuses.
    EXPECT_EQ(2u, alerts.shown.size());
    // Removing every file empties a typed name too.
    c.files.clear();
    c.calculatePackageSize();
    loop.runPosted();
    EXPECT_EQ("", c.name);
    // A vanished file leaves the list.
    c.files = {files + "/gone.txt", files + "/one.txt"};
    c.calculatePackageSize();
    // List and size are read straight after the call, with no posted work in between: one.txt
    // remains with its single byte.
    EXPECT_EQ(std::vector<std::string>({files + "/one.txt"}), c.files);
    EXPECT_EQ(1u, ComposerWndController::packageSize());
}

TEST_F(ComposerTest, TheCaptchaSheetLoadsItsPageAndEndsOnTheSuccessAddress)
{
    // This setting supplies the node id that the page address carries as its query.
    defaults->setValue("kUUID", plat::SettingValue::text("node7"));
    model().post(ZVCoreMsg_createLoginResult(reinterpret_cast<void*>(ZVApp::LOGIN_COOKIE), ZV_OK, nullptr, true));
    ui::FakeWebView web;
    // End codes in the order they arrive, so a sheet that ended twice would show as an extra
    // entry.
    std::vector<int> ends;
    {
        CaptchaWndController captcha(web);
        EXPECT_TRUE(web.loaded.empty());   // nothing before its own sheet
        captcha.beginSheet([&](int code) { ends.push_back(code); });
        ASSERT_EQ(1u, web.loaded.size());
        EXPECT_EQ(CaptchaWndController::pageAddress(app().GetCaptchaAddress(), "node7"), web.loaded[0]);
        EXPECT_EQ("http://127.0.0.1:9/Captcha?nodeId=node7",
                  CaptchaWndController::pageAddress("http://127.0.0.1:9/Captcha", "node7"));
        // OK submits the page's form and does not end the sheet; the address of the page that
        // answers decides that.
        captcha.actionOK();
        EXPECT_EQ(std::vector<std::string>({"captchaForm"}), web.submitted);
        // A wrong answer's page: the sheet stays.
        web.loaded.push_back("http://127.0.0.1:9/Captcha?action=retry");
        // The page change is played by hand: the address joins the loaded ones, and the handler is
        // told that a load finished there.
        web.handler(true, 200, web.url());
        EXPECT_TRUE(ends.empty());
        web.loaded.push_back("http://127.0.0.1:9/Captcha?action=success");
        web.handler(true, 200, web.url());
        web.handler(true, 200, web.url());   // a sub-frame after it: ended once
        EXPECT_EQ(std::vector<int>({1}), ends);
        // A page's own window opens in the browser, a file address never.
        web.newWindow("http://127.0.0.1:9/help");
        web.newWindow("file:///etc/passwd");
        EXPECT_EQ(std::vector<std::string>({"url:http://127.0.0.1:9/help"}), shell.opened);
        // A sheet that has ended can begin again on the same controller. Cancelling reports 0,
        // behind the 1 of the first run.
        captcha.beginSheet([&](int code) { ends.push_back(code); });
        captcha.actionCancel();
        EXPECT_EQ(std::vector<int>({1, 0}), ends);
    }
}

TEST_F(ComposerTest, TheSenderIdentityIsStoredUpTo64CharactersAndRefreshesTheComposer)
{
    ComposerWndController& c = ComposerWndController::instance(host);
    c.showWindowEmpty();
    EXPECT_EQ("[ Click to enter your email address ]", c.senderLine);
    EXPECT_FALSE(EditEmailWndController::actionOK(std::string(65, 'n'), "ann@example.com"));
    EXPECT_EQ("Error", alerts.shown.back().alert.messageText);
    EXPECT_FALSE(EditEmailWndController::actionOK("Ann", std::string(65, 'a')));
    // Neither refused call stored anything, not even the valid address that came with the long
    // name.
    EXPECT_EQ("", defaults->stringForKey("kEmailAddress"));
    EXPECT_TRUE(EditEmailWndController::actionOK(std::string(64, 'n'), "ann@example.com"));
    // The composer was not passed in, yet its sender line has changed: storing the identity
    // refreshes the open composer.
    EXPECT_EQ(std::string(64, 'n') + " (ann@example.com)", c.senderLine);
    // An empty address is stored as empty.
    EXPECT_TRUE(EditEmailWndController::actionOK("Ann", ""));
    // The address decides what is shown: without one the prompt returns, although a name is
    // stored.
    EXPECT_EQ("[ Click to enter your email address ]", c.senderLine);
}

TEST_F(ComposerTest, ALinkDoesNotDiscardADraftUnlessTheUserSaysSo)
{
    int asked = 0;
    bool discard = false;
    // Captures both variables by reference, so setting discard later changes the answer of this
    // same callback.
    const auto ask = [&] {
        ++asked;
        return discard;
    };
    ComposerWndController* empty = ComposerWndController::instanceForLink(host, ask);
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(0, asked);   // nothing to lose: no question
    // A subject alone is enough to make a draft worth asking about.
    empty->subject = "Holiday";
    // Null tells the caller that the user kept the draft. The open composer is brought forward
    // instead and keeps its contents.
    EXPECT_EQ(nullptr, ComposerWndController::instanceForLink(host, ask));
    EXPECT_EQ(empty, ComposerWndController::current());
    EXPECT_EQ("Holiday", empty->subject);
    EXPECT_EQ(std::vector<std::string>({"forward"}), host.log);
    discard = true;
    // The earlier pointer is not read from here on, because the composer it referred to may have
    // been replaced.
    ComposerWndController* fresh = ComposerWndController::instanceForLink(host, ask);
    ASSERT_NE(nullptr, fresh);
    EXPECT_EQ(2, asked);
    EXPECT_FALSE(fresh->hasDraft());
}

TEST_F(ComposerTest, ForwardingAPackageLocksItsFilesAndADownloadIsPackagedAnew)
{
    ci.passwordProtected.insert(9);
    S* package = addRecord(9, S::ZV_RECEIVED, S::ZV_COMPLETE, L"Trip");
    package->m_size = 3;
    package->m_files.push_back(ZVFileInfo(boost::filesystem::wpath(L"/in/Trip/a.jpg"), 3));
    ComposerWndController& c = ComposerWndController::instance(host);
    c.showWindowForwarded(*package);
    // A forward is marked by the number of the package it passes on. With 0, as for the download
    // below, the files are packaged anew.
    EXPECT_EQ(9u, c.forwardID);
    EXPECT_FALSE(c.filesEditable);
    EXPECT_TRUE(c.hasPassword);
    EXPECT_EQ("Trip", c.name);
    // The list is taken from the record, and this path need not exist here; a vanished file in an
    // ordinary list would be dropped.
    EXPECT_EQ(std::vector<std::string>({"/in/Trip/a.jpg"}), c.files);

    // The lists' forward action opens the composer the same way.
    DesktopWindowBridge windowsBridge(*bridge);
    c.subject = "typed";
    // Until a host is set the bridge has nothing to open a composer with, so the call leaves the
    // typed subject alone.
    windowsBridge.showComposerForwarded(package);   // no composer window yet
    EXPECT_EQ("typed", ComposerWndController::current()->subject);
    windowsBridge.setComposerHost(&host);
    windowsBridge.showComposerForwarded(package);
    EXPECT_EQ("", ComposerWndController::current()->subject);
    EXPECT_EQ(9u, ComposerWndController::current()->forwardID);

    S* download = addRecord(10, S::ZV_RECEIVED, S::ZV_COMPLETE, L"Linux");
    // This flag alone selects the other path: such a download has no package to pass on, so its
    // files become an editable list for a new one and its transfer is suspended.
    download->m_bitTorrent = true;
    ComposerWndController& d = ComposerWndController::instance(host);
    ci.calls.clear();
    d.showWindowForwarded(*download);
    EXPECT_EQ(0u, d.forwardID);
    EXPECT_TRUE(d.filesEditable);
    EXPECT_FALSE(d.hasPassword);
    EXPECT_EQ(1u, count(ci.calls, "suspendTransfer 10"));
}

TEST_F(ComposerTest, DroppedFilesAreListedOnceInDropOrder)
{
    for (const char* f : {"a.txt", "b.txt", "c.txt"})
        write(files + "/" + f, "x");
    ComposerWndController& c = ComposerWndController::instance(host);
    c.showWindowEmpty();
    // The list works on the composer's own files, so drops and removals show in c.files and in the
    // package size.
    FilesAndFolders list(c);
    EXPECT_EQ(0u, list.numberOfRows());
    EXPECT_TRUE(list.acceptDrop({files + "/b.txt", files + "/a.txt"}));
    EXPECT_TRUE(list.acceptDrop({files + "/a.txt", files + "/c.txt"}));   // a.txt again: once
    ASSERT_EQ(3u, list.numberOfRows());
    EXPECT_EQ("b.txt", list.rowName(0));
    EXPECT_EQ("a.txt", list.rowName(1));
    EXPECT_EQ("c.txt", list.rowName(2));
    EXPECT_FALSE(list.acceptDrop({}));
    loop.runPosted();
    EXPECT_EQ(3u, ComposerWndController::packageSize());
    EXPECT_NE(std::string::npos, c.sizeField.find("3"));
    // Removing two rows at once leaves the other.
    list.removeRows({0, 2});
    // Row numbers refer to the list before the removal: of b, a, c the rows 0 and 2 go and a
    // stays. Removing them one by one from the front would shift the last row out of place.
    EXPECT_EQ(std::vector<std::string>({files + "/a.txt"}), c.files);
    // A forwarded package's list takes no drop.
    c.filesEditable = false;
    EXPECT_FALSE(list.acceptDrop({files + "/b.txt"}));
    EXPECT_EQ(1u, list.numberOfRows());
}

} // namespace ZV_UNIT_ID

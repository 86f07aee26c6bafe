/*
 * Calls the dialog functions with a fake presenter in place of real alerts and compares what would
 * have been shown: kind, style, icon, texts and buttons. The test sets the answers beforehand and
 * the presenter records the alerts, so a dialog returns at once and its effects can be read from
 * the return value, the fake shell or the list of exit codes. A sheet differs: its answer comes
 * later, through endSheet. One large table covers the wording, and the tests after it cover what
 * the buttons lead to.
 */
#include <gtest/gtest.h>

#include "DesktopFixture.h"
#include "Dialogs.h"
#include "FakeAlertPresenter.h"

namespace ZV_UNIT_ID {

using ui::AlertSpec;

class DialogsTest : public zvtest::DesktopFixture {
protected:
    void SetUp() override
    {
        // Has to run first, because it saves the context as it was before the test's own pointers
        // went in. If alerts were set earlier, the saved copy would hold it, and TearDown would
        // put back a pointer to a presenter that is about to be destroyed.
        DesktopFixture::SetUp();
        shellContext().alerts = &alerts;
    }
    // Part of the fixture, which gtest makes anew for each test, so alerts and answers from one
    // test don't reach the next.
    ui::FakeAlertPresenter alerts;
};

// One expected alert together with the call that shows it. The table fills the fields by position,
// so a field added in the middle would shift the values of every row.
struct Row {
    // Only names the row in a failure message; the call itself is in show. That is why the two
    // checkForUpdate rows can carry ":YES" and ":NO" to tell them apart.
    const char* selector;
    // Wraps the call with its arguments, so that dialogs with different parameters fit into one
    // table. Whatever the dialog returns is dropped; return values are checked in the next test.
    std::function<void()> show;
    // True for an alert attached to a window, false for one that stands alone. The rows with true
    // are the ones that pass W.
    bool sheet;
    AlertSpec::Style style;
    // The expected image name. Only the canceledTorrent row names one; the others expect it to be
    // empty.
    const char* icon;
    const char* message;
    std::string informative;
    // The order is part of the expectation, since a button's place decides its number: the first
    // is 1000, the second 1001, the third 1002.
    std::vector<std::string> buttons;
};

// No real window, just a non-null value that can be recognised again when the presenter reports
// the parent. It may be passed on and compared, but following it would crash the test.
ui::Window* const W = reinterpret_cast<ui::Window*>(0x1);
const AlertSpec::Style Warn = AlertSpec::Warning;
const AlertSpec::Style Info = AlertSpec::Informational;
const std::vector<std::string> OK = {"OK"};
// "Clear" stands first and so answers 1000, and "Cancel" answers 1001. Swapping them would turn a
// cancel into a clear for callers that go by the number.
const std::vector<std::string> ClearCancel = {"Clear", "Cancel"};

TEST_F(DialogsTest, CatalogueTextsButtonsAndKinds)
{
    // Texts are compared in full, with line breaks and punctuation, so a change in a dialog's
    // wording has to be made here as well. The sample arguments show where a value lands in the
    // text: "2 GB" turns up in "Package size has exceeded 2 GB.", and "ann@" opens its sentence.
    // The "x" given to dialogsDownloadPrompt appears in neither text, so the row also pins down
    // that the argument isn't shown.
    const Row rows[] = {
        {"dialogsUnSupportedOS", [] { Dialogs::dialogsUnSupportedOS(); }, false, Warn, "", "Error!",
         "Zelvo requires Mac OS X 10.3.9 or higher, please upgrade and try again.", {"Quit"}},
        {"dialogsTerminateApplication", [] { Dialogs::dialogsTerminateApplication(W, nullptr); }, true, Warn, "",
         "Do you really wish to quit?",
         "You are currently sending a Package with Zelvo. If you quit before sending is complete, your "
         "recipient(s) will not be able to download this Package. Are you sure you want to quit?",
         {"Quit", "Cancel"}},
        {"dialogsEmptyField", [] { Dialogs::dialogsEmptyField(W); }, true, Warn, "",
         "Some required fields are invalid.", "One or more fields are empty. Please correct and try again.", OK},
        {"dialogsDownloadPrompt", [] { Dialogs::dialogsDownloadPrompt("x"); }, false, Warn, "", "Download",
         "Someone wants to send you a file.", {"Download", "Later", "No Thanks"}},
        {"dialogsResetZelvo", [] { Dialogs::dialogsResetZelvo(); }, false, Warn, "",
         "Are you sure you want to reset Zelvo?",
         "Resetting Zelvo clears the transfers history, and removes application preferences. No transferred "
         "files will be removed. You will need to manually restart Zelvo.",
         {"Reset", "Cancel"}},
        {"dialogOffline", [] { Dialogs::dialogOffline(); }, false, Warn, "", "You are not connected to the internet.",
         "You must be online to use this feature. Please check your internet connection and try again.", OK},
        {"dialogReveal", [] { Dialogs::dialogReveal("/p/app"); }, false, Warn, "",
         "This transfer may contain an application.",
         "The safety of this file cannot be determined and will not be opened directly. Would you like to reveal "
         "this file in finder?",
         {"Reveal", "Cancel"}},
        {"dialogsClearReceivedItem", [] { Dialogs::dialogsClearReceivedItem("Holiday", false); }, false, Warn, "",
         "Clear Received Package?", "Are you sure you want to remove Holiday?", ClearCancel},
        {"dialogsClearSentItem", [] { Dialogs::dialogsClearSentItem(""); }, false, Warn, "", "Clear Sent Package?",
         "This will clear this item from your Sent items. No sent files will be removed from your computer.",
         ClearCancel},
        {"dialogsClearReceivedHistory", [] { Dialogs::dialogsClearReceivedHistory(""); }, false, Warn, "",
         "Clear Received History?",
         "Are you sure you want to clear all downloaded packages in the 'received' list?\n\nOriginal files will "
         "not be deleted from your computer.",
         ClearCancel},
        {"dialogsClearRssHistory", [] { Dialogs::dialogsClearRssHistory(""); }, false, Warn, "",
         "Clear Channel History?",
         "Are you sure you want to clear all downloaded packages in the 'channel' list?\n\nOriginal files will "
         "not be deleted from your computer.",
         ClearCancel},
        {"dialogsClearSentHistory", [] { Dialogs::dialogsClearSentHistory(""); }, false, Warn, "",
         "Clear Sent History?", "This will clear your sent history. No sent files will be removed from your computer.",
         ClearCancel},
        {"dialogsInvalidUsername", [] { Dialogs::dialogsInvalidUsername(W); }, true, Warn, "", "Invalid Username.",
         "Your username may not contain any derivative of the word 'Zelvo' or the tilde character.", OK},
        {"dialogsInvalidEmailAddress", [] { Dialogs::dialogsInvalidEmailAddress("ann@"); }, false, Warn, "",
         "Invalid Email Address.", "ann@ is not a valid email address, try again.", OK},
        {"dialogsEmptyFFArray", [] { Dialogs::dialogsEmptyFFArray(W); }, true, Warn, "", "No Files Added.",
         "Please add at least one file or folder to the list.", OK},
        {"dialogsEmptyRecipients", [] { Dialogs::dialogsEmptyRecipients(W); }, true, Warn, "",
         "No recipients were specified.", "Please enter at least one or more recipients.", OK},
        {"dialogsPackagingFailed", [] { Dialogs::dialogsPackagingFailed(W); }, true, Warn, "", "Packaging Failed.",
         "The packaging process could not complete, if this problem persists please submit a bug report.", OK},
        {"dialogsPackageToLarge", [] { Dialogs::dialogsPackageToLarge(W, "2 GB"); }, true, Warn, "",
         "Package Too Large.",
         "Package size has exceeded 2 GB. This is currently the limit of your Zelvo account. Please remove some "
         "files and try again.",
         OK},
        {"dialogsInvalidPackage", [] { Dialogs::dialogsInvalidPackage(); }, false, Warn, "", "Invalid Zelvo Package.",
         "This Zelvo package has either been removed or is invalid.", OK},
        {"dialogInvalidZelvoFileRss", [] { Dialogs::dialogInvalidZelvoFileRss("http://c/feed"); }, false, Warn, "",
         "Invalid Zelvo File.", "The Zelvo file from the channel:\nhttp://c/feed\nis either invalid or corrupt.", OK},
        {"dialogInvalidZelvoFile", [] { Dialogs::dialogInvalidZelvoFile(); }, false, Warn, "", "Invalid Zelvo File.",
         "This Zelvo file is either invalid or corrupt.", OK},
        {"dialogsinvalidCharacters", [] { Dialogs::dialogsinvalidCharacters(W); }, true, Warn, "",
         "Invalid characters in package name.",
         "The package name cannot contain the following set of characters: < > : \" / \\ |", OK},
        {"dialogsUpgradeAvailable", [] { Dialogs::dialogsUpgradeAvailable(); }, false, Warn, "",
         "A new version of Zelvo is available.",
         "Would you like to install the new version?\nChoosing \"Install\" will exit Zelvo allowing you to upgrade.",
         {"Install", "Cancel", "Later"}},
        {"dialogOldZelvoFile", [] { Dialogs::dialogOldZelvoFile(); }, false, Warn, "", "New Zelvo version needed",
         "This package was sent using a newer version of Zelvo. To open it, you need the new version, too. Go to "
         "www.zelvo.test to get it.",
         {"OK", "Upgrade"}},
        {"dialogEmailError", [] { Dialogs::dialogEmailError(); }, false, Warn, "", "Send email failed!",
         "Could not send email.", OK},
        {"dialogLowDiskSpace", [] { Dialogs::dialogLowDiskSpace(); }, false, Warn, "",
         "Please free some disk space and try again.", "Not Enough Free Disk Space.", OK},
        {"dialogWelcome", [] { Dialogs::dialogWelcome(); }, false, Warn, "", "Register to send. It's free!",
         "Sending big files with Zelvo is not only fun, it's totally free. All you need is a Zelvo account. Click "
         "\"register\" below to get yours in seconds.",
         {"Register", "Cancel", "Already Registered?"}},
        {"dialogGenericError", [] { Dialogs::dialogGenericError("Disk on fire"); }, false, Warn, "", "Error",
         "Disk on fire", OK},
        {"dialogFileNameConflict", [] { Dialogs::dialogFileNameConflict(); }, false, Warn, "", "File Conflict Error",
         "The package you have tried to open has a file that conflicts with the files currently in your packages "
         "folder.\nChoose a new location for this package.",
         OK},
        {"dialogCreateFail", [] { Dialogs::dialogCreateFail(); }, false, Warn, "", "File Create Error",
         "The package you have tried to open has a file that cannot be created (may be caused by an illegal "
         "character in the filename)",
         OK},
        {"dialogsCannotOpenFile", [] { Dialogs::dialogsCannotOpenFile("/d/f.xyz"); }, false, Warn, "",
         "No associated application",
         "No application is associated with /d/f.xyz, or the file has not been fully downloaded yet.", OK},
        {"dialogMoreTransfers", [] { Dialogs::dialogMoreTransfers(); }, false, Warn, "",
         "The files were not deleted since there are other transfers depending on them",
         "Please remove files manually", OK},
        {"dialogConfirmEmail", [] { Dialogs::dialogConfirmEmail(); }, false, Warn, "", "Upgrade complete",
         "Zelvo v0.8\n\nWe've enhanced Zelvo's security. Please verify your profile by clicking the button below.",
         {"Verify Profile"}},
        {"dialogExistingFile", [] { Dialogs::dialogExistingFile(); }, false, Warn, "", "file conflict",
         "This package or a file in it already exists in the download location you have chosen. Please select "
         "another download location and try again.",
         OK},
        {"dialogPrefsRestart", [] { Dialogs::dialogPrefsRestart(); }, false, Warn, "", "Restart Needed.",
         "Advanced settings will not take effect until you restart Zelvo.", OK},
        {"dialogProxyRestart", [] { Dialogs::dialogProxyRestart(); }, false, Warn, "", "Restart Needed.",
         "Proxy authentication will not take effect until you restart Zelvo.", OK},
        {"expiredTorrent", [] { Dialogs::expiredTorrent("Pack"); }, false, Warn, "", "Package expired",
         "Pack\nis no longer available\n\nTo download this package please ask its sender to resend.", OK},
        {"canceledTorrent", [] { Dialogs::canceledTorrent("Pack"); }, false, Warn, "Canceled_Package",
         "Upload canceled by sender",
         "Pack\nhas been canceled by it's sender and is not available to download.\n\nTo download, contact the "
         "sender and ask them to resend.",
         OK},
        {"checkForUpdate:YES", [] { Dialogs::checkForUpdate(true); }, false, Warn, "", "Check for update",
         "A new version of Zelvo is available!\n\nClick to Upgrade button below to download the latest version. "
         "Click \"Open\" when prompted to open or save the Zelvo setup file.",
         {"Upgrade", "Cancel"}},
        {"checkForUpdate:NO", [] { Dialogs::checkForUpdate(false); }, false, Warn, "", "Check for update",
         "You're up to date!\n\nYou've got the latest and greatest version of Zelvo running on your computer. "
         "We'll notify you when a new version is available.",
         OK},
        {"okToGoOffline", [] { Dialogs::okToGoOffline(); }, false, Warn, "", "Sign out?",
         "Do you really wish to sign out? Zelvo is actively transfering files. Signing out will suspend these "
         "transfers.",
         {"Sign out", "Cancel"}},
        {"warnOldSaveFile", [] { Dialogs::warnOldSaveFile(); }, false, Warn, "", "Upgrade update",
         "Please note that packages you've previously sent or received have been cleared from your sent/received "
         "lists in Zelvo as part of the upgrade you've just completed. The files have not been deleted or moved "
         "from their location on your computer, just cleared from the Zelvo lists. Please excuse the "
         "inconvenience. This should not occur again in future upgrades.",
         OK},
        {"badKeyZelvoFileRss", [] { Dialogs::badKeyZelvoFileRss("http://c/feed"); }, false, Warn, "",
         "Invalid Zelvo File", "There was an error in accessing the Zelvo file from the channel:\nhttp://c/feed", OK},
        {"badKeyZelvoFile", [] { Dialogs::badKeyZelvoFile(); }, false, Warn, "", "Invalid Zelvo File",
         "There was an error in accessing the Zelvo file you received. Please cut and paste the URL link from your "
         "email into your browser",
         OK},
        {"emailTooLong", [] { Dialogs::emailTooLong(); }, false, Warn, "", "Error",
         "Email address and Full name each have a limit of 64 characters. Please enter shorter values.", OK},
        {"mustBeOnline", [] { Dialogs::mustBeOnline(); }, false, Warn, "", "Error",
         "You must be online to send files or start a download.", OK},
        {"passwordsMustMatch", [] { Dialogs::passwordsMustMatch(); }, false, Warn, "", "Passwords must match",
         "Both passwords must match and not be empty", OK},
        {"blacklistTorrent", [] { Dialogs::blacklistTorrent("Pack"); }, false, Warn, "", "Package removed",
         "Pack\nhas been taken down due to copyright infringement.\n\nTo learn more about Zelvo's DMCA policy go "
         "to http://www.zelvo.test",
         {"Cancel Download"}},
        {"incorrectPackagePassword", [] { Dialogs::incorrectPackagePassword(); }, false, Warn, "",
         "Password incorrect", "Password is incorrect. Please try again.", OK},
        {"upgradeLock", [] { Dialogs::upgradeLock(); }, false, Warn, "", "Upgrade your account",
         "Package password protection, enables you to require recipients to enter a password before they can "
         "download your files. To use this premium feature you will need to upgrade to a Zelvo Pro account.",
         {"upgrade", "no thanks"}},
        {"needDemoInfo", [] { Dialogs::needDemoInfo(); }, false, Info, "", "Add Channel",
         "This Zelvo Channel requires you to enter your demographic info.", OK},
        {"dialogAlreadySubscribed", [] { Dialogs::dialogAlreadySubscribed("Films", "http://c/films"); }, false, Info,
         "", "Add Channel",
         "You are already subscribed to the channel\n\n    Films\n\nat the URL\n\n    http://c/films", OK},
        {"dialogCannotShare", [] { Dialogs::dialogCannotShare(); }, false, Warn, "", "File Missing - Cannot Share",
         "A file in this package is missing or deleted and the package cannot be shared.", OK},
    };
    for (const Row& r : rows) {
        // The rows share the checks below, so without this a failure would not say which dialog it
        // came from.
        SCOPED_TRACE(r.selector);
        // Emptied for each row, so that the count and index 0 below refer to this row's alert
        // alone.
        alerts.shown.clear();
        // For an alert with a single button, 1001 is a number that no button has. That does no
        // harm here, since the table checks what is shown and not what follows from the answer.
        alerts.answers = {1001};   // not the button that ends the process
        r.show();
        // An ASSERT, because the next line reads element 0. If a dialog shows nothing, or shows
        // two alerts, the test stops at that row; the EXPECTs further down let the remaining rows
        // run.
        ASSERT_EQ(1u, alerts.shown.size());
        const auto& s = alerts.shown[0];
        EXPECT_EQ(r.sheet, s.sheet);
        // The parent is compared for sheets only; for an alert that stands alone, the table makes
        // no statement about it.
        if (r.sheet) {
            EXPECT_EQ(W, s.parent);
        }
        // Warning is the usual style. Just two rows, needDemoInfo and dialogAlreadySubscribed,
        // expect the informational one.
        EXPECT_EQ(r.style, s.alert.style);
        EXPECT_EQ(r.icon, s.alert.icon);
        EXPECT_EQ(r.message, s.alert.messageText);
        EXPECT_EQ(r.informative, s.alert.informativeText);
        // Compares the whole list, so an extra button, a missing one or a changed order fails as
        // well as a changed title.
        EXPECT_EQ(r.buttons, s.alert.buttons);
    }
    // Covers the whole run of rows: with 1001 as the answer, neither the unsupported system alert
    // nor the reset question may have asked for an exit.
    EXPECT_TRUE(exits.empty());
}

TEST_F(DialogsTest, ButtonsComeBackAsNumbersFrom1000)
{
    alerts.answers = {1002};
    // The number comes back unchanged, and 1002 is the third button. That button exists only
    // because the second argument is true; with false, as in the table, the same dialog has just
    // "Clear" and "Cancel".
    EXPECT_EQ(1002, Dialogs::dialogsClearReceivedItem("Pack", true));
    // The at(2) throws if the third button is missing, which gtest reports as a failure, where a
    // plain index would read past the end of the list.
    EXPECT_EQ("Clear and Delete downloaded files", alerts.shown.back().alert.buttons.at(2));
    alerts.answers = {1000};
    // This dialog turns the number into a yes or no: 1000, "Reset", gives true and 1001, "Cancel",
    // gives false.
    EXPECT_TRUE(Dialogs::dialogsResetZelvo());
    alerts.answers = {1001};
    EXPECT_FALSE(Dialogs::dialogsResetZelvo());
    alerts.answers = {1001};
    // Here the number itself is returned, and 1001 stands for "Upgrade". Callers therefore can't
    // treat every second button as a cancel.
    EXPECT_EQ(1001, Dialogs::dialogOldZelvoFile());
    // The comma makes the call run first and drops its result; only then is the help anchor read
    // from the alert just added at the back of the list.
    EXPECT_EQ("downloadprompt", (Dialogs::dialogsDownloadPrompt(""), alerts.shown.back().alert.helpAnchor));

    // The panel sheet reports its button to whoever began it.
    int ended = 0;
    // The answer to a sheet isn't known when this call returns, so it comes through the callback.
    // The lambda writes to a local by reference, which is fine as long as the sheet ends before
    // the test body does.
    Dialogs::dialogsTerminateApplication(W, [&](int b) { ended = b; });
    // Plays the user's click on the second button, "Cancel". The number has to reach the callback
    // unchanged.
    alerts.endSheet(1001);
    EXPECT_EQ(1001, ended);
}

TEST_F(DialogsTest, AlertsThatEndTheProcessAndTheRevealAlert)
{
    alerts.answers = {1000};
    // "Quit" is the only button of this alert, and pressing it asks for an exit with status 0. The
    // fixture's exit function just records the status, so the test can go on.
    Dialogs::dialogsUnSupportedOS();
    EXPECT_EQ(std::vector<int>{0}, exits);

    // A second copy: only then is the alert shown, and its button ends this one.
    exits.clear();
    // With the lock free, the call takes it and shows nothing. The one alert counted below is the
    // one from dialogsUnSupportedOS.
    Dialogs::dialogsIsZelvoRunning();   // the first copy takes the lock
    EXPECT_TRUE(alerts.shown.size() == 1 && exits.empty());
    // Made from the same registry as the fixture's instance, so it finds the lock already taken,
    // as a second process would. A registry of its own would give it a free lock, and no alert
    // would come.
    plat::FakeSingleInstance second(registry);
    // From here on the dialogs see themselves as the second copy. The local object has to stay
    // alive for the later calls in this body; TearDown then empties the services.
    plat::services().instance = &second;
    alerts.answers = {1000};
    Dialogs::dialogsIsZelvoRunning();
    EXPECT_EQ("You have another copy of Zelvo running.", alerts.shown.back().alert.informativeText);
    // The list was cleared after the first exit, so this single 0 comes from the second copy's
    // alert.
    EXPECT_EQ(std::vector<int>{0}, exits);

    Dialogs::dialogQTNotInstalled();   // nothing to miss here
    // Still the two alerts from above, one for the unsupported system and one for the second copy,
    // so the call in between showed none.
    EXPECT_EQ(2u, alerts.shown.size());

    alerts.answers = {1000};
    // Answer 1000 is "Reveal": the path goes to the shell as it was given, and a successful reveal
    // makes no sound.
    Dialogs::dialogReveal("/pkg/Setup.app");
    EXPECT_EQ(std::vector<std::string>{"/pkg/Setup.app"}, shell.revealed);
    EXPECT_EQ(0, shell.beeps);
    // Makes the fake shell report failure, so that the next reveal takes the path on which the
    // dialog beeps.
    shell.succeeds = false;
    alerts.answers = {1000};
    Dialogs::dialogReveal("/pkg/Setup.app");
    EXPECT_EQ(1, shell.beeps);
    // Answer 1001 is "Cancel", so the shell isn't asked at all, although it is still set to fail.
    alerts.answers = {1001};
    Dialogs::dialogReveal("/pkg/Other.app");
    // Two entries: the reveal that worked and the one that failed, since the fake notes the
    // attempt either way. The cancelled one added nothing.
    EXPECT_EQ(2u, shell.revealed.size());
}

TEST_F(DialogsTest, HostOfTheWebSiteAddress)
{
    const std::pair<const char*, const char*> cases[] = {
        {"http://www.zelvo.test", "www.zelvo.test"}, {"https://u:p@zelvo.test:8443/link/x?y", "zelvo.test"},
        {"zelvo.test/x", "zelvo.test"}, {"", ""}, {"http://[::1]:80/", "[::1]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, Dialogs::hostOfAddress(c.first)) << c.first;
}

} // namespace ZV_UNIT_ID

/*
 * Words the client's alerts and shows them through the presenter held in shellContext(). Each
 * method fills an AlertSpec with alert() and passes it to modal(), which returns the pressed
 * button, or to sheet(), which attaches the alert to a window and reports through a callback.
 * Apart from two alerts that end the process and one that reveals a file, the methods only inform
 * or ask, and acting on the answer is up to the caller. The conditions the texts speak of are
 * mostly judged before the call.
 */
#include "Dialogs.h"

#include "Paths.h"
#include "Services.h"
#include "Shell.h"
#include "ShellContext.h"
#include "Utilities.h"

using ui::AlertSpec;

namespace {

// The order of buttons matters: answers are told apart by position, and the first one is what the
// code here tests for. Icon and help anchor are not parameters, so the alerts that need them set
// them on the returned spec.
AlertSpec alert(const std::string& message, const std::string& informative, std::vector<std::string> buttons,
                AlertSpec::Style style = AlertSpec::Warning)
{
    AlertSpec a;
    a.style = style;
    a.messageText = message;
    a.informativeText = informative;
    a.buttons = std::move(buttons);
    return a;
}

// The application's string table has only the English texts so far.
AlertSpec localized(AlertSpec a)
{
    // Returns the spec unchanged. Only three alerts pass through here (second copy running, quit
    // while sending, empty fields), so a translation added at this point would reach just those.
    return a;
}

// Without a presenter the answer is the first button, so callers go on as if the user had pressed
// it: dialogsResetZelvo then returns true, and modalThenExit ends the process. Keep this in mind
// when choosing which button comes first.
int modal(const AlertSpec& a)
{
    ui::AlertPresenter* p = shellContext().alerts;
    return p ? p->runModal(a) : ui::AlertFirstButton;
}

// Without a presenter nothing is shown and onEnd is not called, unlike modal(), which still gives
// an answer. A caller must not count on onEnd for work that has to happen in every case.
void sheet(ui::Window* window, const AlertSpec& a, std::function<void(int)> onEnd = nullptr)
{
    if (ui::AlertPresenter* p = shellContext().alerts)
        p->beginSheet(a, window, std::move(onEnd));
}

// The alerts after which the process cannot go on.
void modalThenExit(const AlertSpec& a)
{
    // Both alerts that come here have a single button, so the first button is the only choice they
    // offer. The exit code is 0, a normal end.
    if (modal(a) == ui::AlertFirstButton)
        shellContext().exitProcess(0);
}

// Shared by the alerts that only need acknowledging. alert() takes its buttons by value, so the
// move in there empties a copy and leaves this list intact.
const std::vector<std::string> ok = {"OK"};

} // namespace

// Cuts the address down step by step, and the order of the steps matters. A part that is absent is
// skipped, so a bare host comes back unchanged and an empty string stays empty.
std::string Dialogs::hostOfAddress(const std::string& address)
{
    std::string rest = address;
    const std::string::size_type scheme = rest.find("://");
    if (scheme != std::string::npos)
        rest = rest.substr(scheme + 3);
    // The path, query and fragment go before the search for '@' and ':', because these may hold
    // such characters too: "host/a@b" must give "host", not "b".
    const std::string::size_type end = rest.find_first_of("/?#");
    if (end != std::string::npos)
        rest = rest.substr(0, end);
    // Drops a user name and password. The last '@' counts, so one inside the password does not end
    // up in the host.
    const std::string::size_type at = rest.rfind('@');
    if (at != std::string::npos)
        rest = rest.substr(at + 1);
    // A colon with a ']' after it belongs to an IPv6 address and not to a port: "[::1]" stays
    // whole, while "[::1]:80" loses only ":80". The brackets stay in the result.
    const std::string::size_type colon = rest.rfind(':');
    if (colon != std::string::npos && rest.find(']', colon) == std::string::npos)
        rest = rest.substr(0, colon);
    return rest;
}

// Does not look at the system version itself; calling it means the check has already failed.
void Dialogs::dialogsUnSupportedOS()
{
    modalThenExit(alert("Error!", "Zelvo requires Mac OS X 10.3.9 or higher, please upgrade and try again.", {"Quit"}));
}

void Dialogs::dialogQTNotInstalled()
{
    // The movie framework this asked for has no counterpart to miss here:
    // thumbnails of movies come with the toolkit, so the alert never shows.
}

// Returns quietly when no other copy is found, so it can be called unconditionally. Otherwise it
// ends this process once the alert is acknowledged.
void Dialogs::dialogsIsZelvoRunning()
{
    if (!Utilities::isAppRunning())
        return;
    modalThenExit(localized(alert("Zelvo", "You have another copy of Zelvo running.", ok)));
}

// The choice arrives in onEnd: the first button means quit, the second means stay. Nothing is
// ended here.
void Dialogs::dialogsTerminateApplication(ui::Window* window, std::function<void(int)> onEnd)
{
    sheet(window,
          localized(alert("Do you really wish to quit?",
                          "You are currently sending a Package with Zelvo. If you quit before sending is complete, "
                          "your recipient(s) will not be able to download this Package. Are you sure you want to quit?",
                          {"Quit", "Cancel"})),
          std::move(onEnd));
}

// Passes no callback, so the caller does not learn when the sheet is closed. The same holds for
// the other sheets below.
void Dialogs::dialogsEmptyField(ui::Window* window)
{
    sheet(window, localized(alert("Some required fields are invalid.",
                                  "One or more fields are empty. Please correct and try again.", ok)));
}

// The argument is not used; the text names no sender. Three answers are possible, and only the
// first accepts the download now.
int Dialogs::dialogsDownloadPrompt(const std::string&)
{
    AlertSpec a = alert("Download", std::string("Someone") + " wants to send you a file.",
                        {"Download", "Later", "No Thanks"});
    a.helpAnchor = "downloadprompt";
    return modal(a);
}

// True only for the first button; any other answer counts as a refusal. The clearing that the text
// describes is left to the caller.
bool Dialogs::dialogsResetZelvo()
{
    return modal(alert("Are you sure you want to reset Zelvo?",
                       "Resetting Zelvo clears the transfers history, and removes application preferences. No "
                       "transferred files will be removed. You will need to manually restart Zelvo.",
                       {"Reset", "Cancel"})) == ui::AlertFirstButton;
}

void Dialogs::dialogOffline()
{
    modal(alert("You are not connected to the internet.",
                "You must be online to use this feature. Please check your internet connection and try again.", ok));
}

// Offers to show the file in its folder instead of opening it, and does so itself when the user
// agrees.
void Dialogs::dialogReveal(const std::string& path)
{
    const int b = modal(alert("This transfer may contain an application.",
                              "The safety of this file cannot be determined and will not be opened directly. Would "
                              "you like to reveal this file in finder?",
                              {"Reveal", "Cancel"}));
    if (b != ui::AlertFirstButton)
        return;
    plat::Shell* shell = plat::services().shell;
    // Both a missing shell and a failed reveal lead in here, so the pointer is tested again before
    // the beep. Without a shell the method ends silently.
    if (!shell || !shell->reveal(path)) {
        if (shell)
            shell->beep();
    }
}

int Dialogs::dialogsClearReceivedItem(const std::string& packageName, bool started)
{
    std::vector<std::string> buttons = {"Clear", "Cancel"};
    // Goes last so that Clear and Cancel keep their positions whether or not the download has
    // started. The third answer can therefore only come back when started is true.
    if (started)
        buttons.push_back("Clear and Delete downloaded files");
    return modal(alert("Clear Received Package?", "Are you sure you want to remove " + packageName + "?", buttons));
}

// Asks only; the argument is unused and the text speaks of "this item" instead.
int Dialogs::dialogsClearSentItem(const std::string&)
{
    return modal(alert("Clear Sent Package?",
                       "This will clear this item from your Sent items. No sent files will be removed from your "
                       "computer.",
                       {"Clear", "Cancel"}));
}

// The first button confirms. The list is emptied by the caller, and the text promises that the
// files themselves stay, so the caller must not delete them.
int Dialogs::dialogsClearReceivedHistory(const std::string&)
{
    return modal(alert("Clear Received History?",
                       "Are you sure you want to clear all downloaded packages in the 'received' list?\n\nOriginal "
                       "files will not be deleted from your computer.",
                       {"Clear", "Cancel"}));
}

int Dialogs::dialogsClearRssHistory(const std::string&)
{
    return modal(alert("Clear Channel History?",
                       "Are you sure you want to clear all downloaded packages in the 'channel' list?\n\nOriginal "
                       "files will not be deleted from your computer.",
                       {"Clear", "Cancel"}));
}

// Same contract as the two questions above, for the sent list.
int Dialogs::dialogsClearSentHistory(const std::string&)
{
    return modal(alert("Clear Sent History?",
                       "This will clear your sent history. No sent files will be removed from your computer.",
                       {"Clear", "Cancel"}));
}

void Dialogs::dialogsInvalidUsername(ui::Window* window)
{
    sheet(window, alert("Invalid Username.",
                        "Your username may not contain any derivative of the word 'Zelvo' or the tilde character.",
                        ok));
}

// Modal rather than a sheet, since it is given no window to attach to. The address is shown
// exactly as it was passed in.
void Dialogs::dialogsInvalidEmailAddress(const std::string& address)
{
    modal(alert("Invalid Email Address.", address + " is not a valid email address, try again.", ok));
}

void Dialogs::dialogsEmptyFFArray(ui::Window* window)
{
    sheet(window, alert("No Files Added.", "Please add at least one file or folder to the list.", ok));
}

void Dialogs::dialogsEmptyRecipients(ui::Window* window)
{
    sheet(window, alert("No recipients were specified.", "Please enter at least one or more recipients.", ok));
}

void Dialogs::dialogsPackagingFailed(ui::Window* window)
{
    sheet(window, alert("Packaging Failed.",
                        "The packaging process could not complete, if this problem persists please submit a bug "
                        "report.",
                        ok));
}

// limit goes into the sentence as it is, so it has to be readable text with its unit, not a bare
// count of bytes.
void Dialogs::dialogsPackageToLarge(ui::Window* window, const std::string& limit)
{
    sheet(window, alert("Package Too Large.",
                        "Package size has exceeded " + limit +
                            ". This is currently the limit of your Zelvo account. Please remove some files and try "
                            "again.",
                        ok));
}

void Dialogs::dialogsInvalidPackage()
{
    modal(alert("Invalid Zelvo Package.", "This Zelvo package has either been removed or is invalid.", ok));
}

// The channel's address stands on a line of its own between the two halves of the sentence.
// dialogInvalidZelvoFile is the variant for a file with no channel to name.
void Dialogs::dialogInvalidZelvoFileRss(const std::string& channelUrl)
{
    modal(alert("Invalid Zelvo File.",
                "The Zelvo file from the channel:\n" + channelUrl + "\nis either invalid or corrupt.", ok));
}

void Dialogs::dialogInvalidZelvoFile()
{
    modal(alert("Invalid Zelvo File.", "This Zelvo file is either invalid or corrupt.", ok));
}

// The escapes in the literal show as one double quote and one backslash. The list is only text: if
// the set of refused characters changes where names are checked, change it here too.
void Dialogs::dialogsinvalidCharacters(ui::Window* window)
{
    sheet(window, alert("Invalid characters in package name.",
                        "The package name cannot contain the following set of characters: < > : \" / \\ |", ok));
}

// Cancel and Later are separate buttons with separate answers, so a caller can treat them
// differently; the first one, Install, is the consent.
int Dialogs::dialogsUpgradeAvailable()
{
    return modal(alert("A new version of Zelvo is available.",
                       "Would you like to install the new version?\nChoosing \"Install\" will exit Zelvo allowing "
                       "you to upgrade.",
                       {"Install", "Cancel", "Later"}));
}

// Here the first button is plain OK and the second asks for the upgrade, the reverse of the other
// upgrade questions. Without a presenter the result is therefore OK, not Upgrade. Only the host of
// the web site address is shown, without scheme, port or path.
int Dialogs::dialogOldZelvoFile()
{
    return modal(alert("New Zelvo version needed",
                       "This package was sent using a newer version of Zelvo. To open it, you need the new version, "
                       "too. Go to " +
                           hostOfAddress(shellContext().webSiteAddress) + " to get it.",
                       {"OK", "Upgrade"}));
}

void Dialogs::dialogEmailError()
{
    modal(alert("Send email failed!", "Could not send email.", ok));
}

void Dialogs::dialogLowDiskSpace()
{
    modal(alert("Please free some disk space and try again.", "Not Enough Free Disk Space.", ok));
}

// The port is the one that could not be used; it is printed in decimal in the headline. The text
// tells the user which functions are lost, so keep it in step with what depends on the local
// server.
void Dialogs::dialogLocalServerPortTaken(unsigned port)
{
    modal(alert("Zelvo could not start its local server on port " + std::to_string(port) + ".",
                "Another program, perhaps Zelvo run by another user of this computer, is using that port. Until "
                "Zelvo is restarted with the port free, or with another one (zelvo --port PORT), packages cannot "
                "be played in your browser and web pages cannot reach Zelvo; sending and receiving still work.",
                ok));
}

// Only the headline is fixed. The caller supplies the explanation, as it does for
// dialogGenericError.
void Dialogs::dialogKeyringUnavailable(const std::string& text)
{
    modal(alert("Zelvo could not use your keyring.", text, ok));
}

// Three answers: register, do nothing, or go on with an existing account. Only the first asks for
// a new one.
int Dialogs::dialogWelcome()
{
    return modal(alert("Register to send. It's free!",
                       "Sending big files with Zelvo is not only fun, it's totally free. All you need is a Zelvo "
                       "account. Click \"register\" below to get yours in seconds.",
                       {"Register", "Cancel", "Already Registered?"}));
}

void Dialogs::dialogGenericError(const std::string& text)
{
    modal(alert("Error", text, ok));
}

void Dialogs::dialogFileNameConflict()
{
    modal(alert("File Conflict Error",
                "The package you have tried to open has a file that conflicts with the files currently in your "
                "packages folder.\nChoose a new location for this package.",
                ok));
}

void Dialogs::dialogCreateFail()
{
    modal(alert("File Create Error",
                "The package you have tried to open has a file that cannot be created (may be caused by an illegal "
                "character in the filename)",
                ok));
}

void Dialogs::dialogsCannotOpenFile(const std::string& path)
{
    modal(alert("No associated application",
                "No application is associated with " + path + ", or the file has not been fully downloaded yet.",
                ok));
}

void Dialogs::dialogMoreTransfers()
{
    modal(alert("The files were not deleted since there are other transfers depending on them",
                "Please remove files manually", ok));
}

void Dialogs::dialogConfirmEmail()
{
    modal(alert("Upgrade complete",
                "Zelvo v0.8\n\nWe've enhanced Zelvo's security. Please verify your profile by clicking the button "
                "below.",
                {"Verify Profile"}));
}

// Offers a single button, so the returned value holds no choice between actions.
int Dialogs::dialogExistingFile()
{
    return modal(alert("file conflict",
                       "This package or a file in it already exists in the download location you have chosen. "
                       "Please select another download location and try again.",
                       ok));
}

void Dialogs::dialogPrefsRestart()
{
    modal(alert("Restart Needed.", "Advanced settings will not take effect until you restart Zelvo.", ok));
}

void Dialogs::dialogProxyRestart()
{
    modal(alert("Restart Needed.", "Proxy authentication will not take effect until you restart Zelvo.", ok));
}

void Dialogs::expiredTorrent(const std::string& packageName)
{
    modal(alert("Package expired",
                packageName + "\nis no longer available\n\nTo download this package please ask its sender to "
                              "resend.",
                ok));
}

// Differs from expiredTorrent in its reason and in carrying an icon of its own, which is set by
// name after the spec is built.
void Dialogs::canceledTorrent(const std::string& packageName)
{
    AlertSpec a = alert("Upload canceled by sender",
                        packageName + "\nhas been canceled by it's sender and is not available to download.\n\nTo "
                                      "download, contact the sender and ask them to resend.",
                        ok);
    a.icon = "Canceled_Package";
    modal(a);
}

// The meaning of the answer depends on the argument: the first button is Upgrade when a newer
// version exists, but a plain OK when there is none. A caller has to look at newVersionExists as
// well before it starts an upgrade.
int Dialogs::checkForUpdate(bool newVersionExists)
{
    if (newVersionExists)
        return modal(alert("Check for update",
                           "A new version of Zelvo is available!\n\nClick to Upgrade button below to download the "
                           "latest version. Click \"Open\" when prompted to open or save the Zelvo setup file.",
                           {"Upgrade", "Cancel"}));
    return modal(alert("Check for update",
                       "You're up to date!\n\nYou've got the latest and greatest version of Zelvo running on your "
                       "computer. We'll notify you when a new version is available.",
                       ok));
}

// The first button agrees to suspend the running transfers. Whether any are running is not checked
// here.
int Dialogs::okToGoOffline()
{
    return modal(alert("Sign out?",
                       "Do you really wish to sign out? Zelvo is actively transfering files. Signing out will "
                       "suspend these transfers.",
                       {"Sign out", "Cancel"}));
}

// keptAs names the place of the damaged list. The text says the list was already kept, so that
// copy must have been made before this call.
void Dialogs::savedTransfersUnreadable(const std::string& keptAs)
{
    modal(alert("Your saved transfers could not be read.",
                "Zelvo could not read the list of the packages you sent and received, nor the copy it keeps of "
                "the list before its last change, so your lists are empty. Your files have not been deleted or "
                "moved. The damaged list was kept as " + keptAs + ".",
                ok));
}

void Dialogs::warnOldSaveFile()
{
    modal(alert("Upgrade update",
                "Please note that packages you've previously sent or received have been cleared from your "
                "sent/received lists in Zelvo as part of the upgrade you've just completed. The files have not "
                "been deleted or moved from their location on your computer, just cleared from the Zelvo lists. "
                "Please excuse the inconvenience. This should not occur again in future upgrades.",
                ok));
}

// Names the channel the file came from; badKeyZelvoFile, for a file that was received, suggests
// the link in the email instead.
void Dialogs::badKeyZelvoFileRss(const std::string& channelUrl)
{
    modal(alert("Invalid Zelvo File",
                "There was an error in accessing the Zelvo file from the channel:\n" + channelUrl, ok));
}

void Dialogs::badKeyZelvoFile()
{
    modal(alert("Invalid Zelvo File",
                "There was an error in accessing the Zelvo file you received. Please cut and paste the URL link "
                "from your email into your browser",
                ok));
}

// The limit of 64 is only words here, and must match the one applied where the values are checked.
void Dialogs::emailTooLong()
{
    modal(alert("Error",
                "Email address and Full name each have a limit of 64 characters. Please enter shorter values.", ok));
}

void Dialogs::mustBeOnline()
{
    modal(alert("Error", "You must be online to send files or start a download.", ok));
}

// One text covers both cases, two different passwords and two empty ones.
void Dialogs::passwordsMustMatch()
{
    modal(alert("Passwords must match", "Both passwords must match and not be empty", ok));
}

// Shows the full web site address, where dialogOldZelvoFile gives just its host. Nothing here
// touches the transfer itself, whatever the button is called.
void Dialogs::blacklistTorrent(const std::string& packageName)
{
    modal(alert("Package removed",
                packageName + "\nhas been taken down due to copyright infringement.\n\nTo learn more about "
                              "Zelvo's DMCA policy go to " +
                    shellContext().webSiteAddress,
                {"Cancel Download"}));
}

void Dialogs::incorrectPackagePassword()
{
    modal(alert("Password incorrect", "Password is incorrect. Please try again.", ok));
}

// The first button asks for the upgrade, the second declines it.
int Dialogs::upgradeLock()
{
    return modal(alert("Upgrade your account",
                       "Package password protection, enables you to require recipients to enter a password before "
                       "they can download your files. To use this premium feature you will need to upgrade to a "
                       "Zelvo Pro account.",
                       {"upgrade", "no thanks"}));
}

// This and the next two channel alerts use the informational style instead of alert()'s default of
// a warning, as they report no failure.
void Dialogs::needDemoInfo()
{
    modal(alert("Add Channel", "This Zelvo Channel requires you to enter your demographic info.", ok,
                AlertSpec::Informational));
}

void Dialogs::dialogAlreadySubscribed(const std::string& title, const std::string& url)
{
    modal(alert("Add Channel",
                "You are already subscribed to the channel\n\n    " + title + "\n\nat the URL\n\n    " + url, ok,
                AlertSpec::Informational));
}

// The age is compared elsewhere; the 13 in the text has to agree with that comparison.
void Dialogs::dialogTooYoungForChannel()
{
    modal(alert("Add Channel", "You must be 13 or older to subscribe to this channel", ok, AlertSpec::Informational));
}

void Dialogs::dialogCannotShare()
{
    modal(alert("File Missing - Cannot Share",
                "A file in this package is missing or deleted and the package cannot be shared.", ok));
}

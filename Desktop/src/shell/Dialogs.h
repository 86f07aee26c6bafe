#pragma once

#include <functional>
#include <string>

#include "Alert.h"

namespace ui {
class Window;
}

// Every alert of the desktop client that is not part of a window of its own.
// Methods that ask something return the pressed button (1000 for the first).
class Dialogs {
public:
    static void dialogsUnSupportedOS();
    static void dialogQTNotInstalled();
    static void dialogsIsZelvoRunning();
    // onEnd gets the pressed button, as the application delegate's alert end did.
    static void dialogsTerminateApplication(ui::Window* window, std::function<void(int)> onEnd);
    static void dialogsEmptyField(ui::Window* window);
    static int dialogsDownloadPrompt(const std::string& unused);
    static bool dialogsResetZelvo();
    static void dialogOffline();
    static void dialogReveal(const std::string& path);
    static int dialogsClearReceivedItem(const std::string& packageName, bool started);
    static int dialogsClearSentItem(const std::string& unused);
    static int dialogsClearReceivedHistory(const std::string& unused);
    static int dialogsClearRssHistory(const std::string& unused);
    static int dialogsClearSentHistory(const std::string& unused);
    static void dialogsInvalidUsername(ui::Window* window);
    static void dialogsInvalidEmailAddress(const std::string& address);
    static void dialogsEmptyFFArray(ui::Window* window);
    static void dialogsEmptyRecipients(ui::Window* window);
    static void dialogsPackagingFailed(ui::Window* window);
    static void dialogsPackageToLarge(ui::Window* window, const std::string& limit);
    static void dialogsInvalidPackage();
    static void dialogInvalidZelvoFileRss(const std::string& channelUrl);
    static void dialogInvalidZelvoFile();
    static void dialogsinvalidCharacters(ui::Window* window);
    static int dialogsUpgradeAvailable();
    static int dialogOldZelvoFile();
    static void dialogEmailError();
    static void dialogLowDiskSpace();
    // The local server's port is held by another program (a second user's
    // copy, say): streaming and the web pages' access are off.
    static void dialogLocalServerPortTaken(unsigned port);
    // The credential store could not read or keep a password (a locked or
    // missing keyring); text says what that means for the user.
    static void dialogKeyringUnavailable(const std::string& text);
    static int dialogWelcome();
    static void dialogGenericError(const std::string& text);
    static void dialogFileNameConflict();
    static void dialogCreateFail();
    static void dialogsCannotOpenFile(const std::string& path);
    static void dialogMoreTransfers();
    static void dialogConfirmEmail();
    static int dialogExistingFile();
    static void dialogPrefsRestart();
    static void dialogProxyRestart();
    static void expiredTorrent(const std::string& packageName);
    static void canceledTorrent(const std::string& packageName);
    static int checkForUpdate(bool newVersionExists);
    static int okToGoOffline();
    static void warnOldSaveFile();
    static void savedTransfersUnreadable(const std::string& keptAs);
    static void badKeyZelvoFileRss(const std::string& channelUrl);
    static void badKeyZelvoFile();
    static void emailTooLong();
    static void mustBeOnline();
    static void passwordsMustMatch();
    static void blacklistTorrent(const std::string& packageName);
    static void incorrectPackagePassword();
    static int upgradeLock();
    static void needDemoInfo();
    static void dialogAlreadySubscribed(const std::string& title, const std::string& url);
    // The age alert of a channel subscription.
    static void dialogTooYoungForChannel();
    static void dialogCannotShare();

    // The host of an address ("www.zelvo.test" of "http://www.zelvo.test:80/x").
    static std::string hostOfAddress(const std::string& address);
};

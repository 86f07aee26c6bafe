#pragma once

// The small windows as the bridge asks for them (the ShellWindows calls of
// the send-to-web, information, interstitial ad, package information and
// proxy windows), so that the client's ShellWindows hands them on as they
// are; and the end of the run, which lets every controller go. Main thread
// only.

#include <string>

class ZVCiCalls;
class ZVTransferState;

class DesktopSheets {
public:
    static void showSendToWeb(const std::string& url);
    static void showInterstitialAd(ZVTransferState* record);
    static void showInformation(const std::string& resource, const std::wstring& title);
    static void showPackageInfoForTransfer(ZVTransferState* record);
    // The proxy sign-in sheet; the preferences window opens it here too.
    static void showProxyAuthPanel();
    // The bug-report form preselecting a category (0 a problem, 1 feedback).
    static void showBugReport(int reportType);
    static void showAbout();
    static void showLogLevels();
    static void releaseAll();
    // The facade's calls the small windows make: the shell's context's when
    // one is installed (a test's), else the running bridge's; null when
    // the engine does not run.
    static ZVCiCalls* facade();
};

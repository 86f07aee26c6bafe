#pragma once

// The bridge between the desktop client and the engine: it starts the
// engine (initCore), signs in and loads the saved transfers 0.1 s later
// (coreDidInitialize), pumps the facade's events into the application model
// every 0.05 s on the main thread, runs the periodic timers and the
// reachability check, keeps the user signed in, and stops everything in
// order (shutdownCore). One instance per process; the windows reach the
// engine only through it. Main thread only, except the reachability check's
// worker, which touches nothing of the bridge.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "RunLoop.h"

class CheckNetData;
namespace plat {
class Reachability;
}
class DesktopEngine;
class DesktopProxy;
class DesktopSession;
class PackageCreator;
class PackageUrlOpener;
class ShellWindows;
class TransferDetails;
class TransferListsView;
class ZVCiCalls;
class ZVDesktopApp;
class ZVTransferState;
struct ZVCiSystemProfile;

class libZelvoController {
public:
    // The notification posted once the engine runs and the first sign-in
    // went out.
    static const char* const CoreDidInitialize;   // "ZVCoreDidInitialize"
    static const char* const EmailChange;         // "ZVEmailChange"
    // Posted by the application delegate when the application quits; the
    // bridge stops the engine on it.
    static const char* const WillTerminate;       // "ApplicationWillTerminate"

    // Starts the engine at once (initCore) and becomes the instance; the
    // engine is not owned and outlives the bridge.
    explicit libZelvoController(DesktopEngine& engine);
    // Stops the engine when shutdownCore has not run yet.
    ~libZelvoController();
    libZelvoController(const libZelvoController&) = delete;
    libZelvoController& operator=(const libZelvoController&) = delete;

    // The bridge of the process, null while none exists.
    static libZelvoController* instance();

    ZVDesktopApp* zvApp() const { return m_zvApp.get(); }
    // The facade's calls; null when the engine did not start or has stopped.
    ZVCiCalls* zvci() const;

    // The windows that the bridge and the callbacks act on (not owned; null
    // while none is installed).
    void setLists(TransferListsView* lists) { m_lists = lists; }
    TransferListsView* lists() const { return m_lists; }
    void setWindows(ShellWindows* windows) { m_windows = windows; }
    ShellWindows* windows() const { return m_windows; }

    static bool isNetReachable();
    bool isStateLoaded();
    // flush, debug, error, info, warn: 0 is off; sizeKB above 0 limits the log.
    static void setLogLevels(long long flush, long long debug, long long error, long long info, long long warn,
                             long long sizeKB);
    void throttleUpload(long long kibPerSecond);

    // The start, the pump and the timers.
    void initCore();
    void coreDidInitialize();
    void processCoreMessages();
    void saveState();
    void checkNet();
    // The way back from the reachability worker to the main thread; the
    // bridge closes it when it goes.
    struct CheckNetHandoff;
    // The worker's body: asks the system about host and hands the answer to
    // the main thread, unless the bridge has gone meanwhile.
    static void checkNetMainMethod(const std::string& host, std::shared_ptr<plat::Reachability> reachability,
                                   std::shared_ptr<CheckNetHandoff> handoff, bool forSilentLogin);
    void checkNetData(const CheckNetData& data);
    // Whether a periodic check is under way: its tick is skipped until the
    // answer came back.
    bool checkingNet() const { return m_runningCheckNet; }
    // The will-terminate step: saves, signs out and stops the engine.
    void shutdownCore();
    bool engineRunning() const { return m_engineRunning; }
    // Whether the stop has begun: nothing starts any more.
    bool shuttingDown() const { return m_shutDown; }
    // Asks the system on the worker thread; the answer reaches checkNetData
    // or, for the silent sign-in, silentLoginAnswer on the main thread.
    void runReachability(bool forSilentLogin);

    bool coreReady() const { return m_coreReady; }
    bool okToShowMainWindow() const { return m_okToShowMainWindow; }
    void setShowMainWindow(bool on) { m_okToShowMainWindow = on; }
    void showMainWindow();
    void updateUserEmail();
    // The sender identity of the settings, as updateUserEmail read it.
    const std::wstring& senderName() const { return m_senderName; }
    const std::string& senderAddress() const { return m_senderAddress; }
    void pauseAllTransfers();
    void resumeAllTransfers();

    // Sign-in and session.
    void signIn();
    void signOut();
    void setSilentLoginTimer();
    void silentLogin();
    bool showLoginError() const { return m_showLoginError; }
    void setShowLoginError(bool on) { m_showLoginError = on; }
    bool receivedProxyError() const { return m_receivedProxyError; }
    void setReceivedProxyError(bool on) { m_receivedProxyError = on; }
    void actionShowProxyAuthPanel();
    void warnOldSaveFile();
    void checkVersion();
    void checkForUpgrade();
    void upgradeAvailable(const std::string& installerPath);
    static void loginWithUser(const std::string& user, const std::string& password);
    // The password of the last sign-in call when it was for user (the
    // desktop callback stores it once the sign-in succeeded).
    bool pendingPassword(const std::string& user, std::string& password) const;
    static bool isLoggedIn();
    static bool isOnline();
    // The host whose reachability tells whether the client is online: the
    // proxy host when the facade has one, else the web site's host.
    std::string reachabilityHost() const;
    // The proxy handed to the facade at the start (empty host: none).
    const std::string& proxyHost() const;
    const std::string& proxyUser() const;
    const std::string& proxyPassword() const;

    // Transfer details, channels, ads and bug reports.
    static std::string timeRemaining(unsigned torNo);
    static std::string timeRemainingExtended(unsigned torNo);
    static std::string getUploadRate(unsigned torNo);
    static bool isTransferringFiles();
    static std::string torrentStates();
    static bool postBugReport(const std::string& summary, const std::string& description, unsigned category,
                              bool withSystemInfo);
    void showSendToWeb(ZVTransferState* record);
    bool showAd(ZVTransferState* record);
    void showTransferError(ZVTransferState* record);
    bool subscribeRss(const std::string& url);

    // Creating and forwarding packages. The thumbnail is PNG bytes (empty:
    // none). Answers the path of the new package file.
    std::string createPackage(const std::vector<std::string>& files, const std::string& name,
                              const std::string& description, std::uint32_t sizeKB, const std::string& thumbnailPng,
                              const std::vector<std::string>& emails, const std::string& subject,
                              const std::string& message, const std::string& password, int sendType,
                              const std::string& token);
    void forwardPackage(unsigned torNo, const std::string& name, const std::string& description,
                        const std::vector<std::string>& emails, const std::string& subject,
                        const std::string& message, int sendType);
    // The bytes of a selection, or a negative facade result when a folder
    // could not be measured.
    static long long getPackageSize(const std::vector<std::string>& paths);
    // The file a new package of that name is written to: in the data folder,
    // never one that a package of the same name already uses.
    static std::string packageFilePath(const std::string& name);
    static void setThumbnailForPackage(const std::string& png, unsigned torNo);
    static int setTorrentAttribute(unsigned torNo, const std::string& name, const std::string& value);
    static std::string getTorrentAttribute(unsigned torNo, const std::string& name);
    static int setLocalTorrentAttribute(unsigned torNo, const std::string& name, const std::string& value);
    static std::string getLocalTorrentAttribute(unsigned torNo, const std::string& name);

    // The facade's two callbacks for system facts.
    static void getSysInfo(ZVCiSystemProfile& profile);
    static std::string generateGuid();

    // Asks the application to quit through its normal path (the delegate's
    // handler); nothing without one.
    void setTerminateHandler(std::function<void()> handler) { m_terminate = std::move(handler); }
    void requestTerminate()
    {
        if (m_terminate)
            m_terminate();
    }

    // Opening packages: the folder a transfer downloads into from now on
    // (kept as the current torrent folder, and told the facade), and the
    // opener of package URLs that the banner and the links share (not
    // owned; null while none is installed).
    static void setTorrentDirectory(const std::string& folder, unsigned torNo);
    static const std::string& torrentDirectory();
    void setUrlOpener(PackageUrlOpener* opener) { m_urlOpener = opener; }
    PackageUrlOpener* urlOpener() const { return m_urlOpener; }

    // The shell's facade calls answer ZV_OK, or 0 from a facade that counts
    // from 0: neither is a failure code.
    static bool succeeded(int result);
    // A text of the settings; empty without any.
    static std::string stringSetting(const char* key);

    // The timers set, for the tests' timeline (0 when none).
    plat::RunLoop::TimerId silentLoginTimer() const;
    // Draws 0..99 for the interstitial ad; a test replaces it.
    static unsigned (*drawPercent)();

private:
    void stopTimers();
    void silentLoginAnswer(const CheckNetData& data);

    DesktopEngine& m_engine;
    std::unique_ptr<ZVDesktopApp> m_zvApp;
    // Whether the shell's context holds this controller's facade.
    bool m_contextCi = false;
    bool m_receivedProxyError;
    bool m_receivedUnknowSaveVersion;
    bool m_showLoginError;
    bool m_coreReady;
    bool m_okToShowMainWindow;
    bool m_runningCheckNet;
    bool m_engineRunning;
    bool m_shutDown;
    TransferListsView* m_lists;
    ShellWindows* m_windows;
    PackageUrlOpener* m_urlOpener = nullptr;
    std::wstring m_senderName;
    std::string m_senderAddress;
    std::function<void()> m_terminate;
    std::vector<plat::RunLoop::TimerId> m_timers;
    plat::RunLoop::TimerId m_pumpTimer;
    std::uint64_t m_emailObserver;
    std::uint64_t m_terminateObserver;
    // Cleared when the bridge goes, so that a reachability answer arriving
    // later is dropped.
    std::shared_ptr<std::atomic<bool> > m_alive;
    std::shared_ptr<CheckNetHandoff> m_handoff;
    // The proxy the engine was given, and what the bridge does for the
    // sign-in, for the transfer details and for sending; each of these
    // holds the bridge, which holds them.
    std::unique_ptr<DesktopProxy> m_proxy;
    std::unique_ptr<DesktopSession> m_session;
    std::unique_ptr<TransferDetails> m_details;
    std::unique_ptr<PackageCreator> m_sending;
};

/*
 * Starts the engine, drives it from timers on the main thread and takes it down again, while the
 * rest of the client calls in through one bridge object. Construction starts the engine and arms
 * two one-shot timers: one finishes the start with sign-in, saved transfers and the main window,
 * the other pumps engine events and re-arms itself after each turn. Periodic reachability checks
 * run on detached threads that post their answers back to the main loop. Sign-in, transfer details
 * and package creation are handed to helper objects. Static calls that need the bridge find it
 * through a global pointer and have a fallback for when it is null.
 */
#include "libZelvoController.h"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "BackgroundCall.h"
#include "CheckNetData.h"
#include "DesktopEngine.h"
#include "DesktopProxy.h"
#include "DesktopSession.h"
#include "Dialogs.h"
#include "KeyChain.h"
#include "NotificationCenter.h"
#include "PackageCreator.h"
#include "PackageUrlOpener.h"
#include "Paths.h"
#include "Reachability.h"
#include "Services.h"
#include "Shell.h"
#include "ShellContext.h"
#include "ShellWindows.h"
#include "SysInfo.h"
#include "TransferDetails.h"
#include "TransferListsView.h"
#include "UserDefaults.h"
#include "ZVUpgrader.h"
#include "Utilities.h"
#include "ZVAppCi.h"
#include "ZVAppRest.h"
#include "ZVCiCalls.h"
#include "ZVDesktopApp.h"
#include "ZVLog.h"
#include "ZVRand.h"

// The first is posted by coreDidInitialize. The other two are observed here: EmailChange rereads
// the sender identity, WillTerminate shuts the engine down.
const char* const libZelvoController::CoreDidInitialize = "ZVCoreDidInitialize";
const char* const libZelvoController::EmailChange = "ZVEmailChange";
const char* const libZelvoController::WillTerminate = "ApplicationWillTerminate";

namespace {

// Set by the constructor and cleared by the destructor; the static functions test it for null
// before each use.
libZelvoController* g_zelvoController = nullptr;
// The last answer of a reachability check (main thread only).
bool g_netIsReachable = false;

unsigned drawPercentDefault() { return ZVRand_getRand(100); }


// May be null: the readers below then answer 0, false or an empty text, and initCore skips storing
// the identifier it made.
plat::UserDefaults* defaults() { return plat::services().defaults; }

long long intSetting(const char* key) { return defaults() ? defaults()->integerForKey(key) : 0; }
bool flagSetting(const char* key) { return defaults() && defaults()->boolForKey(key); }

// The folder and its missing parents; a failure is left for the engine's
// start to report.
void makeFolder(const std::string& path)
{
    // The search starts at index 1, so the leading slash does not yield an empty first part.
    // "/home/u/dat" is handled as "/home", "/home/u" and "/home/u/dat"; the last round finds no
    // further slash and returns.
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        const std::string part = at == std::string::npos ? path : path.substr(0, at);
        struct stat st;
        // Folders that exist keep their mode; the ones made here are open to their owner alone.
        if (::stat(part.c_str(), &st) != 0)
            ::mkdir(part.c_str(), 0700);
        if (at == std::string::npos)
            return;
    }
}

} // namespace

// A replaceable function pointer: showAd passes on whatever it holds at that moment, so another
// draw can be put in its place.
unsigned (*libZelvoController::drawPercent)() = drawPercentDefault;

// Both ZV_OK and a plain 0 count as success, so a caller need not know which of the two a call
// reports.
bool libZelvoController::succeeded(int result) { return result == ZV_OK || result == 0; }

std::string libZelvoController::stringSetting(const char* key)
{
    return defaults() ? defaults()->stringForKey(key) : std::string();
}

// Shared by the bridge and every reachability worker, so it lives until the last of them lets go.
// The worker reads loop under the mutex and never touches bridge; the destructor clears both under
// the same mutex.
struct libZelvoController::CheckNetHandoff {
    std::mutex mutex;
    libZelvoController* bridge;   // null once the bridge has gone
    plat::RunLoop* loop;
};

// DesktopSession is built from m_alive, so the flag must be initialized before it. The order of
// the member declarations in the class decides that, not the order of this list.
libZelvoController::libZelvoController(DesktopEngine& engine)
    : m_engine(engine), m_receivedProxyError(false), m_receivedUnknowSaveVersion(false), m_showLoginError(true),
      m_coreReady(false), m_okToShowMainWindow(false), m_runningCheckNet(false), m_engineRunning(false),
      m_shutDown(false), m_lists(nullptr), m_windows(nullptr), m_pumpTimer(0),
      m_emailObserver(0), m_terminateObserver(0), m_alive(std::make_shared<std::atomic<bool> >(true)),
      m_handoff(std::make_shared<CheckNetHandoff>()), m_proxy(new DesktopProxy), m_session(new DesktopSession(*this, m_alive)),
      m_details(new TransferDetails(*this)), m_sending(new PackageCreator(*this))
{
    // The handoff and the global pointer are filled before initCore, so that code running inside
    // the start can already reach the bridge through instance().
    m_handoff->bridge = this;
    m_handoff->loop = plat::services().runLoop;
    g_zelvoController = this;
    g_netIsReachable = false;
    initCore();
    // Observed whether or not the engine started: the stop skips what never ran.
    m_terminateObserver = plat::NotificationCenter::defaultCenter().addObserver(
        WillTerminate, [this](const plat::SettingValue&) { shutdownCore(); });
}

libZelvoController::~libZelvoController()
{
    // The observers go first, so that neither notification calls into a bridge that is being taken
    // apart. WillTerminate has often shut the core down by now, hence the test of m_shutDown.
    plat::NotificationCenter& c = plat::NotificationCenter::defaultCenter();
    c.removeObserver(m_terminateObserver);
    // Still 0 when the engine failed to initialize, because initCore returned before adding this
    // observer.
    if (m_emailObserver)
        c.removeObserver(m_emailObserver);
    if (!m_shutDown)
        shutdownCore();
    // The timer callbacks hold their own reference to this flag and test it before they use the
    // bridge: one that still runs after this point does nothing.
    m_alive->store(false);
    {
        // A worker still waiting for the system hands its answer to nobody.
        std::lock_guard<std::mutex> lock(m_handoff->mutex);
        m_handoff->bridge = nullptr;
        m_handoff->loop = nullptr;
    }
    stopTimers();
    // Left alone when a bridge constructed later has put itself there.
    if (g_zelvoController == this)
        g_zelvoController = nullptr;
}

libZelvoController* libZelvoController::instance() { return g_zelvoController; }

// Null until initialize has succeeded and again once shutdownCore has stopped the engine, so
// callers test it. initCore takes m_engine.calls() directly, since it needs the calls before
// m_engineRunning is set.
ZVCiCalls* libZelvoController::zvci() const { return m_engineRunning ? m_engine.calls() : nullptr; }

// Gives the last stored answer without asking the system; isOnline asks on the spot.
bool libZelvoController::isNetReachable() { return g_netIsReachable; }

bool libZelvoController::isStateLoaded()
{
    ZVCiCalls* ci = zvci();
    return ci && ci->isStateLoaded();
}

void libZelvoController::setLogLevels(long long flush, long long debug, long long error, long long info,
                                      long long warn, long long sizeKB)
{
    // The levels go on in a different order than they come in: error, warn, debug, info.
    ZVLog_logLevels(error != 0, warn != 0, debug != 0, info != 0);
    ZVLog_enableFlush(flush != 0);
    // Zero or less leaves the log's size limit as it is; 512 sets it to 524288 bytes.
    if (sizeKB > 0)
        ZVLog_setLogFileMax(static_cast<unsigned>(sizeKB * 1024));
}

void libZelvoController::throttleUpload(long long kibPerSecond)
{
    if (ZVCiCalls* ci = zvci())
        ci->setMaxUlRate(static_cast<std::uint32_t>(kibPerSecond * 1024));
}

// ---- Start ----

void libZelvoController::initCore()
{
    plat::UserDefaults* d = defaults();
    std::string node = stringSetting("kUUID");
    // Made on the first start and stored, so that later starts give the engine the same
    // identifier. Without a settings object a new one is made each time.
    if (node.empty()) {
        node = Utilities::utilitiesGUID32();
        if (d)
            d->setValue("kUUID", plat::SettingValue::text(node));
    }
    const std::string support = plat::Paths::applicationSupport();
    const std::string data = plat::Paths::join(support, "dat");
    const std::string managed = plat::Paths::join(support, ".managed");
    const std::string certs = plat::Paths::join(data, "cert");
    // The folders are made before the engine is given their paths.
    makeFolder(support);
    makeFolder(data);
    makeFolder(managed);
    makeFolder(certs);
    const std::wstring wideData = ZVDesktopApp::FromUtf8(data);
    m_engine.initApp(wideData, ZVDesktopApp::FromUtf8(certs));

    // The model exists before create(), and calls() and appCalls() are asked for only after it.
    // Keep this order: the facade the model works through comes from the created engine.
    m_zvApp.reset(new ZVDesktopApp(*this));
    m_zvApp->SetGuestWord(shellContext().guestWord);
    m_engine.create();
    ZVCiCalls* ci = m_engine.calls();
    m_zvApp->SetFacade(m_engine.appCalls());

    // Applied before initialize, so that the engine already has the proxy settings when it starts.
    m_proxy->apply(*ci);

    // Every transfer starts out held; the hold lasts until the first sign-in.
    ci->pauseAllTorrents(true);
    ci->setUseSsl(flagSetting("kUseSSLPort"));
    // The port is cut to its low 16 bits: a stored 70000 would arrive as 4464. Without a settings
    // object it is 0.
    const int r = ci->initialize(wideData, static_cast<std::uint16_t>(intSetting("kDefaultPort") & 0xffff),
                                 shellContext().localServerPort,
                                 node);
    // A failed start leaves the bridge alive but idle: m_engineRunning stays false, no timer is
    // armed, and the model stays without a facade. Functions that go through zvci() then do
    // nothing or take their fallback.
    if (!succeeded(r)) {
        m_engine.destroy();
        m_zvApp->SetFacade(nullptr);
        Dialogs::dialogGenericError("Couldn't initialize the core");
        return;
    }
    m_engineRunning = true;
    // The shell's windows (rows, panes, small windows) reach the running
    // facade through the context, unless a test installed its own.
    if (shellContext().ci == nullptr) {
        shellContext().ci = ci;
        // Remembered so that shutdownCore clears the context's pointer only when it was set here.
        m_contextCi = true;
    }
    const std::string base = stringSetting("kBaseAddress");
    // The service named on the command line wins over the stored one.
    if (!base.empty() && shellContext().serviceAddress.empty())
        ci->setBaseAddress(base);
    // Upgrade packages must be signed with the built-in key unless the
    // user's settings name another; one that is no key is refused aloud,
    // and the built-in key stays.
    const std::string upgradeKey = stringSetting("kUpgradeKey");
    if (!upgradeKey.empty() && !ZVUpgrader::setSigningKey(upgradeKey))
        Dialogs::dialogGenericError("The upgrade key in the settings is not an Ed25519 public key of 64 hexadecimal "
                                    "digits: upgrades are checked against the built-in key.");
    // The reports carry the logs: only to a tracker over HTTPS.
    const std::string bugs = stringSetting("kBugReportAddress");
    // The scheme must be in lower case and something must follow it; the length test turns away
    // the bare scheme. Any other text is skipped silently and the engine keeps the address it has.
    if (bugs.compare(0, 8, "https://") == 0 && bugs.size() > 8)
        ci->setBugReportAddress(bugs);
    // Both are static functions, so the engine can call them without a bridge object.
    ci->setProfileCallback(&libZelvoController::getSysInfo);
    ci->setGuidCallback(&libZelvoController::generateGuid);
    ci->useOldEmail(!m_zvApp->UseSoapEmail());

    plat::RunLoop* loop = plat::services().runLoop;
    std::shared_ptr<std::atomic<bool> > alive = m_alive;
    // Due 0.05 s after the timer of coreDidInitialize below, so that sign-in and loading normally
    // come before the first pumped events. Its id is kept apart from m_timers because it changes
    // with every turn.
    m_pumpTimer = loop->after(0.15, [this, alive] {
        if (*alive)
            processCoreMessages();
    });
    m_timers.push_back(loop->after(0.1, [this, alive] {
        if (*alive)
            coreDidInitialize();
    }));
    m_emailObserver = plat::NotificationCenter::defaultCenter().addObserver(
        EmailChange, [this](const plat::SettingValue&) { updateUserEmail(); });
    m_engine.registerRestHandler(*m_zvApp, Dialogs::hostOfAddress(shellContext().webSiteAddress));
    // The shell answers a page's open and subscribe calls through the
    // dispatcher once it has acted on them.
    if (ZVAppRest* rest = m_engine.rest()) {
        // These closures hold the raw dispatcher pointer, so they must not outlive it:
        // shutdownCore swaps in empty ones before the engine is destroyed.
        ZVDesktopApp::RestAnswers answers;
        answers.open = [rest](uint64_t requestId, ZVTransferState* record, int status, const std::string& callback,
                              const std::string& format) {
            // RestOpenStatus gives 1 for opened content and -1 otherwise; only 1 becomes ZV_OK.
            rest->RestSendOpenStatus(record, requestId, status == 1 ? ZV_OK : ZV_FAILURE, callback, format, 0);
        };
        answers.subscribe = [rest](uint64_t requestId, const std::string& callback, const std::string& format,
                                   bool subscribed, const std::string& channelUrl) {
            rest->RestSendSubscribeStatus(requestId, callback, format, subscribed, channelUrl);
        };
        m_zvApp->SetRestAnswers(answers);
    }
}

void libZelvoController::coreDidInitialize()
{
    // The second half of the start, run once from the loop after the constructor has returned. The
    // timer may fire after a shutdown, and the calls below use zvci() and the model without
    // testing them, so this check has to stay first.
    if (!m_engineRunning || m_shutDown)
        return;
    const std::string user = stringSetting("kZelvoName");
    std::string password;
    // No stored password, or an empty one, means a guest session: the guest word then serves as
    // both name and password.
    if (!KeyChain::getPasswordFromKeychainForService("kZelvoClient", user, password) || password.empty())
        loginWithUser(shellContext().guestWord, shellContext().guestWord);
    else
        loginWithUser(user, password);
    updateUserEmail();

    plat::RunLoop* loop = plat::services().runLoop;
    std::shared_ptr<std::atomic<bool> > alive = m_alive;
    m_timers.push_back(loop->every(10, [this, alive] {
        if (*alive)
            checkNet();
    }));
    // Asked at once as well: until the first answer the network counts as
    // unreachable, and a package sent in the first ten seconds was refused
    // with "You are not connected to the internet."
    checkNet();
    m_timers.push_back(loop->every(30, [this, alive] {
        if (*alive)
            saveState();
    }));
    m_timers.push_back(loop->every(10800000, [this, alive] {
        if (*alive)
            checkVersion();
    }));
    // Loaded after sign-in has been requested; damagedSaveFile is asked only after this, since
    // loading is what reads the saved file.
    zvci()->loadState();
    // Told once the start is over: the alert waits for its answer, and the
    // main window and the pump should not.
    const std::string damaged = zvci()->damagedSaveFile();
    if (!damaged.empty())
        m_timers.push_back(loop->after(0.3, [damaged, alive] {
            if (*alive)
                Dialogs::savedTransfersUnreadable(damaged);
        }));
    setLogLevels(intSetting("kLogFlush"), intSetting("kLogDebug"), intSetting("kLogError"), intSetting("kLogInfo"),
                 intSetting("kLogWarn"), intSetting("kLogSize"));
    // With the limit switched off the stored bandwidth is ignored and 0 is passed. With it on, 50
    // reaches the engine as 51200 bytes per second.
    throttleUpload(flagSetting("kLimitUploadSpeed") ? intSetting("kUploadBandwidth") : 0);
    m_timers.push_back(loop->after(15, [this, alive] {
        if (*alive)
            checkForUpgrade();
    }));
    // Posted before m_coreReady is set, so an observer that runs at once still finds the flag
    // false.
    plat::NotificationCenter::defaultCenter().post(CoreDidInitialize);
    // The URL scheme and the package type are registered by the installed
    // desktop entry; nothing is registered from here.
    m_zvApp->OnUpdateRSSQueue();
    m_coreReady = true;
    // From here on showMainWindow really shows the window; the timer below makes the first such
    // call.
    m_okToShowMainWindow = true;
    m_timers.push_back(loop->after(0.1, [this, alive] {
        if (*alive)
            showMainWindow();
    }));
    // Told once the main window shows; the rest of the client works on.
    if (!m_engine.localServerUp()) {
        const unsigned port = shellContext().localServerPort;
        std::fprintf(stderr, "The local server could not listen on port %u\n", port);
        m_timers.push_back(loop->after(0.3, [alive, port] {
            if (*alive)
                Dialogs::dialogLocalServerPortTaken(port);
        }));
    }
}

void libZelvoController::processCoreMessages()
{
    // The one-shot timer has fired, so its id is dropped and stopTimers will not cancel it.
    m_pumpTimer = 0;
    if (!m_engineRunning || m_shutDown)
        return;
    m_zvApp->ProcessCoreMessages();
    // An event handled during the turn can end in shutdownCore. The dispatcher must then not be
    // asked any more, and no further turn may be armed.
    if (m_shutDown)
        return;
    // Requests pages left waiting past their deadline are answered here
    // too, not only when the next request comes.
    if (ZVAppRest* rest = m_engine.rest())
        rest->ExpirePending();
    // Re-armed after the run: a slow run delays the next one instead of
    // queueing runs.
    std::shared_ptr<std::atomic<bool> > alive = m_alive;
    // A turn that takes 0.2 s is thus followed by the next one 0.25 s after it began.
    m_pumpTimer = plat::services().runLoop->after(0.05, [this, alive] {
        if (*alive)
            processCoreMessages();
    });
}

void libZelvoController::saveState()
{
    if (m_engineRunning && !m_shutDown)
        m_zvApp->SaveAllAttributes();
}

const std::string& libZelvoController::proxyHost() const { return m_proxy->host(); }

const std::string& libZelvoController::proxyUser() const { return m_proxy->user(); }

const std::string& libZelvoController::proxyPassword() const { return m_proxy->password(); }

std::string libZelvoController::reachabilityHost() const
{
    // With a proxy set, the proxy is the host that has to answer, so neither the service nor the
    // web site is looked at.
    if (!m_proxy->host().empty())
        return m_proxy->host();
    // The network is there for the client when the service it signs in to
    // can be reached: the web site's host says nothing of that (and need
    // not resolve at all).
    if (ZVCiCalls* ci = zvci()) {
        std::string host = Dialogs::hostOfAddress(ci->getServiceAddress("FindServices"));
        // An IPv6 literal stands in brackets inside an address; it is passed on without them, so
        // "[::1]" becomes "::1". The length test leaves an empty pair "[]" alone.
        if (host.size() > 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        if (!host.empty())
            return host;
    }
    return Dialogs::hostOfAddress(shellContext().webSiteAddress);
}

void libZelvoController::checkNet()
{
    // One periodic check at a time: when a worker takes longer than the 10 s interval, the ticks
    // in between are dropped instead of starting more threads. checkNetData clears the flag.
    if (m_runningCheckNet)
        return;
    m_runningCheckNet = true;
    runReachability(false);
}

void libZelvoController::runReachability(bool forSilentLogin)
{
    // The host is read here, on the main thread; the worker gets its copy.
    const std::string host = reachabilityHost();
    std::shared_ptr<plat::Reachability> reach = plat::services().reachability;
    if (!reach) {
        // No way to ask: not reachable, answered on the main thread as the
        // worker would.
        std::shared_ptr<CheckNetHandoff> handoff = m_handoff;
        // Posted rather than called directly, so the answer arrives after the caller has returned,
        // just as a worker's would. The bridge may be gone by then, hence the null test.
        plat::services().runLoop->postToMain([handoff, forSilentLogin] {
            libZelvoController* b = handoff->bridge;
            if (b == nullptr)
                return;
            if (forSilentLogin)
                b->silentLoginAnswer(CheckNetData(false, 0));
            else
                b->checkNetData(CheckNetData(false, 0));
        });
        return;
    }
    // The thread copies its arguments, so the host text and the shared objects stay valid for as
    // long as it runs. It is detached and never joined: a slow lookup does not hold up quitting.
    std::thread(&libZelvoController::checkNetMainMethod, host, reach, m_handoff, forSilentLogin).detach();
}

void libZelvoController::checkNetMainMethod(const std::string& host, std::shared_ptr<plat::Reachability> reachability,
                                            std::shared_ptr<CheckNetHandoff> handoff, bool forSilentLogin)
{
    // Asked before the mutex is taken, because the answer can take long and the bridge's
    // destructor waits for the same mutex.
    const bool ok = reachability->isReachable(host);
    const CheckNetData data(true, ok ? CheckNetData::Reachable : 0);
    // Held until the answer has been posted: the destructor cannot clear loop between the test and
    // the call.
    std::lock_guard<std::mutex> lock(handoff->mutex);
    if (handoff->loop == nullptr)
        return;
    // The bridge is read on the main thread only, when the call runs there.
    handoff->loop->postToMain([handoff, data, forSilentLogin] {
        libZelvoController* b = handoff->bridge;
        if (b == nullptr)
            return;
        if (forSilentLogin)
            b->silentLoginAnswer(data);
        else
            b->checkNetData(data);
    });
}

void libZelvoController::checkNetData(const CheckNetData& data)
{
    g_netIsReachable = data.reachable();
    // The two flags are tested first because m_zvApp is gone after shutdownCore. Only a loss while
    // signed in is acted on; when the network returns, just the stored answer changes here.
    if (m_engineRunning && !m_shutDown && m_zvApp->GetLoginState() == ZVApp::ZV_LOGGED_IN && !g_netIsReachable) {
        m_zvApp->Disconnected(ZV_ERR_IO_ERROR);
        if (m_lists)
            m_lists->loadOfflineAdBanner();
    }
    // Cleared whatever the answer was; left set, it would make checkNet turn away every later
    // tick.
    m_runningCheckNet = false;
}

void libZelvoController::shutdownCore()
{
    // Reached from WillTerminate and from the destructor; the second call returns here. The flag
    // is set before any work, so a call that comes in while the steps below run returns too, and
    // timer callbacks that test it stay out.
    if (m_shutDown)
        return;
    m_shutDown = true;
    stopTimers();
    // The workers of channel tests and package fetches end first: quitting
    // never waits out their time-outs, and no answer of theirs comes later.
    BackgroundCall::stopAll();
    if (m_urlOpener)
        m_urlOpener->stopFetches();
    if (m_windows)
        m_windows->updateDockIconWithOfflineStatus(false);
    if (m_engineRunning) {
        ZVCiCalls* ci = m_engine.calls();
        // Saved first, while the engine still runs and the model still has its facade; the logout
        // goes through that facade as well.
        m_zvApp->SaveAllAttributes();
        if (ZVAppCi* session = m_zvApp->GetFacade())
            session->logout(8000, nullptr);
        // From here no REST request reaches the model.
        m_engine.unregisterRestHandler();
        m_zvApp->SetRestAnswers(ZVDesktopApp::RestAnswers());
        if (m_contextCi) {
            shellContext().ci = nullptr;
            m_contextCi = false;
        }
        ci->shutdown();
        // From here zvci() is null. The model's facade is taken away before destroy() so that the
        // model never points into an engine that is gone.
        m_engineRunning = false;
        m_zvApp->SetFacade(nullptr);
        m_engine.destroy();
        m_engine.endApp();
    }
    // The rows let go of the model's records before the model goes: a row
    // refreshed while the application winds down must not read one.
    if (m_lists)
        for (TransferListsView::List l : {TransferListsView::Received, TransferListsView::Sent,
                                          TransferListsView::Channels})
            m_lists->clearSubViews(l);
    // Functions that can still be called after this, such as pauseAllTransfers and isLoggedIn,
    // test m_zvApp for null.
    m_zvApp.reset();
}

void libZelvoController::stopTimers()
{
    // Called by shutdownCore and again by the destructor; the second call finds no timers left to
    // cancel.
    plat::RunLoop* loop = plat::services().runLoop;
    if (loop == nullptr)
        return;
    // The list also holds the ids of one-shot timers that have already fired, so cancel is called
    // for those too.
    for (plat::RunLoop::TimerId t : m_timers)
        loop->cancel(t);
    m_timers.clear();
    if (m_pumpTimer)
        loop->cancel(m_pumpTimer);
    m_pumpTimer = 0;
    m_session->stopSilentLogin();
}

void libZelvoController::showMainWindow()
{
    // A call that comes before the start is over shows nothing and only sets the flag. The window
    // then appears through the timer coreDidInitialize arms, or through the next call.
    if (m_okToShowMainWindow) {
        if (m_lists)
            m_lists->bringMainWindowToFront();
    } else {
        m_okToShowMainWindow = true;
    }
}

void libZelvoController::updateUserEmail()
{
    // The sender identity of the settings; the model takes it with its
    // identity verbs.
    m_senderName = ZVDesktopApp::FromUtf8(stringSetting("kEmailName"));
    // Both members are reread on each EmailChange, even after shutdownCore; by then there is no
    // model left to pass them to.
    m_senderAddress = stringSetting("kEmailAddress");
    // The model mails with it: a guest has no other.
    if (m_zvApp)
        m_zvApp->SetSender(m_senderName, m_senderAddress);
}

void libZelvoController::pauseAllTransfers()
{
    // The model is missing after shutdownCore, and its facade after a failed start; either way
    // there is nothing to pause.
    if (m_zvApp && m_zvApp->GetFacade())
        m_zvApp->PauseAllTransfers();
}

void libZelvoController::resumeAllTransfers()
{
    if (m_zvApp && m_zvApp->GetFacade())
        m_zvApp->ResumeAllTransfers();
}

// ---- Sign-in and session ----

void libZelvoController::signIn() { m_session->signIn(); }

void libZelvoController::signOut() { m_session->signOut(); }

void libZelvoController::setSilentLoginTimer() { m_session->setSilentLoginTimer(); }

void libZelvoController::silentLogin() { m_session->silentLogin(); }

void libZelvoController::silentLoginAnswer(const CheckNetData& data)
{
    // Updates the stored answer as checkNetData does, but leaves m_runningCheckNet alone: a
    // periodic check may still be under way, and its own answer clears that flag.
    g_netIsReachable = data.reachable();
    m_session->silentLoginAnswer(g_netIsReachable);
}

plat::RunLoop::TimerId libZelvoController::silentLoginTimer() const { return m_session->silentLoginTimer(); }

void libZelvoController::loginWithUser(const std::string& user, const std::string& password)
{
    // Static, so it goes through the global pointer even when a member function calls it; without
    // a bridge the request is dropped.
    if (libZelvoController* b = g_zelvoController)
        b->m_session->loginWithUser(user, password);
}

bool libZelvoController::pendingPassword(const std::string& user, std::string& password) const
{
    return m_session->pendingPassword(user, password);
}

void libZelvoController::actionShowProxyAuthPanel()
{
    if (m_windows)
        m_windows->showProxyAuthPanel();
}

void libZelvoController::warnOldSaveFile()
{
    // Warned once per bridge. The flag is set before the dialog opens, so a second report that
    // arrives while it is showing does not open another.
    if (m_receivedUnknowSaveVersion)
        return;
    m_receivedUnknowSaveVersion = true;
    Dialogs::warnOldSaveFile();
}

void libZelvoController::checkVersion() { checkForUpgrade(); }

void libZelvoController::checkForUpgrade()
{
    if (ZVCiCalls* ci = zvci())
        ci->checkUpgradeAvailable();
}

void libZelvoController::upgradeAvailable(const std::string& installerPath)
{
    // The installer is shown in the file manager for the user to run: a
    // downloaded program is never started by the client itself.
    if (Dialogs::dialogsUpgradeAvailable() != 1000)
        return;
    if (plat::Shell* shell = plat::services().shell)
        shell->reveal(installerPath);
    requestTerminate();
}


bool libZelvoController::isLoggedIn()
{
    libZelvoController* b = g_zelvoController;
    // Before the model exists and after shutdownCore this answers false instead of failing.
    return b && b->m_zvApp && b->m_zvApp->GetLoginState() == ZVApp::ZV_LOGGED_IN;
}

bool libZelvoController::isOnline()
{
    libZelvoController* b = g_zelvoController;
    std::shared_ptr<plat::Reachability> reach = plat::services().reachability;
    if (b == nullptr || !reach)
        return false;
    // The calling thread waits here for the system's answer, and the result is not stored:
    // isNetReachable keeps giving the last periodic one.
    return reach->isReachable(b->reachabilityHost());
}

// ---- Transfer details, channels, ads and bug reports ----

std::string libZelvoController::timeRemaining(unsigned torNo)
{
    // Like the queries below, this gives an empty text or false when there is no bridge, so
    // callers need no test of their own.
    return g_zelvoController ? g_zelvoController->m_details->timeRemaining(torNo) : std::string();
}

std::string libZelvoController::timeRemainingExtended(unsigned torNo)
{
    return g_zelvoController ? g_zelvoController->m_details->timeRemainingExtended(torNo) : std::string();
}

std::string libZelvoController::getUploadRate(unsigned torNo)
{
    return g_zelvoController ? g_zelvoController->m_details->uploadRate(torNo) : std::string();
}

bool libZelvoController::isTransferringFiles()
{
    return g_zelvoController && g_zelvoController->m_details->isTransferringFiles();
}

std::string libZelvoController::torrentStates()
{
    return g_zelvoController ? g_zelvoController->m_details->torrentStates() : std::string();
}

bool libZelvoController::postBugReport(const std::string& summary, const std::string& description,
                                       unsigned category, bool withSystemInfo)
{
    return g_zelvoController &&
           g_zelvoController->m_details->postBugReport(summary, description, category, withSystemInfo);
}

void libZelvoController::showSendToWeb(ZVTransferState* record) { m_details->showSendToWeb(record); }

bool libZelvoController::showAd(ZVTransferState* record) { return m_details->showAd(record, drawPercent); }

void libZelvoController::showTransferError(ZVTransferState* record) { m_details->showTransferError(record); }

bool libZelvoController::subscribeRss(const std::string& url) { return m_details->subscribeRss(url); }


// ---- System facts ----

void libZelvoController::getSysInfo(ZVCiSystemProfile& profile)
{
    profile.os = SysInfo::operatingSystemString();
    char version[32];
    // Printed in hexadecimal: a version held as 0x1049 reads "1049", not 4169.
    std::snprintf(version, sizeof version, "%x", SysInfo::systemVersion());
    profile.osVersion = version;
    profile.freeDiskBytes = SysInfo::freeDiskSpace("/");
    profile.cpuType = SysInfo::powerPCTypeString();
    profile.cpuMHz = SysInfo::processorClockSpeedInMHz();
    profile.ramBytes = SysInfo::physicalRamSizeInBytes();
}

std::string libZelvoController::generateGuid()
{
    const std::string uuid = Utilities::utilitiesGUID32();
    std::string out;
    // Drops the hyphens and raises a to f to capitals: "3f-0b" becomes "3F0B". The result stops at
    // 32 characters; a shorter source gives a shorter text, with no padding.
    for (char c : uuid) {
        if (c == '-')
            continue;
        out += static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
        if (out.size() == 32)
            break;
    }
    return out;
}

// ---- Creating and forwarding packages ----

std::string libZelvoController::packageFilePath(const std::string& name)
{
    return PackageCreator::packageFilePath(name);
}

std::string libZelvoController::createPackage(const std::vector<std::string>& files, const std::string& name,
                                              const std::string& description, std::uint32_t sizeKB,
                                              const std::string& thumbnailPng, const std::vector<std::string>& emails,
                                              const std::string& subject, const std::string& message,
                                              const std::string& password, int sendType, const std::string& token)
{
    PackageCreator::Contents package;
    package.files = files;
    package.name = name;
    package.description = description;
    package.sizeKB = sizeKB;
    package.thumbnailPng = thumbnailPng;
    package.emails = emails;
    package.subject = subject;
    package.message = message;
    package.password = password;
    package.sendType = sendType;
    package.token = token;
    return m_sending->createPackage(package);
}

void libZelvoController::forwardPackage(unsigned torNo, const std::string& name, const std::string& description,
                                        const std::vector<std::string>& emails, const std::string& subject,
                                        const std::string& message, int sendType)
{
    m_sending->forwardPackage(torNo, name, description, emails, subject, message, sendType);
}

long long libZelvoController::getPackageSize(const std::vector<std::string>& paths)
{
    return PackageCreator::packageSize(paths);
}

void libZelvoController::setThumbnailForPackage(const std::string& png, unsigned torNo)
{
    if (g_zelvoController)
        g_zelvoController->m_sending->setThumbnail(png, torNo);
}

int libZelvoController::setTorrentAttribute(unsigned torNo, const std::string& name, const std::string& value)
{
    // Without a bridge the setters report ZV_ERR_NOT_RUNNING, while the getters give an empty
    // text, which a caller cannot tell from an empty value.
    return g_zelvoController ? g_zelvoController->m_sending->setTorrentAttribute(torNo, name, value)
                             : ZV_ERR_NOT_RUNNING;
}

std::string libZelvoController::getTorrentAttribute(unsigned torNo, const std::string& name)
{
    return g_zelvoController ? g_zelvoController->m_sending->torrentAttribute(torNo, name) : std::string();
}

int libZelvoController::setLocalTorrentAttribute(unsigned torNo, const std::string& name, const std::string& value)
{
    return g_zelvoController ? g_zelvoController->m_sending->setLocalTorrentAttribute(torNo, name, value)
                             : ZV_ERR_NOT_RUNNING;
}

std::string libZelvoController::getLocalTorrentAttribute(unsigned torNo, const std::string& name)
{
    return g_zelvoController ? g_zelvoController->m_sending->localTorrentAttribute(torNo, name) : std::string();
}


// ---- Opening packages: the transfer folder ----

namespace {
std::string& bridgeTorrentDirectory()
{
    // Created at first use and kept until the process ends, so the folder can be set and read with
    // or without a bridge.
    static std::string folder;
    return folder;
}
} // namespace

void libZelvoController::setTorrentDirectory(const std::string& folder, unsigned torNo)
{
    // Remembered even when no engine runs to take it. One folder is kept for the whole client, not
    // one per torNo: the latest call replaces it, while the engine is told only about the given
    // torrent.
    bridgeTorrentDirectory() = folder;
    ZVCiCalls* ci = g_zelvoController ? g_zelvoController->zvci() : nullptr;
    if (ci)
        ci->setTorrentDirectory(torNo, ZVDesktopApp::FromUtf8(folder));
}

// The reference stays valid, but its text changes with the next setTorrentDirectory; copy it to
// keep a value.
const std::string& libZelvoController::torrentDirectory() { return bridgeTorrentDirectory(); }

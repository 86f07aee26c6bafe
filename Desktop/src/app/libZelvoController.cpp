#include "libZelvoController.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include <boost/filesystem.hpp>

#include "BackgroundCall.h"
#include "CheckNetData.h"
#include "DesktopEngine.h"
#include "Dialogs.h"
#include "KeyChain.h"
#include "NotificationCenter.h"
#include "PackageUrlOpener.h"
#include "Paths.h"
#include "PreferencesWndController.h"
#include "Reachability.h"
#include "Services.h"
#include "Shell.h"
#include "ShellContext.h"
#include "ShellWindows.h"
#include "StringFormatter.h"
#include "SysInfo.h"
#include "TransferListsView.h"
#include "UserDefaults.h"
#include "ZVUpgrader.h"
#include "Utilities.h"
#include "ZVAppCi.h"
#include "ZVAppRest.h"
#include "ZVCiCalls.h"
#include "ZVDesktopApp.h"
#include "ZVLog.h"
#include "ZVPackager.h"
#include "ZVTransferHelpers.h"
#include "ZVRand.h"
#include "ZVServiceLog.h"

const char* const libZelvoController::CoreDidInitialize = "ZVCoreDidInitialize";
const char* const libZelvoController::EmailChange = "ZVEmailChange";
const char* const libZelvoController::WillTerminate = "ApplicationWillTerminate";

namespace {

libZelvoController* g_zelvoController = nullptr;
// The last answer of a reachability check (main thread only).
bool g_netIsReachable = false;

unsigned drawPercentDefault() { return ZVRand_getRand(100); }

// The shell's facade calls answer ZV_OK, or 0 from a facade that counts
// from 0: neither is a failure code.
bool succeeded(int result) { return result == ZV_OK || result == 0; }

plat::UserDefaults* defaults() { return plat::services().defaults; }

std::string stringSetting(const char* key) { return defaults() ? defaults()->stringForKey(key) : std::string(); }
long long intSetting(const char* key) { return defaults() ? defaults()->integerForKey(key) : 0; }
bool flagSetting(const char* key) { return defaults() && defaults()->boolForKey(key); }

// The folder and its missing parents; a failure is left for the engine's
// start to report.
void makeFolder(const std::string& path)
{
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        const std::string part = at == std::string::npos ? path : path.substr(0, at);
        struct stat st;
        if (::stat(part.c_str(), &st) != 0)
            ::mkdir(part.c_str(), 0700);
        if (at == std::string::npos)
            return;
    }
}

std::string formatRate(double bytesPerSecond)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", bytesPerSecond / 1024.0);
    return buf;
}

void append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append(std::string& out, const char* format, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof buf) {
        out.append(buf, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, format);
    std::vsnprintf(&big[0], big.size(), format, ap);
    va_end(ap);
    big.resize(static_cast<size_t>(n));
    out += big;
}

std::string utf8(const std::wstring& w) { return ZVDesktopApp::ToUtf8(w); }

// Tracker tokens are credentials of the service: a dump that leaves the
// machine shows only that one was there.
std::string redacted(const std::string& token) { return token.empty() ? std::string() : "<redacted>"; }

} // namespace

unsigned (*libZelvoController::drawPercent)() = drawPercentDefault;

struct libZelvoController::CheckNetHandoff {
    std::mutex mutex;
    libZelvoController* bridge;   // null once the bridge has gone
    plat::RunLoop* loop;
};

libZelvoController::libZelvoController(DesktopEngine& engine)
    : m_engine(engine), m_receivedProxyError(false), m_receivedUnknowSaveVersion(false), m_showLoginError(true),
      m_coreReady(false), m_okToShowMainWindow(false), m_runningCheckNet(false), m_engineRunning(false),
      m_shutDown(false), m_lists(nullptr), m_windows(nullptr), m_pumpTimer(0), m_silentLoginTimer(0),
      m_emailObserver(0), m_terminateObserver(0), m_alive(std::make_shared<std::atomic<bool> >(true)),
      m_handoff(std::make_shared<CheckNetHandoff>())
{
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
    plat::NotificationCenter& c = plat::NotificationCenter::defaultCenter();
    c.removeObserver(m_terminateObserver);
    if (m_emailObserver)
        c.removeObserver(m_emailObserver);
    if (!m_shutDown)
        shutdownCore();
    m_alive->store(false);
    {
        // A worker still waiting for the system hands its answer to nobody.
        std::lock_guard<std::mutex> lock(m_handoff->mutex);
        m_handoff->bridge = nullptr;
        m_handoff->loop = nullptr;
    }
    stopTimers();
    if (g_zelvoController == this)
        g_zelvoController = nullptr;
}

libZelvoController* libZelvoController::instance() { return g_zelvoController; }

ZVCiCalls* libZelvoController::zvci() const { return m_engineRunning ? m_engine.calls() : nullptr; }

bool libZelvoController::isNetReachable() { return g_netIsReachable; }

bool libZelvoController::isStateLoaded()
{
    ZVCiCalls* ci = zvci();
    return ci && ci->isStateLoaded();
}

void libZelvoController::setLogLevels(long long flush, long long debug, long long error, long long info,
                                      long long warn, long long sizeKB)
{
    ZVLog_logLevels(error != 0, warn != 0, debug != 0, info != 0);
    ZVLog_enableFlush(flush != 0);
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
    if (node.empty()) {
        node = Utilities::utilitiesGUID32();
        if (d)
            d->setValue("kUUID", plat::SettingValue::text(node));
    }
    const std::string support = plat::Paths::applicationSupport();
    const std::string data = plat::Paths::join(support, "dat");
    const std::string managed = plat::Paths::join(support, ".managed");
    const std::string certs = plat::Paths::join(data, "cert");
    makeFolder(support);
    makeFolder(data);
    makeFolder(managed);
    makeFolder(certs);
    const std::wstring wideData = ZVDesktopApp::FromUtf8(data);
    m_engine.initApp(wideData, ZVDesktopApp::FromUtf8(certs));

    m_zvApp.reset(new ZVDesktopApp(*this));
    m_zvApp->SetGuestWord(shellContext().guestWord);
    m_engine.create();
    ZVCiCalls* ci = m_engine.calls();
    m_zvApp->SetFacade(m_engine.appCalls());

    // The proxy: none, the system's, or the one of the settings.
    const long long kind = intSetting("kUseProxy");
    std::string host;
    int port = 0;
    if (kind == 1) {
        const plat::ProxySettings sys = SysInfo::proxySettings();
        if (sys.enabled) {
            host = sys.host;
            port = sys.port;
        }
    } else if (kind == 2) {
        host = stringSetting("kProxyHost");
        port = static_cast<int>(intSetting("kProxyPort"));
    }
    if (host.empty()) {
        std::fputs("No proxy\n", stderr);
    } else {
        std::string user, password;
        if (flagSetting("kProxyAuthReq")) {
            user = stringSetting("kProxyUsername");
            PreferencesWndController::proxyPassword(password);
        }
        std::fprintf(stderr, "Setting proxy: %s:%d %s\n", host.c_str(), port, user.c_str());
        ci->setProxy(host, static_cast<std::uint16_t>(port), user, password);
        // The facade takes no proxy without a port, and the credentials only
        // as a pair; what it holds is kept here, on the main thread, for the
        // reachability worker and the proxy error callback.
        if (static_cast<std::uint16_t>(port) != 0) {
            m_proxyHost = host;
            if (!user.empty() && !password.empty()) {
                m_proxyUser = user;
                m_proxyPassword = password;
            }
        }
    }

    ci->pauseAllTorrents(true);
    ci->setUseSsl(flagSetting("kUseSSLPort"));
    const int r = ci->initialize(wideData, static_cast<std::uint16_t>(intSetting("kDefaultPort") & 0xffff),
                                 shellContext().localServerPort,
                                 node);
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
    if (bugs.compare(0, 8, "https://") == 0 && bugs.size() > 8)
        ci->setBugReportAddress(bugs);
    ci->setProfileCallback(&libZelvoController::getSysInfo);
    ci->setGuidCallback(&libZelvoController::generateGuid);
    ci->useOldEmail(!m_zvApp->UseSoapEmail());

    plat::RunLoop* loop = plat::services().runLoop;
    std::shared_ptr<std::atomic<bool> > alive = m_alive;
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
        ZVDesktopApp::RestAnswers answers;
        answers.open = [rest](uint64_t requestId, ZVTransferState* record, int status, const std::string& callback,
                              const std::string& format) {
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
    if (!m_engineRunning || m_shutDown)
        return;
    const std::string user = stringSetting("kZelvoName");
    std::string password;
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
    throttleUpload(flagSetting("kLimitUploadSpeed") ? intSetting("kUploadBandwidth") : 0);
    m_timers.push_back(loop->after(15, [this, alive] {
        if (*alive)
            checkForUpgrade();
    }));
    plat::NotificationCenter::defaultCenter().post(CoreDidInitialize);
    // The URL scheme and the package type are registered by the installed
    // desktop entry; nothing is registered from here.
    m_zvApp->OnUpdateRSSQueue();
    m_coreReady = true;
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
    m_pumpTimer = 0;
    if (!m_engineRunning || m_shutDown)
        return;
    m_zvApp->ProcessCoreMessages();
    if (m_shutDown)
        return;
    // Requests pages left waiting past their deadline are answered here
    // too, not only when the next request comes.
    if (ZVAppRest* rest = m_engine.rest())
        rest->ExpirePending();
    // Re-armed after the run: a slow run delays the next one instead of
    // queueing runs.
    std::shared_ptr<std::atomic<bool> > alive = m_alive;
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

std::string libZelvoController::reachabilityHost() const
{
    if (!m_proxyHost.empty())
        return m_proxyHost;
    // The network is there for the client when the service it signs in to
    // can be reached: the web site's host says nothing of that (and need
    // not resolve at all).
    if (ZVCiCalls* ci = zvci()) {
        std::string host = Dialogs::hostOfAddress(ci->getServiceAddress("FindServices"));
        if (host.size() > 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        if (!host.empty())
            return host;
    }
    return Dialogs::hostOfAddress(shellContext().webSiteAddress);
}

void libZelvoController::checkNet()
{
    if (m_runningCheckNet)
        return;
    m_runningCheckNet = true;
    runReachability(false);
}

void libZelvoController::runReachability(bool forSilentLogin)
{
    // The host is read here, on the main thread; the worker gets its copy.
    const std::string host = reachabilityHost();
    plat::Reachability* reach = plat::services().reachability;
    if (reach == nullptr) {
        // No way to ask: not reachable, answered on the main thread as the
        // worker would.
        std::shared_ptr<CheckNetHandoff> handoff = m_handoff;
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
    std::thread(&libZelvoController::checkNetMainMethod, host, reach, m_handoff, forSilentLogin).detach();
}

void libZelvoController::checkNetMainMethod(const std::string& host, plat::Reachability* reachability,
                                            std::shared_ptr<CheckNetHandoff> handoff, bool forSilentLogin)
{
    const bool ok = reachability->isReachable(host);
    const CheckNetData data(true, ok ? CheckNetData::Reachable : 0);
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
    if (m_engineRunning && !m_shutDown && m_zvApp->GetLoginState() == ZVApp::ZV_LOGGED_IN && !g_netIsReachable) {
        m_zvApp->Disconnected(ZV_ERR_IO_ERROR);
        if (m_lists)
            m_lists->loadOfflineAdBanner();
    }
    m_runningCheckNet = false;
}

void libZelvoController::shutdownCore()
{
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
    m_zvApp.reset();
}

void libZelvoController::stopTimers()
{
    plat::RunLoop* loop = plat::services().runLoop;
    if (loop == nullptr)
        return;
    for (plat::RunLoop::TimerId t : m_timers)
        loop->cancel(t);
    m_timers.clear();
    if (m_pumpTimer)
        loop->cancel(m_pumpTimer);
    m_pumpTimer = 0;
    if (m_silentLoginTimer)
        loop->cancel(m_silentLoginTimer);
    m_silentLoginTimer = 0;
}

void libZelvoController::showMainWindow()
{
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
    m_senderAddress = stringSetting("kEmailAddress");
    // The model mails with it: a guest has no other.
    if (m_zvApp)
        m_zvApp->SetSender(m_senderName, m_senderAddress);
}

void libZelvoController::pauseAllTransfers()
{
    if (m_zvApp && m_zvApp->GetFacade())
        m_zvApp->PauseAllTransfers();
}

void libZelvoController::resumeAllTransfers()
{
    if (m_zvApp && m_zvApp->GetFacade())
        m_zvApp->ResumeAllTransfers();
}

// ---- Sign-in and session ----

void libZelvoController::signIn()
{
    if (!m_engineRunning || m_shutDown)
        return;
    m_zvApp->Login(m_zvApp->GetUserName(), m_pendingPassword, true);
}

void libZelvoController::signOut()
{
    if (!m_engineRunning || m_shutDown)
        return;
    if (flagSetting("kPromptBeforeQuitWithActiveUploads") && m_lists && m_lists->isTransferring()) {
        if (Dialogs::okToGoOffline() != 1000) {
            m_zvApp->OnLoginSuccessful();
            return;
        }
    }
    stopSilentLogin();
    m_zvApp->Logout(2000);
}

void libZelvoController::setSilentLoginTimer()
{
    // One timer, however often the connection is lost before it returns: a
    // timer per loss signed in once per timer.
    if (m_silentLoginTimer || m_shutDown)
        return;
    std::shared_ptr<std::atomic<bool> > alive = m_alive;
    m_silentLoginTimer = plat::services().runLoop->every(15, [this, alive] {
        if (*alive)
            silentLogin();
    });
}

void libZelvoController::stopSilentLogin()
{
    if (m_silentLoginTimer)
        plat::services().runLoop->cancel(m_silentLoginTimer);
    m_silentLoginTimer = 0;
}

void libZelvoController::silentLogin()
{
    // The question may take long: it runs on the worker, and a tick that
    // finds one running is dropped.
    if (m_silentCheckRunning)
        return;
    m_silentCheckRunning = true;
    runReachability(true);
}

void libZelvoController::silentLoginAnswer(const CheckNetData& data)
{
    m_silentCheckRunning = false;
    g_netIsReachable = data.reachable();
    if (!g_netIsReachable || !m_silentLoginTimer)
        return;
    stopSilentLogin();
    signIn();
}

void libZelvoController::actionShowProxyAuthPanel()
{
    if (m_windows)
        m_windows->showProxyAuthPanel();
}

void libZelvoController::warnOldSaveFile()
{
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

void libZelvoController::loginWithUser(const std::string& user, const std::string& password)
{
    libZelvoController* b = g_zelvoController;
    if (b == nullptr || !b->m_engineRunning || b->m_shutDown)
        return;
    // Kept in memory until the service took the account; stored then.
    b->m_pendingUser = user;
    b->m_pendingPassword = password;
    if (user.empty() && password.empty())
        b->m_pendingUser = b->m_pendingPassword = shellContext().guestWord;
    b->m_zvApp->Login(user, password, false);
    if (plat::UserDefaults* d = defaults())
        d->setValue("kLastUser", plat::SettingValue::text(user));
}

bool libZelvoController::pendingPassword(const std::string& user, std::string& password) const
{
    if (user.empty() || user != m_pendingUser)
        return false;
    password = m_pendingPassword;
    return true;
}

bool libZelvoController::isLoggedIn()
{
    libZelvoController* b = g_zelvoController;
    return b && b->m_zvApp && b->m_zvApp->GetLoginState() == ZVApp::ZV_LOGGED_IN;
}

bool libZelvoController::isOnline()
{
    libZelvoController* b = g_zelvoController;
    plat::Reachability* reach = plat::services().reachability;
    if (b == nullptr || reach == nullptr)
        return false;
    return reach->isReachable(b->reachabilityHost());
}

// ---- Transfer details, channels, ads and bug reports ----

namespace {
// The rows read the engine's figures from the model's copy, which each tick
// updates for the transfers that changed; none yet reads as the facade's
// answer for a transfer it does not know.
// The model, while the facade runs: without it the rows show no figures.
ZVDesktopApp* rowModel(libZelvoController* c) { return c && c->zvci() ? c->zvApp() : nullptr; }

ZVTransferSnapshot snapshotOf(ZVDesktopApp* app, unsigned torNo)
{
    const ZVTransferSnapshot* s = app ? app->TransferSnapshot(torNo) : nullptr;
    return s ? *s : ZVTransferSnapshot();
}
} // namespace

std::string libZelvoController::timeRemaining(unsigned torNo)
{
    ZVDesktopApp* app = rowModel(g_zelvoController);
    if (app == nullptr)
        return std::string();
    const ZVTransferSnapshot s = snapshotOf(app, torNo);
    if (s.timeRemaining == -1)
        return "Connecting...";
    if (s.timeRemaining == -2)
        return "Connected";
    return StringFormatter::formatDuration(static_cast<unsigned>(s.timeRemaining)) + " (" +
           formatRate(s.downloadRate) + " KB/s)";
}

std::string libZelvoController::timeRemainingExtended(unsigned torNo)
{
    ZVDesktopApp* app = rowModel(g_zelvoController);
    if (app == nullptr)
        return std::string();
    const ZVTransferSnapshot s = snapshotOf(app, torNo);
    if (s.timeRemaining == -1 || s.timeRemaining == -2)
        return std::string();
    return StringFormatter::formatDurationExtended(std::to_string(s.timeRemaining).c_str());
}

std::string libZelvoController::getUploadRate(unsigned torNo)
{
    ZVDesktopApp* app = rowModel(g_zelvoController);
    const ZVTransferSnapshot s = snapshotOf(app, torNo);
    if (app == nullptr || !s.hasUploadRate)
        return std::string();
    return "Speed: " + formatRate(s.uploadRate) + "KB/s";
}

bool libZelvoController::isTransferringFiles()
{
    TransferListsView* lists = g_zelvoController ? g_zelvoController->m_lists : nullptr;
    if (lists == nullptr)
        return false;
    for (size_t i = 0, n = lists->rowCount(TransferListsView::Sent); i < n; ++i) {
        ZVTransferState* r = lists->rowTransfer(TransferListsView::Sent, i);
        if (r && r->m_state == ZVTransferState::ZV_ACTIVE)
            return true;
    }
    return false;
}

std::string libZelvoController::torrentStates()
{
    libZelvoController* b = g_zelvoController;
    std::string out;
    if (b == nullptr || !b->m_zvApp)
        return out;
    ZVCiCalls* ci = b->zvci();
    bool first = true;
    unsigned previous = 0;
    for (const auto& entry : b->m_zvApp->GetTransferMap()) {
        const ZVTransferState* r = entry.second;
        if (first || r->m_torrentNumber != previous) {
            first = false;
            previous = r->m_torrentNumber;
            ZVCiTransferRecord t;
            // A facade record that is gone gives no block.
            if (ci && ci->getTorrentStatus(r->m_torrentNumber, t)) {
                append(out, "\n-------------------------\ndumping torrent %d\n", int(r->m_torrentNumber));
                append(out, "desc: %s\n", utf8(t.description).c_str());
                append(out, "name: %s\n", utf8(t.packageName).c_str());
                append(out, "suspended: %d\n", t.suspended ? 1 : 0);
                append(out, "dstDir: %s\n", utf8(t.destination).c_str());
                append(out, "lastError: %d\n", t.lastError);
                append(out, "gotOneToken: %d\n", t.token.empty() ? 0 : 1);
                append(out, "sentCompletion: %d\n", t.completed ? 1 : 0);
                append(out, "coreId: %d\n", int(t.engineId));
                // The service's tracker URL carries the user's passkey, and
                // this dump goes out in bug reports: its host alone.
                append(out, "tracker: %s\n", t.tracker.empty() ? "" : ZVServiceLog::urlHost(t.tracker).c_str());
                append(out, "token: %s\n", redacted(t.token).c_str());
                static const char hex[] = "0123456789abcdef";
                std::string id;
                for (unsigned char c : t.infoHash) {
                    id += hex[c >> 4];
                    id += hex[c & 15];
                }
                append(out, "hash: %s\n", id.c_str());
            }
        }
        append(out, "\n---------\n\t transfer: %d\n", int(r->m_transferId));
        append(out, "\t m_toFrom: %s\n", utf8(r->m_counterpart).c_str());
        append(out, "\t m_rootPath: %s\n", utf8(r->m_path.wstring()).c_str());
        append(out, "\t m_description: %s\n", utf8(r->m_description).c_str());
        append(out, "\t m_packagePercent: %d\n", int(r->m_packagingPercent));
        append(out, "\t m_recvPercent: %d\n", int(r->m_downloadProgress));
        append(out, "\t m_sentPercent: %d\n", int(r->m_uploadProgress));
        append(out, "\t m_totalKBytes: %d\n", int(r->m_size));
        append(out, "\t m_direction: %d\n", int(r->m_direction));
        append(out, "\t m_bWaitingForData: %d\n", int(r->m_waitingForData));
        append(out, "\t m_subject: %s\n", utf8(r->m_subject).c_str());
        append(out, "\t m_message: %s\n", utf8(r->m_message).c_str());
        append(out, "\t m_error: %s\n", utf8(r->m_errorText).c_str());
        out += "\n";
    }
    return out;
}

bool libZelvoController::postBugReport(const std::string& summary, const std::string& description,
                                       unsigned category, bool withSystemInfo)
{
    ZVCiCalls* ci = g_zelvoController ? g_zelvoController->zvci() : nullptr;
    if (ci == nullptr)
        return false;
    // Beside the client's own log in its data folder (the Mac crash
    // reporter's folder means nothing here).
    const std::string crashLog =
        plat::Paths::join(plat::Paths::join(plat::Paths::applicationSupport(), "dat"), "Zelvo.crash.log");
    std::string text = description;
    if (withSystemInfo)
        text += torrentStates();
    struct stat st;
    const std::string email = stringSetting("kEmailAddress");
    int r;
    if (::stat(crashLog.c_str(), &st) == 0)
        r = ci->postBugReport(ZVDesktopApp::FromUtf8(summary), ZVDesktopApp::FromUtf8(description), email, category,
                              withSystemInfo, ZVDesktopApp::FromUtf8(crashLog));
    else
        r = ci->postBugReport(ZVDesktopApp::FromUtf8(summary), ZVDesktopApp::FromUtf8(text), email, category,
                              withSystemInfo, std::wstring());
    return succeeded(r);
}

void libZelvoController::showSendToWeb(ZVTransferState* record)
{
    ZVCiCalls* ci = zvci();
    if (ci == nullptr || record == nullptr)
        return;
    std::string id = ci->getTorrentAttribute(record->m_torrentNumber, "packageId");
    while (!id.empty() && id.back() == '\0')
        id.pop_back();
    const std::string address = ci->getServiceAddress("SendToWeb");
    if (id.empty() || address.empty())
        return;
    const std::string key = ci->getTorrentKey(record->m_torrentNumber);
    std::string url = address + "?action=html&id=" + id;
    if (!key.empty()) {
        // The key opens the package: it travels only over an encrypted
        // connection.
        if (address.compare(0, 8, "https://") != 0) {
            ZVLOG_OBJ_WARN(this, "ZVApp: send-to-web page is not https; the package key stays here");
        } else {
            static const char hex[] = "0123456789ABCDEF";
            std::string k;
            for (unsigned char c : key) {
                k += hex[c >> 4];
                k += hex[c & 15];
            }
            url += "&key=" + k;
            if (record->m_sendType == 1)
                url += "&embed=im";
        }
    }
    if (m_windows)
        m_windows->showSendToWeb(url);
}

bool libZelvoController::showAd(ZVTransferState* record)
{
    ZVCiCalls* ci = zvci();
    if (ci == nullptr || record == nullptr)
        return false;
    std::string level = ci->getSubscriptionParam("brandLevel");
    if (level.empty())
        level = "100";
    if (level != "100")
        return false;
    ZVCiTransferRecord t;
    const bool interstitial = ci->getTorrentStatus(record->m_torrentNumber, t) && t.bannerType == 2 &&
                              !t.bannerUrl.empty();
    if (!interstitial && static_cast<int>(drawPercent()) > ci->getPopupAdPercent())
        return false;
    if (m_windows)
        m_windows->showInterstitialAd(record);
    return true;
}

void libZelvoController::showTransferError(ZVTransferState* record)
{
    if (record == nullptr)
        return;
    const char* resource = "Error";
    switch (static_cast<int>(record->m_errorCode)) {
    case -10170:
    case -10130:
        resource = "Package_unavailable";
        break;
    case -10110:
        resource = "Please_wait";
        break;
    case -10180:
        resource = "Currently_unavailable";
        break;
    case -1:
        resource = "File_error";
        break;
    case -10050:
    case 10340:
        resource = "Publish_failed";
        break;
    case 10440:
        resource = "Email_error";
        break;
    default:
        break;
    }
    if (m_windows)
        m_windows->showInformation(resource, record->m_errorText);
}

bool libZelvoController::subscribeRss(const std::string& url)
{
    ZVCiCalls* ci = zvci();
    if (ci == nullptr)
        return false;
    ZVCiFeedRecord known;
    if (ci->rssGetFeedInfo(url, known))
        return true;
    if (intSetting("kAge") != 0 && NotOldEnough()) {
        if (ui::AlertPresenter* alerts = shellContext().alerts) {
            ui::AlertSpec a;
            a.style = ui::AlertSpec::Informational;
            a.messageText = "Add Channel";
            a.informativeText = "You must be 13 or older to subscribe to this channel";
            a.buttons = {"OK"};
            alerts->runModal(a);
        }
        return false;
    }
    const bool added = ci->rssAddFeed(url, 3);
    if (added) {
        // A page asked for this channel: its items download on their own
        // only once the user said so.
        bool autoDownload = false;
        if (ui::AlertPresenter* alerts = shellContext().alerts) {
            ui::AlertSpec a;
            a.style = ui::AlertSpec::Informational;
            a.messageText = "Download new items automatically?";
            a.informativeText = "A web page subscribed you to the channel " + url +
                                ". Zelvo can download its new packages as they appear.";
            a.buttons = {"Download Automatically", "Not Now"};
            autoDownload = alerts->runModal(a) == ui::AlertFirstButton;
        }
        ci->rssSetFeedOptions(url, autoDownload, 3, known.saveFolder);
    }
    if (m_lists)
        m_lists->showRss();
    return added;
}

// ---- System facts ----

void libZelvoController::getSysInfo(ZVCiSystemProfile& profile)
{
    profile.os = SysInfo::operatingSystemString();
    char version[32];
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
    for (char c : uuid) {
        if (c == '-')
            continue;
        out += static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
        if (out.size() == 32)
            break;
    }
    return out;
}

// Creating and forwarding packages.

namespace {

ZVCiCalls* sendCalls() { return g_zelvoController ? g_zelvoController->zvci() : nullptr; }

std::wstring joinedRecipients(const std::vector<std::string>& emails)
{
    std::string joined;
    for (const auto& e : emails) {
        if (!joined.empty())
            joined += ", ";
        joined += e;
    }
    return ZVDesktopApp::FromUtf8(joined);
}

// The package name becomes a file name in the data folder: a name that
// reached us without the composer's checks must not leave that folder.
std::string packageFileStem(const std::string& name)
{
    std::string stem;
    for (char c : name)
        stem += (c == '/' || c == '\\' || c == '\0') ? '_' : c;
    while (!stem.empty() && stem[0] == '.')
        stem[0] = '_';
    return stem.empty() ? std::string("package") : stem;
}

// Package files handed out in this run; the facade may write a file only
// when its package closes, so the disk alone does not say a name is taken.
std::set<std::string>& packageFilesGiven()
{
    static std::set<std::string> given;
    return given;
}

bool sendPathExists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Adds one file of a selection; a file of size 0 carries nothing.
void addPackageFile(ZVCiCalls* ci, ZVTransferState* record, const boost::filesystem::path& file,
                    const std::string& inPackage, unsigned torNo)
{
    boost::system::error_code ec;
    const boost::uintmax_t size = boost::filesystem::file_size(file, ec);
    if (ec || size == 0)
        return;
    if (ci)
        ci->addToZelvoFile(ZVDesktopApp::FromUtf8(file.string()), ZVDesktopApp::FromUtf8(inPackage), torNo);
    record->m_files.push_back(ZVFileInfo(boost::filesystem::wpath(ZVDesktopApp::FromUtf8(file.string())), size / 1024));
}

// Every file below a folder, in the walk's order. Links are skipped, so a
// link inside the folder never pulls files from elsewhere into a package.
void addPackageFolder(ZVCiCalls* ci, ZVTransferState* record, const boost::filesystem::path& folder, unsigned torNo)
{
    namespace fs = boost::filesystem;
    const std::string top = folder.filename().string();
    const std::string base = folder.string();
    boost::system::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path entry = it->path();
        const fs::file_status st = fs::symlink_status(entry, ec);
        if (ec)
            break;
        if (fs::is_symlink(st)) {
            it.no_push();
            continue;
        }
        if (!fs::is_regular_file(st) || entry.filename() == ".DS_Store")
            continue;
        const std::string full = entry.string();
        std::string relative = full.substr(base.size());
        while (!relative.empty() && relative[0] == '/')
            relative.erase(0, 1);
        addPackageFile(ci, record, entry, top + "/" + relative, torNo);
    }
}

}   // namespace

std::string libZelvoController::packageFilePath(const std::string& name)
{
    const std::string folder = plat::Paths::join(plat::Paths::applicationSupport(), "dat");
    const std::string stem = packageFileStem(name);
    std::string path = plat::Paths::join(folder, stem + ".zelvo");
    for (unsigned n = 2; sendPathExists(path) || packageFilesGiven().count(path); ++n)
        path = plat::Paths::join(folder, stem + "-" + std::to_string(n) + ".zelvo");
    packageFilesGiven().insert(path);
    return path;
}

std::string libZelvoController::createPackage(const std::vector<std::string>& files, const std::string& name,
                                              const std::string& description, std::uint32_t sizeKB,
                                              const std::string& thumbnailPng, const std::vector<std::string>& emails,
                                              const std::string& subject, const std::string& message,
                                              const std::string& password, int sendType, const std::string& token)
{
    ZVCiCalls* ci = zvci();
    const std::string path = packageFilePath(name);
    unsigned torNo = 0;
    if (ci) {
        const int result = ci->createZelvoFile(ZVDesktopApp::FromUtf8(description), ZVDesktopApp::FromUtf8(path),
                                               ZVDesktopApp::FromUtf8(name), torNo);
        if (!succeeded(result)) {
            ZVLOG_OBJ_ERROR(this, "Bridge: package \"%s\" not created: %d", name.c_str(), result);
            torNo = 0;
        }
    }
    ZVTransferState* record = new ZVTransferState(
        joinedRecipients(emails), ZVDesktopApp::FromUtf8(name), boost::filesystem::wpath(),
        ZVDesktopApp::FromUtf8(description), 1000, 0, sizeKB, 0, ZVTransferState::ZV_SENT,
        ZVTransferState::ZV_PACKAGING, false, torNo, 1);
    record->SetMessage(ZVDesktopApp::FromUtf8(subject), ZVDesktopApp::FromUtf8(message));
    if (sendType != 0 && emails.empty())
        record->m_counterpart = L"Web";
    if (sendType == 4)
        record->m_counterpart = L"Publisher";
    // The composer's channel upload (type 3) carries its channel's token
    // too; without it the service would not file the item in the channel.
    if (sendType == 4 || (sendType == 3 && !token.empty())) {
        record->m_publishToken = token;
        if (ci)
            ci->setPublishToken(torNo, token);
    }
    if (!thumbnailPng.empty()) {
        setThumbnailForPackage(thumbnailPng, torNo);
        record->SetImage(m_zvApp->ImageFromPng(thumbnailPng));
    }
    for (const auto& f : files) {
        boost::system::error_code ec;
        // The engine seeds only full paths: a relative name from any caller
        // would be packaged and mailed, then never served.
        const boost::filesystem::path p(plat::Paths::absolute(f));
        if (boost::filesystem::is_directory(p, ec))
            addPackageFolder(ci, record, p, torNo);
        else
            addPackageFile(ci, record, p, p.filename().string(), torNo);
    }
    if (ci) {
        setTorrentAttribute(torNo, "packageName", name);
        if (!password.empty())
            ci->setPassword(torNo, password);
    }
    record->m_sendType = static_cast<std::uint32_t>(sendType);
    record->m_sendToWeb = sendType != 0;
    m_zvApp->SendPackageEmail(record, true, false);
    adoptSentRecord(record);
    const std::string sender = stringSetting("kEmailName");
    if (ci) {
        setLocalTorrentAttribute(torNo, "forwarder", sender);
        setLocalTorrentAttribute(torNo, "packager", sender);
    }
    return path;
}

void libZelvoController::forwardPackage(unsigned torNo, const std::string& name, const std::string& description,
                                        const std::vector<std::string>& emails, const std::string& subject,
                                        const std::string& message, int sendType)
{
    ZVCiCalls* ci = zvci();
    ZVCiTransferRecord status;
    if (!ci || !ci->getTorrentStatus(torNo, status))
        return;
    const std::wstring counterpart = (!emails.empty() || sendType == 0) ? joinedRecipients(emails) : L"Web/IM";
    const std::int64_t kb = status.totalSize / 1024;
    ZVTransferState* record = new ZVTransferState(
        counterpart, ZVDesktopApp::FromUtf8(name), boost::filesystem::wpath(), ZVDesktopApp::FromUtf8(description),
        0, 0, static_cast<std::uint32_t>(kb), 100, ZVTransferState::ZV_SENT, ZVTransferState::ZV_ACTIVE, false, torNo,
        1);
    for (const auto& f : status.files)
        record->m_files.push_back(ZVFileInfo(boost::filesystem::wpath(f.path), f.size / 1024));
    record->m_transferId = GetNextTransID(m_zvApp->GetTransferMap(), torNo);
    record->m_created = ZVGetCurrentDateTime();
    record->SetMessage(ZVDesktopApp::FromUtf8(subject), ZVDesktopApp::FromUtf8(message));
    record->m_forwarded = true;
    record->m_sendToWeb = sendType != 0;
    record->m_sendType = static_cast<std::uint32_t>(sendType);
    std::uint32_t perMille = 0;
    if (succeeded(ci->getPctAvailableOnPeers(torNo, perMille)))
        record->m_uploadProgress = perMille;
    if (record->m_uploadProgress == 1000) {
        record->m_state = ZVTransferState::ZV_COMPLETE;
        record->m_completed = ZVGetCurrentDateTime();
        m_zvApp->OnUploadStarted(record);
    }
    record->SetImage(m_zvApp->GetImageFromTransfer(record));
    setLocalTorrentAttribute(torNo, "forwarder", stringSetting("kEmailName"));
    m_zvApp->SendPackageEmail(record, false, true);
    adoptSentRecord(record);
}

void libZelvoController::adoptSentRecord(ZVTransferState* record)
{
    // The model's mail step adds the record it is handed; until a model
    // does, the sent list takes it here so that it is shown and not lost.
    const auto range = m_zvApp->GetTransferMap().equal_range(record->m_torrentNumber);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second == record)
            return;
    if (m_zvApp->AddTransfer(record, true, false) < 0)
        delete record;
}

long long libZelvoController::getPackageSize(const std::vector<std::string>& paths)
{
    long long total = 0;
    for (const auto& p : paths) {
        struct stat st;
        if (stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            unsigned long long folder = 0;
            const ZVResult r =
                ZVPackager_getTotalFolderSize(boost::filesystem::wpath(ZVDesktopApp::FromUtf8(p)), &folder);
            if (r != ZV_OK)
                return static_cast<long long>(r);
            total += static_cast<long long>(folder);
        } else if (lstat(p.c_str(), &st) == 0) {
            total += static_cast<long long>(st.st_size);
        }
    }
    return total;
}

void libZelvoController::setThumbnailForPackage(const std::string& png, unsigned torNo)
{
    // PNG bytes exactly, without the terminating zero of a text attribute.
    if (ZVCiCalls* ci = sendCalls())
        ci->setTorrentAttribute(torNo, "thumbnail", png);
}

int libZelvoController::setTorrentAttribute(unsigned torNo, const std::string& name, const std::string& value)
{
    // Texts are stored with their terminating zero.
    ZVCiCalls* ci = sendCalls();
    return ci ? ci->setTorrentAttribute(torNo, name, value + std::string(1, '\0')) : ZV_ERR_NOT_RUNNING;
}

std::string libZelvoController::getTorrentAttribute(unsigned torNo, const std::string& name)
{
    ZVCiCalls* ci = sendCalls();
    return ci ? ci->getTorrentAttribute(torNo, name) : std::string();
}

int libZelvoController::setLocalTorrentAttribute(unsigned torNo, const std::string& name, const std::string& value)
{
    // Local attributes live in the model's facade, which reads them back.
    ZVAppCi* ci = g_zelvoController && g_zelvoController->m_zvApp ? g_zelvoController->m_zvApp->GetFacade() : nullptr;
    if (!ci)
        return ZV_ERR_NOT_RUNNING;
    const std::string text = value + std::string(1, '\0');
    return ci->setLocalTorrentAttribute(torNo, name, text.data(), static_cast<int>(text.size()));
}

std::string libZelvoController::getLocalTorrentAttribute(unsigned torNo, const std::string& name)
{
    ZVAppCi* ci = g_zelvoController && g_zelvoController->m_zvApp ? g_zelvoController->m_zvApp->GetFacade() : nullptr;
    std::string value;
    if (!ci || !ci->getLocalTorrentAttribute(torNo, name, &value))
        return std::string();
    const std::size_t zero = value.find('\0');
    return zero == std::string::npos ? value : value.substr(0, zero);
}

// ---- Opening packages: the transfer folder ----

namespace {
std::string& bridgeTorrentDirectory()
{
    static std::string folder;
    return folder;
}
} // namespace

void libZelvoController::setTorrentDirectory(const std::string& folder, unsigned torNo)
{
    bridgeTorrentDirectory() = folder;
    ZVCiCalls* ci = g_zelvoController ? g_zelvoController->zvci() : nullptr;
    if (ci)
        ci->setTorrentDirectory(torNo, ZVDesktopApp::FromUtf8(folder));
}

const std::string& libZelvoController::torrentDirectory() { return bridgeTorrentDirectory(); }

/*
 * Runs the client facade: it owns the engine, a second HTTP core, the scheduler, the services, the
 * ticker and the helper objects, starts them in order of dependence and takes them down users
 * first. Settings made before initialize are mostly just stored, and initialize hands them to the
 * engine. Reports from other threads enter the pump's queue through addCoreMessage; firstLook then
 * runs the facade's handler for a message and decides whether the application gets to see it. The
 * tick message drives the periodic work. A tag in the object shows that it is alive, and a set
 * m_core shows that it is running.
 */
#include "ZVCi.h"

#include <cctype>
#include <chrono>
#include <climits>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/filesystem/operations.hpp>

#include "CoreListener.h"
#include "ZVAttrList.h"
#include "ZVByteRange.h"
#include "ZVCiCoreEngine.h"
#include "ZVCiHttpRequestListener.h"
#include "ZVCiHttpRequestTriggers.h"
#include "ZVCiProfiling.h"
#include "ZVCiBitTorrent.h"
#include "ZVCiChannels.h"
#include "ZVCiEngineEvents.h"
#include "ZVCiPausing.h"
#include "ZVCiPump.h"
#include "ZVCiReceiving.h"
#include "ZVCiSending.h"
#include "ZVCiRequests.h"
#include "ZVCiSession.h"
#include "ZVCiStateStore.h"
#include "ZVCiReports.h"
#include "ZVCiDestroys.h"
#include "ZVCiTransfers.h"
#include "ZVCiZones.h"
#include "ZVCoreMessage.h"
#include "ZVCoreMsg.h"
#include "ZVFile.h"
#include "ZVHttpRequest.h"
#include "ZVLiveStreamTorrentStatus.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVProxySettings.h"
#include "ZVRand.h"
#include "ZVResultException.h"
#include "ZVRssSystem.h"
#include "ZVScheduler.h"
#include "ZVServiceAddresses.h"
#include "ZVServices.h"
#include "ZVTSQueue.h"
#include "ZVTicker.h"
#include "ZVTorrentStatus.h"
#include "ZVUpgrader.h"

namespace fs = boost::filesystem;
namespace pt = boost::posix_time;

namespace {

// Four characters without a terminating zero, so the tag is copied and compared by size and not as
// a string.
const char kTag[4] = {'z', 'v', 'c', 'I'};
// Inclusive: an id of 32 characters is accepted, one of 33 is refused.
const size_t kMaxGuidLength = 32;

} // namespace

// ---------------------------------------------------------------------------
// The object.

ZVCi::ZVCi()
    : m_pump(new ZVCiPump(*this)), m_transfers(new ZVCiTransfers(*this)), m_state(new ZVCiStateStore(*this)),
      m_zones(new ZVCiZones(*this)), m_session(new ZVCiSession(*this)),
      m_profiling(new ZVCiProfiling(*this)),
      m_requests(new ZVCiRequests(*this)), m_channels(new ZVCiChannels(*this)),
      m_events(new ZVCiEngineEvents(*this)), m_sending(new ZVCiSending(*this)),
      m_receiving(new ZVCiReceiving(*this)), m_pausing(new ZVCiPausing(*this)),
      m_bitTorrent(new ZVCiBitTorrent(*this)),
      m_upgrader(new ZVUpgrader(*this)), m_rssSystem(new ZVRssSystem()),
      m_serviceAddresses(new ZVServiceAddresses()), m_attrList(new ZVAttrList()), m_engineOverride(nullptr),
      m_allTorrentsPaused(false)
{
    std::memcpy(m_tag, kTag, sizeof m_tag);
    // Starts at the upper bound; shutdown clamps the value to the same bound again, so a larger
    // setting cannot lengthen the wait.
    m_settings.shutdownPauseMs = kMaxShutdownWaitMs;
}

ZVCi::~ZVCi()
{
    // A set m_core means that shutdown has not run. It is made up for here, while the tag is still
    // in place, because shutdown does nothing once checkRunning fails.
    if (m_core) {
        ZVLOG_OBJ_WARN(this, "ZVCi_destroy called before ZVCi_shutdown");
        shutdown();
    }
    m_rssSystem.reset();
    m_upgrader.reset();
    m_transfers->clear();
    m_pump->clearHeld();
    m_proxySettings.reset();
    std::free(m_settings.proxyUser);
    std::free(m_settings.proxyPassword);
    m_serviceAddresses.reset();
    // Erased after the rest, so that the cleanup above still passes the tag checks and a later
    // isZVCi on this address does not match a leftover tag.
    std::memset(m_tag, 0, sizeof m_tag);
}

// Null is ruled out before the tag is read, so a caller's pointer can be passed in unchecked.
bool ZVCi::isZVCi(const ZVCi* p) { return p != nullptr && std::memcmp(p->m_tag, kTag, sizeof kTag) == 0; }

bool ZVCi::checkTag(const char*) const
{
    if (isZVCi(this))
        return true;
    ZVLOG_OBJ_ERROR(this, "Not a ZVCi");
    return false;
}

// m_core is the running state itself: initialize sets it, tearDown and shutdown reset it. A
// refusal is logged as an error, so code that merely wants to know should ask isRunning.
bool ZVCi::checkRunning() const
{
    if (isZVCi(this) && m_core)
        return true;
    ZVLOG_OBJ_ERROR(this, "Not a running ZVCi");
    return false;
}

bool ZVCi::isRunning() const { return isZVCi(this) && m_core != nullptr; }

// Starts the facade. A second call while running changes nothing and still returns ZV_OK. From the
// temporary file on, a failure goes through tearDown, which leaves the object stopped, so
// initialize can be called again.
ZVResult ZVCi::initialize(const fs::wpath& dataDir, uint16_t corePort, uint16_t localPort,
                          const std::string& nodeGuid)
{
    if (!checkTag("initialize"))
        return ZV_ERR_ZVCI_STOPPED;
    if (m_core) {
        ZVLOG_OBJ_WARN(this, "ZVCi_initialize called twice");
        return ZV_OK;
    }
    if (nodeGuid.empty() || nodeGuid.size() > kMaxGuidLength) {
        ZVLOG_OBJ_ERROR(this, "GUID bad length");
        return ZV_ERR_BAD_NODEID;
    }
    m_settings.nodeId = nodeGuid;
    m_settings.nodeVerified = false;

    // An empty folder means the current directory.
    m_settings.dataDir = dataDir.empty() ? fs::wpath(L".") : dataDir;
    m_state->setFolder(m_settings.dataDir);
    const fs::wpath saveFileTmp = m_state->saveFileTmp();

    // An unreadable save file does not stop the start; the settings then keep their defaults.
    const ZVResult read = readSaveFile();
    if (read != ZV_OK)
        ZVLOG_OBJ_WARN(this, "Couldn't read save file, proceeding with defaults: %s", ZVResult_name(read));

    // A temporary state file left by a save that never finished is stale.
    try {
        // Creating the file also shows that the folder can be written to: a failure here ends the
        // start with ZV_ERR_IO_ERROR, while a failed removal below is just logged. The object's
        // scope ends with the try block, before the file is removed.
        ZVFile tmp(saveFileTmp, ZVFile::ReadWrite | ZVFile::Create);
    } catch (const ZVResultException& e) {
        ZVLOG_OBJ_DEBUG(this, "Result Exception: %s", e.toStr().c_str());
        tearDown();
        return ZV_ERR_IO_ERROR;
    }
    boost::system::error_code ec;
    fs::remove(saveFileTmp, ec);
    if (ec) {
        const std::string path = saveFileTmp.string();
        ZVLOG_OBJ_DEBUG(this, "remove of file %s failed: %s", path.c_str(), ec.message().c_str());
    }

    loadEarlyParameters();

    // The caller's port wins, 0 falls back to the saved one, and if that is 0 too, a random offset
    // is added to 56065 below. With corePort 0 and a saved port of 57000, for example, the engine
    // gets 57000.
    m_settings.corePort = corePort != 0 ? corePort : m_settings.savedCorePort;
    if (localPort != 0)
        m_settings.localPort = localPort;
    if (m_settings.corePort == 0)
        m_settings.corePort = static_cast<uint16_t>(56065 + ZVRand_getRand(3101));

    // Has to come before the engine is created, which receives these settings as a pointer; that
    // stays null, meaning no proxy, unless a host and a port are both known. A missing login is
    // passed on as empty strings.
    if (m_settings.proxySet && !m_settings.proxyHost.empty() && m_settings.proxyPort != 0) {
        m_proxySettings.reset(new ZVProxySettings(m_settings.proxyHost, m_settings.proxyPort, m_settings.proxyUser ? m_settings.proxyUser : "",
                                                  m_settings.proxyPassword ? m_settings.proxyPassword : ""));
    }

    // The engine's threads report from inside create on.
    m_pump->setAccepting(true);
    CoreListener* listener = new CoreListener(*this);
    m_core.reset(ZVCore::create(listener, m_proxySettings.get(), m_settings.dataDir, m_settings.corePort, m_settings.localPort,
                                m_settings.useSsl, m_settings.peerId, m_settings.coreOptions));
    // The pump already accepts records at this point, so tearDown is needed here to switch it off
    // again.
    if (!m_core) {
        ZVLOG_OBJ_ERROR(this, "Failed to create ZVCore");
        tearDown();
        return ZV_FAILURE;
    }
    // A plain pointer without ownership; tearDown and shutdown clear it before they reset the
    // engine.
    m_coreListener = listener;
    // The engine may settle on another id than the one it was given; an empty answer leaves the
    // stored one in place.
    if (!m_core->getPeerId().empty())
        m_settings.peerId = m_core->getPeerId();
    m_coreEngine.reset(new ZVCiCoreEngine(*m_core));

    // This core works on the engine's connection queue, so it has to be gone before the engine is.
    // Both ways of stopping reset m_httpCore ahead of m_core.
    m_httpCore.reset(ZVNetCore::create(m_core->getNetCore()->getConnQueue(), boost::shared_ptr<ZVNetCoreListener>()));
    if (!m_httpCore) {
        ZVLOG_OBJ_ERROR(this, "Failed to create ZVCi::httpCore");
        tearDown();
        return ZV_FAILURE;
    }
    // Keeps to the HTTP core made just above, and is therefore reset before it.
    m_scheduler.reset(new ZVScheduler(*m_httpCore));
    m_services.reset(new ZVServices(*this));
    m_core->setMaxUlRate(0);
    // Ticks arrive through the same queue as the other records, so handleTick runs in turn with
    // the other handlers and not on a timer thread.
    m_ticker.reset(new ZVTicker(nullptr, *m_pump->queue(), m_settings.tickPeriod));
    m_upgrader->initialize();

    // Channel fetches run on the facade's HTTP core and report into the
    // event queue.
    m_rssSystem->initialize([this](ZVRssFeed* feed, const std::string& url) { return m_channels->loader(feed, url); },
                            [this](ZVCoreMsg* msg) { addCoreMessage(msg); }, m_settings.dataDir / L"rss");
    return ZV_OK;
}

// Undoes an initialize that failed part of the way. Members not yet created are null, and
// resetting those does nothing, so one order serves each point of failure. Unlike shutdown it
// waits for nothing, writes no state and also forgets the node and peer ids.
void ZVCi::tearDown()
{
    // Before the scheduler they run on goes.
    killOutstandingRequests();
    m_ticker.reset();
    m_services.reset();
    m_scheduler.reset();
    m_httpCore.reset();
    m_settings.peerId.clear();
    m_coreEngine.reset();
    m_coreListener = nullptr;
    m_core.reset();
    // Every producer is gone: later records are refused.
    m_pump->setAccepting(false);
    m_settings.dataDir.clear();
    m_state->clearPaths();
    m_settings.nodeId.clear();
}

// Ends a running facade: transfers are stopped, their last figures are collected and saved, the
// application is told, and then the objects go in order of dependence. A repeated call returns at
// once, as m_core is null by then.
void ZVCi::shutdown()
{
    if (!checkRunning())
        return;
    doKillAll();
    // The one wait on the engine's thread: the process is ending. The peer
    // log reads of the reports still waiting and the destroys just posted
    // (in that order) have all answered once a no-op posted behind them ran;
    // the reports then go before the session ends, and the last state
    // written below has the counters the destroys end with.
    ZVCiEngine* e = engine();
    // With no report waiting and no destroy outstanding there is nothing to wait for, so the
    // engine's thread is not held up.
    if (e != nullptr && (m_transfers->reports().waiting() != 0 || m_transfers->destroys().outstanding() != 0))
        e->waitForPosted();
    // Reports are settled before destroys, the order in which their work was posted to the engine.
    m_transfers->reports().settleNow();
    m_transfers->destroys().settleNow();
    m_session->closeOnExit();
    // The profile tests use the engine: they end before it goes.
    m_profiling->stopRunner();
    m_rssSystem->shutdown();
    m_upgrader->shutdown();
    // Now, not at the end of a pump call: the paths go next.
    m_state->write();
    m_settings.dataDir.clear();
    m_state->clearPaths();
    // Queued while the pump still accepts records; after setAccepting(false) below it would be
    // refused.
    addCoreMessage(ZVCoreMsg_createShuttingDown());
    m_transfers->clear();
    killOutstandingRequests();
    // The session end gets its answer (or its failure) before the service
    // thread goes, but never holds the shutdown longer than the bound.
    if (m_settings.shutdownPauseMs > 0 && m_services)
        m_services->waitForSessionEnds(std::min<uint32_t>(m_settings.shutdownPauseMs, kMaxShutdownWaitMs));
    // Users go before what they use: the scheduler before the HTTP core it runs on, and that core
    // before the engine whose connection queue it shares.
    m_ticker.reset();
    m_services.reset();
    m_scheduler.reset();
    m_httpCore.reset();
    m_coreEngine.reset();
    m_coreListener = nullptr;
    m_core.reset();
    // Comes after the engine's reset, because the engine's threads may report until it is
    // destroyed.
    m_pump->setAccepting(false);
}

// Stores the proxy for the next initialize, which builds the engine's proxy settings from it. A
// null host or port 0 leaves the earlier values as they were.
void ZVCi::setProxy(const char* host, uint16_t port, const char* user, const char* password)
{
    if (!checkTag("setProxy"))
        return;
    if (host == nullptr || port == 0)
        return;
    m_settings.proxySet = true;
    m_settings.proxyHost = host;
    m_settings.proxyPort = port;
    // The login is replaced as a pair: with either part null, the stored one stays, even when host
    // and port have just changed. The strings are copied, so the caller keeps its own.
    if (user != nullptr && password != nullptr) {
        std::free(m_settings.proxyUser);
        std::free(m_settings.proxyPassword);
        m_settings.proxyUser = PL_strdup(user);
        m_settings.proxyPassword = PL_strdup(password);
    }
}

void ZVCi::setBaseAddress(const std::string& url)
{
    if (!checkTag("setBaseAddress"))
        return;
    m_serviceAddresses->setAddressOf("FindServices", url, ZVCi_getServiceNamespace());
}

std::string ZVCi::getServiceAddress(const std::string& name)
{
    if (!checkTag("getServiceAddress"))
        return std::string();
    return m_serviceAddresses->addressOf(name);
}

void ZVCi::setUseSsl(bool on)
{
    // Stored for initialize, which passes it to the engine at creation; a change made while
    // running does not reach that engine from here.
    if (checkTag("setUseSsl"))
        m_settings.useSsl = on;
}

// Needs a running engine. initialize gives each new engine a rate of 0, so a rate has to be set
// after it.
void ZVCi::setMaxUlRate(uint32_t rate)
{
    if (!checkRunning())
        return;
    m_settings.maxUlRate = rate;
    m_core->setMaxUlRate(rate);
}

void ZVCi::setGuidCallback(GuidCallback callback)
{
    if (checkTag("setGuidCallback"))
        m_settings.guidCallback = callback;
}

// Uses the application's callback when one is set and the default generator otherwise, so
// setGuidCallback with null returns to the default. An invalid object yields an empty string.
std::string ZVCi::generateGuid()
{
    if (!checkTag("generateGuid"))
        return std::string();
    const std::string guid = m_settings.guidCallback != nullptr ? m_settings.guidCallback() : defaultGuidCallback();
    ZVLOG_OBJ_DEBUG(this, "Generated guid %s", guid.c_str());
    return guid;
}

void ZVCi::setConnectivityPorts(uint16_t low, uint16_t high)
{
    if (!checkTag("setConnectivityPorts"))
        return;
    m_settings.connectivityPortLow = low;
    m_settings.connectivityPortHigh = high;
}

void ZVCi::useOldEmail(bool on)
{
    if (!checkRunning())
        return;
    if (!m_services) {
        ZVLOG_OBJ_ERROR(this, "ZVCi_useOldEmail should be called after ZVCi_initialize()");
        return;
    }
    m_services->setUseOldEmail(on);
}

bool ZVCi::allTorrentsPaused()
{
    if (!checkTag("allTorrentsPaused"))
        return false;
    return m_allTorrentsPaused;
}

bool ZVCi::isLatestBuild()
{
    // An invalid object answers true, so a caller is not told of a newer build on the strength of
    // a broken pointer.
    if (!checkTag("isLatestBuild"))
        return true;
    return m_settings.latestBuild;
}

// For a running facade: the engine is used without a check, and the reference is good only as long
// as the engine lives.
ZVConnQueue& ZVCi::connQueue() { return *m_core->getNetCore()->getConnQueue(); }

// Either output may be null when it is not wanted. On a stopped object both are left untouched, so
// the caller should set them beforehand.
void ZVCi::getNode(std::string* nodeId, uint64_t* nowSeconds)
{
    if (!checkRunning())
        return;
    if (nodeId != nullptr)
        *nodeId = m_settings.nodeId;
    // PR_Now counts microseconds since 1970; the division drops the fraction, so 1,999,999 becomes
    // 1.
    if (nowSeconds != nullptr)
        *nowSeconds = static_cast<uint64_t>(PR_Now() / 1000000);
}

std::string ZVCi::getPid()
{
    if (!checkRunning())
        return std::string();
    // The service reads the id as text: the engine's bytes, two hexadecimal
    // digits each, never the bytes themselves.
    std::string out;
    out.reserve(m_settings.peerId.size() * 2);
    for (char c : m_settings.peerId) {
        // Where char is signed, a byte such as 0xAB would be negative and give a negative index.
        // As unsigned it splits into 10 and 11, which adds "AB".
        const unsigned char b = static_cast<unsigned char>(c);
        out += "0123456789ABCDEF"[b >> 4];
        out += "0123456789ABCDEF"[b & 15];
    }
    return out;
}

void ZVCi::checkUpgradeAvailable()
{
    if (!checkRunning())
        return;
    m_upgrader->checkUpgradeAvailable();
}

void ZVCi::registerRestHandler(const boost::shared_ptr<ZVRestHandler>& handler)
{
    if (checkRunning())
        m_core->registerRestHandler(handler);
}

bool ZVCi::isLocalServerUp()
{
    // On a stopped object this answers false and checkRunning logs an error.
    return checkRunning() && m_core != nullptr && m_core->isLocalServerUp();
}

void ZVCi::sendHttpResponse(uint64_t requestId, uint32_t status, const std::string& contentType,
                            const std::vector<char>& body)
{
    // Answers carry access tokens and keys, and logs end up in bug reports:
    // the body itself is never logged.
    ZVLOG_OBJ_DEBUG(this, "Responding to HTTP request %llu with status %u, contentType: %s, length: %lu",
                          static_cast<unsigned long long>(requestId), status, contentType.c_str(),
                          static_cast<unsigned long>(body.size()));
    // Like the three calls that follow, this goes to the engine without a check of its own, so it
    // may be made only while the facade is running.
    m_core->sendHttpResponse(requestId, status, contentType, body);
}

void ZVCi::sendHttpStream(uint64_t requestId, const std::string& infoHash, const std::string& streamKey)
{
    m_core->sendHttpStream(requestId, infoHash, streamKey);
}

void ZVCi::proxyHttpStream(uint64_t requestId, const std::string& url) { m_core->proxyHttpStream(requestId, url); }

void ZVCi::sendRtmpResponse(uint64_t requestId, ZVResult result, const ZVTorrentHash& hash)
{
    m_core->sendRtmpResponse(requestId, result, hash);
}

void ZVCi::setCoreOptions(const ZVCoreOptions& options)
{
    // Stored for initialize, which passes the options to the engine at creation.
    if (checkTag("setCoreOptions"))
        m_settings.coreOptions = options;
}

// ---------------------------------------------------------------------------
// Posting and the pump.

void ZVCi::addCoreMessage(ZVCoreMsg* msg)
{
    // Ownership comes in with the call: a message the object cannot take is destroyed here, so the
    // caller must not touch it afterwards.
    if (msg != nullptr && !isZVCi(this)) {
        ZVLOG_OBJ_ERROR(this, "Not a running ZVCi");
        ZVCoreMsg_destroy(msg);
        return;
    }
    m_pump->add(msg);
}

void ZVCi::addCoreMessage(ZVCoreMessage* message)
{
    // The same rule for the other message type, which is released with delete instead of
    // ZVCoreMsg_destroy.
    if (message != nullptr && !isZVCi(this)) {
        ZVLOG_OBJ_ERROR(this, "Not a running ZVCi");
        delete message;
        return;
    }
    m_pump->add(message);
}

ZVResult ZVCi::peekCoreMessage(ZVCoreMsg** out) { return m_pump->peek(out); }

ZVResult ZVCi::getCoreMessageTimeout(ZVCoreMsg** out, uint32_t milliseconds)
{
    return m_pump->getTimeout(out, milliseconds);
}

ZVResult ZVCi::getCoreMessage(ZVCoreMsg** out) { return m_pump->get(out); }

void ZVCi::observe(const char* handler, const ZVCoreMsg* msg) { m_pump->observe(handler, msg); }

const boost::shared_ptr<ZVTSQueue>& ZVCi::getEventQueue() const { return m_pump->queue(); }

// On true the caller must let go of msg: it has been destroyed, or the pump is holding it for
// later. On false the message is still valid and goes on to the application.
bool ZVCi::doInternalMessage(ZVCoreMsg* msg)
{
    const Look look = firstLook(msg);
    if (look == Consumed)
        ZVCoreMsg_destroy(msg);
    return look != PassedOn;
}

// Runs the facade's own handler for a message and says what becomes of it: Held, Consumed or
// PassedOn. It does not destroy the message itself; doInternalMessage does that for the consumed
// ones.
ZVCi::Look ZVCi::firstLook(ZVCoreMsg* msg)
{
    // A message that has been through here once is passed on as it is, so its handler does not run
    // a second time.
    if (msg->handled)
        return PassedOn;
    // Comes before the handled mark is set, so that a held message still gets its handler when it
    // comes through again.
    if (holdForServices(msg))
        return Held;
    // Cases that leave this false let the application see the message too, after the facade has
    // acted on it; percentages and ticks are examples.
    bool consumed = false;
    switch (msg->type) {
    case ZV_MSG_DOWNLOAD_PERCENT:
        observe("handleMsgDownloadPercent", msg);
        handleMsgDownloadPercent(msg);
        break;
    case ZV_MSG_UPLOAD_PERCENT:
        observe("handleMsgUploadPercent", msg);
        handleMsgUploadPercent(msg);
        break;
    case ZV_MSG_PACKAGING_PERCENT:
        observe("handleMsgPackagingPercent", msg);
        // Here the handler itself decides whether the application gets the report.
        consumed = handleMsgPackagingPercent(msg);
        break;
    case ZV_ERR_RELOGIN:
        observe("handleRelogin", msg);
        handleRelogin(msg);
        consumed = true;
        break;
    case ZV_XMPP_TOKENFORTORRENT:
        observe("handleXmppTokenForTorrent", msg);
        handleXmppTokenForTorrent(msg);
        consumed = true;
        break;
    case ZV_XMPP_SENDPROFILERESULT:
        observe("handleXmppSendProfileResult", msg);
        handleXmppSendProfileResult(msg);
        consumed = true;
        break;
    case ZV_XMPP_UPGRADEMSGARRIVED:
        observe("upgradeArrived", msg);
        m_upgrader->upgradeArrived(msg);
        consumed = true;
        break;
    case ZV_XMPP_FINDCLIENTSERVICES:
        observe("handleFindClientServices", msg);
        handleFindClientServices(msg);
        consumed = true;
        break;
    case ZV_MSG_HTTP_RESULT:
        observe("handleHttpResult", msg);
        handleHttpResult(msg);
        consumed = true;
        break;
    case ZV_MSG_LOGIN_RESULT:
        // Just this one login result is internal: it starts the search for the services and is
        // consumed even when m_services is null. Other login results go on to the application.
        if (msg->result == ZV_MSG_JABBER_LOGIN) {
            observe("findClientServices", msg);
            if (m_services)
                m_services->findClientServices(msg->cookie);
            consumed = true;
        }
        break;
    case ZV_MSG_TICK:
        observe("handleTick", msg);
        handleTick(msg);
        break;
    case ZV_XMPP_CORELISTENER:
        observe("handleCoreListener", msg);
        handleCoreListener(msg);
        consumed = true;
        break;
    case ZV_XMPP_IPUPDATE: {
        const XMPPIpUpdateParams* p = ZVCoreMsg_params<XMPPIpUpdateParams>(msg);
        // The connectivity test runs again only when the address differs from the known one. The
        // message goes on to the application either way.
        if (p != nullptr && m_profiling->externalAddressChanged(p->address)) {
            observe("runConnectivityTest", msg);
            runConnectivityTest();
        }
        break;
    }
    case ZV_XMPP_SESSIONSTART:
        observe("handleSessionStart", msg);
        handleSessionStart(msg);
        consumed = true;
        break;
    case ZV_XMPP_SETKEEPALIVE:
        observe("handleSetKeepAlive", msg);
        handleSetKeepAlive(msg);
        consumed = true;
        break;
    case ZV_XMPP_RSSUPDATE:
        observe("handleRssUpdate", msg);
        handleRssUpdate(msg);
        break;
    case ZV_XMPP_RSS_UNSUBSCRIBED:
        observe("handleRssUnsubscribed", msg);
        handleRssUnsubscribed(msg);
        break;
    case ZV_XMPP_BANDWIDTH_TESTED:
        observe("handleBandwidthTested", msg);
        handleBandwidthTested(msg);
        consumed = true;
        break;
    case ZV_MSG_ZONEMANAGER_RESULT:
        observe("handleZoneManager", msg);
        handleZoneManager(msg);
        break;
    default:
        break;
    }
    // A private transfer's events (the upgrade download) are the facade's.
    if (!consumed && ZVCoreMsg_IsTorrentMsg(msg)) {
        // Looked up after the handler has run, as the handler may have removed the record. A
        // private transfer's counts are thus kept up to date while its events stay hidden.
        const ZVTorrentStatus* ts = m_transfers->find(msg->torrent);
        if (ts != nullptr && ts->isPrivate())
            consumed = true;
    }
    msg->handled = true;
    return consumed ? Consumed : PassedOn;
}

// An upgrade notice that arrives before login is kept by the pump, which has the message from then
// on; other types are not delayed.
bool ZVCi::holdForServices(ZVCoreMsg* msg)
{
    if (m_session->loggedIn() || msg->type != ZV_XMPP_UPGRADEMSGARRIVED)
        return false;
    m_pump->hold(msg);
    return true;
}

void ZVCi::releaseHeldForSession()
{
    // The session must count as logged in by now: a held notice that reached firstLook earlier
    // would simply be held again.
    m_pump->releaseHeld();
    m_channels->sendHeldNotices();
}

// One turn of the periodic work. Profile reports, progress, purging, completion retries and the
// disk room check wait for a login; keep-alive, connectivity, upgrade and channel work run on
// every tick.
void ZVCi::handleTick(ZVCoreMsg* msg)
{
    // Answered from the engine's thread by the next tick's reads.
    m_transfers->requestFigures();
    if (m_session->loggedIn()) {
        // Written as "not before", so the tick that falls exactly on the planned second counts as
        // due. Scheduling the next report right after sending keeps the following ticks from
        // sending again.
        if (!(pt::second_clock::universal_time() < m_profiling->nextTime())) {
            sendProfileInfo();
            scheduleProfile(900);
        }
        dInProgressTick();
        purgeTorrentsTick();
        m_receiving->completionRetryTick();
        m_pausing->diskRoomTick();
    }
    keepAliveTick();
    m_profiling->connectivityTick();
    m_upgrader->tick();
    m_rssSystem->tick();
    // The tick carries on to the application the snapshots of the transfers
    // whose time remaining or rates changed since the last tick.
    ZVTransferSnapshots changed = m_transfers->changedSnapshots();
    // firstLook does not consume ticks, so the snapshots reach the application with this message.
    // When nothing has changed, the tick goes on without them.
    if (!changed.empty())
        ZVCoreMsg_setTickSnapshots(msg, std::move(changed));
}

// ---------------------------------------------------------------------------
// Handlers whose work comes with the transfer, session, profile and channel
// code; here they keep the pump's bookkeeping only.

std::string ZVCi::encodeUssData() { return std::string(); }

// ---------------------------------------------------------------------------
// Transfer records and the facade's own requests.

uint32_t ZVCi::nextTorrentNo()
{
    // 0 stands for failure here, so callers must not use it as a transfer number.
    if (!isZVCi(this)) {
        ZVLOG_OBJ_ERROR(this, "Not a ZVCi");
        return 0;
    }
    return m_transfers->nextTorrentNo();
}

void ZVCi::addTorrent(const boost::shared_ptr<ZVTorrentStatus>& record) { m_transfers->add(record); }
// getTorrent shares ownership of the record, while findTorrent below lends a plain pointer that is
// good only as long as the record exists.
boost::shared_ptr<ZVTorrentStatus> ZVCi::getTorrent(uint32_t torrent) { return m_transfers->get(torrent); }
ZVTorrentStatus* ZVCi::findTorrent(uint32_t torrent) { return m_transfers->find(torrent); }
ZVTorrentStatus* ZVCi::getTorrentStatus(uint32_t torrent)
{
    // Unlike findTorrent, this checks the facade first: a stopped one gives null, the same answer
    // as for an unknown number.
    return checkRunning() ? m_transfers->find(torrent) : nullptr;
}
void ZVCi::removeTorrent(ZVTorrentStatus* record) { m_transfers->remove(record); }
void ZVCi::onTorrentHashChanged(ZVTorrentStatus& record, const ZVTorrentHash& oldHash)
{
    m_transfers->onHashChanged(record, oldHash);
}
ZVTorrentStatus* ZVCi::getTorrentByCoreId(uint32_t coreId) { return m_transfers->byCoreId(coreId); }
void ZVCi::addTorrentByCoreId(ZVTorrentStatus* record) { m_transfers->addByCoreId(record); }
void ZVCi::removeTorrentByCoreId(ZVTorrentStatus* record) { m_transfers->removeByCoreId(record); }
ZVTorrentStatus* ZVCi::torrentByHash(const ZVTorrentHash& hash, const ZVTorrentStatus* skip)
{
    return m_transfers->byHash(hash, skip);
}
uint32_t ZVCi::findActiveDuplicateNo(const ZVTorrentStatus* reference)
{
    return m_transfers->findActiveDuplicateNo(reference);
}
ZVResult ZVCi::createTorrent(ZVTorrentStatus* record, bool asleep, bool requestSeeds, bool startFlag)
{
    return m_transfers->createInEngine(record, asleep, requestSeeds, startFlag);
}
void ZVCi::pauseInCore(ZVTorrentStatus* record, bool report) { m_transfers->pauseInCore(record, report); }
void ZVCi::cancelInCore(ZVTorrentStatus* record) { m_transfers->cancelInCore(record); }

uint64_t ZVCi::getUnverifiedBytecount(uint32_t coreId)
{
    // UINT64_MAX means that no count could be had, which keeps it apart from a true count of 0.
    if (!checkRunning() || engine() == nullptr)
        return UINT64_MAX;
    return engine()->getUnverifiedBytecount(coreId);
}

// Takes over the given services and destroys the ones held before, so nothing may still be using
// those.
void ZVCi::setServicesForTest(std::unique_ptr<ZVServices> services) { m_services = std::move(services); }

bool ZVCi::isBeingStreamed(uint32_t coreId) { return m_transfers->beingStreamed(coreId); }

void ZVCi::countTorrents(unsigned int* all, unsigned int* notSuspended, unsigned int* completed,
                         unsigned int* completedNotSuspended)
{
    // When the facade is not running, the four outputs are left as they were.
    if (checkRunning())
        m_transfers->count(all, notSuspended, completed, completedNotSuspended);
}

ZVResult ZVCi::setLocalAttribute(const std::string& name, const char* data, int length)
{
    if (!checkRunning())
        return ZV_ERR_ZVCI_STOPPED;
    // A negative length is stored as an empty value; cast directly, -1 would become 4294967295.
    m_attrList->set(name, ZVBuf(data, length < 0 ? 0 : static_cast<uint32_t>(length)));
    return ZV_OK;
}



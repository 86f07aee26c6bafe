/*
 * Acts as the facade between an application and the transfer engine: it starts and stops the core,
 * HTTP core, scheduler, services and ticker, and feeds their events to the application through one
 * queue. Producers post records with addCoreMessage; the application pulls them with
 * peekCoreMessage, getCoreMessage or getCoreMessageTimeout, one thread at a time under the pump
 * mutex. On the way out each record gets one first look, where internal handlers may consume it,
 * park it until a session opens, or let it pass. initialize must succeed before the pump works,
 * and shutdown should come before destruction. Login state, request maps and transfer records are
 * shared by the handlers that run inside the pump.
 */
#include "ZVCi.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/filesystem/operations.hpp>

#include "CoreListener.h"
#include "ZVAttrList.h"
#include "ZVCoreMessage.h"
#include "ZVCoreMsg.h"
#include "ZVFile.h"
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

// The central service's bootstrap host is a build setting; the default names
// no real host, so an unconfigured build contacts nobody.
#ifndef ZV_SERVICE_BOOTSTRAP_HOST
#define ZV_SERVICE_BOOTSTRAP_HOST "https://services.zelvo.invalid"
#endif
#ifndef ZV_SERVICE_NAMESPACE
// Adjacent string literals join at compile time, so overriding the host alone also moves the
// namespace: it becomes that host followed by /services/0.8.0.
#define ZV_SERVICE_NAMESPACE ZV_SERVICE_BOOTSTRAP_HOST "/services/0.8.0"
#endif

namespace fs = boost::filesystem;
namespace pt = boost::posix_time;

namespace {

// Four bytes without a terminating null, so it must be compared with memcmp over its size and
// never treated as a C string.
const char kTag[4] = {'z', 'v', 'c', 'I'};
// Serves both as the length of a generated GUID and as the upper limit that initialize accepts, so
// a default GUID always passes that check.
const size_t kMaxGuidLength = 32;

} // namespace

// ---------------------------------------------------------------------------
// Process-wide entry points and time texts.

ZVResult ZVCi_initApp(const fs::wpath& dataDir, const fs::wpath& certPath)
{
    // Whatever error the core gives is folded into ZV_FAILURE. The signal and logging setup below
    // runs in either case, so a caller can still log after a failed start.
    const ZVResult r = ZVCore::initApp(dataDir, fs::path(certPath.native())) == ZV_OK ? ZV_OK : ZV_FAILURE;
    if (r == ZV_OK)
        ZVLOG_INFO("\r\n\r\nStarted Zelvo\r\n");
    // Writing to a socket whose peer has closed raises SIGPIPE, which would end the process by
    // default. Ignored, the write fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    ZVLog_logLevels(true, true, false, true);
    ZVLog_logToStdout(false);
    ZVLog_logToFiles(L"zelvo.log", L"zelvo.prev.log", 35000, true);
    ZVLog_enableShortMessages(false);
    ZVLog_replaceNonprintables(true);
    return r;
}

void ZVCi_endApp()
{
    ZVLOG_INFO("\r\n\r\nClosing Zelvo\r\n");
    ZVCore::endApp();
}

// The caller owns the result and hands it back to ZVCi_destroy. The object is configured but not
// running: pump calls are refused until initialize has succeeded.
ZVCi* ZVCi_create()
{
    ZVCi* ci = new ZVCi();
    ci->setBaseAddress(ZVCi_getDefaultBaseAddress());
    ci->setConnectivityPorts(443, 56065);
    return ci;
}

void ZVCi_destroy(ZVCi* ci)
{
    if (!ZVCi::isZVCi(ci)) {
        ZVLOG_ERROR("Not a ZVCi");
        return;
    }
    delete ci;
}

bool ZVCi_allTorrentsPaused(ZVCi* ci)
{
    if (!ZVCi::isZVCi(ci)) {
        ZVLOG_ERROR("Not a ZVCi");
        return false;
    }
    return ci->allTorrentsPaused();
}

// A bad handle answers true, so a caller does not take it for a sign that an upgrade is waiting.
bool ZVCi_isLatestBuild(ZVCi* ci)
{
    if (!ZVCi::isZVCi(ci)) {
        ZVLOG_ERROR("Not a ZVCi");
        return true;
    }
    return ci->isLatestBuild();
}

std::string ZVCi_getDefaultBaseAddress()
{
    return std::string(ZV_SERVICE_BOOTSTRAP_HOST) + "/soapservices/services/FindServices";
}

std::string ZVCi_getServiceNamespace() { return ZV_SERVICE_NAMESPACE; }

// Gives the fixed 17-character form that ZVCi_parseTime reads back, such as 20000101T00:00:01.
// Fractions of a second are dropped.
std::string ZVCi_timeAsString(const pt::ptime& t)
{
    // Not-a-date-time and the infinities have no calendar fields to print. They become an empty
    // string, which ZVCi_parseTime turns into not_a_date_time because its length is not 17.
    if (t.is_special())
        return std::string();
    const boost::gregorian::date d = t.date();
    const pt::time_duration tod = t.time_of_day();
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d:%02d:%02d", static_cast<int>(d.year()),
                  static_cast<int>(d.month()), static_cast<int>(d.day()), static_cast<int>(tod.hours()),
                  static_cast<int>(tod.minutes()), static_cast<int>(tod.seconds()));
    return buf;
}

std::string ZVCi_timeStringNow() { return ZVCi_timeAsString(pt::second_clock::universal_time()); }

pt::ptime ZVCi_parseTime(const std::string& text)
{
    // Exactly "YYYYMMDDTHH:MM:SS"; the state file is outside input.
    if (text.size() != 17 || text[8] != 'T' || text[11] != ':' || text[14] != ':')
        return pt::ptime(pt::not_a_date_time);
    // These are the 14 digit positions; 8, 11 and 14 hold the separators checked above. With
    // digits assured, atoi below sees at most four of them and can neither overflow nor meet a
    // sign or a space.
    for (size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 12, 13, 15, 16})
        if (text[i] < '0' || text[i] > '9')
            return pt::ptime(pt::not_a_date_time);
    const int year = std::atoi(text.substr(0, 4).c_str());
    const int month = std::atoi(text.substr(4, 2).c_str());
    const int day = std::atoi(text.substr(6, 2).c_str());
    const int hour = std::atoi(text.substr(9, 2).c_str());
    const int minute = std::atoi(text.substr(12, 2).c_str());
    const int second = std::atoi(text.substr(15, 2).c_str());
    // time_duration would accept 25 hours and carry the surplus into the next day, so the ranges
    // have to be checked here. A leap second written as 60 is refused too.
    if (hour > 23 || minute > 59 || second > 59)
        return pt::ptime(pt::not_a_date_time);
    // The date constructor throws for a day that does not exist, such as 20230230, or a month of
    // 13. The caller gets not_a_date_time for these as well, never an exception.
    try {
        return pt::ptime(boost::gregorian::date(year, month, day), pt::time_duration(hour, minute, second));
    } catch (const std::exception&) {
        return pt::ptime(pt::not_a_date_time);
    }
}

// Builds 32 uppercase hexadecimal digits, one random draw per digit. generateGuid falls back on it
// when no callback is set.
std::string defaultGuidCallback()
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string guid;
    for (size_t i = 0; i < kMaxGuidLength; ++i)
        guid += kHex[ZVRand_getRand(16)];
    return guid;
}

// ---------------------------------------------------------------------------
// The object.

ZVCi::ZVCi()
    : m_eventQueue(new ZVTSQueue(ZVCoreMsg_destroyPayload)), m_heldEvents(new ZVTSQueue(ZVCoreMsg_destroyPayload)),
      m_upgrader(new ZVUpgrader(*this)), m_rssSystem(new ZVRssSystem()),
      m_serviceAddresses(new ZVServiceAddresses()), m_attrList(new ZVAttrList()), m_nextTorrentNumber(1),
      m_nodeVerified(false), m_useSsl(true), m_maxUlRate(0), m_corePort(0), m_localPort(0), m_savedCorePort(0),
      m_proxySet(false), m_proxyPort(0), m_proxyUser(nullptr), m_proxyPassword(nullptr), m_guidCallback(nullptr),
      m_connectivityPortLow(0), m_connectivityPortHigh(0), m_allTorrentsPaused(false), m_latestBuild(true),
      m_shutdownPauseMs(1000), m_tickPeriod(pt::seconds(1)), m_accepting(false), m_pumpOwner(std::thread::id()), m_lastExternalAddress(0), m_loggedIn(false),
      m_sessionOpen(false), m_lastKeepAlive(PR_Now()), m_lastProfileTime(ZVCi_parseTime("20000101T00:00:01")),
      m_nextProfileTime(pt::second_clock::universal_time() + pt::hours(24))
{
    std::memcpy(m_tag, kTag, sizeof m_tag);
}

// Expects shutdown to have run already. If the engine is still there, it is shut down here first,
// so that its threads stop before the members they report to are destroyed.
ZVCi::~ZVCi()
{
    if (m_core) {
        ZVLOG_WARN("ZVCi_destroy called before ZVCi_shutdown");
        shutdown();
    }
    m_rssSystem.reset();
    m_upgrader.reset();
    m_torrents.clear();
    m_heldEvents.reset();
    m_proxySettings.reset();
    // PL_strdup made these copies with malloc, hence free and not delete. Both start as null,
    // which free accepts.
    std::free(m_proxyUser);
    std::free(m_proxyPassword);
    m_serviceAddresses.reset();
    std::memset(m_tag, 0, sizeof m_tag);
}

// Accepts null and answers false for it, so the process-wide functions can test a handle before
// calling a method on it.
bool ZVCi::isZVCi(const ZVCi* p) { return p != nullptr && std::memcmp(p->m_tag, kTag, sizeof kTag) == 0; }

bool ZVCi::checkTag(const char*) const
{
    if (isZVCi(this))
        return true;
    ZVLOG_ERROR("Not a ZVCi");
    return false;
}

// A non-null m_core is what counts as running: initialize sets it and both tearDown and shutdown
// clear it. isRunning makes the same test without logging an error.
bool ZVCi::checkRunning() const
{
    if (isZVCi(this) && m_core)
        return true;
    ZVLOG_ERROR("Not a running ZVCi");
    return false;
}

bool ZVCi::isRunning() const { return isZVCi(this) && m_core != nullptr; }

// Brings the parts up in order of dependence and undoes a partial start with tearDown on failure,
// so it can be called again. A second call while running changes nothing and returns ZV_OK. The
// node GUID must have 1 to 32 characters; its content is not checked.
ZVResult ZVCi::initialize(const fs::wpath& dataDir, uint16_t corePort, uint16_t localPort,
                          const std::string& nodeGuid)
{
    if (!checkTag("initialize"))
        return ZV_ERR_ZVCI_STOPPED;
    if (m_core) {
        ZVLOG_WARN("ZVCi_initialize called twice");
        return ZV_OK;
    }
    if (nodeGuid.empty() || nodeGuid.size() > kMaxGuidLength) {
        ZVLOG_ERROR("GUID bad length");
        return ZV_ERR_BAD_NODEID;
    }
    m_nodeId = nodeGuid;
    m_nodeVerified = false;

    // An empty directory means the current one. Both state file paths derive from it, so it must
    // be settled before readSaveFile runs.
    m_dataDir = dataDir.empty() ? fs::wpath(L".") : dataDir;
    m_saveFile = m_dataDir / L"zelvo.save";
    m_saveFileTmp = m_dataDir / L"zelvo.save.tmp";

    // A state that cannot be read is not fatal: the start goes on with the values the object
    // already has.
    const ZVResult read = readSaveFile();
    if (read != ZV_OK)
        ZVLOG_WARN("Couldn't read save file, proceeding with defaults: %s", ZVResult_name(read));

    // A temporary state file left by a save that never finished is stale.
    try {
        // Opening with Create also shows, before any engine thread starts, that the data directory
        // can be written to. If it cannot, the start ends with ZV_ERR_IO_ERROR.
        ZVFile tmp(m_saveFileTmp, ZVFile::ReadWrite | ZVFile::Create);
    } catch (const ZVResultException& e) {
        ZVLOG_DEBUG("Result Exception: %s", e.toStr().c_str());
        tearDown();
        return ZV_ERR_IO_ERROR;
    }
    boost::system::error_code ec;
    // The error_code overload does not throw. A file that stays behind is logged and the start
    // continues.
    fs::remove(m_saveFileTmp, ec);
    if (ec) {
        const std::string path = m_saveFileTmp.string();
        ZVLOG_DEBUG("remove of file %s failed: %s", path.c_str(), ec.message().c_str());
    }

    loadEarlyParameters();

    // The argument wins over the saved port, and a random one is the last resort. With corePort 0
    // and a saved port of 50000 the engine gets 50000; with both 0 the draw below decides.
    m_corePort = corePort != 0 ? corePort : m_savedCorePort;
    if (localPort != 0)
        m_localPort = localPort;
    // A draw of 0 gives 56065 and a draw of 3100 gives 59165, so the sum stays within 16 bits.
    if (m_corePort == 0)
        m_corePort = static_cast<uint16_t>(56065 + ZVRand_getRand(3101));

    // The settings object is built here and nowhere else, so setProxy has to be called before
    // initialize to affect the engine. Missing credentials are passed as empty strings.
    if (m_proxySet && !m_proxyHost.empty() && m_proxyPort != 0) {
        m_proxySettings.reset(new ZVProxySettings(m_proxyHost, m_proxyPort, m_proxyUser ? m_proxyUser : "",
                                                  m_proxyPassword ? m_proxyPassword : ""));
    }

    // The engine's threads report from inside create on.
    m_accepting = true;
    m_core.reset(ZVCore::create(new CoreListener(*this), m_proxySettings.get(), m_dataDir, m_corePort, m_localPort,
                                m_useSsl, m_peerId, m_coreOptions));
    if (!m_core) {
        ZVLOG_ERROR("Failed to create ZVCore");
        tearDown();
        return ZV_FAILURE;
    }
    // The engine may settle on another peer id than the one offered; its answer is kept when it is
    // not empty.
    if (!m_core->getPeerId().empty())
        m_peerId = m_core->getPeerId();

    // The HTTP core works on the engine's own connection queue. That is why tearDown and shutdown
    // release m_httpCore before m_core.
    m_httpCore.reset(ZVNetCore::create(m_core->getNetCore()->getConnQueue(), boost::shared_ptr<ZVNetCoreListener>()));
    if (!m_httpCore) {
        ZVLOG_ERROR("Failed to create ZVCi::httpCore");
        tearDown();
        return ZV_FAILURE;
    }
    m_scheduler.reset(new ZVScheduler(*m_httpCore));
    m_services.reset(new ZVServices(*this));
    m_core->setMaxUlRate(0);
    // Ticks arrive through the event queue like other records, so handleTick runs on the pumping
    // thread and only while the application keeps pumping.
    m_ticker.reset(new ZVTicker(nullptr, *m_eventQueue, m_tickPeriod));
    m_upgrader->initialize();

    // Channel fetches run on the facade's HTTP core and report into the
    // event queue; the request object comes with the HTTP request code.
    ZVRssSystem::Loader loader = [](const std::string&) -> uint64_t { return 0; };
    // Going through addCoreMessage means that channel records are refused and freed once
    // m_accepting is false, rather than piling up in a queue nobody reads.
    ZVRssSystem::Poster poster = [this](ZVCoreMsg* msg) { addCoreMessage(msg); };
    m_rssSystem->initialize(loader, poster, m_dataDir / L"rss");
    return ZV_OK;
}

// Undoes a failed initialize, in reverse order of construction: the ticker first because it feeds
// the queue, the scheduler before the HTTP core it refers to, and that before the engine whose
// connection queue it uses. Parts not yet created are null, and resetting those does nothing.
void ZVCi::tearDown()
{
    m_ticker.reset();
    m_services.reset();
    m_scheduler.reset();
    m_httpCore.reset();
    m_peerId.clear();
    m_core.reset();
    // Every producer is gone: later records are refused.
    m_accepting = false;
    m_dataDir.clear();
    m_saveFile.clear();
    m_saveFileTmp.clear();
    m_nodeId.clear();
}

// Orderly stop of a running facade. Work that needs the services, the session or the state file
// paths comes first, then the parts are released in the same dependent order as in tearDown. A
// second call finds no engine, logs an error and returns.
void ZVCi::shutdown()
{
    if (!checkRunning())
        return;
    doKillAll();
    // Needs both an open session and live services, so it must precede the resets below. Clearing
    // m_sessionOpen keeps the session from being ended twice.
    if (m_sessionOpen && m_services) {
        m_services->sessionEnd(m_sessionId, 1000, "Exiting", 0, encodeUssData(), nullptr);
        m_sessionOpen = false;
    }
    m_rssSystem->shutdown();
    m_upgrader->shutdown();
    // Has to run before the paths are cleared just below.
    saveState();
    m_dataDir.clear();
    m_saveFile.clear();
    m_saveFileTmp.clear();
    // Posted while m_accepting is still true; after that flag drops, addCoreMessage would destroy
    // the record instead of queueing it.
    addCoreMessage(ZVCoreMsg_createShuttingDown());
    m_torrents.clear();
    killOutstandingRequests();
    // Gives the service thread a moment for the session end it was handed.
    if (m_shutdownPauseMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(m_shutdownPauseMs));
    m_ticker.reset();
    m_services.reset();
    m_scheduler.reset();
    m_httpCore.reset();
    m_core.reset();
    m_accepting = false;
}

// Ignored altogether without a host or with port 0. The strings are copied, so the caller keeps
// its own.
void ZVCi::setProxy(const char* host, uint16_t port, const char* user, const char* password)
{
    if (!checkTag("setProxy"))
        return;
    if (host == nullptr || port == 0)
        return;
    m_proxySet = true;
    m_proxyHost = host;
    m_proxyPort = port;
    // User and password are replaced as a pair: when one of them is null, neither stored value is
    // touched.
    if (user != nullptr && password != nullptr) {
        std::free(m_proxyUser);
        std::free(m_proxyPassword);
        m_proxyUser = PL_strdup(user);
        m_proxyPassword = PL_strdup(password);
    }
}

// Stores the one address needed to look up the others: it is filed under FindServices, the name
// getServiceAddress would use to read it back.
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
    if (checkTag("setUseSsl"))
        m_useSsl = on;
}

// Takes effect on the running engine at once and is refused before initialize, which itself starts
// the engine with a rate of 0.
void ZVCi::setMaxUlRate(uint32_t rate)
{
    if (!checkRunning())
        return;
    m_maxUlRate = rate;
    m_core->setMaxUlRate(rate);
}

// Passing null brings back defaultGuidCallback.
void ZVCi::setGuidCallback(GuidCallback callback)
{
    if (checkTag("setGuidCallback"))
        m_guidCallback = callback;
}

std::string ZVCi::generateGuid()
{
    if (!checkTag("generateGuid"))
        return std::string();
    const std::string guid = m_guidCallback != nullptr ? m_guidCallback() : defaultGuidCallback();
    ZVLOG_DEBUG("Generated guid %s", guid.c_str());
    return guid;
}

void ZVCi::setConnectivityPorts(uint16_t low, uint16_t high)
{
    if (!checkTag("setConnectivityPorts"))
        return;
    m_connectivityPortLow = low;
    m_connectivityPortHigh = high;
}

void ZVCi::useOldEmail(bool on)
{
    if (!checkRunning())
        return;
    if (!m_services) {
        ZVLOG_ERROR("ZVCi_useOldEmail should be called after ZVCi_initialize()");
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
    if (!checkTag("isLatestBuild"))
        return true;
    return m_latestBuild;
}

// Dereferences the engine directly, so it may be called only between a successful initialize and
// shutdown. The HTTP and RTMP answer methods below carry the same precondition.
ZVConnQueue& ZVCi::connQueue() { return *m_core->getNetCore()->getConnQueue(); }

// Either pointer may be null when that value is not wanted. If the facade is not running, both
// outputs keep their old content, so callers should initialise them.
void ZVCi::getNode(std::string* nodeId, uint64_t* nowSeconds)
{
    if (!checkRunning())
        return;
    if (nodeId != nullptr)
        *nodeId = m_nodeId;
    // PR_Now counts microseconds since 1970, so 1500000 becomes 1 second.
    if (nowSeconds != nullptr)
        *nowSeconds = static_cast<uint64_t>(PR_Now() / 1000000);
}

void ZVCi::registerRestHandler(const boost::shared_ptr<ZVRestHandler>& handler)
{
    if (checkRunning())
        m_core->registerRestHandler(handler);
}

void ZVCi::sendHttpResponse(uint64_t requestId, uint32_t status, const std::string& contentType,
                            const std::vector<char>& body)
{
    // Answers carry access tokens and keys, and logs end up in bug reports:
    // the body itself is never logged.
    ZVLOG_DEBUG("Responding to HTTP request %llu with status %u, contentType: %s, length: %lu",
                static_cast<unsigned long long>(requestId), status, contentType.c_str(),
                static_cast<unsigned long>(body.size()));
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
    if (checkTag("setCoreOptions"))
        m_coreOptions = options;
}

size_t ZVCi::heldEventCount() const { return m_heldEvents ? m_heldEvents->size() : 0; }

// ---------------------------------------------------------------------------
// Posting and the pump.

void ZVCi::addCoreMessage(ZVCoreMsg* msg)
{
    // Ownership passes to this method with the call: the record ends up in the queue or is
    // destroyed, and the caller must not touch it afterwards. It takes no pump lock, so handlers
    // inside the pump can post as well.
    if (msg == nullptr)
        return;
    if (!isZVCi(this) || !m_accepting.load()) {
        ZVLOG_ERROR("Not a running ZVCi");
        // Refused: nobody else will ever free it.
        ZVCoreMsg_destroy(msg);
        return;
    }
    m_eventQueue->add(msg);
}

// Same contract as for records, but for message objects: a refused one is deleted here, so a
// caller never frees it itself.
void ZVCi::addCoreMessage(ZVCoreMessage* message)
{
    if (message == nullptr)
        return;
    if (!isZVCi(this) || !m_accepting.load()) {
        ZVLOG_ERROR("Not a running ZVCi");
        delete message;
        return;
    }
    m_eventQueue->addMessage(message);
}

// Admits one thread to the pump. On ZV_OK the caller's lock holds the pump mutex and m_pumpOwner
// names this thread; on an error the lock is left empty. The caller must then set up a
// PumpOwnerReset, or its own next pump call would be refused.
ZVResult ZVCi::enterPump(std::unique_lock<std::mutex>& lock)
{
    if (!isZVCi(this) || !m_core) {
        ZVLOG_ERROR("Not a running ZVCi");
        return ZV_ERR_ZVCI_STOPPED;
    }
    // The pump mutex is not recursive: a pump call from inside an executable
    // message or a facade handler would wait for itself for ever.
    if (m_pumpOwner.load() == std::this_thread::get_id()) {
        ZVLOG_ERROR("pump call from inside the pump (an executable message or a facade handler): refused");
        return ZV_ERR_WOULD_BLOCK;
    }
    lock = std::unique_lock<std::mutex>(m_pumpMutex);
    m_pumpOwner = std::this_thread::get_id();
    return ZV_OK;
}

namespace {

// Clears the pump's owner before the pump mutex is released.
struct PumpOwnerReset {
    std::atomic<std::thread::id>& owner;
    ~PumpOwnerReset() { owner = std::thread::id(); }
};

} // namespace

// Shows the next record meant for the application without taking it out. The record still belongs
// to the queue, so the caller must not destroy it. A later get returns the same record, whose
// handled flag keeps the handlers from running twice. An empty queue gives ZV_MSG_NOMSG.
ZVResult ZVCi::peekCoreMessage(ZVCoreMsg** out)
{
    std::unique_lock<std::mutex> lock;
    const ZVResult entered = enterPump(lock);
    if (entered != ZV_OK)
        return entered;
    // Declared after lock and so destroyed before it. The other way round, the reset could wipe
    // the id that the next thread had just stored.
    PumpOwnerReset reset{m_pumpOwner};
    for (;;) {
        ZVCoreMsg* msg = static_cast<ZVCoreMsg*>(m_eventQueue->peekFirst());
        if (msg == nullptr) {
            if (out != nullptr)
                *out = nullptr;
            return ZV_MSG_NOMSG;
        }
        const Look look = firstLook(msg);
        if (look == PassedOn) {
            if (out != nullptr)
                *out = msg;
            return static_cast<ZVResult>(msg->type);
        }
        // Only the main thread takes and producers append at the tail, so
        // the head is still this record.
        m_eventQueue->dequeueNoWait();
        // A held record now belongs to m_heldEvents, so it leaves this queue but must not be
        // freed.
        if (look == Consumed)
            ZVCoreMsg_destroy(msg);
    }
}

// Waits up to the given time for a record that passes the first look and gives it to the caller,
// who then owns it. Returns its type, or ZV_ERR_TIMEOUT with *out set to null. The steady clock
// keeps changes of the system time from stretching or cutting the wait.
ZVResult ZVCi::getCoreMessageTimeout(ZVCoreMsg** out, uint32_t milliseconds)
{
    std::unique_lock<std::mutex> lock;
    const ZVResult entered = enterPump(lock);
    if (entered != ZV_OK)
        return entered;
    PumpOwnerReset reset{m_pumpOwner};
    if (out != nullptr)
        *out = nullptr;
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    const std::chrono::milliseconds budget(milliseconds);
    ZVCoreMsg* msg = nullptr;
    // At least one look, so a budget of 0 drains what is already queued.
    for (;;) {
        const std::chrono::steady_clock::duration spent = std::chrono::steady_clock::now() - start;
        // Each round waits for what is left, not for the full budget: with 250 ms allowed and 100
        // ms spent, leftUs is 150000. Clamping at 0 avoids a negative wait.
        const long long leftUs =
            spent >= budget ? 0 : std::chrono::duration_cast<std::chrono::microseconds>(budget - spent).count();
        msg = static_cast<ZVCoreMsg*>(m_eventQueue->dequeueWaitTimed(pt::microseconds(leftUs)));
        if (msg == nullptr) {
            // An empty return before the budget is spent is not a timeout yet, so the loop goes
            // back to wait for the remainder.
            if (std::chrono::steady_clock::now() - start >= budget)
                return ZV_ERR_TIMEOUT;
            continue;
        }
        // A consumed record costs no wait: look on until one goes on or
        // the queue is empty.
        if (!doInternalMessage(msg))
            break;
    }
    if (out != nullptr) {
        *out = msg;
    } else {
        // Nobody could ever free it.
        ZVLOG_DEBUG("Probable memory leak in ZVCi_getCoreMessage: record without a place, destroyed\n");
        // Read before the record is destroyed, because the return value comes from it.
        const ZVResult type = static_cast<ZVResult>(msg->type);
        ZVCoreMsg_destroy(msg);
        return type;
    }
    return static_cast<ZVResult>(msg->type);
}

// Blocks without limit until a record passes the first look; consumed and held ones are skipped.
// The caller owns the result. Another thread that calls the pump meanwhile waits on the mutex.
ZVResult ZVCi::getCoreMessage(ZVCoreMsg** out)
{
    std::unique_lock<std::mutex> lock;
    const ZVResult entered = enterPump(lock);
    if (entered != ZV_OK)
        return entered;
    PumpOwnerReset reset{m_pumpOwner};
    if (out != nullptr)
        *out = nullptr;
    ZVCoreMsg* msg = nullptr;
    do {
        msg = static_cast<ZVCoreMsg*>(m_eventQueue->dequeueWait());
    } while (doInternalMessage(msg));
    const ZVResult type = static_cast<ZVResult>(msg->type);
    if (out != nullptr) {
        *out = msg;
    } else {
        ZVLOG_DEBUG("Probable memory leak in ZVCi_getCoreMessage: record without a place, destroyed\n");
        ZVCoreMsg_destroy(msg);
    }
    return type;
}

// Called ahead of the handler it names, so an observer sees the record before the handler has
// acted on it. Without an observer it does nothing.
void ZVCi::observe(const char* handler, const ZVCoreMsg* msg)
{
    if (m_handlerObserver)
        m_handlerObserver(handler, msg);
}

// True means the record is gone from the caller's view, either destroyed or moved to m_heldEvents,
// and the pointer must not be used again. False leaves ownership with the caller.
bool ZVCi::doInternalMessage(ZVCoreMsg* msg)
{
    const Look look = firstLook(msg);
    if (look == Consumed)
        ZVCoreMsg_destroy(msg);
    return look != PassedOn;
}

// Decides the fate of a record and runs its handler. PassedOn leaves it for the application,
// Consumed asks the caller to destroy it, and Held means m_heldEvents has taken it over. It frees
// nothing itself, because peekCoreMessage calls it while the record is still queued.
ZVCi::Look ZVCi::firstLook(ZVCoreMsg* msg)
{
    // Set after a peek that let the record through. Without this test, the get that follows would
    // run the handler a second time.
    if (msg->handled)
        return PassedOn;
    // Comes before the handled mark is set, so a record released later still gets its full first
    // look.
    if (holdForServices(msg))
        return Held;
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
        // This login stage is internal and starts the search for client services. Login results
        // with another value go on to the application untouched.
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
        // The test runs when the address changes, not on each update; a repeat of the last address
        // is skipped. The record goes on to the application in both cases.
        if (p != nullptr && p->address != m_lastExternalAddress) {
            m_lastExternalAddress = p->address;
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
        const ZVTorrentStatus* ts = getTorrentStatus(msg->torrent);
        if (ts != nullptr && ts->isPrivate())
            consumed = true;
    }
    msg->handled = true;
    return consumed ? Consumed : PassedOn;
}

// Before a session starts, an upgrade notice is parked instead of handled. On true, m_heldEvents
// owns the record and the caller must neither free it nor pass it on.
bool ZVCi::holdForServices(ZVCoreMsg* msg)
{
    if (m_loggedIn || msg->type != ZV_XMPP_UPGRADEMSGARRIVED)
        return false;
    ZVLOG_INFO("Holding %s for services", ZVResult_name(static_cast<ZVResult>(msg->type)));
    m_heldEvents->add(msg);
    return true;
}

// Puts parked records back at the tail of the event queue, in their old order but behind what
// already waits there. m_loggedIn must be true by then, or holdForServices would park them again.
void ZVCi::releaseHeldForSession()
{
    while (ZVCoreMsg* msg = static_cast<ZVCoreMsg*>(m_heldEvents->dequeueNoWait())) {
        ZVLOG_INFO("Releasing held %s", ZVResult_name(static_cast<ZVResult>(msg->type)));
        addCoreMessage(msg);
    }
}

void ZVCi::handleTick(ZVCoreMsg*)
{
    if (m_loggedIn) {
        // Written as not-before, so a deadline that equals the current second counts as due. While
        // logged out the deadline just passes, and the first tick after login acts on it.
        if (!(pt::second_clock::universal_time() < m_nextProfileTime)) {
            sendProfileInfo();
            // Moves the next deadline to 900 seconds, or 15 minutes, from now; otherwise each
            // further tick would find it overdue.
            scheduleProfile(900);
        }
        dInProgressTick();
        purgeTorrentsTick();
    }
    // These run with or without a login, unlike the block above.
    keepAliveTick();
    m_upgrader->tick();
    m_rssSystem->tick();
}

// ---------------------------------------------------------------------------
// Handlers whose work comes with the transfer, session, profile and channel
// code; here they keep the pump's bookkeeping only.

void ZVCi::handleMsgDownloadPercent(ZVCoreMsg*) {}

void ZVCi::handleMsgUploadPercent(ZVCoreMsg*) {}

bool ZVCi::handleMsgPackagingPercent(ZVCoreMsg*) { return false; }

void ZVCi::handleRelogin(ZVCoreMsg*) {}

void ZVCi::handleXmppTokenForTorrent(ZVCoreMsg*) {}

void ZVCi::handleXmppSendProfileResult(ZVCoreMsg* msg)
{
    // Without parameters the last known answer stays; it starts as true.
    if (const XMPPSendProfileResultParams* p = ZVCoreMsg_params<XMPPSendProfileResultParams>(msg))
        m_latestBuild = p->isLatestBuild;
}

void ZVCi::handleFindClientServices(ZVCoreMsg*) {}

void ZVCi::handleHttpResult(ZVCoreMsg* msg)
{
    // Offered to each owner in turn; owners match on the request's serial,
    // never on its address, which a newer request may have taken over.
    if (m_upgrader->handleHttpResult(msg))
        return;
    if (m_rssSystem->handleHttpResult(msg))
        return;
    std::map<uint64_t, void*>::iterator mail = m_mailRequests.find(msg->requestId);
    // Serial 0 never matches, even if an entry was filed under it.
    if (msg->requestId != 0 && mail != m_mailRequests.end()) {
        // Copied out first, since erasing the entry invalidates the iterator. Erasing also ensures
        // that a repeated result for this serial is not reported twice.
        void* cookie = mail->second;
        m_mailRequests.erase(mail);
        // The outcome is queued as a new record carrying the caller's cookie, and the application
        // gets it from a later pump round. The HTTP record itself is consumed by firstLook.
        addCoreMessage(ZVCoreMsg_createMailResult(cookie, msg->result));
        return;
    }
    std::map<uint64_t, void*>::iterator bug = m_bugReportRequests.find(msg->requestId);
    if (msg->requestId != 0 && bug != m_bugReportRequests.end()) {
        void* cookie = bug->second;
        m_bugReportRequests.erase(bug);
        addCoreMessage(ZVCoreMsg_createBugReportResult(cookie, msg->result));
        return;
    }
    ZVLOG_OBJ_DEBUG(this, "HTTP result %s of request %llu has no owner", ZVResult_name(msg->result),
                    static_cast<unsigned long long>(msg->requestId));
}

void ZVCi::handleCoreListener(ZVCoreMsg*) {}

// A failed start changes nothing: the facade stays logged out and upgrade notices remain parked.
void ZVCi::handleSessionStart(ZVCoreMsg* msg)
{
    if (msg->result != ZV_OK)
        return;
    if (const XMPPSessionStartParams* p = ZVCoreMsg_params<XMPPSessionStartParams>(msg))
        m_sessionId = p->sessionId != nullptr ? p->sessionId : "";
    m_sessionOpen = true;
    // Must be set before the release below, because holdForServices tests it when the released
    // records come round again.
    m_loggedIn = true;
    releaseHeldForSession();
}

void ZVCi::handleSetKeepAlive(ZVCoreMsg*) {}

void ZVCi::handleRssUpdate(ZVCoreMsg*) {}

void ZVCi::handleRssUnsubscribed(ZVCoreMsg*) {}

void ZVCi::handleBandwidthTested(ZVCoreMsg*) {}

void ZVCi::handleZoneManager(ZVCoreMsg*) {}

void ZVCi::runConnectivityTest() {}

void ZVCi::sendProfileInfo() { m_lastProfileTime = pt::second_clock::universal_time(); }

// Counts from the moment of the call, not from the previous deadline, so a late tick does not lead
// to a burst of catch-up sends.
void ZVCi::scheduleProfile(int seconds) { m_nextProfileTime = pt::second_clock::universal_time() + pt::seconds(seconds); }

void ZVCi::dInProgressTick() {}

void ZVCi::purgeTorrentsTick() {}

void ZVCi::keepAliveTick() {}

ZVResult ZVCi::readSaveFile() { return ZV_OK; }

void ZVCi::loadEarlyParameters() {}

void ZVCi::saveState() {}

void ZVCi::doKillAll() {}

// Forgets the pending serials without posting results for them. The maps hold the cookies as plain
// pointers and do not free them, so the objects behind them stay with whoever supplied them.
void ZVCi::killOutstandingRequests()
{
    m_mailRequests.clear();
    m_bugReportRequests.clear();
}

std::string ZVCi::encodeUssData() { return std::string(); }

// ---------------------------------------------------------------------------
// Transfer records and the facade's own requests.

ZVTorrentStatus* ZVCi::getTorrentStatus(uint32_t torrent)
{
    // Unknown numbers give null. The pointer is borrowed from the shared_ptr in m_torrents, so it
    // should not be kept beyond the entry's life; shutdown clears the map.
    const std::map<uint32_t, boost::shared_ptr<ZVTorrentStatus> >::iterator it = m_torrents.find(torrent);
    return it == m_torrents.end() ? nullptr : it->second.get();
}

// Files a record, which must not be null, under a fresh number and tells the record about it.
// Counting starts at 1, so the first two get 1 and 2, and clearing the map at shutdown does not
// restart the count.
uint32_t ZVCi::addTorrentStatus(const boost::shared_ptr<ZVTorrentStatus>& status)
{
    const uint32_t n = m_nextTorrentNumber++;
    status->setTorrentNumber(n);
    m_torrents[n] = status;
    return n;
}

// Ties a request's serial to the cookie that handleHttpResult will report with its result. Adding
// the same serial again replaces the earlier cookie.
void ZVCi::addMailRequest(uint64_t requestId, void* cookie) { m_mailRequests[requestId] = cookie; }

void ZVCi::addBugReportRequest(uint64_t requestId, void* cookie) { m_bugReportRequests[requestId] = cookie; }

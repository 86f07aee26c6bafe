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

// The central service's bootstrap host is a build setting; the default names
// no real host, so an unconfigured build contacts nobody.
#ifndef ZV_SERVICE_BOOTSTRAP_HOST
#define ZV_SERVICE_BOOTSTRAP_HOST "https://services.zelvo.invalid"
#endif
#ifndef ZV_SERVICE_NAMESPACE
#define ZV_SERVICE_NAMESPACE ZV_SERVICE_BOOTSTRAP_HOST "/services/0.8.0"
#endif

namespace fs = boost::filesystem;
namespace pt = boost::posix_time;

namespace {

const char kTag[4] = {'z', 'v', 'c', 'I'};
const size_t kMaxGuidLength = 32;

} // namespace

// ---------------------------------------------------------------------------
// Process-wide entry points and time texts.

ZVResult ZVCi_initApp(const fs::wpath& dataDir, const fs::wpath& certPath)
{
    // The log goes to its files in the data folder, never to the terminal
    // of the program that hosts us (a host that wants it there says so).
    ZVLog_logToStdout(false);
    // The engine's own code: the caller tells a certificate folder it cannot
    // write from a limit it cannot raise.
    const ZVResult r = static_cast<ZVResult>(ZVCore::initApp(dataDir, fs::path(certPath.native())));
    std::signal(SIGPIPE, SIG_IGN);
    ZVLog_logLevels(true, true, false, true);
    ZVLog_logToFiles(L"zelvo.log", L"zelvo.prev.log", 35000, true);
    ZVLog_enableShortMessages(false);
    ZVLog_replaceNonprintables(true);
    if (r == ZV_OK)
        ZVLOG_INFO("Started Zelvo");
    return r;
}

void ZVCi_endApp()
{
    ZVLOG_INFO("Closing Zelvo");
    ZVCore::endApp();
}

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

std::string ZVCi_timeAsString(const pt::ptime& t)
{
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
    for (size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 12, 13, 15, 16})
        if (text[i] < '0' || text[i] > '9')
            return pt::ptime(pt::not_a_date_time);
    const int year = std::atoi(text.substr(0, 4).c_str());
    const int month = std::atoi(text.substr(4, 2).c_str());
    const int day = std::atoi(text.substr(6, 2).c_str());
    const int hour = std::atoi(text.substr(9, 2).c_str());
    const int minute = std::atoi(text.substr(12, 2).c_str());
    const int second = std::atoi(text.substr(15, 2).c_str());
    if (hour > 23 || minute > 59 || second > 59)
        return pt::ptime(pt::not_a_date_time);
    try {
        return pt::ptime(boost::gregorian::date(year, month, day), pt::time_duration(hour, minute, second));
    } catch (const std::exception&) {
        return pt::ptime(pt::not_a_date_time);
    }
}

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
      m_serviceAddresses(new ZVServiceAddresses()), m_attrList(new ZVAttrList()), m_engineOverride(nullptr), m_nextTorrentNumber(1),
      m_nodeVerified(false), m_useSsl(true), m_maxUlRate(0), m_corePort(0), m_localPort(0), m_savedCorePort(0),
      m_proxySet(false), m_proxyPort(0), m_proxyUser(nullptr), m_proxyPassword(nullptr), m_guidCallback(nullptr),
      m_connectivityPortLow(0), m_connectivityPortHigh(0), m_allTorrentsPaused(false), m_latestBuild(true),
      m_shutdownPauseMs(kMaxShutdownWaitMs), m_tickPeriod(pt::seconds(1)), m_accepting(false), m_pumpOwner(std::thread::id()), m_lastExternalAddress(0), m_loggedIn(false),
      m_sessionOpen(false), m_firstDiscoveryPending(true), m_keepAliveInterval(-1), m_nextKeepAlive(0),
      m_previousSessionOpen(false), m_lastKeepAlive(PR_Now()), m_lastProfileTime(ZVCi_parseTime("20000101T00:00:01")),
      m_nextProfileTime(pt::second_clock::universal_time() + pt::hours(24))
{
    std::memcpy(m_tag, kTag, sizeof m_tag);
}

ZVCi::~ZVCi()
{
    if (m_core) {
        ZVLOG_OBJ_WARN(this, "ZVCi_destroy called before ZVCi_shutdown");
        shutdown();
    }
    m_rssSystem.reset();
    m_upgrader.reset();
    m_byCoreId.clear();
    m_byHash.clear();
    m_torrents.clear();
    m_heldEvents.reset();
    m_proxySettings.reset();
    std::free(m_proxyUser);
    std::free(m_proxyPassword);
    m_serviceAddresses.reset();
    std::memset(m_tag, 0, sizeof m_tag);
}

bool ZVCi::isZVCi(const ZVCi* p) { return p != nullptr && std::memcmp(p->m_tag, kTag, sizeof kTag) == 0; }

bool ZVCi::checkTag(const char*) const
{
    if (isZVCi(this))
        return true;
    ZVLOG_OBJ_ERROR(this, "Not a ZVCi");
    return false;
}

bool ZVCi::checkRunning() const
{
    if (isZVCi(this) && m_core)
        return true;
    ZVLOG_OBJ_ERROR(this, "Not a running ZVCi");
    return false;
}

bool ZVCi::isRunning() const { return isZVCi(this) && m_core != nullptr; }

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
    m_nodeId = nodeGuid;
    m_nodeVerified = false;

    m_dataDir = dataDir.empty() ? fs::wpath(L".") : dataDir;
    m_saveFile = m_dataDir / L"zelvo.save";
    m_saveFileTmp = m_dataDir / L"zelvo.save.tmp";

    const ZVResult read = readSaveFile();
    if (read != ZV_OK)
        ZVLOG_OBJ_WARN(this, "Couldn't read save file, proceeding with defaults: %s", ZVResult_name(read));

    // A temporary state file left by a save that never finished is stale.
    try {
        ZVFile tmp(m_saveFileTmp, ZVFile::ReadWrite | ZVFile::Create);
    } catch (const ZVResultException& e) {
        ZVLOG_OBJ_DEBUG(this, "Result Exception: %s", e.toStr().c_str());
        tearDown();
        return ZV_ERR_IO_ERROR;
    }
    boost::system::error_code ec;
    fs::remove(m_saveFileTmp, ec);
    if (ec) {
        const std::string path = m_saveFileTmp.string();
        ZVLOG_OBJ_DEBUG(this, "remove of file %s failed: %s", path.c_str(), ec.message().c_str());
    }

    loadEarlyParameters();

    m_corePort = corePort != 0 ? corePort : m_savedCorePort;
    if (localPort != 0)
        m_localPort = localPort;
    if (m_corePort == 0)
        m_corePort = static_cast<uint16_t>(56065 + ZVRand_getRand(3101));

    if (m_proxySet && !m_proxyHost.empty() && m_proxyPort != 0) {
        m_proxySettings.reset(new ZVProxySettings(m_proxyHost, m_proxyPort, m_proxyUser ? m_proxyUser : "",
                                                  m_proxyPassword ? m_proxyPassword : ""));
    }

    // The engine's threads report from inside create on.
    m_accepting = true;
    m_core.reset(ZVCore::create(new CoreListener(*this), m_proxySettings.get(), m_dataDir, m_corePort, m_localPort,
                                m_useSsl, m_peerId, m_coreOptions));
    if (!m_core) {
        ZVLOG_OBJ_ERROR(this, "Failed to create ZVCore");
        tearDown();
        return ZV_FAILURE;
    }
    if (!m_core->getPeerId().empty())
        m_peerId = m_core->getPeerId();
    m_coreEngine.reset(new ZVCiCoreEngine(*m_core));

    m_httpCore.reset(ZVNetCore::create(m_core->getNetCore()->getConnQueue(), boost::shared_ptr<ZVNetCoreListener>()));
    if (!m_httpCore) {
        ZVLOG_OBJ_ERROR(this, "Failed to create ZVCi::httpCore");
        tearDown();
        return ZV_FAILURE;
    }
    m_scheduler.reset(new ZVScheduler(*m_httpCore));
    m_services.reset(new ZVServices(*this));
    m_core->setMaxUlRate(0);
    m_ticker.reset(new ZVTicker(nullptr, *m_eventQueue, m_tickPeriod));
    m_upgrader->initialize();

    // Channel fetches run on the facade's HTTP core and report into the
    // event queue.
    m_rssSystem->initialize([this](ZVRssFeed* feed, const std::string& url) { return rssHttpLoader(feed, url); },
                            [this](ZVCoreMsg* msg) { addCoreMessage(msg); }, m_dataDir / L"rss");
    return ZV_OK;
}

void ZVCi::tearDown()
{
    // Before the scheduler they run on goes.
    killOutstandingRequests();
    m_ticker.reset();
    m_services.reset();
    m_scheduler.reset();
    m_httpCore.reset();
    m_peerId.clear();
    m_coreEngine.reset();
    m_core.reset();
    // Every producer is gone: later records are refused.
    m_accepting = false;
    m_dataDir.clear();
    m_saveFile.clear();
    m_saveFileTmp.clear();
    m_nodeId.clear();
}

void ZVCi::shutdown()
{
    if (!checkRunning())
        return;
    doKillAll();
    if (m_sessionOpen && m_services) {
        m_services->sessionEnd(m_sessionId, 1000, "Exiting", 0, encodeUssData(), nullptr);
        m_sessionOpen = false;
    }
    // The profile tests use the engine: they end before it goes.
    stopProfileRunner();
    m_rssSystem->shutdown();
    m_upgrader->shutdown();
    // Now, not at the end of a pump call: the paths go next.
    writeStateFile();
    m_dataDir.clear();
    m_saveFile.clear();
    m_saveFileTmp.clear();
    addCoreMessage(ZVCoreMsg_createShuttingDown());
    m_byCoreId.clear();
    m_byHash.clear();
    m_torrents.clear();
    killOutstandingRequests();
    // The session end gets its answer (or its failure) before the service
    // thread goes, but never holds the shutdown longer than the bound.
    if (m_shutdownPauseMs > 0 && m_services)
        m_services->waitForSessionEnds(std::min<uint32_t>(m_shutdownPauseMs, kMaxShutdownWaitMs));
    m_ticker.reset();
    m_services.reset();
    m_scheduler.reset();
    m_httpCore.reset();
    m_coreEngine.reset();
    m_core.reset();
    m_accepting = false;
}

void ZVCi::setProxy(const char* host, uint16_t port, const char* user, const char* password)
{
    if (!checkTag("setProxy"))
        return;
    if (host == nullptr || port == 0)
        return;
    m_proxySet = true;
    m_proxyHost = host;
    m_proxyPort = port;
    if (user != nullptr && password != nullptr) {
        std::free(m_proxyUser);
        std::free(m_proxyPassword);
        m_proxyUser = PL_strdup(user);
        m_proxyPassword = PL_strdup(password);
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
    if (checkTag("setUseSsl"))
        m_useSsl = on;
}

void ZVCi::setMaxUlRate(uint32_t rate)
{
    if (!checkRunning())
        return;
    m_maxUlRate = rate;
    m_core->setMaxUlRate(rate);
}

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
    ZVLOG_OBJ_DEBUG(this, "Generated guid %s", guid.c_str());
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
    if (!checkTag("isLatestBuild"))
        return true;
    return m_latestBuild;
}

ZVConnQueue& ZVCi::connQueue() { return *m_core->getNetCore()->getConnQueue(); }

void ZVCi::getNode(std::string* nodeId, uint64_t* nowSeconds)
{
    if (!checkRunning())
        return;
    if (nodeId != nullptr)
        *nodeId = m_nodeId;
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
    out.reserve(m_peerId.size() * 2);
    for (char c : m_peerId) {
        const unsigned char b = static_cast<unsigned char>(c);
        out += "0123456789ABCDEF"[b >> 4];
        out += "0123456789ABCDEF"[b & 15];
    }
    return out;
}

uint32_t ZVCi::getZoneCount()
{
    if (!checkRunning())
        return 0;
    return static_cast<uint32_t>(m_zoneKeys.size());
}

bool ZVCi::parseZoneId(const std::string& text, int32_t* zone)
{
    size_t i = 0;
    auto blank = [&](size_t k) { return k < text.size() && std::isspace(static_cast<unsigned char>(text[k])); };
    while (blank(i))
        ++i;
    const bool negative = i < text.size() && text[i] == '-';
    if (negative)
        ++i;
    const size_t digitsFrom = i;
    int64_t value = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        value = value * 10 + (text[i] - '0');
        // Past the 32-bit range already: no zone, however many digits follow.
        if (value > static_cast<int64_t>(INT32_MAX) + 1)
            return false;
        ++i;
    }
    if (i == digitsFrom)
        return false;
    while (blank(i))
        ++i;
    if (i != text.size())
        return false;
    value = negative ? -value : value;
    if (value > INT32_MAX || value < INT32_MIN)
        return false;
    *zone = static_cast<int32_t>(value);
    return true;
}

bool ZVCi::inZone(const std::string& zoneId)
{
    if (!checkRunning())
        return false;
    int32_t zone = 0;
    if (!parseZoneId(zoneId, &zone)) {
        // A page's text: no byte of it may start a log line of its own.
        std::string shown;
        for (char c : zoneId)
            shown += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
        ZVLOG_OBJ_ERROR(this, "Invalid zone id: %s", shown.c_str());
        return false;
    }
    return m_zoneKeys.count(zone) != 0;
}

void ZVCi::registerRestHandler(const boost::shared_ptr<ZVRestHandler>& handler)
{
    if (checkRunning())
        m_core->registerRestHandler(handler);
}

bool ZVCi::isLocalServerUp()
{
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
    if (msg == nullptr)
        return;
    if (!isZVCi(this) || !m_accepting.load()) {
        ZVLOG_OBJ_ERROR(this, "Not a running ZVCi");
        // Refused: nobody else will ever free it.
        ZVCoreMsg_destroy(msg);
        return;
    }
    m_eventQueue->add(msg);
}

void ZVCi::addCoreMessage(ZVCoreMessage* message)
{
    if (message == nullptr)
        return;
    if (!isZVCi(this) || !m_accepting.load()) {
        ZVLOG_OBJ_ERROR(this, "Not a running ZVCi");
        delete message;
        return;
    }
    m_eventQueue->addMessage(message);
}

ZVResult ZVCi::enterPump(std::unique_lock<std::mutex>& lock)
{
    if (!isZVCi(this) || !m_core) {
        ZVLOG_OBJ_ERROR(this, "Not a running ZVCi");
        return ZV_ERR_ZVCI_STOPPED;
    }
    // The pump mutex is not recursive: a pump call from inside an executable
    // message or a facade handler would wait for itself for ever.
    if (m_pumpOwner.load() == std::this_thread::get_id()) {
        ZVLOG_OBJ_ERROR(this, "pump call from inside the pump (an executable message or a facade handler): refused");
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

// What the handlers of one pump call asked to save is written once, as the
// call ends, while it still holds the pump.
struct DeferredSaveFlush {
    ZVCi& ci;
    ~DeferredSaveFlush() { ci.flushDeferredSave(); }
};

} // namespace

ZVResult ZVCi::peekCoreMessage(ZVCoreMsg** out)
{
    std::unique_lock<std::mutex> lock;
    const ZVResult entered = enterPump(lock);
    if (entered != ZV_OK)
        return entered;
    PumpOwnerReset reset{m_pumpOwner};
    DeferredSaveFlush flush{*this};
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
        if (look == Consumed)
            ZVCoreMsg_destroy(msg);
    }
}

ZVResult ZVCi::getCoreMessageTimeout(ZVCoreMsg** out, uint32_t milliseconds)
{
    std::unique_lock<std::mutex> lock;
    const ZVResult entered = enterPump(lock);
    if (entered != ZV_OK)
        return entered;
    PumpOwnerReset reset{m_pumpOwner};
    DeferredSaveFlush flush{*this};
    if (out != nullptr)
        *out = nullptr;
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    const std::chrono::milliseconds budget(milliseconds);
    ZVCoreMsg* msg = nullptr;
    // At least one look, so a budget of 0 drains what is already queued.
    for (;;) {
        const std::chrono::steady_clock::duration spent = std::chrono::steady_clock::now() - start;
        const long long leftUs =
            spent >= budget ? 0 : std::chrono::duration_cast<std::chrono::microseconds>(budget - spent).count();
        msg = static_cast<ZVCoreMsg*>(m_eventQueue->dequeueWaitTimed(pt::microseconds(leftUs)));
        if (msg == nullptr) {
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
        ZVLOG_OBJ_DEBUG(this, "Probable memory leak in ZVCi_getCoreMessage: record without a place, destroyed");
        const ZVResult type = static_cast<ZVResult>(msg->type);
        ZVCoreMsg_destroy(msg);
        return type;
    }
    return static_cast<ZVResult>(msg->type);
}

ZVResult ZVCi::getCoreMessage(ZVCoreMsg** out)
{
    std::unique_lock<std::mutex> lock;
    const ZVResult entered = enterPump(lock);
    if (entered != ZV_OK)
        return entered;
    PumpOwnerReset reset{m_pumpOwner};
    DeferredSaveFlush flush{*this};
    if (out != nullptr)
        *out = nullptr;
    ZVCoreMsg* msg = nullptr;
    do {
        // A wait without end: what the handlers so far asked to save goes first.
        if (m_eventQueue->size() == 0)
            flushDeferredSave();
        msg = static_cast<ZVCoreMsg*>(m_eventQueue->dequeueWait());
    } while (doInternalMessage(msg));
    const ZVResult type = static_cast<ZVResult>(msg->type);
    if (out != nullptr) {
        *out = msg;
    } else {
        ZVLOG_OBJ_DEBUG(this, "Probable memory leak in ZVCi_getCoreMessage: record without a place, destroyed");
        ZVCoreMsg_destroy(msg);
    }
    return type;
}

void ZVCi::observe(const char* handler, const ZVCoreMsg* msg)
{
    if (m_handlerObserver)
        m_handlerObserver(handler, msg);
}

bool ZVCi::doInternalMessage(ZVCoreMsg* msg)
{
    const Look look = firstLook(msg);
    if (look == Consumed)
        ZVCoreMsg_destroy(msg);
    return look != PassedOn;
}

ZVCi::Look ZVCi::firstLook(ZVCoreMsg* msg)
{
    if (msg->handled)
        return PassedOn;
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
        const auto it = m_torrents.find(msg->torrent);
        const ZVTorrentStatus* ts = it == m_torrents.end() ? nullptr : it->second.get();
        if (ts != nullptr && ts->isPrivate())
            consumed = true;
    }
    msg->handled = true;
    return consumed ? Consumed : PassedOn;
}

bool ZVCi::holdForServices(ZVCoreMsg* msg)
{
    if (m_loggedIn || msg->type != ZV_XMPP_UPGRADEMSGARRIVED)
        return false;
    ZVLOG_OBJ_INFO(this, "Holding %s for services", ZVResult_name(static_cast<ZVResult>(msg->type)));
    m_heldEvents->add(msg);
    return true;
}

void ZVCi::releaseHeldForSession()
{
    while (ZVCoreMsg* msg = static_cast<ZVCoreMsg*>(m_heldEvents->dequeueNoWait())) {
        ZVLOG_OBJ_INFO(this, "Releasing held %s", ZVResult_name(static_cast<ZVResult>(msg->type)));
        addCoreMessage(msg);
    }
    sendHeldRssNotices();
}

void ZVCi::handleTick(ZVCoreMsg* msg)
{
    if (m_loggedIn) {
        if (!(pt::second_clock::universal_time() < m_nextProfileTime)) {
            sendProfileInfo();
            scheduleProfile(900);
        }
        dInProgressTick();
        purgeTorrentsTick();
        completionRetryTick();
        diskRoomTick();
    }
    keepAliveTick();
    connectivityTick();
    m_upgrader->tick();
    m_rssSystem->tick();
    attachTransferSnapshots(msg);
}

// ---------------------------------------------------------------------------
// Handlers whose work comes with the transfer, session, profile and channel
// code; here they keep the pump's bookkeeping only.

void ZVCi::handleZoneManager(ZVCoreMsg* msg)
{
    // Only an answer the service gave as a success changes the membership;
    // the record goes on to the application either way.
    if (msg->result != ZV_OK)
        return;
    const XMPPZoneManagerParams* p = ZVCoreMsg_params<XMPPZoneManagerParams>(msg);
    if (p == nullptr)
        return;
    if (p->join) {
        // Service records of this zone's transfers carry the key, and a
        // state file keeps no zone without one: a join answered without a
        // key is no membership, and the page is told so.
        if (p->zoneKey == nullptr || p->zoneKey[0] == '\0') {
            ZVLOG_OBJ_ERROR(this, "Joined zone %d without a zone key; not kept", static_cast<int>(p->zoneId));
            msg->result = ZV_ERR_ZONE_INVALIDKEY;
            return;
        }
        m_zoneKeys[p->zoneId] = p->zoneKey;
        ZVLOG_OBJ_INFO(this, "Joined zone %d", static_cast<int>(p->zoneId));
    } else {
        m_zoneKeys.erase(p->zoneId);
        ZVLOG_OBJ_INFO(this, "Left zone %d", static_cast<int>(p->zoneId));
    }
    saveState();
}

std::string ZVCi::encodeUssData() { return std::string(); }

// ---------------------------------------------------------------------------
// Transfer records and the facade's own requests.

uint32_t ZVCi::nextTorrentNo()
{
    if (!isZVCi(this)) {
        ZVLOG_OBJ_ERROR(this, "Not a ZVCi");
        return 0;
    }
    return m_nextTorrentNumber++;
}

void ZVCi::addTorrent(const boost::shared_ptr<ZVTorrentStatus>& record)
{
    if (!record) {
        ZVLOG_OBJ_ERROR(this, "Tried to insert a null torrent");
        return;
    }
    if (!m_torrents.insert(std::make_pair(record->getTorrentNo(), record)).second)
        return;
    indexHash(record.get());
}

void ZVCi::indexHash(ZVTorrentStatus* record)
{
    std::vector<ZVTorrentStatus*>& list = m_byHash[record->m_hash];
    const auto at = std::lower_bound(list.begin(), list.end(), record,
                                     [](const ZVTorrentStatus* a, const ZVTorrentStatus* b) {
                                         return a->getTorrentNo() < b->getTorrentNo();
                                     });
    list.insert(at, record);
}

void ZVCi::unindexHash(ZVTorrentStatus* record, const ZVTorrentHash& hash)
{
    const auto h = m_byHash.find(hash);
    if (h == m_byHash.end())
        return;
    h->second.erase(std::remove(h->second.begin(), h->second.end(), record), h->second.end());
    if (h->second.empty())
        m_byHash.erase(h);
}

boost::shared_ptr<ZVTorrentStatus> ZVCi::getTorrent(uint32_t torrent)
{
    const auto it = m_torrents.find(torrent);
    return it == m_torrents.end() ? boost::shared_ptr<ZVTorrentStatus>() : it->second;
}

ZVTorrentStatus* ZVCi::findTorrent(uint32_t torrent)
{
    const auto it = m_torrents.find(torrent);
    return it == m_torrents.end() ? nullptr : it->second.get();
}

ZVTorrentStatus* ZVCi::getTorrentStatus(uint32_t torrent)
{
    if (!checkRunning())
        return nullptr;
    const auto it = m_torrents.find(torrent);
    return it == m_torrents.end() ? nullptr : it->second.get();
}

void ZVCi::removeTorrent(ZVTorrentStatus* record)
{
    const auto it = record == nullptr ? m_torrents.end() : m_torrents.find(record->getTorrentNo());
    if (it == m_torrents.end() || it->second.get() != record) {
        ZVLOG_OBJ_WARN(this, "removeTorrent called on unrecognized torrent id %u",
                       record ? record->getTorrentNo() : 0u);
        return;
    }
    unindexHash(record, record->m_hash);
    // The last holder may be this table: the record goes with the erase.
    m_torrents.erase(it);
}

void ZVCi::onTorrentHashChanged(ZVTorrentStatus& record, const ZVTorrentHash& oldHash)
{
    const auto it = m_torrents.find(record.getTorrentNo());
    if (it == m_torrents.end() || it->second.get() != &record)
        return; // not in the table yet: addTorrent indexes the new hash
    unindexHash(&record, oldHash);
    indexHash(&record);
}

ZVTorrentStatus* ZVCi::getTorrentByCoreId(uint32_t coreId)
{
    const auto it = m_byCoreId.find(coreId);
    return it == m_byCoreId.end() ? nullptr : it->second;
}

void ZVCi::addTorrentByCoreId(ZVTorrentStatus* record) { m_byCoreId.insert(std::make_pair(record->getCoreId(), record)); }

void ZVCi::removeTorrentByCoreId(ZVTorrentStatus* record)
{
    if (m_byCoreId.erase(record->getCoreId()) == 0)
        ZVLOG_OBJ_WARN(this, "removeTorrentByCoreId called on unrecognized core id %d",
                       static_cast<int>(record->getCoreId()));
}

ZVTorrentStatus* ZVCi::torrentByHash(const ZVTorrentHash& hash, const ZVTorrentStatus* skip)
{
    const auto h = m_byHash.find(hash);
    if (h == m_byHash.end())
        return nullptr;
    for (ZVTorrentStatus* r : h->second) {
        if (r != skip)
            return r;
    }
    return nullptr;
}

namespace {

int32_t scanScore(const ZVTorrentStatus* record, const ZVTorrentStatus* reference)
{
    int32_t score = record != reference ? 100000000 : 0;
    if (record->getCoreId() != 0)
        score += 10000000;
    if (!record->m_suspend)
        score += 1000000;
    return score - static_cast<int32_t>(record->getTorrentNo());
}

} // namespace

uint32_t ZVCi::findActiveDuplicateNo(const ZVTorrentStatus* reference)
{
    const auto h = m_byHash.find(reference->m_hash);
    const ZVTorrentStatus* best = nullptr;
    int32_t bestScore = 0;
    if (h != m_byHash.end()) {
        for (const ZVTorrentStatus* r : h->second) {
            const int32_t score = scanScore(r, reference);
            if (best == nullptr || score > bestScore) {
                best = r;
                bestScore = score;
            }
        }
    }
    // The reference counts even when it is not in the table.
    if (best == nullptr || scanScore(reference, reference) > bestScore)
        best = reference;
    return best->getTorrentNo();
}

ZVResult ZVCi::createTorrent(ZVTorrentStatus* ts, bool asleep, bool requestSeeds, bool startFlag)
{
    ZVCiEngine* e = engine();
    if (e == nullptr)
        return ZV_ERR_ZVCI_STOPPED;
    // Created, set up and started in one call: the engine applies the
    // settings and the start on its own thread, in this order.
    ZVTransferArgs::Start run;
    run.start = true;
    run.resumeCheck = startFlag;
    run.asleep = asleep;
    run.settings = true;
    run.sourceUrl = ts->m_cdn;
    run.sequentialDownload = ts->m_sqdl;
    run.streamedTargetRate = ts->m_streamRate;
    run.idleTargetRate = ts->m_idleRate;
    run.maxHttpConns = ts->m_maxHttpConns;
    run.spToken = ts->m_spToken;
    run.lastPlayTime = static_cast<long long>(ts->getPurgeTime());
    run.noP2P = ts->m_noP2P;
    run.trackerToken = ts->m_token;
    run.requestSeeds = requestSeeds || ts->m_seedsRequested;
    unsigned int id = 0;
    ZVResult r;
    if (ts->liveStream()) {
        const ZVLiveStreamTorrentStatus* live = static_cast<const ZVLiveStreamTorrentStatus*>(ts);
        ZVLiveStreamTorrentArgs a;
        a.hash = ts->m_hash;
        a.destDir = ts->m_dstDir;
        a.trackerUrl = ts->m_tracker;
        a.udpTrackerPort = ts->m_udpTrackerPort;
        a.pieceRateMs = live->m_pieceRate;
        a.blockDivisor = live->m_blockDivisor;
        a.serviceDelayMs = live->m_serviceDelay;
        a.streamStartTime = live->m_streamStartTime;
        a.lastPieceKnown = live->m_streamComplete;
        a.lastPiece = live->m_highestPieceNum;
        a.suspendUntilStreamed = ts->m_donorMode;
        a.pieceExpirationMs = live->m_pieceExpiration;
        a.run = run;
        r = e->createLiveStreamTorrent(a, &id);
    } else {
        const bool sent = !ts->m_absFile.empty();
        ZVMetaInfoTorrentArgs a;
        a.packageFile = sent ? ts->m_absFile : ts->m_relFile;
        a.destDir = ts->m_dstDir;
        a.trackerUrl = ts->m_tracker;
        a.udpTrackerPort = ts->m_udpTrackerPort;
        a.secondPackageFile = sent ? ts->m_relFile : fs::wpath();
        // The package as the record's open read it, handed down once.
        if (!sent)
            a.metaInfo = ts->takeOpenedPackage();
        a.passwordHash = ts->passwordHash();
        a.publishing = sent && !ts->m_completed && !ts->m_completionReported;
        a.logLevel = ts->m_logLevel;
        a.savedLog = &ts->m_logInfo;
        a.storageFlag = !sent && ts->m_encryptOnDisk == ZV_TRISTATE_TRUE;
        a.cdnEncrypted = ts->m_httpEncrypted == ZV_TRISTATE_TRUE;
        a.suspendUntilStreamed = ts->m_donorMode;
        a.run = run;
        r = e->createTorrent(a, &id);
    }
    if (r != ZV_OK) {
        ZVLOG_OBJ_ERROR(this, "Error creating tor# %d: %s", static_cast<int>(ts->getTorrentNo()), ZVResult_name(r));
        ts->m_state = ZVTorrentStatus::StateFailed;
        ts->m_error = r;
        return r;
    }
    if (ts->m_noP2P)
        ts->m_ranNoP2P = true;
    ts->m_seedsRequested = false;

    ts->m_coreId = id;
    addTorrentByCoreId(ts);
    char text[65];
    TorrentIDToJSrv(ts->m_hash, text);
    ZVLOG_OBJ_INFO(this, "Starting torrent %s", text);
    ts->m_startedOnce = true;
    ts->engineRunStarted();
    ts->dInProgressCheck(ZV_DIP_RESUME);
    checkPublicZone(ts);
    return ZV_OK;
}

void ZVCi::pauseInCore(ZVTorrentStatus* ts, bool report)
{
    if (ts->getCoreId() != 0 && engine() != nullptr) {
        if (report)
            ts->dInProgressCheck(ZV_DIP_PAUSE);
        engine()->sleepTorrent(ts->getCoreId());
        ts->engineRunStopped();
    }
    ts->m_pausedInEngine = true;
}

void ZVCi::cancelInCore(ZVTorrentStatus* ts)
{
    if (ts->getCoreId() == 0 || engine() == nullptr)
        return;
    ts->engineRunStopped();
    ts->dInProgressCheck(ZV_DIP_PAUSE);
    ZVPeerTypeMap raw, valid;
    engine()->destroyTorrent(ts->getCoreId(), &raw, &valid, &ts->m_logInfo);
    ts->addRawBytes(raw);
    ts->addValidBytes(valid);
    ts->m_bytesReceived = ZVPeerTypeMap();
    removeTorrentByCoreId(ts);
    ts->m_pausedInEngine = false;
    ts->m_coreId = 0;
}

void ZVCi::checkPublicZone(ZVTorrentStatus* ts)
{
    if (ts->getTorrentAttribute("zoneId") != nullptr)
        return;
    const int32_t publicZone = 2147483647;
    if (m_zoneKeys.count(publicZone) != 0)
        return;
    m_zoneKeys[publicZone] = "01";
    saveState();
}

uint64_t ZVCi::getUnverifiedBytecount(uint32_t coreId)
{
    if (!checkRunning() || engine() == nullptr)
        return UINT64_MAX;
    return engine()->getUnverifiedBytecount(coreId);
}

void ZVCi::setServicesForTest(std::unique_ptr<ZVServices> services) { m_services = std::move(services); }

// Accessors: the running check, then the record.

#define ZV_RECORD_OR(stopped, unknown)                                                                              \
    if (!checkRunning())                                                                                            \
        return stopped;                                                                                             \
    ZVTorrentStatus* ts = findRecord(m_torrents, torrent);                                                          \
    if (ts == nullptr)                                                                                              \
        return unknown

namespace {

ZVTorrentStatus* findRecord(const std::unordered_map<uint32_t, boost::shared_ptr<ZVTorrentStatus> >& table,
                            uint32_t n)
{
    const auto it = table.find(n);
    return it == table.end() ? nullptr : it->second.get();
}

} // namespace

ZVResult ZVCi::setTorrentAttribute(uint32_t torrent, const std::string& name, const char* data, int length)
{
    ZV_RECORD_OR(ZV_ERR_ZVCI_STOPPED, ZV_ERR_UNRECOGNIZED_TORRENT);
    return ts->setTorrentAttribute(name, ZVByteRange(data, length < 0 ? 0 : static_cast<uint32_t>(length)));
}

ZVResult ZVCi::forceTorrentAttribute(uint32_t torrent, const std::string& name, const char* data, int length)
{
    ZV_RECORD_OR(ZV_ERR_ZVCI_STOPPED, ZV_ERR_UNRECOGNIZED_TORRENT);
    return ts->forcePackageAttribute(name, data, length);
}

const ZVBuf* ZVCi::getTorrentAttribute(uint32_t torrent, const std::string& name)
{
    ZV_RECORD_OR(nullptr, nullptr);
    return ts->getTorrentAttribute(name);
}

uint32_t ZVCi::getTorrentVersion(uint32_t torrent)
{
    ZV_RECORD_OR(0u, 0u);
    return ts->getTorrentVersion();
}

const ZVBuf* ZVCi::getEitherAttribute(uint32_t torrent, const char* name)
{
    ZV_RECORD_OR(nullptr, nullptr);
    return ts->getEitherAttribute(name != nullptr ? name : "");
}

void ZVCi::getTorrentKey(uint32_t torrent, char** data, int* length)
{
    if (!checkRunning())
        return;
    ZVTorrentStatus* ts = findRecord(m_torrents, torrent);
    if (ts == nullptr) {
        *data = nullptr;
        *length = 0;
        return;
    }
    ts->getTorrentKey(data, length);
}

ZVResult ZVCi::setLocalTorrentAttribute(uint32_t torrent, const std::string& name, const char* data, int length)
{
    ZV_RECORD_OR(ZV_ERR_ZVCI_STOPPED, ZV_ERR_UNRECOGNIZED_TORRENT);
    return ts->setLocalTorrentAttribute(name, data, length);
}

const ZVBuf* ZVCi::getLocalTorrentAttribute(uint32_t torrent, const std::string& name)
{
    ZV_RECORD_OR(nullptr, nullptr);
    return ts->getLocalTorrentAttribute(name);
}

const ZVTorrentHash* ZVCi::getTorrentHash(uint32_t torrent)
{
    ZV_RECORD_OR(nullptr, nullptr);
    return &ts->m_hash;
}

ZVResult ZVCi::setPublishToken(uint32_t torrent, const std::string& token)
{
    ZV_RECORD_OR(ZV_ERR_ZVCI_STOPPED, ZV_ERR_UNRECOGNIZED_TORRENT);
    if (ts->m_state != ZVTorrentStatus::StateComposing)
        return ZV_ERR_PACKAGE_CLOSED;
    return ts->setPubToken(token);
}

ZVPeerRates ZVCi::getPeerRates(uint32_t torrent)
{
    ZVTorrentStatus* ts = findRecord(m_torrents, torrent);
    if (ts == nullptr || engine() == nullptr)
        return ZVPeerRates();
    return engine()->getPeerRates(ts->getCoreId());
}

int ZVCi::getTimeRemaining(uint32_t torrent)
{
    ZV_RECORD_OR(-1, -1);
    if (ts->getCoreId() == 0)
        return -2;
    return static_cast<int>(engine()->getTimeRemaining(ts->getCoreId()));
}

namespace {

ZVResult rateOf(unsigned int value, unsigned int* out)
{
    const int v = static_cast<int>(value);
    if (v == -1)
        return ZV_ERR_UNRECOGNIZED_TORRENT;
    if (v == -2)
        return ZV_FAILURE;
    if (out != nullptr)
        *out = value;
    return ZV_OK;
}

} // namespace

ZVResult ZVCi::getDownloadRate(uint32_t torrent, unsigned int* rate)
{
    ZV_RECORD_OR(ZV_ERR_ZVCI_STOPPED, ZV_ERR_UNRECOGNIZED_TORRENT);
    if (ts->getCoreId() == 0)
        return ZV_ERR_UNRECOGNIZED_TORRENT;
    return rateOf(engine()->getBitRate(ts->getCoreId()), rate);
}

ZVResult ZVCi::getUploadRate(uint32_t torrent, unsigned int* rate)
{
    ZV_RECORD_OR(ZV_ERR_ZVCI_STOPPED, ZV_ERR_UNRECOGNIZED_TORRENT);
    if (ts->getCoreId() == 0)
        return ZV_ERR_UNRECOGNIZED_TORRENT;
    return rateOf(engine()->getUploadRate(ts->getCoreId()), rate);
}

ZVResult ZVCi::getPctAvailableOnPeers(uint32_t torrent, unsigned int* perMille)
{
    ZV_RECORD_OR(ZV_ERR_ZVCI_STOPPED, ZV_ERR_UNRECOGNIZED_TORRENT);
    if (ts->getCoreId() == 0)
        return ZV_ERR_UNRECOGNIZED_TORRENT;
    if (ts->m_suspend || m_allTorrentsPaused)
        return ZV_ERR_NOT_RUNNING;
    const unsigned int v = engine()->getPctAvailableOnPeers(ts->getCoreId());
    if (perMille != nullptr)
        *perMille = v;
    return ZV_OK;
}

ZVResult ZVCi::requestSeeds(uint32_t torrent)
{
    ZV_RECORD_OR(ZV_ERR_ZVCI_STOPPED, ZV_ERR_UNRECOGNIZED_TORRENT);
    if (ts->m_suspend || m_allTorrentsPaused)
        return ZV_ERR_NOT_RUNNING;
    if (ts->getCoreId() != 0)
        engine()->requestSeeds(ts->getCoreId());
    else
        ts->m_seedsRequested = true;
    return ZV_OK;
}

int ZVCi::getNumSeeds(uint32_t torrent)
{
    ZV_RECORD_OR(-1, -1);
    if (ts->getCoreId() == 0)
        return -1;
    return static_cast<int>(engine()->getNumSeeds(ts->getCoreId()));
}

ZVResult ZVCi::getNumberDownloads(uint32_t torrent, unsigned int* count)
{
    ZV_RECORD_OR(ZV_ERR_ZVCI_STOPPED, ZV_ERR_UNRECOGNIZED_TORRENT);
    if (ts->getCoreId() == 0)
        return ZV_ERR_UNRECOGNIZED_TORRENT;
    const unsigned int n = engine()->getNumDownloads(ts->getCoreId());
    if (count != nullptr)
        *count = n;
    return ZV_OK;
}

#undef ZV_RECORD_OR

void ZVCi::countTorrents(unsigned int* all, unsigned int* notSuspended, unsigned int* completed,
                         unsigned int* completedNotSuspended)
{
    if (!checkRunning())
        return;
    *all = *notSuspended = *completed = *completedNotSuspended = 0;
    for (const auto& e : m_torrents) {
        const ZVTorrentStatus& t = *e.second;
        ++*all;
        if (!t.m_suspend)
            ++*notSuspended;
        if (t.m_completed) {
            ++*completed;
            if (!t.m_suspend)
                ++*completedNotSuspended;
        }
    }
}

ZVResult ZVCi::setLocalAttribute(const std::string& name, const char* data, int length)
{
    if (!checkRunning())
        return ZV_ERR_ZVCI_STOPPED;
    m_attrList->set(name, ZVBuf(data, length < 0 ? 0 : static_cast<uint32_t>(length)));
    return ZV_OK;
}

void ZVCi::addMailRequest(uint64_t requestId, void* cookie) { m_mailRequests[requestId] = cookie; }


/*
 * Gives each new exchange its id and default callbacks, and maps local element names to the
 * qualified names used to find elements in answers. The namespace and the name table are shared by
 * the whole process, and changing the first rebuilds the second. initializeStatics has to run
 * before exchanges do, because qname reads the table without a lock.
 */
#include "ZVProtocol.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

#include <strings.h>

#include "ZVCi.h"

namespace {

// Each facade's exchanges live on its own service thread; a process may run
// several facades, whose threads all take ids from this counter. The names
// are built before any exchange runs and only read afterwards.
std::atomic<uint32_t> g_nextId{1};

// The facade's setting until a test or a discovery answer sets another.
std::string& ns()
{
    // Local to the function, so the setting is read at the first use and not while the program
    // loads.
    static std::string s = ZVCi_getServiceNamespace();
    return s;
}

std::map<std::string, std::string>& names()
{
    static std::map<std::string, std::string> m;
    return m;
}

// Each transport builds the names as it starts, on its own thread.
std::mutex g_namesMutex;
// Atomic because initializeStatics tests it before it takes the mutex.
std::atomic<bool> g_initialized(false);

// The null pointer at the end stops the loop in initializeStatics, so new names go before it. A
// name left out still works, as qname then composes it at each call.
const char* const LOCAL_NAMES[] = {
    "zelvofile", "zelvofiledone", "jointorrent", "leavetorrent", "torrentid", "tracker", "trackerUdpPort",
    "delete", "SpToken", "token", "splitkey", "packageURL", "packageId", "storageProxyExpired", "PublishResult",
    "DStartResult", "DCompleteResult", "ReqTokenResult", "Services", "Service", "FindClientServicesResult", "Type",
    "Address", "From", "ReqMailerResult", "RequestPackageResult", "packageFile", "resultCode", "downloadUrl",
    "errorMessage", "To", "Find", "FindResult", "Mailer", "PushContent", "URL", "UserMessage", "isLatestBuild",
    "BuildId", "SeedDuration", "major", "error", "NodeProfileResult", "maxRunningSeeds", "minSeeds",
    "seedChangeThreshold", "crashReportRate", "UserProfileResult", "userProfile", "RegisterSPResult", "upgrade",
    "emails", "fullName", "userId", "userName", "managers", "storageProxyId", "item", "PStartResult",
    "FStartResult", "PCompleteResult", "FindServicesResult", "sessionId", "SessionStartResult", "DCancelResult",
    "PCancelResult", "keepAliveInterval", "SessionKeepAliveResult", "interval", "NodeIsVerified",
    "ConfirmDeleteTorrentResult", "TimeToExpiration", "Confirmed", "GetSubscriptionResult", "subscription",
    "PackageOpenedResult", "SubscribedResult", "UnsubscribedResult", "BTStartResult", "BTCompleteResult",
    "BTCancelResult", "bannerType", "bannerUrl", "subscriptionId", "Subscribe", "Unsubscribe", "showPopupAdRate",
    "httpUrl", "sequentialDownload", "DInProgressResult", "DInProgressRate", "targetRate", "idleRate",
    "maxHttpConns", "notSharable", "logLevel", "leaveEncrypted", "httpEncrypted", "JoinZoneResult",
    "LeaveZoneResult", "zoneId", "zoneKey", "packageExpirationTime", "timeDownloadToExpire", "timePlayToExpire",
    "purgeOnExpire", "noP2PPermitted", "gatherUssData", "SPStartResult", "cdnId", "packageFileZipped",
    "SDStartResult", "blockDivisor", "pieceRate", "serviceDelay", "streamStartTime", "streamComplete",
    "highestPieceNum", "pieceExpiration", "donorMode", "uploadThrottle", nullptr};

} // namespace

// The atomic increment gives exchanges made at the same moment on different threads different ids,
// starting with 1.
ZVProtocol::ZVProtocol() : m_id(g_nextId++), m_abandoned(false) {}

ZVProtocol::~ZVProtocol() {}

bool ZVProtocol::msgNoWrapper(const ZVStanza*, ZVProtocolHandler&, ZVTSQueue*, const char*)
{
    return false;
}

void ZVProtocol::successResult(const char*, ZVProtocolHandler&, ZVTSQueue&, void*) {}

void ZVProtocol::errorResult(int, const char*, ZVProtocolHandler&, ZVTSQueue&, void*) {}

bool ZVProtocol::preMsgLoginStatus(const char*, const ZVStanza*, ZVResult, const std::string&, ZVResult)
{
    return false;
}

void ZVProtocol::killed(ZVProtocolHandler&, ZVTSQueue&) {}

void ZVProtocol::failedOnError(ZVProtocolHandler&, ZVTSQueue&, ZVResult)
{
    // Makes done() true even when finished() would never become so; without it the slot would stay
    // occupied.
    abandon();
}

std::string ZVProtocol::idText() const
{
    return "zv" + std::to_string(m_id);
}

bool ZVProtocol::idMatches(const std::string& text) const
{
    // For id 7 both zv7 and ZV7 match, but zv07 does not, since the texts are compared and not the
    // numbers.
    return strcasecmp(text.c_str(), idText().c_str()) == 0;
}

const std::string& ZVProtocol::serviceNamespace()
{
    return ns();
}

void ZVProtocol::setServiceNamespace(const std::string& s)
{
    ns() = s;
    // Cleared after the namespace is replaced and before the rebuild; with the flag still set,
    // initializeStatics would return at once and the old names would stay.
    g_initialized = false;
    initializeStatics();
}

void ZVProtocol::initializeStatics()
{
    if (g_initialized)
        return;
    std::lock_guard<std::mutex> lock(g_namesMutex);
    // Asked again under the mutex: another transport may have built the table during the wait, and
    // clearing it now would take it away from threads that already read it.
    if (g_initialized)
        return;
    names().clear();
    for (const char* const* p = LOCAL_NAMES; *p; ++p)
        names()[*p] = ns() + "^" + *p;
    // Raised only once the table is complete, so a thread that sees it set without holding the
    // mutex finds all the names.
    g_initialized = true;
}

std::string ZVProtocol::qname(const char* local)
{
    const auto it = names().find(local);
    if (it != names().end())
        return it->second;
    // With the namespace urn:x, the local name foo gives urn:x^foo. The result is not added to the
    // table, so lookups leave it unchanged and can run on several threads at once.
    return ns() + "^" + local;
}

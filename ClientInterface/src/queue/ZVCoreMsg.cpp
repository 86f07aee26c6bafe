/*
 * Builds the message records that carry results and events to a consumer, and frees them again. A
 * creator starts from a bare message and, when its kind needs more fields, hangs a parameter
 * record on it, whose address travels as an integer in param. The type therefore decides how param
 * is read and how it is freed, and the two must stay in step. Texts are copied, so a caller may
 * release its own after the call, whereas cookies and the tested profile are stored as the
 * pointers given. The destroy call ends the life of a message together with what it owns.
 */
#include "ZVCoreMsg.h"

#include <cstdlib>

#include "ZVCoreMsgKinds.h"
#include "ZVLog.h"
#include "ZVMidComErr.h"
#include "ZVRuntime.h"

namespace {

// A copy of a caller's text; null stays null.
char* copyText(const char* s) { return s == nullptr ? nullptr : PL_strdup(s); }
// A copy of a caller's text, the empty text for null (the always-present fields).
char* copyAlways(const char* s) { return PL_strdup(s == nullptr ? "" : s); }

// Common start of the messages built here: result ZV_OK and param -1, which stands for no value or
// record attached. A creator overwrites only what its kind uses, so a field it leaves alone keeps
// these defaults.
ZVCoreMsg* newMsg(int32_t type)
{
    ZVCoreMsg* m = new ZVCoreMsg();
    m->type = type;
    m->result = ZV_OK;
    m->param = -1;
    return m;
}

// Allocates the parameter record and returns it through params, typed, for the caller to fill,
// while the message keeps the same address as an integer. T must be the type that the freeing code
// expects for this kind, since nothing in param itself tells what it points to. Fields a creator
// does not set keep what new T() gave them.
template <class T>
ZVCoreMsg* newRecordMsg(int32_t type, T*& params)
{
    ZVCoreMsg* m = newMsg(type);
    params = new T();
    m->param = reinterpret_cast<intptr_t>(params);
    return m;
}

// A tick's param is -1 until snapshots are attached.
ZVTransferSnapshots* snapshotsOf(const ZVCoreMsg* tick)
{
    return tick->param == -1 ? nullptr : reinterpret_cast<ZVTransferSnapshots*>(tick->param);
}

// Shared body of the results that carry a single text, such as a torrent id or a subscription id.
// A null text stays null in the record.
ZVCoreMsg* textResult(int32_t type, void* cookie, ZVResult result, const char* text)
{
    XMPPTextResultParams* p = nullptr;
    ZVCoreMsg* m = newRecordMsg(type, p);
    m->cookie = cookie;
    m->result = result;
    p->text = copyText(text);
    return m;
}

} // namespace

// The value is in thousandths and is kept within 1 to 1000: 0 becomes 1, 437 passes unchanged, and
// 1200 is logged and cut to 1000. The value sits directly in param, so there is no record behind
// it.
ZVCoreMsg* ZVCoreMsg_createDownloadPct(uint32_t permille, uint32_t torrent)
{
    if (permille == 0)
        permille = 1;
    else if (permille > 1000) {
        ZVLOG_ERROR("Invalid value for download percent: %d", static_cast<int>(permille));
        permille = 1000;
    }
    ZVCoreMsg* m = newMsg(ZV_MSG_DOWNLOAD_PERCENT);
    m->param = permille;
    m->torrent = torrent;
    return m;
}

// Follows the same 1 to 1000 rule as the download message, so 0 goes out as 1 and 1001 as 1000
// with an error logged.
ZVCoreMsg* ZVCoreMsg_createUploadPct(uint32_t permille, uint32_t torrent)
{
    if (permille == 0)
        permille = 1;
    else if (permille > 1000) {
        ZVLOG_ERROR("Invalid value for upload percent: %d", static_cast<int>(permille));
        permille = 1000;
    }
    ZVCoreMsg* m = newMsg(ZV_MSG_UPLOAD_PERCENT);
    m->param = permille;
    m->torrent = torrent;
    return m;
}

// Unlike the two transfer messages this one counts in hundredths and lets -1 through without a log
// entry. 0 becomes 1, -5 is logged and raised to -1, and 140 is logged and cut to 100. A param of
// -1 is thus a legal value here and equals the default of a new message.
ZVCoreMsg* ZVCoreMsg_createPkgPct(int32_t percent, uint32_t torrent)
{
    if (percent == 0)
        percent = 1;
    else if (percent < -1 || percent > 100) {
        ZVLOG_ERROR("Invalid value for packaging percent: %d", percent);
        percent = percent < -1 ? -1 : 100;
    }
    ZVCoreMsg* m = newMsg(ZV_MSG_PACKAGING_PERCENT);
    m->param = percent;
    m->torrent = torrent;
    return m;
}

ZVCoreMsg* ZVCoreMsg_createShuttingDown() { return newMsg(ZV_MSG_SHUTTING_DOWN); }

// Code, torrent and text lie in the message itself, without a parameter record. A torrent of 0
// makes it a general error, which ZVCoreMsg_IsTorrentMsg does not count as belonging to a torrent.
ZVCoreMsg* ZVCoreMsg_createTransferError(ZVResult code, uint32_t torrent, const char* text)
{
    ZVCoreMsg* m = newMsg(ZV_MSG_ERROR);
    m->result = code;
    m->torrent = torrent;
    m->text = copyText(text);
    return m;
}

ZVCoreMsg* ZVCoreMsg_createTokenForTorrentEvent(void* cookie, const ZVTokenForTorrentFields& f)
{
    XMPPTokenForTorrentEventParams* p = nullptr;
    ZVCoreMsg* m = newRecordMsg(ZV_XMPP_TOKENFORTORRENT, p);
    m->cookie = cookie;
    *p = f;
    // The assignment above takes over the plain values but also the caller's text pointers. Each
    // of those must be replaced by a copy here, or the message would share memory with the caller
    // and later free what it does not own. A text field added to the struct needs its own line in
    // this list.
    p->torrentId = copyAlways(f.torrentId);
    p->tracker = copyText(f.tracker);
    p->token = copyText(f.token);
    p->splitKey = copyText(f.splitKey);
    p->packageURL = copyText(f.packageURL);
    p->packageId = copyText(f.packageId);
    p->bannerUrl = copyText(f.bannerUrl);
    p->httpUrl = copyText(f.httpUrl);
    p->spToken = copyText(f.spToken);
    p->authUrl = copyText(f.authUrl);
    return m;
}

// Uses the same kind and record as the successful token event. The result field stays ZV_OK, so
// the failure is found in value and detail instead.
ZVCoreMsg* ZVCoreMsg_createTokenForTorrentErrorEvent(void* cookie, int32_t type, const char* torrentId,
                                                     int32_t errorNumber, const char* errorText,
                                                     const char* authUrl)
{
    XMPPTokenForTorrentEventParams* p = nullptr;
    ZVCoreMsg* m = newRecordMsg(ZV_XMPP_TOKENFORTORRENT, p);
    m->cookie = cookie;
    m->value = errorNumber;
    m->detail = copyText(errorText);
    p->type = type;
    p->torrentId = copyAlways(torrentId);
    p->authUrl = copyText(authUrl);
    // No token arrived, so the three flags are marked as unset, which keeps them apart from an
    // explicit yes or no.
    p->leaveEncrypted = ZV_TRISTATE_UNSET;
    p->httpEncrypted = ZV_TRISTATE_UNSET;
    p->noP2PPermitted = ZV_TRISTATE_UNSET;
    return m;
}

ZVCoreMsg* ZVCoreMsg_createTorrentRestart(uint32_t torrent)
{
    ZVCoreMsg* m = newMsg(ZV_MSG_TORRENTRESTART);
    m->torrent = torrent;
    return m;
}

ZVCoreMsg* ZVCoreMsg_createAllTorrentRestart() { return newMsg(ZV_MSG_ALLTORRENTRESTART); }

ZVCoreMsg* ZVCoreMsg_createMailResult(void* cookie, int32_t result)
{
    ZVCoreMsg* m = newMsg(ZV_XMPP_MAILRESULT);
    m->cookie = cookie;
    // Replaces the default -1 with 0, still without a record. The outcome itself is in value, not
    // in result.
    m->param = 0;
    m->value = result;
    return m;
}

ZVCoreMsg* ZVCoreMsg_createPublishMailResult(void* cookie, int32_t result, uint32_t torrent)
{
    ZVCoreMsg* m = newMsg(ZV_XMPP_PUBLISHMAILRESULT);
    m->cookie = cookie;
    m->param = 0;
    m->value = result;
    m->torrent = torrent;
    return m;
}

ZVCoreMsg* ZVCoreMsg_createSendProfileResult(void* cookie, int32_t result, double crashReportRate,
                                             bool isLatestBuild, bool nodeVerified, double showPopupAdRate,
                                             uint32_t maxRunningSeeds, uint32_t minSeeds,
                                             float seedChangeThreshold)
{
    XMPPSendProfileResultParams* p = nullptr;
    ZVCoreMsg* m = newRecordMsg(ZV_XMPP_SENDPROFILERESULT, p);
    m->cookie = cookie;
    m->value = result;
    p->crashReportRate = crashReportRate;
    p->isLatestBuild = isLatestBuild;
    p->nodeVerified = nodeVerified;
    p->showPopupAdRate = showPopupAdRate;
    p->maxRunningSeeds = maxRunningSeeds;
    p->minSeeds = minSeeds;
    p->seedChangeThreshold = seedChangeThreshold;
    return m;
}

ZVCoreMsg* ZVCoreMsg_createUpgradeAvailable(const char* path, const char* userMsg, bool major)
{
    XMPPUpgradeAvailableParams* p = nullptr;
    ZVCoreMsg* m = newRecordMsg(ZV_XMPP_UPGRADEAVAILABLE, p);
    // Both texts are stored as empty strings when null is passed, so a reader need not test them.
    // The arrived event below differs: its texts can be null.
    p->path = copyAlways(path);
    p->userMsg = copyAlways(userMsg);
    p->major = major;
    return m;
}

ZVCoreMsg* ZVCoreMsg_createUpgradeArrivedEvent(const char* url, const char* source, const char* buildId,
                                               const char* token, const char* userMsg, int32_t seedDuration,
                                               bool major)
{
    XMPPUpgradeArrivedParams* p = nullptr;
    ZVCoreMsg* m = newRecordMsg(ZV_XMPP_UPGRADEMSGARRIVED, p);
    p->url = copyText(url);
    p->source = copyText(source);
    p->buildId = copyText(buildId);
    p->token = copyText(token);
    p->userMsg = copyText(userMsg);
    p->seedDuration = seedDuration;
    p->major = major;
    return m;
}

ZVCoreMsg* ZVCoreMsg_createFindClientServicesEvent(ZVResult result, const char* downloadBandwidthCheck,
                                                   const char* uploadBandwidthCheck, const char* firewallCheck,
                                                   const char* clientUpgrade, const char* ipAddressCheck,
                                                   const char* stunCheck, const std::string& stuntCheck,
                                                   void* cookie)
{
    XMPPFindClientServicesEventParams* p = nullptr;
    ZVCoreMsg* m = newRecordMsg(ZV_XMPP_FINDCLIENTSERVICES, p);
    m->cookie = cookie;
    // The outcome goes into the parameter record here, while the message's own result keeps ZV_OK.
    // A consumer has to read the one in the record.
    p->result = result;
    p->downloadBandwidthCheck = copyText(downloadBandwidthCheck);
    p->uploadBandwidthCheck = copyText(uploadBandwidthCheck);
    p->firewallCheck = copyText(firewallCheck);
    p->clientUpgrade = copyText(clientUpgrade);
    p->ipAddressCheck = copyText(ipAddressCheck);
    p->stunCheck = copyText(stunCheck);
    p->stuntCheck = stuntCheck;
    return m;
}

ZVCoreMsg* ZVCoreMsg_createHttpResult(void* request, uint64_t requestId, ZVResult result)
{
    ZVCoreMsg* m = newMsg(ZV_MSG_HTTP_RESULT);
    // The request pointer is only carried along as the cookie, neither copied nor dereferenced,
    // with the request id beside it.
    m->cookie = request;
    m->requestId = requestId;
    m->result = result;
    return m;
}

ZVCoreMsg* ZVCoreMsg_createLoginResult(void* cookie, ZVResult result, const char* captchaUrl, bool nodeVerified)
{
    ZVLoginResultParams* p = nullptr;
    ZVCoreMsg* m = newRecordMsg(ZV_MSG_LOGIN_RESULT, p);
    m->cookie = cookie;
    m->result = result;
    p->captchaUrl = copyText(captchaUrl);
    p->nodeVerified = nodeVerified;
    return m;
}

ZVCoreMsg* ZVCoreMsg_createLoginStatus(const ZVMidComErr& error)
{
    ZVLoginStatusParams* p = nullptr;
    ZVCoreMsg* m = newRecordMsg(ZV_MSG_LOGIN_STATUS, p);
    // The record gets its own heap copy of the error, so the caller's object may go out of scope
    // before the message is consumed.
    p->error = new ZVMidComErr(error);
    return m;
}

ZVCoreMsg* ZVCoreMsg_createTorrentStatus(void* cookie, uint32_t torrent, ZVTorrentStatusCode code)
{
    ZVCoreMsg* m = newMsg(ZV_MSG_TORRENTSTATUS);
    m->cookie = cookie;
    m->torrent = torrent;
    // The status code travels in the result field through a cast, so for this kind a reader must
    // treat it as a ZVTorrentStatusCode and not compare it with ordinary results.
    m->result = static_cast<ZVResult>(code);
    return m;
}

// Leaves param at -1, which the snapshot functions below read as nothing attached yet.
ZVCoreMsg* ZVCoreMsg_createTick(void* cookie)
{
    ZVCoreMsg* m = newMsg(ZV_MSG_TICK);
    m->cookie = cookie;
    return m;
}

ZVCoreMsg* ZVCoreMsg_createCoreListener(ZVCoreListenerEventType eventType, uint32_t coreId, uint64_t bytesDone,
                                        int32_t trackerError, uint64_t bytesTotal, const ZVPeerTypeMap* peerTypes,
                                        uint32_t progress, ZVTorrentStatusCode status, int32_t peers)
{
    ZVCoreListenerEventParams* p = nullptr;
    ZVCoreMsg* m = newRecordMsg(ZV_XMPP_CORELISTENER, p);
    p->eventType = eventType;
    p->coreId = coreId;
    p->bytesDone = bytesDone;
    p->trackerError = trackerError;
    p->bytesTotal = bytesTotal;
    // The map is copied deeply because the message may outlive the caller's one. Null is kept as
    // null, which differs from an empty map.
    p->peerTypes = peerTypes == nullptr ? nullptr : new ZVPeerTypeMap(*peerTypes);
    p->progress = progress;
    p->status = status;
    p->peers = peers;
    return m;
}

// Moves the snapshots into a heap object that the tick then holds. For null or another kind of
// message it returns before the move, so the caller's container stays as it was; the check also
// protects param, which means something else in other kinds.
void ZVCoreMsg_setTickSnapshots(ZVCoreMsg* tick, ZVTransferSnapshots&& changed)
{
    if (tick == nullptr || tick->type != ZV_MSG_TICK)
        return;
    // A second call replaces the earlier snapshots, so these are freed first. With none attached
    // the helper gives null, which delete accepts.
    delete snapshotsOf(tick);
    tick->param = reinterpret_cast<intptr_t>(new ZVTransferSnapshots(std::move(changed)));
}

// The returned pointer is borrowed: it is good only until the tick is destroyed or gets new
// snapshots. Null comes back for a null message, for another kind and for a tick without
// snapshots.
const ZVTransferSnapshots* ZVCoreMsg_tickSnapshots(const ZVCoreMsg* tick)
{
    if (tick == nullptr || tick->type != ZV_MSG_TICK)
        return nullptr;
    return snapshotsOf(tick);
}

// Travels under the same kind as a single listener event, so a consumer must look at eventType
// before it reads the other fields.
ZVCoreMsg* ZVCoreMsg_createProgressBatch(const std::shared_ptr<ZVProgressBatch>& batch)
{
    ZVCoreListenerEventParams* p = nullptr;
    ZVCoreMsg* m = newRecordMsg(ZV_XMPP_CORELISTENER, p);
    p->eventType = ZV_CLE_PROGRESS_BATCH;
    // The record holds a heap-allocated shared_ptr and not a copy of the batch. The batch
    // therefore stays alive while the message exists, and changes made through other holders
    // remain visible to the consumer.
    p->batch = new std::shared_ptr<ZVProgressBatch>(batch);
    return m;
}

ZVCoreMsg* ZVCoreMsg_createIpUpdate(uint32_t address)
{
    XMPPIpUpdateParams* p = nullptr;
    ZVCoreMsg* m = newRecordMsg(ZV_XMPP_IPUPDATE, p);
    p->address = address;
    return m;
}

ZVCoreMsg* ZVCoreMsg_createUserProfileResult(void*, ZVResult result, const char* emails, const char* fullName,
                                             int32_t userId, const char* userName)
{
    XMPPUserProfileParams* p = nullptr;
    ZVCoreMsg* m = newRecordMsg(ZV_XMPP_USERPROFILE, p);
    m->result = result;
    // The three texts become empty strings when null is passed, in contrast to the session start
    // below, which keeps null for the same fields.
    p->emails = copyAlways(emails);
    p->fullName = copyAlways(fullName);
    p->userId = userId;
    p->userName = copyAlways(userName);
    return m;
}

ZVCoreMsg* ZVCoreMsg_createSessionStart(void* cookie, ZVResult result, const char* sessionId, const char* emails,
                                        const char* fullName, const char* userIdText, const char* userName,
                                        bool nodeVerified, const std::map<std::string, std::string>& subscription)
{
    XMPPSessionStartParams* p = nullptr;
    ZVCoreMsg* m = newRecordMsg(ZV_XMPP_SESSIONSTART, p);
    m->cookie = cookie;
    m->result = result;
    p->sessionId = copyText(sessionId);
    p->emails = copyText(emails);
    p->fullName = copyText(fullName);
    // strtol reads the leading digits and stops at the first other character: "42abc" gives 42,
    // while "abc" and a null text both give 0. An id of 0 can therefore also mean that there was
    // no readable number.
    p->userId = userIdText == nullptr ? 0 : static_cast<int32_t>(std::strtol(userIdText, nullptr, 10));
    p->userName = copyText(userName);
    p->nodeVerified = nodeVerified;
    // A full copy on the heap, so the record has a map even when the subscription is empty.
    p->subscription = new std::map<std::string, std::string>(subscription);
    return m;
}

ZVCoreMsg* ZVCoreMsg_createEmailSendOk(ZVResult result, uint32_t torrent, void* cookie)
{
    ZVCoreMsg* m = newMsg(ZV_MSG_EMAILSENDOK);
    m->result = result;
    m->torrent = torrent;
    m->cookie = cookie;
    return m;
}

ZVCoreMsg* ZVCoreMsg_createNetProxyErr(int32_t, ZVResult result)
{
    ZVCoreMsg* m = newMsg(ZV_ERR_NETPROXY);
    m->result = result;
    return m;
}

ZVCoreMsg* ZVCoreMsg_createSetKeepAlive(void* cookie, ZVResult result, int32_t interval, bool gatherUss,
                                        uint32_t uploadThrottle)
{
    XMPPSetKeepAliveParams* p = nullptr;
    ZVCoreMsg* m = newRecordMsg(ZV_XMPP_SETKEEPALIVE, p);
    m->cookie = cookie;
    m->result = result;
    p->interval = interval;
    p->gatherUss = gatherUss;
    p->uploadThrottle = uploadThrottle;
    return m;
}

ZVCoreMsg* ZVCoreMsg_createRssUpdate(const char* subscriptionId, const char* givenUrl, bool newSubscription,
                                     const char* title, const char* link)
{
    XMPPRssUpdateParams* p = nullptr;
    ZVCoreMsg* m = newRecordMsg(ZV_XMPP_RSSUPDATE, p);
    p->subscriptionId = copyText(subscriptionId);
    p->givenUrl = copyText(givenUrl);
    p->newSubscription = newSubscription;
    p->title = copyText(title);
    p->link = copyText(link);
    return m;
}

ZVCoreMsg* ZVCoreMsg_createRssNewZelvo(const char* filePath, const char* guid, const char* url, const char* title,
                                       const char* givenUrl, bool autodownload)
{
    XMPPRssNewZelvoParams* p = nullptr;
    ZVCoreMsg* m = newRecordMsg(ZV_XMPP_RSS_NEW_ZELVO, p);
    // File path, URL and given URL are never null in this record, but guid and title can be, so a
    // reader must test those two.
    p->filePath = copyAlways(filePath);
    p->guid = copyText(guid);
    p->url = copyAlways(url);
    p->title = copyText(title);
    p->givenUrl = copyAlways(givenUrl);
    p->autodownload = autodownload;
    return m;
}

ZVCoreMsg* ZVCoreMsg_createRssUnsubscribed(const char* subscriptionId, const char* givenUrl, const char* title,
                                           const char* link)
{
    XMPPRssUnsubscribedParams* p = nullptr;
    ZVCoreMsg* m = newRecordMsg(ZV_XMPP_RSS_UNSUBSCRIBED, p);
    p->subscriptionId = copyText(subscriptionId);
    p->givenUrl = copyText(givenUrl);
    p->title = copyText(title);
    p->link = copyText(link);
    return m;
}

ZVCoreMsg* ZVCoreMsg_createRssGetFailed(ZVResult result, const char* guid, const char* url, const char* title,
                                        const char* givenUrl)
{
    XMPPRssGetFailedParams* p = nullptr;
    ZVCoreMsg* m = newRecordMsg(ZV_XMPP_RSS_GET_FAILED, p);
    m->result = result;
    p->guid = copyText(guid);
    // As in the new-item message, the URL and the given URL are never null, while guid and title
    // may be.
    p->url = copyAlways(url);
    p->title = copyText(title);
    p->givenUrl = copyAlways(givenUrl);
    return m;
}

ZVCoreMsg* ZVCoreMsg_createDieCommand() { return newMsg(ZV_MSG_DIECOMMAND); }

ZVCoreMsg* ZVCoreMsg_createConnectivityResult(bool tested, bool reachable)
{
    XMPPConnectivityResultParams* p = nullptr;
    ZVCoreMsg* m = newRecordMsg(ZV_XMPP_CONNECTIVITYRESULT, p);
    p->tested = tested;
    p->reachable = reachable;
    return m;
}

ZVCoreMsg* ZVCoreMsg_createBugReportResult(void* cookie, int32_t result)
{
    ZVCoreMsg* m = newMsg(ZV_XMPP_BUGREPORTRESULT);
    m->cookie = cookie;
    m->param = 0;
    m->value = result;
    return m;
}

ZVCoreMsg* ZVCoreMsg_createBandwidthTested(ZVProfile* profile)
{
    XMPPBandwidthTestedParams* p = nullptr;
    ZVCoreMsg* m = newRecordMsg(ZV_XMPP_BANDWIDTH_TESTED, p);
    // Stores the pointer itself and makes no copy. The caller gives the profile up with this call
    // and must not write to it or free it afterwards, which is why the profile runner clears its
    // own pointer first.
    p->profile = profile;
    return m;
}

ZVCoreMsg* ZVCoreMsg_createPackageOpenedResult(void* cookie, ZVResult result, const char* torrentId)
{
    return textResult(ZV_MSG_OPENTRANSFERRESULT, cookie, result, torrentId);
}

ZVCoreMsg* ZVCoreMsg_createRssSubscribedResult(void* cookie, ZVResult result, const char* subscriptionId)
{
    return textResult(ZV_MSG_RSS_SUBSCRIBE_RESULT, cookie, result, subscriptionId);
}

ZVCoreMsg* ZVCoreMsg_createRssUnsubscribedResult(void* cookie, ZVResult result, const char* subscriptionId)
{
    return textResult(ZV_MSG_RSS_UNSUBSCRIBE_RESULT, cookie, result, subscriptionId);
}

ZVCoreMsg* ZVCoreMsg_createZoneManagerResult(void* cookie, ZVResult result, bool join, int32_t zoneId,
                                             const char* authUrl, const char* zoneKey)
{
    XMPPZoneManagerParams* p = nullptr;
    ZVCoreMsg* m = newRecordMsg(ZV_MSG_ZONEMANAGER_RESULT, p);
    m->cookie = cookie;
    m->result = result;
    p->join = join;
    p->zoneId = zoneId;
    p->authUrl = copyText(authUrl);
    p->zoneKey = copyText(zoneKey);
    return m;
}

ZVCoreMsg* ZVCoreMsg_createRequestPackageResult(void* cookie, ZVResult result, const char* resultCode,
                                                const char* packageFile, const char* downloadUrl,
                                                const char* errorMessage)
{
    XMPPRequestPackageParams* p = nullptr;
    ZVCoreMsg* m = newRecordMsg(ZV_MSG_REQUESTPACKAGE_RESULT, p);
    m->cookie = cookie;
    m->result = result;
    // The result code is a text of its own next to the numeric result of the message, and neither
    // is derived from the other. All four texts keep null as null.
    p->resultCode = copyText(resultCode);
    p->packageFile = copyText(packageFile);
    p->downloadUrl = copyText(downloadUrl);
    p->errorMessage = copyText(errorMessage);
    return m;
}

ZVCoreMsg* ZVCoreMsg_createNoServAddr(void* cookie)
{
    ZVCoreMsg* m = newMsg(ZV_ERR_NOSERVADDR);
    m->cookie = cookie;
    return m;
}

ZVCoreMsg* ZVCoreMsg_createReloginEvent() { return newMsg(ZV_ERR_RELOGIN); }

// Tells whether a message concerns one particular torrent. The choice goes by kind and not by the
// torrent field, so the mail results that also carry a torrent number answer false.
bool ZVCoreMsg_IsTorrentMsg(const ZVCoreMsg* msg)
{
    if (msg == nullptr)
        return false;
    switch (msg->type) {
    case ZV_MSG_PACKAGING_PERCENT:
    case ZV_MSG_DOWNLOAD_PERCENT:
    case ZV_MSG_UPLOAD_PERCENT:
    case ZV_MSG_TORRENTRESTART:
    case ZV_MSG_TORRENTSTATUS:
        return true;
    case ZV_MSG_ERROR:
        // Errors come in both forms, and only a nonzero torrent ties one to a transfer.
        return msg->torrent != 0;
    default:
        return false;
    }
}

bool ZVCoreMsg_isKnownKind(int32_t type) { return ZVCoreMsgKinds::known(type); }

// Frees a message and what it owns; null is ignored. The parameter record has to go first, because
// type and param, which are needed to free it, lie in the message that is deleted last.
void ZVCoreMsg_destroy(ZVCoreMsg* msg)
{
    if (msg == nullptr)
        return;
    if (msg->type == ZV_MSG_NOMSG) {
        ZVLOG_WARN("ZVCoreMsg not fully initialized");
    } else if (!ZVCoreMsgKinds::freeParams(msg)) {
        // An unknown type is only logged, and the texts and the message below are still released.
        ZVLOG_ERROR("ZVCoreMsg_destroy called with an invalid type: %d", msg->type);
    }
    // These two belong to the message and not to the parameter record, so they are freed here for
    // each kind alike. free accepts null for messages that set neither.
    std::free(msg->detail);
    std::free(msg->text);
    delete msg;
}

// Same as the call above for code that holds the message as an untyped pointer. The payload must
// really be a ZVCoreMsg, as the cast checks nothing.
void ZVCoreMsg_destroyPayload(void* payload) { ZVCoreMsg_destroy(static_cast<ZVCoreMsg*>(payload)); }

#pragma once

// One event for the client: every engine, service, channel, upgrade and timer
// outcome reaches the application as a ZVCoreMsg. A producer on any thread
// makes it with the creator of its kind and hands it to the facade's queue;
// whoever takes it from the queue owns it and frees it exactly once with
// ZVCoreMsg_destroy, which frees what the kind owns and nothing else.
//
// The application model reads the record field by field, so the order of the
// fields below is fixed; new fields go at the end.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "ZVPeerTypeMap.h"
#include "ZVResult.h"
#include "ZVTorrentStatusCode.h"
#include "ZVTransferSnapshot.h"

class ZVMidComErr;
class ZVProfile;
class ZVProgressBatch;

struct ZVCoreMsg {
    int32_t type;    // a ZVResult message kind
    void* cookie;    // the requester's opaque value; never owned
    ZVResult result; // ZV_OK unless the creator stores another code
    bool handled;    // set once the facade has had its first look
    // A plain value, or the kind's parameter record (owned) cast to a word;
    // -1 where the kind carries neither.
    intptr_t param;
    uint32_t torrent; // the facade's torrent number, 0 for none
    int32_t value;    // auxiliary value (request result, error number, ...)
    char* detail;     // owned UTF-8 text or null
    char* text;       // owned UTF-8 text or null
    // The serial of the finished request of a ZV_MSG_HTTP_RESULT: a request's
    // address can be reused once it is gone, its serial never is.
    uint64_t requestId;
};

// The kind's parameter record behind param (null when there is none).
template <class T>
T* ZVCoreMsg_params(const ZVCoreMsg* msg)
{
    return (msg == nullptr || msg->param == 0 || msg->param == -1) ? nullptr : reinterpret_cast<T*>(msg->param);
}

// Three-valued service option: no, yes, not given.
enum ZV_Tristate { ZV_TRISTATE_FALSE = 0, ZV_TRISTATE_TRUE = 1, ZV_TRISTATE_UNSET = 2 };

// What an engine listener call was, carried by ZV_XMPP_CORELISTENER.
enum ZVCoreListenerEventType {
    ZV_CLE_STARTED = 0,
    ZV_CLE_TRACKER_CONNECT_FAILURE = 1,
    ZV_CLE_TRACKER_ERROR = 2,
    ZV_CLE_BYTES_ARRIVED = 3,
    ZV_CLE_PEER_PROGRESS = 4,
    ZV_CLE_STATUS_UPDATE = 5,
    ZV_CLE_STREAMED_PACKAGE_OPEN = 6,
    ZV_CLE_NO_SP = 7,
    ZV_CLE_SP_TOKEN_RETRY = 8,
    ZV_CLE_IDLE = 9,
    // The progress reports of many transfers in one record (ZVProgressBatch).
    ZV_CLE_PROGRESS_BATCH = 10,
    // A posted creation failed; trackerError carries its ZVResult.
    ZV_CLE_CREATE_FAILED = 11
};

// Value of the "not given" service allowances (seconds).
static const int32_t ZV_ALLOWANCE_UNSET = INT32_MIN;

// Parameter records. Texts are owned heap copies (free), null when absent
// unless the creator's comment says always present.

struct XMPPTokenForTorrentEventParams {
    int32_t type;
    char* torrentId; // always present
    char* tracker;
    uint16_t udpTrackerPort;
    char* token;
    char* splitKey;
    bool storage;
    char* packageURL;
    char* packageId;
    int32_t bannerType;
    char* bannerUrl;
    bool sequentialDownload;
    char* httpUrl;
    uint32_t dInProgressRate;
    bool shareable;
    uint32_t targetRate;
    uint32_t idleRate;
    char* spToken;
    uint32_t logLevel;
    ZV_Tristate leaveEncrypted;
    ZV_Tristate httpEncrypted;
    bool donorMode;
    int32_t packageExpirationTime;
    int32_t timeDownloadToExpire;
    int32_t timePlayToExpire;
    bool purgeOnExpire;
    ZV_Tristate noP2PPermitted;
    char* authUrl;
    uint32_t maxHttpConns;
    uint32_t blockDivisor;
    uint32_t pieceRate;
    uint32_t serviceDelay;
    int64_t streamStartTime;
    bool streamComplete;
    uint32_t highestPieceNum;
    uint32_t pieceExpiration;
};

struct XMPPSendProfileResultParams {
    double crashReportRate;
    bool isLatestBuild;
    bool nodeVerified;
    double showPopupAdRate;
    uint32_t maxRunningSeeds;
    uint32_t minSeeds;
    float seedChangeThreshold;
};

struct XMPPUpgradeAvailableParams {
    char* path;    // always present
    char* userMsg; // always present
    bool major;
};

struct XMPPUpgradeArrivedParams {
    char* url;
    char* source;
    char* buildId;
    char* token;
    char* userMsg;
    int32_t seedDuration;
    bool major;
};

struct XMPPFindClientServicesEventParams {
    ZVResult result;
    char* downloadBandwidthCheck;
    char* uploadBandwidthCheck;
    char* firewallCheck;
    char* clientUpgrade;
    char* ipAddressCheck;
    char* stunCheck;
    std::string stuntCheck;
};

struct ZVLoginResultParams {
    char* captchaUrl;
    bool nodeVerified;
};

struct ZVLoginStatusParams {
    ZVMidComErr* error; // owned copy
};

struct ZVCoreListenerEventParams {
    int32_t eventType; // ZVCoreListenerEventType
    uint32_t coreId;
    uint64_t bytesDone;
    int32_t trackerError;
    uint64_t bytesTotal;
    ZVPeerTypeMap* peerTypes; // owned copy or null
    uint32_t progress;
    ZVTorrentStatusCode status;
    int32_t peers;
    std::shared_ptr<ZVProgressBatch>* batch; // owned holder, for ZV_CLE_PROGRESS_BATCH only
};

struct XMPPIpUpdateParams {
    uint32_t address; // first octet in the most significant byte
};

struct XMPPUserProfileParams {
    char* emails;   // always present
    char* fullName; // always present
    int32_t userId;
    char* userName; // always present
};

struct XMPPSessionStartParams {
    char* sessionId;
    char* emails;
    char* fullName;
    int32_t userId;
    char* userName;
    bool nodeVerified;
    // Owned; the session handler takes it out and leaves null behind.
    std::map<std::string, std::string>* subscription;
};

struct XMPPSetKeepAliveParams {
    int32_t interval; // milliseconds
    bool gatherUss;
    uint32_t uploadThrottle;
};

struct XMPPRssUpdateParams {
    char* subscriptionId;
    char* givenUrl;
    bool newSubscription;
    char* title;
    char* link;
};

struct XMPPRssNewZelvoParams {
    char* filePath; // always present
    char* guid;
    char* url;      // always present
    char* title;
    char* givenUrl; // always present
    bool autodownload;
};

struct XMPPRssUnsubscribedParams {
    char* subscriptionId;
    char* givenUrl;
    char* title;
    char* link;
};

struct XMPPRssGetFailedParams {
    char* guid;
    char* url;      // always present
    char* title;
    char* givenUrl; // always present
};

struct XMPPConnectivityResultParams {
    bool tested;
    bool reachable;
};

struct XMPPBandwidthTestedParams {
    ZVProfile* profile; // owned; the handler takes it and leaves null behind
};

// ZV_MSG_OPENTRANSFERRESULT, ZV_MSG_RSS_SUBSCRIBE_RESULT, ZV_MSG_RSS_UNSUBSCRIBE_RESULT.
struct XMPPTextResultParams {
    char* text; // null on failure
};

struct XMPPZoneManagerParams {
    bool join;
    int32_t zoneId;
    char* authUrl;
    char* zoneKey;
};

struct XMPPRequestPackageParams {
    char* resultCode;
    char* packageFile;
    char* downloadUrl;
    char* errorMessage;
};

// The success answer's fields, in the record's order; the creator copies the
// texts (the caller keeps its own).
typedef XMPPTokenForTorrentEventParams ZVTokenForTorrentFields;

// Creators. Each returns a new record and never fails.
ZVCoreMsg* ZVCoreMsg_createDownloadPct(uint32_t permille, uint32_t torrent);
ZVCoreMsg* ZVCoreMsg_createUploadPct(uint32_t permille, uint32_t torrent);
ZVCoreMsg* ZVCoreMsg_createPkgPct(int32_t percent, uint32_t torrent);
ZVCoreMsg* ZVCoreMsg_createShuttingDown();
ZVCoreMsg* ZVCoreMsg_createTransferError(ZVResult code, uint32_t torrent, const char* text);
ZVCoreMsg* ZVCoreMsg_createTokenForTorrentEvent(void* cookie, const ZVTokenForTorrentFields& fields);
ZVCoreMsg* ZVCoreMsg_createTokenForTorrentErrorEvent(void* cookie, int32_t type, const char* torrentId,
                                                     int32_t errorNumber, const char* errorText,
                                                     const char* authUrl);
ZVCoreMsg* ZVCoreMsg_createTorrentRestart(uint32_t torrent);
ZVCoreMsg* ZVCoreMsg_createAllTorrentRestart();
ZVCoreMsg* ZVCoreMsg_createMailResult(void* cookie, int32_t result);
ZVCoreMsg* ZVCoreMsg_createPublishMailResult(void* cookie, int32_t result, uint32_t torrent);
ZVCoreMsg* ZVCoreMsg_createSendProfileResult(void* cookie, int32_t result, double crashReportRate,
                                             bool isLatestBuild, bool nodeVerified, double showPopupAdRate,
                                             uint32_t maxRunningSeeds, uint32_t minSeeds,
                                             float seedChangeThreshold);
ZVCoreMsg* ZVCoreMsg_createUpgradeAvailable(const char* path, const char* userMsg, bool major);
ZVCoreMsg* ZVCoreMsg_createUpgradeArrivedEvent(const char* url, const char* source, const char* buildId,
                                               const char* token, const char* userMsg, int32_t seedDuration,
                                               bool major);
ZVCoreMsg* ZVCoreMsg_createFindClientServicesEvent(ZVResult result, const char* downloadBandwidthCheck,
                                                   const char* uploadBandwidthCheck, const char* firewallCheck,
                                                   const char* clientUpgrade, const char* ipAddressCheck,
                                                   const char* stunCheck, const std::string& stuntCheck,
                                                   void* cookie);
// request: the finished request (the cookie); requestId: its serial, which
// is what its owner matches on.
ZVCoreMsg* ZVCoreMsg_createHttpResult(void* request, uint64_t requestId, ZVResult result);
ZVCoreMsg* ZVCoreMsg_createLoginResult(void* cookie, ZVResult result, const char* captchaUrl, bool nodeVerified);
ZVCoreMsg* ZVCoreMsg_createLoginStatus(const ZVMidComErr& error);
ZVCoreMsg* ZVCoreMsg_createTorrentStatus(void* cookie, uint32_t torrent, ZVTorrentStatusCode code);
ZVCoreMsg* ZVCoreMsg_createTick(void* cookie);
ZVCoreMsg* ZVCoreMsg_createCoreListener(ZVCoreListenerEventType eventType, uint32_t coreId, uint64_t bytesDone,
                                        int32_t trackerError, uint64_t bytesTotal, const ZVPeerTypeMap* peerTypes,
                                        uint32_t progress, ZVTorrentStatusCode status, int32_t peers);
// The one record of an open batch: the pump takes the batch's entries when it
// reaches the record.
// A tick's snapshots of the transfers that changed (the tick owns them; none
// when nothing changed).
void ZVCoreMsg_setTickSnapshots(ZVCoreMsg* tick, ZVTransferSnapshots&& changed);
const ZVTransferSnapshots* ZVCoreMsg_tickSnapshots(const ZVCoreMsg* tick);
ZVCoreMsg* ZVCoreMsg_createProgressBatch(const std::shared_ptr<ZVProgressBatch>& batch);
ZVCoreMsg* ZVCoreMsg_createIpUpdate(uint32_t address);
ZVCoreMsg* ZVCoreMsg_createUserProfileResult(void* cookie, ZVResult result, const char* emails,
                                             const char* fullName, int32_t userId, const char* userName);
ZVCoreMsg* ZVCoreMsg_createSessionStart(void* cookie, ZVResult result, const char* sessionId, const char* emails,
                                        const char* fullName, const char* userIdText, const char* userName,
                                        bool nodeVerified, const std::map<std::string, std::string>& subscription);
ZVCoreMsg* ZVCoreMsg_createEmailSendOk(ZVResult result, uint32_t torrent, void* cookie);
ZVCoreMsg* ZVCoreMsg_createNetProxyErr(int32_t status, ZVResult result);
ZVCoreMsg* ZVCoreMsg_createSetKeepAlive(void* cookie, ZVResult result, int32_t interval, bool gatherUss,
                                        uint32_t uploadThrottle);
ZVCoreMsg* ZVCoreMsg_createRssUpdate(const char* subscriptionId, const char* givenUrl, bool newSubscription,
                                     const char* title, const char* link);
ZVCoreMsg* ZVCoreMsg_createRssNewZelvo(const char* filePath, const char* guid, const char* url, const char* title,
                                       const char* givenUrl, bool autodownload);
ZVCoreMsg* ZVCoreMsg_createRssUnsubscribed(const char* subscriptionId, const char* givenUrl, const char* title,
                                           const char* link);
ZVCoreMsg* ZVCoreMsg_createRssGetFailed(ZVResult result, const char* guid, const char* url, const char* title,
                                        const char* givenUrl);
ZVCoreMsg* ZVCoreMsg_createDieCommand();
ZVCoreMsg* ZVCoreMsg_createConnectivityResult(bool tested, bool reachable);
ZVCoreMsg* ZVCoreMsg_createBugReportResult(void* cookie, int32_t result);
// Takes ownership of profile.
ZVCoreMsg* ZVCoreMsg_createBandwidthTested(ZVProfile* profile);
ZVCoreMsg* ZVCoreMsg_createPackageOpenedResult(void* cookie, ZVResult result, const char* torrentId);
ZVCoreMsg* ZVCoreMsg_createRssSubscribedResult(void* cookie, ZVResult result, const char* subscriptionId);
ZVCoreMsg* ZVCoreMsg_createRssUnsubscribedResult(void* cookie, ZVResult result, const char* subscriptionId);
ZVCoreMsg* ZVCoreMsg_createZoneManagerResult(void* cookie, ZVResult result, bool join, int32_t zoneId,
                                             const char* authUrl, const char* zoneKey);
ZVCoreMsg* ZVCoreMsg_createRequestPackageResult(void* cookie, ZVResult result, const char* resultCode,
                                                const char* packageFile, const char* downloadUrl,
                                                const char* errorMessage);
ZVCoreMsg* ZVCoreMsg_createNoServAddr(void* cookie);
ZVCoreMsg* ZVCoreMsg_createReloginEvent();

// True for the progress, restart and status kinds, and for ZV_MSG_ERROR when
// it names a transfer.
bool ZVCoreMsg_IsTorrentMsg(const ZVCoreMsg* msg);

// Frees the record and what its kind owns; any thread, once per record. A
// null record is ignored. A kind without a deleter is an error: logged, and
// only the record itself is freed.
void ZVCoreMsg_destroy(ZVCoreMsg* msg);

// Whether destroy knows the kind (every kind a creator makes).
bool ZVCoreMsg_isKnownKind(int32_t type);

// ZVCoreMsg_destroy as a queue's payload deleter.
void ZVCoreMsg_destroyPayload(void* payload);

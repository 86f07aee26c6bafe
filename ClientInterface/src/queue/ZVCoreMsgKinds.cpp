/*
 * Finds, for an event record, the function that frees what its param word owns. A constant table
 * pairs each message kind with a deleter, and both public methods go through the same linear
 * lookup. A deleter turns param back into the struct its kind carries, frees the texts and owned
 * objects inside, then the struct; the ZVCoreMsg itself, its detail and its text are not touched
 * here. The table is never written, so lookups need no lock, but a given record must be passed
 * through only once.
 */
#include "ZVCoreMsgKinds.h"

#include <cstdlib>

#include "ZVCoreMsg.h"
#include "ZVMidComErr.h"
#include "ZVProfile.h"
#include "ZVProgressBatch.h"

namespace {

// Takes the pointer by reference so that it can be cleared after the free, which makes a second
// call on the same field harmless. Absent texts are null, and free ignores null. Only texts from
// the C allocator may come here, not ones made with new.
void freeText(char*& s)
{
    std::free(s);
    s = nullptr;
}

// Parameter-record deleters, one per record kind.
template <class T>
T* paramsOf(ZVCoreMsg* m)
{
    // Gives null for a param of 0 or -1, so the deleters below treat a record without parameters
    // as nothing to do. The cast is unchecked: T must be the struct that the kind's creator
    // stored.
    return ZVCoreMsg_params<T>(m);
}

void freeTokenForTorrent(ZVCoreMsg* m)
{
    XMPPTokenForTorrentEventParams* p = paramsOf<XMPPTokenForTorrentEventParams>(m);
    if (p == nullptr)
        return;
    // The list holds the addresses of the fields, so freeText clears the fields themselves rather
    // than copies. A text field added to the struct must be added here too, or it leaks.
    for (char** s : {&p->torrentId, &p->tracker, &p->token, &p->splitKey, &p->packageURL, &p->packageId,
                     &p->bannerUrl, &p->httpUrl, &p->spToken, &p->authUrl})
        freeText(*s);
    delete p;
}

// Holds numbers and flags only, so deleting the struct is enough; delete on null does nothing,
// which is why no check is needed.
void freeSendProfileResult(ZVCoreMsg* m) { delete paramsOf<XMPPSendProfileResultParams>(m); }

void freeUpgradeAvailable(ZVCoreMsg* m)
{
    XMPPUpgradeAvailableParams* p = paramsOf<XMPPUpgradeAvailableParams>(m);
    if (p == nullptr)
        return;
    freeText(p->path);
    freeText(p->userMsg);
    delete p;
}

void freeUpgradeArrived(ZVCoreMsg* m)
{
    XMPPUpgradeArrivedParams* p = paramsOf<XMPPUpgradeArrivedParams>(m);
    if (p == nullptr)
        return;
    for (char** s : {&p->url, &p->source, &p->buildId, &p->token, &p->userMsg})
        freeText(*s);
    delete p;
}

void freeFindClientServices(ZVCoreMsg* m)
{
    XMPPFindClientServicesEventParams* p = paramsOf<XMPPFindClientServicesEventParams>(m);
    if (p == nullptr)
        return;
    for (char** s : {&p->downloadBandwidthCheck, &p->uploadBandwidthCheck, &p->firewallCheck, &p->clientUpgrade,
                     &p->ipAddressCheck, &p->stunCheck})
        freeText(*s);
    // Also runs the destructor of stuntCheck, the one text here held as a std::string; it must not
    // go through freeText.
    delete p;
}

void freeLoginResult(ZVCoreMsg* m)
{
    ZVLoginResultParams* p = paramsOf<ZVLoginResultParams>(m);
    if (p == nullptr)
        return;
    freeText(p->captchaUrl);
    delete p;
}

void freeLoginStatus(ZVCoreMsg* m)
{
    ZVLoginStatusParams* p = paramsOf<ZVLoginStatusParams>(m);
    if (p == nullptr)
        return;
    // Needs the full definition of ZVMidComErr, hence its include: deleting a merely declared
    // class would not run its destructor properly.
    delete p->error;
    delete p;
}

// A tick on which nothing changed carries no snapshots, and the delete then gets null.
void freeTick(ZVCoreMsg* m) { delete ZVCoreMsg_params<ZVTransferSnapshots>(m); }

void freeCoreListener(ZVCoreMsg* m)
{
    ZVCoreListenerEventParams* p = paramsOf<ZVCoreListenerEventParams>(m);
    if (p == nullptr)
        return;
    delete p->peerTypes;
    // Destroys the holder, which drops one reference. The batch itself lives on for as long as
    // another shared_ptr still refers to it.
    delete p->batch;
    delete p;
}

void freeIpUpdate(ZVCoreMsg* m) { delete paramsOf<XMPPIpUpdateParams>(m); }

void freeUserProfile(ZVCoreMsg* m)
{
    XMPPUserProfileParams* p = paramsOf<XMPPUserProfileParams>(m);
    if (p == nullptr)
        return;
    freeText(p->emails);
    freeText(p->fullName);
    freeText(p->userName);
    delete p;
}

void freeSessionStart(ZVCoreMsg* m)
{
    XMPPSessionStartParams* p = paramsOf<XMPPSessionStartParams>(m);
    if (p == nullptr)
        return;
    for (char** s : {&p->sessionId, &p->emails, &p->fullName, &p->userName})
        freeText(*s);
    // Null when the session handler has already taken the map; otherwise the map was never
    // collected and goes with the record.
    delete p->subscription;
    delete p;
}

void freeSetKeepAlive(ZVCoreMsg* m) { delete paramsOf<XMPPSetKeepAliveParams>(m); }

void freeRssUpdate(ZVCoreMsg* m)
{
    XMPPRssUpdateParams* p = paramsOf<XMPPRssUpdateParams>(m);
    if (p == nullptr)
        return;
    for (char** s : {&p->subscriptionId, &p->givenUrl, &p->title, &p->link})
        freeText(*s);
    delete p;
}

void freeRssNewZelvo(ZVCoreMsg* m)
{
    XMPPRssNewZelvoParams* p = paramsOf<XMPPRssNewZelvoParams>(m);
    if (p == nullptr)
        return;
    for (char** s : {&p->filePath, &p->guid, &p->url, &p->title, &p->givenUrl})
        freeText(*s);
    delete p;
}

void freeRssUnsubscribed(ZVCoreMsg* m)
{
    XMPPRssUnsubscribedParams* p = paramsOf<XMPPRssUnsubscribedParams>(m);
    if (p == nullptr)
        return;
    for (char** s : {&p->subscriptionId, &p->givenUrl, &p->title, &p->link})
        freeText(*s);
    delete p;
}

void freeRssGetFailed(ZVCoreMsg* m)
{
    XMPPRssGetFailedParams* p = paramsOf<XMPPRssGetFailedParams>(m);
    if (p == nullptr)
        return;
    for (char** s : {&p->guid, &p->url, &p->title, &p->givenUrl})
        freeText(*s);
    delete p;
}

void freeConnectivityResult(ZVCoreMsg* m) { delete paramsOf<XMPPConnectivityResultParams>(m); }

void freeBandwidthTested(ZVCoreMsg* m)
{
    XMPPBandwidthTestedParams* p = paramsOf<XMPPBandwidthTestedParams>(m);
    if (p == nullptr)
        return;
    // Frees the profile only if no handler took it. A handler that keeps the profile must leave
    // null here, or it would be deleted while in use.
    delete p->profile;
    delete p;
}

// Shared by the three kinds whose only parameter is one text, so a change to the struct affects
// all of them.
void freeTextResult(ZVCoreMsg* m)
{
    XMPPTextResultParams* p = paramsOf<XMPPTextResultParams>(m);
    if (p == nullptr)
        return;
    freeText(p->text);
    delete p;
}

void freeZoneManager(ZVCoreMsg* m)
{
    XMPPZoneManagerParams* p = paramsOf<XMPPZoneManagerParams>(m);
    if (p == nullptr)
        return;
    freeText(p->authUrl);
    freeText(p->zoneKey);
    delete p;
}

void freeRequestPackage(ZVCoreMsg* m)
{
    XMPPRequestPackageParams* p = paramsOf<XMPPRequestPackageParams>(m);
    if (p == nullptr)
        return;
    for (char** s : {&p->resultCode, &p->packageFile, &p->downloadUrl, &p->errorMessage})
        freeText(*s);
    delete p;
}

// Kinds whose param is 0 or a plain value own no parameter record.
void freeNothing(ZVCoreMsg*) {}

// One table row: a message kind and the function that frees its parameter record.
struct KindDeleter {
    int32_t type;
    void (*freeParams)(ZVCoreMsg*);
};

// The compiler cannot check that a row's deleter fits the struct its creator allocates, so the two
// must be changed together. Kinds with a plain value need freeNothing: a param of 500 would
// otherwise be cast to a pointer and deleted. The first row for a kind wins, so a duplicate
// further down would have no effect.
const KindDeleter kKinds[] = {
    {ZV_MSG_DOWNLOAD_PERCENT, freeNothing},
    {ZV_MSG_UPLOAD_PERCENT, freeNothing},
    {ZV_MSG_PACKAGING_PERCENT, freeNothing},
    {ZV_MSG_SHUTTING_DOWN, freeNothing},
    {ZV_MSG_ERROR, freeNothing},
    {ZV_XMPP_TOKENFORTORRENT, freeTokenForTorrent},
    {ZV_MSG_TORRENTRESTART, freeNothing},
    {ZV_MSG_ALLTORRENTRESTART, freeNothing},
    {ZV_XMPP_MAILRESULT, freeNothing},
    {ZV_XMPP_PUBLISHMAILRESULT, freeNothing},
    {ZV_XMPP_SENDPROFILERESULT, freeSendProfileResult},
    {ZV_XMPP_UPGRADEAVAILABLE, freeUpgradeAvailable},
    {ZV_XMPP_UPGRADEMSGARRIVED, freeUpgradeArrived},
    {ZV_XMPP_FINDCLIENTSERVICES, freeFindClientServices},
    {ZV_MSG_HTTP_RESULT, freeNothing},
    {ZV_MSG_LOGIN_RESULT, freeLoginResult},
    {ZV_MSG_LOGIN_STATUS, freeLoginStatus},
    {ZV_MSG_TORRENTSTATUS, freeNothing},
    {ZV_MSG_TICK, freeTick},
    {ZV_XMPP_CORELISTENER, freeCoreListener},
    {ZV_XMPP_IPUPDATE, freeIpUpdate},
    {ZV_XMPP_USERPROFILE, freeUserProfile},
    {ZV_XMPP_SESSIONSTART, freeSessionStart},
    {ZV_MSG_EMAILSENDOK, freeNothing},
    {ZV_ERR_NETPROXY, freeNothing},
    {ZV_XMPP_SETKEEPALIVE, freeSetKeepAlive},
    {ZV_XMPP_RSSUPDATE, freeRssUpdate},
    {ZV_XMPP_RSS_NEW_ZELVO, freeRssNewZelvo},
    {ZV_XMPP_RSS_UNSUBSCRIBED, freeRssUnsubscribed},
    {ZV_XMPP_RSS_GET_FAILED, freeRssGetFailed},
    {ZV_MSG_DIECOMMAND, freeNothing},
    {ZV_XMPP_CONNECTIVITYRESULT, freeConnectivityResult},
    {ZV_XMPP_BUGREPORTRESULT, freeNothing},
    {ZV_XMPP_BANDWIDTH_TESTED, freeBandwidthTested},
    {ZV_MSG_OPENTRANSFERRESULT, freeTextResult},
    {ZV_MSG_RSS_SUBSCRIBE_RESULT, freeTextResult},
    {ZV_MSG_RSS_UNSUBSCRIBE_RESULT, freeTextResult},
    {ZV_MSG_ZONEMANAGER_RESULT, freeZoneManager},
    {ZV_MSG_REQUESTPACKAGE_RESULT, freeRequestPackage},
    {ZV_ERR_NOSERVADDR, freeNothing},
    {ZV_ERR_RELOGIN, freeNothing},
};

// Returns a pointer into the constant table, valid for the life of the program, or null for a kind
// without a row.
const KindDeleter* findKind(int32_t type)
{
    for (const KindDeleter& k : kKinds)
        if (k.type == type)
            return &k;
    return nullptr;
}

}  // namespace

// The message must not be null. Its param is left as it was, now pointing at freed memory, so
// nothing may read the parameters or call this again afterwards.
bool ZVCoreMsgKinds::freeParams(ZVCoreMsg* msg)
{
    const KindDeleter* k = findKind(msg->type);
    if (k == nullptr)
        return false;
    k->freeParams(msg);
    return true;
}

// Uses the same lookup as freeParams, so the two cannot disagree about a kind.
bool ZVCoreMsgKinds::known(int32_t type) { return findKind(type) != nullptr; }

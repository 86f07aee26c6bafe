// The facade's calls that go straight to the object of their area: the
// login session, the zones, the node profile, the facade's own HTTP
// requests, receiving, pausing and BitTorrent files. Main thread.

#include "ZVCi.h"

#include "ZVCiBitTorrent.h"
#include "ZVCiChannels.h"
#include "ZVCiEngineEvents.h"
#include "ZVCiPausing.h"
#include "ZVCiProfiling.h"
#include "ZVCiReceiving.h"
#include "ZVCiRequests.h"
#include "ZVCiSending.h"
#include "ZVCiSession.h"
#include "ZVCiWorkerGet.h"
#include "ZVCiZones.h"

namespace fs = boost::filesystem;
namespace pt = boost::posix_time;

// The first look's handlers, each the area object's.
void ZVCi::handleMsgUploadPercent(ZVCoreMsg* msg)
{
    // The value is not bounded here. ZVCiEngineEvents::progress calls the same uploadPercent
    // directly, with a value already held to 1 to 1000.
    m_sending->uploadPercent(msg->torrent, static_cast<uint32_t>(msg->param));
}
// Unlike its neighbours this one has an answer, which goes back to the caller as it is.
bool ZVCi::handleMsgPackagingPercent(ZVCoreMsg* msg) { return m_sending->packagingPercent(msg); }
// The engine's reports are handled within this call, so the record changes they cause are in place
// when it returns.
void ZVCi::handleCoreListener(ZVCoreMsg* msg) { m_events->handle(msg); }
void ZVCi::handleRelogin(ZVCoreMsg* msg) { m_session->relogin(msg); }
void ZVCi::handleFindClientServices(ZVCoreMsg* msg) { m_session->discovered(msg); }
void ZVCi::handleSessionStart(ZVCoreMsg* msg) { m_session->started(msg); }
void ZVCi::handleSetKeepAlive(ZVCoreMsg* msg) { m_session->keepAliveSet(msg); }
void ZVCi::handleXmppSendProfileResult(ZVCoreMsg* msg) { m_profiling->sendAnswered(msg); }
void ZVCi::handleBandwidthTested(ZVCoreMsg* msg) { m_profiling->bandwidthTested(msg); }
void ZVCi::handleHttpResult(ZVCoreMsg* msg) { m_requests->httpResult(msg); }
void ZVCi::handleRssUpdate(ZVCoreMsg* msg) { m_channels->updated(msg); }
void ZVCi::handleRssUnsubscribed(ZVCoreMsg* msg) { m_channels->unsubscribed(msg); }

// The login session.
void ZVCi::sendStartSession(void* cookie) { m_session->sendStart(cookie); }
void ZVCi::sendCrashEndSession() { m_session->sendCrashEnd(); }
void ZVCi::keepAliveTick() { m_session->keepAliveTick(); }
// The session calls do not test here whether the facade is running, as the zone queries below do.
void ZVCi::login(const std::string& user, const std::string& password, void* cookie)
{
    m_session->login(user, password, cookie);
}
void ZVCi::logout(int32_t reasonCode, void* cookie) { m_session->logout(reasonCode, cookie); }
void ZVCi::connectNotification(const std::string& user) { m_session->connectNotification(user); }
char* ZVCi::getSubscriptionParam(const std::string& key) { return m_session->subscriptionParam(key); }
// A reference and not a copy: a caller that needs the value past the session's next change must
// copy it.
const std::string& ZVCi::sessionId() const { return m_session->id(); }
int32_t ZVCi::keepAliveInterval() const { return m_session->keepAliveInterval(); }
const std::string& ZVCi::testAddress(int index) const { return m_session->testAddress(index); }
// ZVCiPausing asks the session the same question: while it says no, a resumed package transfer
// only waits, and the mass resume asks the service later.
bool ZVCi::isLoggedIn() const { return m_session->loggedIn(); }

// The zones.
uint32_t ZVCi::getZoneCount() { return checkRunning() ? m_zones->count() : 0; }
// A stopped facade answers false without touching the zones, which agrees with the zero count
// above.
bool ZVCi::inZone(const std::string& zoneId) { return checkRunning() && m_zones->has(zoneId); }
void ZVCi::handleZoneManager(ZVCoreMsg* msg) { m_zones->answered(msg); }
void ZVCi::checkPublicZone(ZVTorrentStatus* record) { m_zones->checkPublicZone(record); }
// Hands out the map itself, so a caller's change is a change to the zones' own keys.
std::map<int32_t, std::string>& ZVCi::zoneKeys() { return m_zones->keys(); }
// Joining and leaving share one request; the leading true means join and the false in leaveZone
// means leave.
ZVResult ZVCi::joinZone(const std::string& zoneToken, const std::string& zoneId, void* cookie)
{
    return m_zones->request(true, zoneToken, zoneId, cookie);
}
ZVResult ZVCi::leaveZone(const std::string& zoneToken, const std::string& zoneId, void* cookie)
{
    return m_zones->request(false, zoneToken, zoneId, cookie);
}
// The node profile and the connectivity test.
void ZVCi::sendProfileInfo() { m_profiling->send(); }
void ZVCi::scheduleProfile(int seconds) { m_profiling->schedule(seconds); }
void ZVCi::runConnectivityTest() { m_profiling->runConnectivityTest(); }
void ZVCi::setProfileCallback(const ProfileCallback& callback) { m_profiling->setCallback(callback); }
const ZVCi::ProfileCallback& ZVCi::profileCallback() const { return m_profiling->callback(); }
// This and the machine id are references into the profiling object, so they must not be kept
// longer than it lives.
const pt::ptime& ZVCi::lastProfileTime() const { return m_profiling->lastTime(); }
const std::wstring& ZVCi::machineId() const { return m_profiling->machineId(); }
uint32_t ZVCi::subscribedChannelCount() const { return m_profiling->subscribedChannelCount(); }
int32_t ZVCi::getPopupAdPercent() { return m_profiling->popupAdPercent(); }

// The facade's own HTTP requests.
void ZVCi::killOutstandingRequests() { m_requests->killOutstanding(); }
ZVResult ZVCi::postBugReport(const std::wstring& summary, const std::wstring& description, const char* email,
                             uint32_t category, bool attachLogs, const char* source, const fs::wpath& file,
                             bool crashReport, void* cookie)
{
    return m_requests->postBugReport(summary, description, email, category, attachLogs, source, file, crashReport,
                                     cookie);
}
// The listener belongs to the fetch and its onResult runs on the HTTP network thread, so it must
// not touch the facade's main-thread state directly, and the caller must not delete it.
ZVResult ZVCi::httpRequest_getUrl(const std::string& url, uint32_t timeoutMs, ZVCiHttpRequestListener* listener,
                                  int priority, uint32_t maxBody, const AddressCheck& addressCheck)
{
    return m_requests->get(url, timeoutMs, listener, priority, maxBody, addressCheck);
}
// Takes no listener, priority or body cap: the body goes to out and the outcome is the return
// value.
ZVResult ZVCi::blockingHttpRequest_getUrl(const std::string& url, ZVBuf* out, uint32_t timeoutMs,
                                          const AddressCheck& addressCheck)
{
    return m_requests->blockingGet(url, out, timeoutMs, addressCheck);
}

// Receiving packages.
ZVResult ZVCi::startDownload(const fs::wpath& packageFile, const fs::wpath& dstDir, uint32_t* torrent,
                             bool startSuspended, const std::string& transferType, bool p2pAllowed)
{
    return m_receiving->startDownload(packageFile, dstDir, torrent, startSuspended, transferType, p2pAllowed);
}
// Beyond the public form this takes the private flag and metainfo that is already opened. The
// progress of a private transfer is kept from the application, as ZVCiEngineEvents::progress
// shows.
ZVResult ZVCi::startDownloadInternal(const fs::wpath& packageFile, const fs::wpath& dstDir, uint32_t* torrent,
                                     bool startSuspended, bool isPrivate, const std::string& transferType,
                                     bool p2pAllowed, const boost::shared_ptr<ZVMetaInfo>& opened)
{
    return m_receiving->startDownloadInternal(packageFile, dstDir, torrent, startSuspended, isPrivate, transferType,
                                              p2pAllowed, opened);
}
void ZVCi::sDStart(uint32_t torrent, const boost::shared_ptr<ZVTorrentStatusService>& record, void* cookie)
{
    m_receiving->sDStart(torrent, record, cookie);
}
void ZVCi::handleXmppTokenForTorrent(ZVCoreMsg* msg) { m_receiving->handleXmppTokenForTorrent(msg); }
// The engine's own reports do not pass through here: ZVCiEngineEvents::progress calls the
// receiving object's downloadPercent directly.
void ZVCi::handleMsgDownloadPercent(ZVCoreMsg* msg) { m_receiving->handleMsgDownloadPercent(msg); }
ZVResult ZVCi::openTransfer(uint32_t torrent, void* cookie) { return m_receiving->openTransfer(torrent, cookie); }
// An engine report of an opened streamed package arrives here with stream set and a null cookie,
// since no call of the application is waiting for it.
void ZVCi::SendPackageOpened(ZVTorrentStatus* record, bool stream, void* cookie)
{
    m_receiving->SendPackageOpened(record, stream, cookie);
}
ZVResult ZVCi::isPassword(uint32_t torrent) { return m_receiving->isPassword(torrent); }
ZVResult ZVCi::setPassword(uint32_t torrent, const char* password)
{
    return m_receiving->setPassword(torrent, password);
}

// Pause, resume, cancel and purge.
void ZVCi::pauseAllTorrents(bool pause) { m_pausing->pauseAllTorrents(pause); }
// Pauses the engine side only. It neither records the global pause nor checks for an engine;
// pauseAllTorrents does both before it gets there.
void ZVCi::doPauseAll() { m_pausing->doPauseAll(); }
// While logged out, globally paused or waiting for the first discovery, package transfers are only
// held asleep and the service is asked nothing.
void ZVCi::tryMassResume() { m_pausing->tryMassResume(); }
// The record must still be in the table. One that is suspended or not in a resumable state is left
// untouched, whatever hold says.
void ZVCi::massResumeScan(ZVTorrentStatus* record, bool hold) { m_pausing->massResumeScan(record, hold); }
// Suspending twice is harmless: the second call returns ZV_OK and does not pause again. An unknown
// number or a stopped facade gives an error.
ZVResult ZVCi::suspendTransfer(uint32_t torrent, bool reportPause)
{
    return m_pausing->suspendTransfer(torrent, reportPause);
}
// A transfer that is not suspended gives ZV_OK with nothing done. A failed password check is
// returned and leaves the transfer suspended.
ZVResult ZVCi::resumeTransfer(uint32_t torrent, bool reportResume)
{
    return m_pausing->resumeTransfer(torrent, reportResume);
}
// Neither checks the password nor clears the suspension; resumeTransfer does both first. With
// reportResume false the record's next report is marked to be skipped.
void ZVCi::doResume(ZVTorrentStatus* record, bool reportResume) { m_pausing->doResume(record, reportResume); }
ZVResult ZVCi::cancelTransfer(uint32_t torrent, bool deleteFiles, int32_t rate, const std::string& status,
                              int32_t percent)
{
    // The fixed true deletes the fast-resume file along with the transfer, even when the
    // downloaded files are kept.
    return m_pausing->cancelTransferInternal(torrent, deleteFiles, true, rate, status, percent);
}
// For callers that must choose about the fast-resume file themselves. Asking for deleteFiles is
// not enough to lose files: they stay when the record says they are not the transfer's own.
ZVResult ZVCi::cancelTransferInternal(uint32_t torrent, bool deleteFiles, bool deleteFastResume, int32_t rate,
                                      const std::string& status, int32_t percent)
{
    return m_pausing->cancelTransferInternal(torrent, deleteFiles, deleteFastResume, rate, status, percent);
}
// Visits only records that have a transfer in the engine at that moment.
void ZVCi::doKillAll() { m_pausing->doKillAll(); }
// Removes nothing itself: it asks the application to purge, and asks again at each tick while the
// record stays and its purge time is past.
void ZVCi::purgeTorrentsTick() { m_pausing->purgeTorrentsTick(); }
void ZVCi::dInProgressTick() { m_pausing->dInProgressTick(); }
// Switching peer-to-peer off needs the record's permission, else ZV_ERR_MUSTRUNP2P comes back and
// the setting stays. Asking for the present setting gives ZV_OK.
ZVResult ZVCi::setP2P(uint32_t torrent, bool allowed) { return m_pausing->setP2P(torrent, allowed); }
ZVResult ZVCi::setTorrentDirectory(uint32_t torrent, const fs::wpath& folder)
{
    // The transfer leaves the engine and the fast-resume file of the old folder is deleted before
    // the folder changes, since that file is found by folder and hash.
    return m_pausing->setTorrentDirectory(torrent, folder);
}

// Ordinary BitTorrent metainfo files.
ZVResult ZVCi::startBittorrentDownload(const fs::wpath& metainfoFile, const fs::wpath& dstDir, uint32_t* outTorrent,
                                       bool suspended, const std::string& transferType,
                                       const boost::shared_ptr<ZVMetaInfo>& opened)
{
    return m_bitTorrent->startBittorrentDownload(metainfoFile, dstDir, outTorrent, suspended, transferType, opened);
}
// Both a single resume and the mass resume send BitTorrent records to this same method, before
// their own steps for tokens and the service. The mass resume's hold is not passed along.
void ZVCi::doResumeBittorrent(ZVTorrentStatus* record) { m_bitTorrent->doResumeBittorrent(record); }

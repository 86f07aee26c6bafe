// The facade's calls that go straight to the object of their area: the
// login session, the zones, the node profile and the facade's own HTTP
// requests. Main thread, but for connectivityTestEnded.

#include "ZVCi.h"

#include "ZVCiChannels.h"
#include "ZVCiEngineEvents.h"
#include "ZVCiProfiling.h"
#include "ZVCiRequests.h"
#include "ZVCiSending.h"
#include "ZVCiSession.h"
#include "ZVCiWorkerGet.h"
#include "ZVCiZones.h"

namespace fs = boost::filesystem;
namespace pt = boost::posix_time;

// The first look's handlers, each the area object's.
void ZVCi::handleMsgUploadPercent(ZVCoreMsg* msg) { m_sending->uploadPercent(msg); }
bool ZVCi::handleMsgPackagingPercent(ZVCoreMsg* msg) { return m_sending->packagingPercent(msg); }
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
void ZVCi::login(const std::string& user, const std::string& password, void* cookie)
{
    m_session->login(user, password, cookie);
}
void ZVCi::logout(int32_t reasonCode, void* cookie) { m_session->logout(reasonCode, cookie); }
void ZVCi::connectNotification(const std::string& user) { m_session->connectNotification(user); }
char* ZVCi::getSubscriptionParam(const std::string& key) { return m_session->subscriptionParam(key); }
void ZVCi::setPreviousSession(const std::string& sessionId, const pt::ptime& saveTime)
{
    m_session->setPrevious(sessionId, saveTime);
}
bool ZVCi::isSessionOpen() const { return m_session->isOpen(); }
const std::string& ZVCi::sessionId() const { return m_session->id(); }
int32_t ZVCi::keepAliveInterval() const { return m_session->keepAliveInterval(); }
const std::string& ZVCi::testAddress(int index) const { return m_session->testAddress(index); }
void ZVCi::setKeepAliveIntervalForTest(int32_t seconds) { m_session->setKeepAliveInterval(seconds); }
bool ZVCi::isLoggedIn() const { return m_session->loggedIn(); }

// The zones.
uint32_t ZVCi::getZoneCount() { return checkRunning() ? m_zones->count() : 0; }
bool ZVCi::parseZoneId(const std::string& text, int32_t* zone) { return ZVCiZones::parseId(text, zone); }
bool ZVCi::inZone(const std::string& zoneId) { return checkRunning() && m_zones->has(zoneId); }
void ZVCi::handleZoneManager(ZVCoreMsg* msg) { m_zones->answered(msg); }
void ZVCi::checkPublicZone(ZVTorrentStatus* record) { m_zones->checkPublicZone(record); }
std::map<int32_t, std::string>& ZVCi::zoneKeys() { return m_zones->keys(); }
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
const pt::ptime& ZVCi::lastProfileTime() const { return m_profiling->lastTime(); }
const pt::ptime& ZVCi::nextProfileTime() const { return m_profiling->nextTime(); }
const std::wstring& ZVCi::machineId() const { return m_profiling->machineId(); }
void ZVCi::setMachineId(const std::wstring& id) { m_profiling->setMachineId(id); }
uint32_t ZVCi::subscribedChannelCount() const { return m_profiling->subscribedChannelCount(); }
bool ZVCi::profileRunnerActive() const { return m_profiling->runnerActive(); }
int32_t ZVCi::getPopupAdPercent() { return m_profiling->popupAdPercent(); }
void ZVCi::connectivityTestEnded() { m_profiling->connectivityTestEnded(); }

// The facade's own HTTP requests.
void ZVCi::killOutstandingRequests() { m_requests->killOutstanding(); }
ZVResult ZVCi::postBugReport(const std::wstring& summary, const std::wstring& description, const char* email,
                             uint32_t category, bool attachLogs, const char* source, const fs::wpath& file,
                             bool crashReport, void* cookie)
{
    return m_requests->postBugReport(summary, description, email, category, attachLogs, source, file, crashReport,
                                     cookie);
}
std::string ZVCi::bugReportAddress() const { return m_requests->bugReportAddress(); }
ZVResult ZVCi::httpRequest_getUrl(const std::string& url, uint32_t timeoutMs, ZVCiHttpRequestListener* listener,
                                  int priority, uint32_t maxBody, const AddressCheck& addressCheck)
{
    return m_requests->get(url, timeoutMs, listener, priority, maxBody, addressCheck);
}
ZVResult ZVCi::blockingHttpRequest_getUrl(const std::string& url, ZVBuf* out, uint32_t timeoutMs,
                                          const AddressCheck& addressCheck)
{
    return m_requests->blockingGet(url, out, timeoutMs, addressCheck);
}
std::shared_ptr<ZVCiWorkerGet> ZVCi::workerGet(const std::string& url, uint32_t timeoutMs,
                                               const AddressCheck& addressCheck)
{
    return m_requests->workerGet(url, timeoutMs, addressCheck);
}
void ZVCi::addMailRequest(uint64_t requestId, void* cookie) { m_requests->addMailRequest(requestId, cookie); }
size_t ZVCi::outstandingRequestCount() const { return m_requests->outstandingCount(); }
size_t ZVCi::fetchCount() const { return m_requests->fetchCount(); }
size_t ZVCi::heldRequestCount() const { return m_requests->heldCount(); }

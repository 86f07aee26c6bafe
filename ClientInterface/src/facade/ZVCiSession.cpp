// The facade's side of the login session with the central service: login
// and logout, the discovery and session-start answers, keep-alives, the
// service's relogin request, and the end of a session a crashed run left.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ZVCiSession.h"

#include "ZVCi.h"
#include "ZVCiProfiling.h"
#include "ZVCiEngine.h"
#include "ZVCiText.h"
#include "ZVCoreMsg.h"
#include "ZVLog.h"
#include "ZVServiceAddresses.h"
#include "ZVServiceClock.h"
#include "ZVServices.h"
#include "ZVTSQueue.h"
#include "ZVUpgrader.h"

namespace pt = boost::posix_time;

namespace {
// Opens, keeps alive and ends the session with the central service. After login, discovered stores
// the addresses found and sends the session start; started then takes over the answer, ends a
// session left by a crashed run, resumes transfers and reports the login. Two flags guard the
// calls: m_sessionOpen is set as soon as a start is sent, m_loggedIn only once a start has
// succeeded, and keep-alives need both. The service is told of an end only while m_sessionOpen is
// set, so an end is not sent twice for one session.
const int32_t MIN_KEEPALIVE_SECONDS = 600;

} // namespace

ZVCiSession::ZVCiSession(ZVCi& ci) : m_ci(ci) {}

void ZVCiSession::closeOnExit()
{
    if (m_sessionOpen && m_ci.m_services) {
        m_ci.m_services->sessionEnd(m_sessionId, 1000, "Exiting", 0, m_ci.encodeUssData(), nullptr);
        m_sessionOpen = false;
    }
}

void ZVCiSession::login(const std::string& user, const std::string& password, void* cookie)
{
    if (!m_ci.checkRunning())
        return;
    // The old session has to end before the new credentials are stored, because logout clears both
    // the user and the password.
    logout(3000, nullptr);
    m_user = user;
    m_password = password;
    if (m_ci.m_services)
        m_ci.m_services->login(user, password, cookie);
}

void ZVCiSession::logout(int32_t reasonCode, void* cookie)
{
    if (!m_ci.checkRunning())
        return;
    m_ci.doKillAll();
    // A profile measured for this session is not sent for the next one.
    m_ci.m_profiling->stopRunner();
    if (m_sessionOpen && m_ci.m_services) {
        m_ci.m_services->sessionEnd(m_sessionId, reasonCode, "Logging in as another user", 0, m_ci.encodeUssData(), nullptr);
        m_sessionOpen = false;
    }
    // The characters are overwritten first, since clear alone only resets the length and can leave
    // them in the buffer.
    std::fill(m_password.begin(), m_password.end(), '\0');
    m_user.clear();
    m_password.clear();
    m_loggedIn = false;
    if (m_ci.m_services)
        m_ci.m_services->logout(cookie);
}

void ZVCiSession::connectNotification(const std::string&)
{
    if (!m_ci.checkRunning())
        return;
    // Only the session is ended here; the credentials and m_loggedIn stay. With m_sessionOpen
    // false, keep-alives pause and sendStart can open a session again.
    if (m_sessionOpen && m_ci.m_services) {
        m_ci.m_services->sessionEnd(m_sessionId, 2000, "Logging in as another user", 0, std::string(), nullptr);
        m_sessionOpen = false;
    }
}

char* ZVCiSession::subscriptionParam(const std::string& key)
{
    if (!ZVCi::isZVCi(&m_ci)) {
        ZVLOG_OBJ_ERROR(&m_ci, "Not a ZVCi");
        return nullptr;
    }
    const auto it = m_subscription.find(key);
    if (it == m_subscription.end())
        return nullptr;
    // The caller gets a malloc copy of its own and must release it with free. The extra byte is
    // for the terminator, so "abc" takes four. Null means an unknown key or a failed allocation.
    char* out = static_cast<char*>(std::malloc(it->second.size() + 1));
    if (out)
        std::memcpy(out, it->second.c_str(), it->second.size() + 1);
    return out;
}

void ZVCiSession::setPrevious(const std::string& sessionId, const pt::ptime& saveTime)
{
    m_previousSessionId = sessionId;
    // An empty id means no earlier session is left to end, and sendCrashEnd then does nothing.
    m_previousSessionOpen = !sessionId.empty();
    m_previousSaveTime = saveTime;
}

void ZVCiSession::discovered(ZVCoreMsg* msg)
{
    const XMPPFindClientServicesEventParams* p = ZVCoreMsg_params<XMPPFindClientServicesEventParams>(msg);
    if (msg->result != ZV_OK || !p) {
        m_ci.addCoreMessage(ZVCoreMsg_createLoginResult(msg->cookie, msg->result,
                                                   m_ci.m_serviceAddresses->addressOf("Captcha").c_str(),
                                                   m_ci.m_settings.nodeVerified));
        return;
    }
    m_testAddresses[0] = ZVCi_text(p->downloadBandwidthCheck);
    m_testAddresses[1] = ZVCi_text(p->uploadBandwidthCheck);
    m_testAddresses[2] = ZVCi_text(p->firewallCheck);
    m_testAddresses[3] = ZVCi_text(p->ipAddressCheck);
    m_testAddresses[4] = ZVCi_text(p->stunCheck);
    m_testAddresses[5] = p->stuntCheck;
    m_firstDiscoveryPending = false;
    m_ci.m_upgrader->setLegalSource(ZVCi_text(p->clientUpgrade));
    sendStart(msg->cookie);
}

void ZVCiSession::sendStart(void* cookie)
{
    // A second discovery answer during an open session stops here and sends no further start.
    if (m_sessionOpen || !m_ci.m_services)
        return;
    m_ci.m_services->sessionStart(m_ci.m_settings.nodeId, m_ci.getPid(), cookie);
    m_sessionOpen = true;
}

void ZVCiSession::sendCrashEnd()
{
    if (!m_previousSessionOpen || m_previousSessionId.empty() || !m_ci.m_services)
        return;
    int32_t offset = 0;
    if (!m_previousSaveTime.is_not_a_date_time()) {
        const int64_t ms = (pt::microsec_clock::universal_time() - m_previousSaveTime).total_milliseconds();
        // The offset is the age of the last save in milliseconds, clamped to 32 bits. Thirty days
        // make 2,592,000,000 ms, which is sent as 2,147,483,647 instead of wrapping to a negative
        // number.
        offset = static_cast<int32_t>(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, ms)));
    }
    m_ci.m_services->sessionEnd(m_previousSessionId, -1000, "Program crashed last run", offset, std::string(), nullptr);
    // Cleared so that a later session start does not report the same crashed session again.
    m_previousSessionOpen = false;
}

void ZVCiSession::started(ZVCoreMsg* msg)
{
    XMPPSessionStartParams* p = ZVCoreMsg_params<XMPPSessionStartParams>(msg);
    m_subscription.clear();
    if (p && p->subscription) {
        m_subscription.swap(*p->subscription);
        // The message hands over ownership of the map. It is emptied into m_subscription, deleted
        // and nulled before the result is checked, so a failed start frees it as well.
        delete p->subscription;
        p->subscription = nullptr;
    }
    if (msg->result != ZV_OK || !p) {
        m_ci.addCoreMessage(ZVCoreMsg_createLoginResult(msg->cookie, msg->result,
                                                   m_ci.m_serviceAddresses->addressOf("Captcha").c_str(),
                                                   m_ci.m_settings.nodeVerified));
        return;
    }
    m_ci.m_profiling->schedule(1);
    sendCrashEnd();
    // A further start answer while already logged in skips the mass resume.
    if (!m_loggedIn) {
        ZVLOG_OBJ_DEBUG(&m_ci, "Starting torrents after findClientServices");
        m_loggedIn = true;
        m_ci.tryMassResume();
    }
    m_ci.m_settings.nodeVerified = p->nodeVerified;
    m_ci.addCoreMessage(ZVCoreMsg_createLoginResult(msg->cookie, ZV_OK, m_ci.m_serviceAddresses->addressOf("Captcha").c_str(),
                                               m_ci.m_settings.nodeVerified));
    m_ci.addCoreMessage(
        ZVCoreMsg_createUserProfileResult(nullptr, ZV_OK, p->emails, p->fullName, p->userId, p->userName));
    // The new id is in place before the state is saved and the held work is released.
    m_sessionId = ZVCi_text(p->sessionId);
    m_ci.saveState();
    m_ci.releaseHeldForSession();
}

void ZVCiSession::keepAliveSet(ZVCoreMsg* msg)
{
    const XMPPSetKeepAliveParams* p = ZVCoreMsg_params<XMPPSetKeepAliveParams>(msg);
    if (msg->result != ZV_OK || !p) {
        ZVLOG_OBJ_ERROR(&m_ci, "Got error %s in keepAlive interval message", ZVResult_name(msg->result));
        return;
    }
    const int32_t s = p->interval / 1000;
    // The service gives milliseconds: 300000 becomes 300 seconds and is raised to 600, 1800000
    // stays at 1800, and anything under a second disables keep-alives with -1.
    const int32_t interval = s > 0 ? std::max(s, MIN_KEEPALIVE_SECONDS) : -1;
    // An unchanged interval leaves the next due time alone; otherwise frequent answers would keep
    // pushing it back.
    if (interval != m_keepAliveInterval) {
        m_keepAliveInterval = interval;
        m_nextKeepAlive = ZVServiceClock::now() + static_cast<int64_t>(interval) * ZVServiceClock::MICROS_PER_SECOND;
        if (interval < 0)
            ZVLOG_OBJ_INFO(&m_ci, "Disabling keepAlive");
        else
            ZVLOG_OBJ_INFO(&m_ci, "Setting keepAlive interval to %d", interval);
    }
    // The service's say over this node's upload rate comes with every answer.
    if (ZVCiEngine* e = m_ci.engine())
        e->setUploadThrottle(p->uploadThrottle);
}

void ZVCiSession::setKeepAliveInterval(int32_t seconds)
{
    // The value is taken as given, without the 600-second minimum; below 1 it stops the ticks.
    m_keepAliveInterval = seconds;
    m_nextKeepAlive = ZVServiceClock::now() + static_cast<int64_t>(seconds) * ZVServiceClock::MICROS_PER_SECOND;
}

void ZVCiSession::keepAliveTick()
{
    // After a logout the session id is stale: a keep-alive would only be
    // refused by the service.
    if (!m_sessionOpen || !m_loggedIn || m_keepAliveInterval < 1 || !m_ci.m_services)
        return;
    // The schedule runs on the service clock, which tests move by hand.
    const int64_t now = ZVServiceClock::now();
    if (now < m_nextKeepAlive)
        return;
    m_ci.m_services->sessionKeepAlive(m_ci.encodeUssData(), m_keepAliveInterval * 1000, nullptr);
    // Counted from now and not from the missed due time, so a late tick sends one keep-alive and
    // no burst to catch up.
    m_nextKeepAlive = now + static_cast<int64_t>(m_keepAliveInterval) * ZVServiceClock::MICROS_PER_SECOND;
}

void ZVCiSession::relogin(ZVCoreMsg*)
{
    // Only a session that is open can have expired; without one the next
    // login opens a session anyway.
    if (m_sessionOpen && m_ci.m_services)
        m_ci.m_services->relogin(m_ci.m_settings.nodeId, m_ci.getPid(), nullptr);
}

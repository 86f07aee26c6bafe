#pragma once

// The facade's login session with the central service: login and logout,
// the discovery and session-start answers, keep-alives, the service's
// relogin request, and the end of a session a crashed run left open. Main
// thread only.

#include <cstdint>
#include <map>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/noncopyable.hpp>

class ZVCi;
struct ZVCoreMsg;

class ZVCiSession : private boost::noncopyable {
public:
    explicit ZVCiSession(ZVCi& ci);

    void login(const std::string& user, const std::string& password, void* cookie);
    void logout(int32_t reasonCode, void* cookie);
    // From the service client's login: ends a session still open.
    void connectNotification(const std::string& user);
    // The session end of a shutdown.
    void closeOnExit();
    // A heap copy (free()) of the account parameter, or null.
    char* subscriptionParam(const std::string& key);
    const std::map<std::string, std::string>& subscription() const { return m_subscription; }
    // The session that the previous run left open, as the state file holds
    // it (saveTime: not_a_date_time when unknown).
    void setPrevious(const std::string& sessionId, const boost::posix_time::ptime& saveTime);
    const std::string& previousId() const { return m_previousSessionId; }

    // The service's answers: discovery (ZV_XMPP_FINDCLIENTSERVICES), the
    // session start, the keep-alive interval, a relogin request.
    void discovered(ZVCoreMsg* msg);
    void started(ZVCoreMsg* msg);
    void keepAliveSet(ZVCoreMsg* msg);
    void relogin(ZVCoreMsg* msg);
    // Keep-alives every seconds from now on (the benchmark and tests; the
    // service sets at least 600 s).
    void setKeepAliveInterval(int32_t seconds);
    void keepAliveTick();

    // Logged in: set by the first successful session start, cleared by
    // logout; transfer starts, profiles and per-tick reports need it.
    bool loggedIn() const { return m_loggedIn; }
    bool isOpen() const { return m_sessionOpen; }
    const std::string& id() const { return m_sessionId; }
    const std::string& password() const { return m_password; }
    // Until the first discovery has answered, transfers wait.
    bool firstDiscoveryPending() const { return m_firstDiscoveryPending; }
    // Keep-alive interval in seconds, -1 when off.
    int32_t keepAliveInterval() const { return m_keepAliveInterval; }
    // The test addresses of the last discovery: download and upload
    // bandwidth, firewall, external address, STUN, STUNT.
    const std::string& testAddress(int index) const { return m_testAddresses[index]; }

    // The session start (once the discovery has answered) and the end of a
    // session the previous run left open, as a crash.
    void sendStart(void* cookie);
    void sendCrashEnd();

private:
    ZVCi& m_ci;
    bool m_loggedIn = false;
    bool m_sessionOpen = false;
    std::string m_sessionId;
    std::string m_user;
    std::string m_password;
    bool m_firstDiscoveryPending = true;
    std::string m_testAddresses[6];
    int32_t m_keepAliveInterval = -1; // seconds, -1 off
    int64_t m_nextKeepAlive = 0;      // service clock
    std::map<std::string, std::string> m_subscription;
    std::string m_previousSessionId;
    bool m_previousSessionOpen = false;
    boost::posix_time::ptime m_previousSaveTime;
};

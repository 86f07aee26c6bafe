#pragma once

// The node profile (its schedule, the runner of the engine's tests that
// fill it, the service's answer) and the connectivity test an address
// change asks for. Main thread, but for connectivityTestEnded.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/noncopyable.hpp>

class ZVCi;
class ZVProfile;
struct ZVCoreMsg;
struct ZVProfileRunner_struct;

class ZVCiProfiling : private boost::noncopyable {
public:
    typedef std::function<void(ZVProfile*)> ProfileCallback;

    explicit ZVCiProfiling(ZVCi& ci);
    ~ZVCiProfiling();

    // The URL the connectivity test builds its two test URLs from when the
    // service names no "PortCheck" address (a setting; empty: plain HTTP on
    // the host of the discovery address, path "/checks/PortCheck"). Any
    // thread.
    static void setDefaultPortCheckUrl(const std::string& url);
    static std::string defaultPortCheckUrl();

    // The first callback set logs this node's profile information.
    void setCallback(const ProfileCallback& callback);
    const ProfileCallback& callback() const { return m_profileCallback; }
    const boost::posix_time::ptime& lastTime() const { return m_lastProfileTime; }
    void setLastTime(const boost::posix_time::ptime& t) { m_lastProfileTime = t; }
    const boost::posix_time::ptime& nextTime() const { return m_nextProfileTime; }
    const std::wstring& machineId() const { return m_machineId; }
    void setMachineId(const std::wstring& id) { m_machineId = id; }
    uint32_t subscribedChannelCount() const;
    bool runnerActive() const { return m_profileRunner != nullptr; }
    int32_t popupAdPercent();

    // The next profile in seconds from now; the profile's run (it needs the
    // discovery's test addresses) and its end.
    void schedule(int seconds);
    void send();
    void stopRunner();
    // The runner's measured profile (ZV_XMPP_BANDWIDTH_TESTED) and the
    // service's answer to it (ZV_XMPP_SENDPROFILERESULT).
    void bandwidthTested(ZVCoreMsg* msg);
    void sendAnswered(ZVCoreMsg* msg);

    // One reachability check at a time: the engine's runner must not be
    // replaced while its requests are under way. An address change meanwhile
    // runs the check again once the running one has reported (the tick).
    void runConnectivityTest();
    void connectivityTick();
    // Whether the engine's external address differs from the one it told
    // last, which it then becomes: a change asks for the test.
    bool externalAddressChanged(uint32_t address);
    // The engine's reachability check reported (any thread).
    void connectivityTestEnded() { m_connectivityRunning = false; }

private:
    ZVCi& m_ci;
    ProfileCallback m_profileCallback;
    ZVProfileRunner_struct* m_profileRunner = nullptr;
    double m_popupAdRate = 0.0;
    std::wstring m_machineId;
    std::atomic<bool> m_connectivityRunning{false};
    bool m_connectivityRerun = false;
    uint32_t m_lastExternalAddress = 0;
    boost::posix_time::ptime m_lastProfileTime;
    boost::posix_time::ptime m_nextProfileTime;
};

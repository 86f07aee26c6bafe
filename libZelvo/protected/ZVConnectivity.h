#pragma once

#include <cstdint>
#include <string>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "ZVNatType.h"
#include "ZVNetAddr.h"
#include "ZVProxySettings.h"
#include "ZVStuntType.h"

class ZVNetCore;
class ZVStunTester;

// Which values of one connectivity profile run are valid.
class ZVProfileTestResults {
public:
    enum Bit { DOWNLOAD_RATE = 0, UPLOAD_RATE = 1, FIREWALL = 2, STUNT = 3, EXTERNAL_ADDRESS = 4, LOCAL_ADDRESS = 5 };
    ZVProfileTestResults() : m_bits(0) {}
    void set(Bit b) { m_bits |= (1u << b); }
    bool test(Bit b) const { return (m_bits & (1u << b)) != 0; }
    void clear() { m_bits = 0; }

private:
    unsigned int m_bits;
};

// Hears the results of one profile run.
class ZVConnectivityProfileTestListener {
public:
    virtual ~ZVConnectivityProfileTestListener() {}
    virtual void onDone(uint32_t downloadRate, uint32_t uploadRate, int firewalled, const ZVNetAddr& localAddress,
                        const ZVNetAddr& externalAddress, uint16_t externalPort, ZVStuntType stuntType,
                        ZVNatType natType, bool preservePort, bool hairpin, uint16_t mappedPort,
                        uint32_t mappedAddress, const ZVProfileTestResults& results, const char* proxyAgent) = 0;
};

// The engine's one connectivity object: the proxy settings, the STUN tester
// that owns the engine's UDP port, and the latest verdicts of the profile
// tests. Lives on the core net thread; setProfileUrls, runProfileTests and
// setUdpPort may be called from other threads.
class ZVConnectivity : private boost::noncopyable {
public:
    ZVConnectivity(ZVNetCore& core, const ZVProxySettings* proxy, uint16_t port);
    ~ZVConnectivity();

    void setProfileUrls(const std::string& downloadUrl, const std::string& uploadUrl, const std::string& firewallUrl,
                        const std::string& ipUrl, const std::string& stuntServers, const std::string& stunServers);
    void runProfileTests(unsigned int value, const boost::shared_ptr<ZVConnectivityProfileTestListener>& listener);
    void setUdpPort(uint16_t port);

    // Null for no proxy.
    const ZVProxySettings* getProxySettings() const { return m_proxy.get(); }
    ZVStunTester* getStunTester() const { return m_stunTester.get(); }
    // -1 undecided, 0 reachable, 1 not reachable.
    int getFirewalled() const;
    bool isFirewalled() const { return getFirewalled() == 1; }
    uint16_t getPort() const { return m_port; }

private:
    mutable boost::recursive_mutex m_lock;
    ZVNetCore& m_core;
    boost::shared_ptr<ZVProxySettings> m_proxy;
    boost::shared_ptr<ZVStunTester> m_stunTester;
    std::string m_downloadUrl;
    std::string m_uploadUrl;
    std::string m_firewallUrl;
    std::string m_ipUrl;
    std::string m_stuntServers;
    std::string m_stunServers;
    uint16_t m_port;
    int m_firewalled;
};

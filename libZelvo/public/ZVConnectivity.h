#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "ZVConnectivitySnapshot.h"
#include "ZVNatType.h"
#include "ZVNetAddr.h"
#include "ZVProxySettings.h"
#include "ZVStuntType.h"

class ZVConnectivityPublisher;
class ZVDnsResolver;
class ZVDownloadTest;
class ZVFirewallTest;
class ZVIpTest;
class ZVNetCore;
class ZVStunTester;
class ZVStuntTest;
class ZVUploadTest;

// Which values of one connectivity profile run are valid.
class ZVProfileTestResults {
public:
    enum Bit { DOWNLOAD_RATE = 0, UPLOAD_RATE = 1, FIREWALL = 2, STUNT = 3, EXTERNAL_ADDRESS = 4, LOCAL_ADDRESS = 5 };
    static const unsigned int SIZE = 6;
    ZVProfileTestResults() : m_bits(0) {}
    void set(Bit b) { m_bits |= (1u << b); }
    bool test(Bit b) const { return (m_bits & (1u << b)) != 0; }
    void clear() { m_bits = 0; }
    // Bit i of the value is bit i of the set.
    unsigned int bits() const { return m_bits; }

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
// tests, which a run takes one after the other: download and upload rate,
// external address, reachability, TCP filtering (STUNT) and the NAT type
// (STUN). Lives on the core net thread; setProfileUrls, runProfileTests,
// setUdpPort and the verdict getters may be used from other threads.
//
// Every listener handed to runProfileTests hears exactly one onDone: a run
// that a newer one replaces, or that the object's end cuts short, reports
// what it had found so far.
class ZVConnectivity : private boost::noncopyable {
public:
    // resolver (may be null: the object then keeps one of its own) resolves
    // the STUNT server's name and must outlive the object.
    ZVConnectivity(ZVNetCore& core, const ZVProxySettings* proxy, uint16_t port, ZVDnsResolver* resolver = nullptr);
    ~ZVConnectivity();

    void setProfileUrls(const std::string& downloadUrl, const std::string& uploadUrl, const std::string& firewallUrl,
                        const std::string& ipUrl, const std::string& stuntServers, const std::string& stunServers);
    void runProfileTests(unsigned int value, const boost::shared_ptr<ZVConnectivityProfileTestListener>& listener);
    void setUdpPort(uint16_t port);
    // Drops the running tests; the STUN tester stays.
    void stop();

    // Null for no proxy.
    const ZVProxySettings* getProxySettings() const { return m_proxy.get(); }
    ZVStunTester* getStunTester() const { return m_stunTester.get(); }
    // What the STUN tester last found, for announces on other threads; null
    // until its first result.
    boost::shared_ptr<const ZVConnectivitySnapshot> stunSnapshot() const;
    // -1 undecided, 0 reachable, 1 not reachable.
    int getFirewalled() const { return m_firewalled.load(); }
    bool isFirewalled() const { return getFirewalled() == 1; }
    ZVStuntType getStuntType() const { return static_cast<ZVStuntType>(m_stuntType.load()); }
    bool natPreservesPorts() const { return m_natPreservesPorts.load(); }
    uint16_t getPort() const { return m_port.load(); }

    // Tests shorten the STUNT cases and the upload body.
    void setStuntCaseMs(unsigned int ms) { m_stuntCaseMs = ms; }
    void setUploadBytes(uint32_t bytes) { m_uploadBytes = bytes; }

    // From the adapters, on the core's thread.
    void onDownloadSuccess(uint32_t rate, const ZVNetAddr& local, const std::string& agent);
    void onDownloadFailure();
    void onUploadSuccess(uint32_t rate, const ZVNetAddr& local, const std::string& agent);
    void onUploadFailure();
    void onIpSuccess(const ZVNetAddr& external, uint16_t port, const ZVNetAddr& local, const std::string& agent);
    void onIpFailure();
    void onFirewallSuccess(bool firewalled);
    void onFirewallFailure();
    void onStuntSuccess(ZVStuntType type);
    void onStuntFailure();
    void onStunResult(ZVNatType type, bool preservePort, bool hairpin, uint16_t mappedPort, uint32_t mappedAddress);

private:
    struct Report;

    void startRun(const boost::shared_ptr<ZVConnectivityProfileTestListener>& listener);
    void localRunProfileTests(unsigned int value, ZVConnectivityProfileTestListener* listener);
    void runNextTest();
    // The values as they stand, for listener.
    Report report(const boost::shared_ptr<ZVConnectivityProfileTestListener>& listener,
                  const ZVProfileTestResults& results) const;
    static void deliver(const Report& r);
    // A finished test may still be on the stack: it goes in an op.
    template <class T> void release(boost::shared_ptr<T>& test);
    void restartStun(uint16_t port);

    mutable boost::recursive_mutex m_lock;
    ZVNetCore& m_core;
    boost::shared_ptr<ZVProxySettings> m_proxy;
    std::string m_stunServers;
    boost::shared_ptr<ZVConnectivityPublisher> m_publisher;
    boost::shared_ptr<ZVStunTester> m_stunTester;
    ZVNatType m_natType;
    bool m_preservePort;
    bool m_hairpin;
    bool m_stunDone;
    uint16_t m_mappedPort;
    uint32_t m_mappedAddress;
    bool m_stunRunning;

    std::string m_downloadUrl;
    boost::shared_ptr<ZVDownloadTest> m_downloadTest;
    bool m_downloadDone;
    uint32_t m_downloadRate;
    std::string m_uploadUrl;
    boost::shared_ptr<ZVUploadTest> m_uploadTest;
    bool m_uploadDone;
    uint32_t m_uploadRate;
    std::string m_ipUrl;
    boost::shared_ptr<ZVIpTest> m_ipTest;
    bool m_ipDone;
    ZVNetAddr m_externalAddress;
    uint16_t m_externalPort;
    std::atomic<bool> m_natPreservesPorts;
    std::string m_firewallUrl;
    boost::shared_ptr<ZVFirewallTest> m_firewallTest;
    bool m_firewallDone;
    std::atomic<uint16_t> m_port;
    bool m_haveLocalAddress;
    ZVNetAddr m_localAddress;
    std::atomic<int> m_firewalled;
    std::string m_stuntServers;
    bool m_stuntDone;
    boost::shared_ptr<ZVStuntTest> m_stuntTest;
    std::atomic<int> m_stuntType;
    ZVProfileTestResults m_results;
    std::string m_proxyAgent;
    boost::shared_ptr<ZVConnectivityProfileTestListener> m_profileListener;

    // Listeners whose run is posted and not yet started.
    std::deque<boost::shared_ptr<ZVConnectivityProfileTestListener>> m_queued;
    boost::shared_ptr<ZVDnsResolver> m_ownResolver;
    ZVDnsResolver* m_resolver;
    unsigned int m_stuntCaseMs;
    uint32_t m_uploadBytes;
};

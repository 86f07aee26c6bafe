/*
 * Holds the settings and the firewall state for connectivity checks and reports a profile run to
 * its listener through the net core. The URLs, the port and the firewall state are accessed under
 * m_lock once the object is built.
 */
#include "ZVConnectivity.h"

#include "ZVNetCore.h"
#include "ZVStunTester.h"

// A given proxy is copied, so the caller's settings needn't outlive this object, and the firewall
// state starts at 1; without a proxy it starts at -1.
ZVConnectivity::ZVConnectivity(ZVNetCore& core, const ZVProxySettings* proxy, uint16_t port)
    : m_core(core), m_proxy(proxy != nullptr ? new ZVProxySettings(*proxy) : nullptr),
      m_stunTester(new ZVStunTester(core, port)), m_port(port), m_firewalled(proxy != nullptr ? 1 : -1)
{
}

ZVConnectivity::~ZVConnectivity()
{
    // The tasks scheduled by runProfileTests carry this as their tag and are withdrawn here.
    m_core.unschedule(this, false);
}

void ZVConnectivity::setProfileUrls(const std::string& downloadUrl, const std::string& uploadUrl,
                                    const std::string& firewallUrl, const std::string& ipUrl,
                                    const std::string& stuntServers, const std::string& stunServers)
{
    boost::recursive_mutex::scoped_lock lock(m_lock);
    m_downloadUrl = downloadUrl;
    m_uploadUrl = uploadUrl;
    m_firewallUrl = firewallUrl;
    m_ipUrl = ipUrl;
    m_stuntServers = stuntServers;
    m_stunServers = stunServers;
}

void ZVConnectivity::runProfileTests(unsigned int, const boost::shared_ptr<ZVConnectivityProfileTestListener>& listener)
{
    // The tests themselves come with the connectivity tests: a run with no
    // test reports at once, every result invalid.
    boost::shared_ptr<ZVConnectivityProfileTestListener> l = listener;
    // Read now and captured by value, so the task needs neither the lock nor this object when it
    // runs.
    const int firewalled = getFirewalled();
    m_core.sched(
        [l, firewalled] {
            if (l)
                l->onDone(0, 0, firewalled, ZVNetAddr(), ZVNetAddr(), 0, STUNT_NONE, ZV_NAT_NOT_TESTED, false,
                          false, 0, 0, ZVProfileTestResults(), nullptr);
        },
        0u, this);
}

void ZVConnectivity::setUdpPort(uint16_t port)
{
    // Both copies of the port change under one lock.
    boost::recursive_mutex::scoped_lock lock(m_lock);
    m_port = port;
    if (m_stunTester)
        m_stunTester->m_udpPort = port;
}

int ZVConnectivity::getFirewalled() const
{
    boost::recursive_mutex::scoped_lock lock(m_lock);
    return m_firewalled;
}

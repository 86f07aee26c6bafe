/*
 * Measures a client's connection in a chain of tests: download, upload, external address,
 * firewall, STUNT and STUN. runNextTest starts the first test that is still due and returns; the
 * test later reports through a small listener to an on... handler, which stores the values,
 * releases the test and calls runNextTest again. When nothing is due, the profile listener gets
 * one report. The handlers share their state under m_lock, which must be recursive because they
 * call one another while holding it. A run asked for during another one replaces it.
 */
#include "ZVConnectivity.h"

#include <boost/bind/bind.hpp>

#include "ZVConnectivityPublisher.h"
#include "ZVDnsResolver.h"
#include "ZVDownloadTest.h"
#include "ZVException.h"
#include "ZVFirewallTest.h"
#include "ZVIpTest.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVStunTester.h"
#include "ZVStunTesterListener.h"
#include "ZVStuntTest.h"
#include "ZVUploadTest.h"

// Passes the test's outcome on to the ZVConnectivity that owns the test. The plain pointer is not
// counted, so that object has to outlive the calls; its destructor drops the tests for this
// reason. The listeners below work the same way.
class ZVConnectivityDownTestListener : public ZVDownloadTestListener {
public:
    explicit ZVConnectivityDownTestListener(ZVConnectivity* c) : m_c(c) {}
    void onSuccess(uint32_t rate, const ZVNetAddr& local, const std::string& agent) override
        { m_c->onDownloadSuccess(rate, local, agent); }
    void onFailure() override { m_c->onDownloadFailure(); }

private:
    ZVConnectivity* m_c;
};

class ZVConnectivityUpTestListener : public ZVUploadTestListener {
public:
    explicit ZVConnectivityUpTestListener(ZVConnectivity* c) : m_c(c) {}
    void onSuccess(uint32_t rate, const ZVNetAddr& local, const std::string& agent) override
        { m_c->onUploadSuccess(rate, local, agent); }
    void onFailure() override { m_c->onUploadFailure(); }

private:
    ZVConnectivity* m_c;
};

class ZVConnectivityIpTestListener : public ZVIpTestListener {
public:
    explicit ZVConnectivityIpTestListener(ZVConnectivity* c) : m_c(c) {}
    void onSuccess(const ZVNetAddr& external, uint16_t port, const ZVNetAddr& local, const std::string& agent) override
        { m_c->onIpSuccess(external, port, local, agent); }
    void onFailure() override { m_c->onIpFailure(); }

private:
    ZVConnectivity* m_c;
};

class ZVConnectivityFwTestListener : public ZVFirewallTestListener {
public:
    explicit ZVConnectivityFwTestListener(ZVConnectivity* c) : m_c(c) {}
    void onSuccess(bool firewalled) override { m_c->onFirewallSuccess(firewalled); }
    void onFailure() override { m_c->onFirewallFailure(); }

private:
    ZVConnectivity* m_c;
};

class ZVConnectivityStuntTestListener : public ZVStuntTestListener {
public:
    explicit ZVConnectivityStuntTestListener(ZVConnectivity* c) : m_c(c) {}
    void onSuccess(ZVStuntType type) override { m_c->onStuntSuccess(type); }
    void onFailure() override { m_c->onStuntFailure(); }

private:
    ZVConnectivity* m_c;
};

// Has a single callback with no failure form, so a STUN test in a run ends only through
// onStunResult.
class ZVConnectivityStunTesterListener : public ZVStunTesterListener {
public:
    explicit ZVConnectivityStunTesterListener(ZVConnectivity* c) : m_c(c) {}
    void onResult(ZVNatType type, bool preservePort, bool hairpin, uint16_t mappedPort, uint32_t mappedAddress) override
        { m_c->onStunResult(type, preservePort, hairpin, mappedPort, mappedAddress); }

private:
    ZVConnectivity* m_c;
};

// A copy of everything onDone is told. Taking it under the lock lets delivery happen after the
// members have been reset or the lock dropped.
struct ZVConnectivity::Report {
    boost::shared_ptr<ZVConnectivityProfileTestListener> listener;
    uint32_t downloadRate, uploadRate;
    int firewalled;
    ZVNetAddr localAddress, externalAddress;
    uint16_t externalPort;
    ZVStuntType stuntType;
    ZVNatType natType;
    bool preservePort, hairpin;
    uint16_t mappedPort;
    uint32_t mappedAddress;
    ZVProfileTestResults results;
    std::string proxyAgent;
};

// Copies the proxy settings, so the caller's object may go away. m_firewalled is -1 while
// untested, 0 for open and 1 for firewalled; behind a proxy it starts at 1, since the firewall
// test is never run there.
ZVConnectivity::ZVConnectivity(ZVNetCore& core, const ZVProxySettings* proxy, uint16_t port, ZVDnsResolver* resolver)
    : m_core(core), m_proxy(proxy != nullptr ? new ZVProxySettings(*proxy) : nullptr),
      m_publisher(new ZVConnectivityPublisher()), m_stunTester(new ZVStunTester(core, port)),
      m_natType(ZV_NAT_NOT_TESTED), m_preservePort(false),
      m_hairpin(false), m_stunDone(false), m_mappedPort(0), m_mappedAddress(0), m_stunRunning(false),
      m_downloadDone(false), m_downloadRate(0), m_uploadDone(false), m_uploadRate(0), m_ipDone(false),
      m_externalPort(0), m_natPreservesPorts(false), m_firewallDone(false), m_port(port), m_haveLocalAddress(false),
      m_firewalled(proxy != nullptr ? 1 : -1), m_stuntDone(false), m_stuntType(STUNT_NONE), m_resolver(resolver),
      m_stuntCaseMs(ZVStuntTest::CASE_MS), m_uploadBytes(ZVUploadTest::DEFAULT_BODY_BYTES)
{
    // The tester and this object share one publisher, which is what stunSnapshot reads without
    // taking m_lock.
    m_stunTester->setPublisher(m_publisher);
}

boost::shared_ptr<const ZVConnectivitySnapshot> ZVConnectivity::stunSnapshot() const
{
    return m_publisher->current();
}

ZVConnectivity::~ZVConnectivity()
{
    // Scheduled calls go first and the tests next, so that neither starts new work here while the
    // last reports are gathered.
    m_core.unschedule(this, false);
    stop();
    // Runs cut short still report, and so do those never started.
    std::deque<Report> reports;
    {
        boost::recursive_mutex::scoped_lock lock(m_lock);
        if (m_profileListener)
            reports.push_back(report(m_profileListener, m_results));
        m_profileListener.reset();
        // Their scheduled start was just removed, so these listeners would otherwise never hear
        // anything. Their result set is empty, though the other values are whatever this object
        // holds now.
        for (size_t i = 0; i < m_queued.size(); ++i)
            reports.push_back(report(m_queued[i], ZVProfileTestResults()));
        m_queued.clear();
    }
    for (size_t i = 0; i < reports.size(); ++i)
        deliver(reports[i]);
    m_stunTester.reset();
}

// Drops the tests right here, where release leaves the last reference to the core. It therefore
// doesn't belong inside a test's own callback.
void ZVConnectivity::stop()
{
    m_downloadTest.reset();
    m_uploadTest.reset();
    m_ipTest.reset();
    m_firewallTest.reset();
    m_stuntTest.reset();
}

// An empty address for the download, upload, IP, firewall or STUNT test makes the chain skip that
// test. The values are read as each step comes up, so a change during a run affects the steps
// still to come.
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

void ZVConnectivity::runProfileTests(unsigned int value, const boost::shared_ptr<ZVConnectivityProfileTestListener>& listener)
{
    boost::recursive_mutex::scoped_lock lock(m_lock);
    // The queue holds the listener alive until the run starts; the scheduled call carries only the
    // bare pointer, as a key to find it again.
    m_queued.push_back(listener);
    m_core.sched(boost::bind(&ZVConnectivity::localRunProfileTests, this, value, listener.get()), 0u, this);
}

void ZVConnectivity::localRunProfileTests(unsigned int, ZVConnectivityProfileTestListener* listener)
{
    boost::shared_ptr<ZVConnectivityProfileTestListener> l;
    {
        boost::recursive_mutex::scoped_lock lock(m_lock);
        for (std::deque<boost::shared_ptr<ZVConnectivityProfileTestListener>>::iterator i = m_queued.begin();
             i != m_queued.end(); ++i) {
            // Removes one entry per call, so a listener queued twice gets two runs.
            if (i->get() == listener) {
                l = *i;
                m_queued.erase(i);
                break;
            }
        }
    }
    startRun(l);
}

// Ends any run under way, clears the progress flags and begins the chain again. Rates, addresses
// and the firewall state stay from earlier runs; m_results marks what this run has set.
void ZVConnectivity::startRun(const boost::shared_ptr<ZVConnectivityProfileTestListener>& listener)
{
    boost::recursive_mutex::scoped_lock lock(m_lock);
    if (m_profileListener) {
        // The run it waited for is given up: it hears what was found so far.
        ZVLOG_OBJ_INFO(this, "a new profile run replaces the one under way");
        const Report r = report(m_profileListener, m_results);
        // Cleared before delivery, so the old listener can't be told a second time.
        m_profileListener.reset();
        deliver(r);
    }
    release(m_downloadTest);
    release(m_uploadTest);
    release(m_ipTest);
    release(m_firewallTest);
    release(m_stuntTest);
    m_downloadDone = m_uploadDone = m_ipDone = m_firewallDone = m_stuntDone = false;
    // With m_stunRunning off, a late STUN result from the old run is stored but does not push the
    // new run forward before it has reached its own STUN step.
    m_stunDone = m_stunRunning = false;
    m_results.clear();
    m_profileListener = listener;
    runNextTest();
}

// Empties the member at once and leaves the destruction to the core, because the test is often
// still on the call stack, reporting to a handler here, and must not be destroyed under its own
// feet.
template <class T> void ZVConnectivity::release(boost::shared_ptr<T>& test)
{
    if (!test)
        return;
    boost::shared_ptr<T> t;
    t.swap(test);
    m_core.deleteLater(t, this);
}

// Starts at most one test per call. Each block marks its step done before running it, so every
// later call gets further down the chain and the recursion ends.
void ZVConnectivity::runNextTest()
{
    boost::recursive_mutex::scoped_lock lock(m_lock);
    const bool proxy = static_cast<bool>(m_proxy);
    if (!m_downloadDone && !m_downloadUrl.empty()) {
        m_downloadTest.reset(new ZVDownloadTest(m_core, m_downloadUrl, m_proxy.get(),
                                                boost::shared_ptr<ZVDownloadTestListener>(new ZVConnectivityDownTestListener(this))));
        // Marked before it runs: a test that fails at once takes the next step itself.
        m_downloadDone = true;
        // run may report at once and have release empty m_downloadTest; this copy keeps the object
        // alive until run has returned. The steps below do the same.
        boost::shared_ptr<ZVDownloadTest> keep(m_downloadTest);
        keep->run();
        return;
    }
    if (!m_uploadDone && !m_uploadUrl.empty()) {
        m_uploadTest.reset(new ZVUploadTest(m_core, m_uploadUrl, m_proxy.get(),
                                            boost::shared_ptr<ZVUploadTestListener>(new ZVConnectivityUpTestListener(this)),
                                            m_uploadBytes));
        m_uploadDone = true;
        boost::shared_ptr<ZVUploadTest> keep(m_uploadTest);
        keep->run();
        return;
    }
    if (!m_ipDone && !m_ipUrl.empty()) {
        m_ipTest.reset(new ZVIpTest(m_core, m_ipUrl, m_proxy.get(),
                                    boost::shared_ptr<ZVIpTestListener>(new ZVConnectivityIpTestListener(this))));
        m_ipDone = true;
        boost::shared_ptr<ZVIpTest> keep(m_ipTest);
        keep->run();
        return;
    }
    // Needs a local address, which an earlier successful test supplies; if none did, the step is
    // passed over.
    if (!m_firewallDone && !m_firewallUrl.empty() && !proxy && m_haveLocalAddress) {
        m_firewallTest.reset(new ZVFirewallTest(m_core, m_firewallUrl, m_port.load(),
                                                boost::shared_ptr<ZVFirewallTestListener>(new ZVConnectivityFwTestListener(this))));
        m_firewallDone = true;
        boost::shared_ptr<ZVFirewallTest> keep(m_firewallTest);
        keep->run();
        return;
    }
    // Worth running only when the client isn't known to be open and the IP test saw its port
    // unchanged. An untested firewall state of -1 counts as possibly firewalled.
    if (!m_stuntDone && !proxy && m_firewalled.load() != 0 && m_natPreservesPorts.load() && !m_stuntServers.empty()) {
        m_stuntDone = true;
        if (!m_resolver) {
            try {
                m_ownResolver.reset(new ZVDnsResolver());
                // A resolver made here is kept, so later runs use it again.
                m_resolver = m_ownResolver.get();
            } catch (const ZVException& e) {
                ZVLOG_OBJ_ERROR(this, "no resolver for the STUNT test: %s", e.toStr().c_str());
            }
        }
        if (m_resolver) {
            try {
                m_stuntTest.reset(new ZVStuntTest(m_core, m_stuntServers, m_externalAddress.to_string(),
                                                  boost::shared_ptr<ZVStuntTestListener>(new ZVConnectivityStuntTestListener(this)),
                                                  *m_resolver));
                m_stuntTest->setCaseMs(m_stuntCaseMs);
                boost::shared_ptr<ZVStuntTest> keep(m_stuntTest);
                keep->run();
                return;
            } catch (const ZVException& e) {
                ZVLOG_OBJ_ERROR(this, "%s", e.toStr().c_str());
            }
        }
        // Reached when no resolver could be had or the test threw. m_stuntDone is already set, so
        // this goes on to STUN.
        runNextTest();
        return;
    }
    if (!m_stunDone && !proxy && m_firewalled.load() != 0) {
        // Set early so that the call after a failed init skips this step instead of trying it
        // forever. After a good init it is taken back, and onStunResult sets it when the answer is
        // in.
        m_stunDone = true;
        const ZVResult r =
            m_stunTester->init(m_stunServers.c_str(),
                               boost::shared_ptr<ZVStunTesterListener>(new ZVConnectivityStunTesterListener(this)));
        if (r != ZV_OK) {
            ZVLOG_OBJ_ERROR(this, "Failed to initialize ZVStunTester");
            runNextTest();
            return;
        }
        m_stunDone = false;
        m_stunTester->InitStunTests();
        // Set before RunStunTests, so that a result delivered from within that call already moves
        // the run on.
        m_stunRunning = true;
        m_stunTester->RunStunTests();
        return;
    }
    if (!m_profileListener)
        return;
    // The chain is finished. The report is taken and the listener cleared under the lock, so a run
    // reports only once.
    const Report r = report(m_profileListener, m_results);
    m_profileListener.reset();
    lock.unlock();
    deliver(r);
}

// Call it with m_lock held, or the values copied may come from different moments.
ZVConnectivity::Report ZVConnectivity::report(const boost::shared_ptr<ZVConnectivityProfileTestListener>& listener,
                                              const ZVProfileTestResults& results) const
{
    Report r;
    r.listener = listener;
    r.downloadRate = m_downloadRate;
    r.uploadRate = m_uploadRate;
    r.firewalled = m_firewalled.load();
    r.localAddress = m_localAddress;
    r.externalAddress = m_externalAddress;
    r.externalPort = m_externalPort;
    r.stuntType = getStuntType();
    r.natType = m_natType;
    r.preservePort = m_preservePort;
    r.hairpin = m_hairpin;
    r.mappedPort = m_mappedPort;
    r.mappedAddress = m_mappedAddress;
    r.results = results;
    r.proxyAgent = m_proxyAgent;
    return r;
}

// May be called with m_lock held, as startRun does, so a listener must not wait in onDone for
// another thread that needs this object. The agent text points into r and is valid only during the
// call; an empty one is passed as null.
void ZVConnectivity::deliver(const Report& r)
{
    if (!r.listener)
        return;
    r.listener->onDone(r.downloadRate, r.uploadRate, r.firewalled, r.localAddress, r.externalAddress, r.externalPort,
                       r.stuntType, r.natType, r.preservePort, r.hairpin, r.mappedPort, r.mappedAddress, r.results,
                       r.proxyAgent.empty() ? nullptr : r.proxyAgent.c_str());
}

// Stores the values and then takes the failure path, which holds the steps both outcomes share:
// release the test and go on. The other success handlers end the same way.
void ZVConnectivity::onDownloadSuccess(uint32_t rate, const ZVNetAddr& local, const std::string& agent)
{
    boost::recursive_mutex::scoped_lock lock(m_lock);
    m_downloadRate = rate;
    m_localAddress = local;
    m_haveLocalAddress = true;
    m_results.set(ZVProfileTestResults::LOCAL_ADDRESS);
    if (!agent.empty())
        m_proxyAgent = agent;
    m_results.set(ZVProfileTestResults::DOWNLOAD_RATE);
    onDownloadFailure();
}

void ZVConnectivity::onDownloadFailure()
{
    boost::recursive_mutex::scoped_lock lock(m_lock);
    release(m_downloadTest);
    runNextTest();
}

void ZVConnectivity::onUploadSuccess(uint32_t rate, const ZVNetAddr& local, const std::string& agent)
{
    boost::recursive_mutex::scoped_lock lock(m_lock);
    m_uploadRate = rate;
    // Upload fills in the local address only when none is known, while download and the IP test
    // replace it.
    if (!m_haveLocalAddress) {
        m_localAddress = local;
        m_haveLocalAddress = true;
        m_results.set(ZVProfileTestResults::LOCAL_ADDRESS);
    }
    if (!agent.empty())
        m_proxyAgent = agent;
    m_results.set(ZVProfileTestResults::UPLOAD_RATE);
    onUploadFailure();
}

void ZVConnectivity::onUploadFailure()
{
    boost::recursive_mutex::scoped_lock lock(m_lock);
    release(m_uploadTest);
    runNextTest();
}

void ZVConnectivity::onIpSuccess(const ZVNetAddr& external, uint16_t port, const ZVNetAddr& local,
                                 const std::string& agent)
{
    boost::recursive_mutex::scoped_lock lock(m_lock);
    m_externalAddress = external;
    // The port is kept apart in m_externalPort, so the stored address carries 0.
    m_externalAddress.port = 0;
    m_externalPort = port;
    ZVLOG_OBJ_INFO(this, "external address appears as %s:%u", m_externalAddress.address.to_string().c_str(), port);
    if (m_haveLocalAddress && m_localAddress.address != local.address)
        ZVLOG_OBJ_WARN(this, "internal IP address changed during testing");
    m_localAddress = local;
    m_haveLocalAddress = true;
    m_results.set(ZVProfileTestResults::LOCAL_ADDRESS);
    // A local port of 50000 that is also seen as 50000 from outside means the NAT kept it. Any
    // other port leaves the flag as it was; this handler never clears it.
    if (local.port == port) {
        ZVLOG_OBJ_INFO(this, "nat preserves ports");
        m_natPreservesPorts = true;
    }
    if (!agent.empty())
        m_proxyAgent = agent;
    m_results.set(ZVProfileTestResults::EXTERNAL_ADDRESS);
    onIpFailure();
}

void ZVConnectivity::onIpFailure()
{
    boost::recursive_mutex::scoped_lock lock(m_lock);
    release(m_ipTest);
    runNextTest();
}

// An answer of "not firewalled" stores 0, which makes runNextTest pass over both STUNT and STUN.
void ZVConnectivity::onFirewallSuccess(bool firewalled)
{
    boost::recursive_mutex::scoped_lock lock(m_lock);
    m_firewalled = firewalled ? 1 : 0;
    ZVLOG_OBJ_DEBUG(this, "Firewalled: %d", firewalled ? 1 : 0);
    m_stunTester->setIsFirewalled(firewalled);
    m_results.set(ZVProfileTestResults::FIREWALL);
    onFirewallFailure();
}

void ZVConnectivity::onFirewallFailure()
{
    boost::recursive_mutex::scoped_lock lock(m_lock);
    release(m_firewallTest);
    runNextTest();
}

void ZVConnectivity::onStuntSuccess(ZVStuntType type)
{
    boost::recursive_mutex::scoped_lock lock(m_lock);
    m_stuntType = type;
    m_results.set(ZVProfileTestResults::STUNT);
    onStuntFailure();
}

void ZVConnectivity::onStuntFailure()
{
    boost::recursive_mutex::scoped_lock lock(m_lock);
    release(m_stuntTest);
    runNextTest();
}

// Serves both a profile run and a restart after a port change. Only when m_stunRunning is set does
// the result continue the chain; otherwise it just refreshes the stored values.
void ZVConnectivity::onStunResult(ZVNatType type, bool preservePort, bool hairpin, uint16_t mappedPort,
                                  uint32_t mappedAddress)
{
    boost::recursive_mutex::scoped_lock lock(m_lock);
    m_natType = type;
    m_preservePort = preservePort;
    m_hairpin = hairpin;
    m_mappedPort = mappedPort;
    m_mappedAddress = mappedAddress;
    m_stunDone = true;
    if (m_stunRunning) {
        m_stunRunning = false;
        runNextTest();
    }
}

// Leaves the work to the core's scheduler and returns at once. The call is tied to this object, so
// the destructor can take it back.
void ZVConnectivity::setUdpPort(uint16_t port)
{
    m_core.sched(boost::bind(&ZVConnectivity::restartStun, this, port), 0u, this);
}

void ZVConnectivity::restartStun(uint16_t port)
{
    m_stunTester->setUdpPort(port);
    // Without a chosen server there is nothing to test against yet.
    if (m_stunTester->server().empty())
        return;
    m_stunTester->InitStunTests();
    m_stunTester->RunStunTests();
}

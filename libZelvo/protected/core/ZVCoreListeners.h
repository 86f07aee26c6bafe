/*
 * Events flow one way through these adapters, from the engine object that raises them to the
 * facade or to a listener they wrap. Those that report to the facade hold a plain ZVCore pointer,
 * which doesn't keep it alive, so the facade must outlive every call they can still receive. The
 * two for connectivity tests share ownership of an outer listener instead, so it lives at least as
 * long as its adapter. The adapters add no locking here, and each runs on whatever thread raises
 * its event.
 */
#pragma once

// The engine facade's adapters: each turns the events of one engine object
// into calls of the client's ZVCoreListener, naming transfers by their ids.

#include <boost/shared_ptr.hpp>

#include "ZVAnnounceListener.h"
#include "ZVConnectivity.h"
#include "ZVConnectivityTestRunner.h"
#include "ZVCoreThread.h"
#include "ZVNetCore.h"
#include "ZVTorrent.h"

class ZVCore;
class ZVCoreProfileTestListener;

// One per transfer, owned by it. Core thread.
class ZVCoreTorrentListener : public ZVTorrent::Listener {
public:
    explicit ZVCoreTorrentListener(ZVCore* core) : m_core(core) {}
    void onStart(ZVTorrent& torrent, uint64_t bytesDone) override;
    void onTrackerConnectFailure(ZVTorrent& torrent) override;
    void onTrackerError(ZVTorrent& torrent, const char* text, int code) override;
    void onBytesArrived(ZVTorrent& torrent, uint64_t amountHave, const ZVPeerTypeMap* bytesByKind,
                        int value) override;
    void onPeerProgress(ZVTorrent& torrent, unsigned int perMille) override;
    void onStatusUpdate(ZVTorrent& torrent, ZVTorrentStatusCode code) override;
    // No transfer comes with this call, unlike the same event in ZVCoreAnnounceServices, so its
    // arguments alone can't tell which transfer learned the address.
    void onIpDiscovered(unsigned int address) override;
    void onProxyHttpError(unsigned int status, ZVResult result) override;
    void onAnnounce() override {}
    void onStreamedPackageOpen(ZVTorrent& torrent) override;
    void onSpTokenRetry(ZVTorrent& torrent) override;
    void onStartRtmpConn(ZVRtmpConn& conn) override;
    void onStopRtmpConn(ZVRtmpConn& conn) override;

private:
    ZVCore* m_core;
};

// Shared by every transfer's announce sequencer. Core thread.
class ZVCoreAnnounceServices : public ZVAnnounceListener {
public:
    explicit ZVCoreAnnounceServices(ZVCore* core) : m_core(core) {}
    // Being shared, this object can't tell transfers apart by itself; the torrent argument of each
    // call is what says whose announce raised it.
    void onTrackerError(ZVTorrent* torrent, const char* text, int code) override;
    void onTrackerConnectFailure(ZVTorrent* torrent) override;
    void onIpDiscovered(ZVTorrent* torrent, unsigned int address) override;
    void onProxyHttpError(ZVTorrent* torrent, unsigned int status, ZVResult result) override;

private:
    ZVCore* m_core;
};

// Both network cores' owner listener; runs on the raising core's thread.
class ZVCoreNetCoreListener : public ZVNetCoreListener {
public:
    explicit ZVCoreNetCoreListener(ZVCore* core) : m_core(core) {}
    // May run on either network core's thread, so it can't assume the core thread as the transfer
    // adapters above do.
    void onNoSp() override;

private:
    ZVCore* m_core;
};

// Last hop of an idle report: the server tells ZVCoreThreadServerListener, which passes it to the
// core thread, whose owner listener this is.
class ZVCoreCoreThreadListener : public ZVCoreThreadListener {
public:
    explicit ZVCoreCoreThreadListener(ZVCore* core) : m_core(core) {}
    void onIdle(bool idle) override;

private:
    ZVCore* m_core;
};

// A failed reachability check makes later connection attempts try the low
// port too.
class ZVCoreConnectivityTestRunnerListener : public ZVConnectivityTestRunnerListener {
public:
    explicit ZVCoreConnectivityTestRunnerListener(const boost::shared_ptr<ZVConnectivityTestRunnerListener>& outer)
        : m_outer(outer)
    {
    }
    void onResult(bool ok) override;
    void onFailure() override;

private:
    // Has the same interface as this class, so the adapter can stand in for it wherever a runner
    // listener is expected.
    boost::shared_ptr<ZVConnectivityTestRunnerListener> m_outer;
};

// Unlike the runner adapter above, the listener wrapped here has a different type from the base
// class, so the result has to be translated into that listener's own call.
class ZVCoreConnectivityProfileTestListener : public ZVConnectivityProfileTestListener {
public:
    explicit ZVCoreConnectivityProfileTestListener(const boost::shared_ptr<ZVCoreProfileTestListener>& outer)
        : m_outer(outer)
    {
    }
    void onDone(uint32_t downloadRate, uint32_t uploadRate, int firewalled, const ZVNetAddr& localAddress,
                const ZVNetAddr& externalAddress, uint16_t externalPort, ZVStuntType stuntType, ZVNatType natType,
                bool preservePort, bool hairpin, uint16_t mappedPort, uint32_t mappedAddress,
                const ZVProfileTestResults& results, const char* proxyAgent) override;

private:
    boost::shared_ptr<ZVCoreProfileTestListener> m_outer;
};

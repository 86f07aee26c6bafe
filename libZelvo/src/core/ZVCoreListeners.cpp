/*
 * Passes events from transfers, announces, the network core, the core thread and the connectivity
 * tests on to the client's side. Apart from RTMP connections, which go to the core thread, and
 * test results, which go to a wrapped listener, they go to the core's listener, fetched anew for
 * each event; with none set, the event is dropped. Transfers are named to the client by an id
 * looked up at the moment of the event, so a transfer must keep its id for as long as it reports.
 */
#include "ZVCoreListeners.h"

#include "ZVCore.h"
#include "ZVCoreListener.h"
#include "ZVPeerConnAttempt.h"
#include "ZVServer.h"

namespace {

// An external address is reported once however many transfers or trackers
// learn it. Core thread.
void reportAddress(ZVCore* core, unsigned int address)
{
    // Only the latest address is compared: learning A, A, B, A reports A, B and A.
    if (address == core->getLastExternalAddress())
        return;
    // Stored before the listener is called, and also when there is none, so the core already holds
    // the new address when the client hears of it.
    core->setLastExternalAddress(address);
    if (ZVCoreListener* l = core->getListener())
        l->onIpUpdate(address);
}

}  // namespace

void ZVCoreTorrentListener::onStart(ZVTorrent& torrent, uint64_t bytesDone)
{
    // The server takes the transfer before the client hears of the start, and does so without a
    // listener too. The core thread's removeStartedTorrent takes it out again.
    if (ZVServer* server = torrent.getServer())
        server->addTorrent(&torrent);
    if (ZVCoreListener* l = m_core->getListener())
        l->onTorrentStarted(m_core->lookupTorrentId(&torrent), bytesDone);
}

void ZVCoreTorrentListener::onTrackerConnectFailure(ZVTorrent& torrent)
{
    if (ZVCoreListener* l = m_core->getListener())
        l->onTrackerConnectFailure(m_core->lookupTorrentId(&torrent));
}

// The tracker's text stops here; the client gets the id and the code.
void ZVCoreTorrentListener::onTrackerError(ZVTorrent& torrent, const char*, int code)
{
    if (ZVCoreListener* l = m_core->getListener())
        l->onTrackerError(m_core->lookupTorrentId(&torrent), code);
}

void ZVCoreTorrentListener::onBytesArrived(ZVTorrent& torrent, uint64_t amountHave, const ZVPeerTypeMap* bytesByKind,
                                           int value)
{
    // The total size is read from the transfer here, so the client gets it in the same call as the
    // bytes it has.
    if (ZVCoreListener* l = m_core->getListener())
        l->onBytesArrived(m_core->lookupTorrentId(&torrent), amountHave, torrent.getTotalSize(), bytesByKind, value);
}

void ZVCoreTorrentListener::onPeerProgress(ZVTorrent& torrent, unsigned int perMille)
{
    if (ZVCoreListener* l = m_core->getListener())
        l->onPeerProgress(m_core->lookupTorrentId(&torrent), perMille);
}

void ZVCoreTorrentListener::onStatusUpdate(ZVTorrent& torrent, ZVTorrentStatusCode code)
{
    if (ZVCoreListener* l = m_core->getListener())
        l->onStatusUpdate(m_core->lookupTorrentId(&torrent), code);
}

void ZVCoreTorrentListener::onIpDiscovered(unsigned int address)
{
    reportAddress(m_core, address);
}

void ZVCoreTorrentListener::onProxyHttpError(unsigned int status, ZVResult result)
{
    if (ZVCoreListener* l = m_core->getListener())
        l->onProxyHttpError(status, result);
}

void ZVCoreTorrentListener::onStreamedPackageOpen(ZVTorrent& torrent)
{
    if (ZVCoreListener* l = m_core->getListener())
        l->onStreamedPackageOpen(m_core->lookupTorrentId(&torrent));
}

void ZVCoreTorrentListener::onSpTokenRetry(ZVTorrent& torrent)
{
    if (ZVCoreListener* l = m_core->getListener())
        l->onSpTokenRetry(m_core->lookupTorrentId(&torrent));
}

void ZVCoreTorrentListener::onStartRtmpConn(ZVRtmpConn& conn)
{
    // The core thread hands the connection on to its server, if it has one.
    if (ZVCoreThread* ct = m_core->getCoreThread())
        ct->startingRtmpConn(conn);
}

void ZVCoreTorrentListener::onStopRtmpConn(ZVRtmpConn& conn)
{
    if (ZVCoreThread* ct = m_core->getCoreThread())
        ct->stoppingRtmpConn(conn);
}

void ZVCoreAnnounceServices::onTrackerError(ZVTorrent* torrent, const char*, int code)
{
    if (ZVCoreListener* l = m_core->getListener())
        l->onTrackerError(m_core->lookupTorrentId(torrent), code);
}

void ZVCoreAnnounceServices::onTrackerConnectFailure(ZVTorrent* torrent)
{
    if (ZVCoreListener* l = m_core->getListener())
        l->onTrackerConnectFailure(m_core->lookupTorrentId(torrent));
}

// The transfer is ignored: the address goes through the same comparison as one learned by a
// transfer, so the two ways do not report it twice in a row.
void ZVCoreAnnounceServices::onIpDiscovered(ZVTorrent*, unsigned int address)
{
    reportAddress(m_core, address);
}

void ZVCoreAnnounceServices::onProxyHttpError(ZVTorrent*, unsigned int status, ZVResult result)
{
    if (ZVCoreListener* l = m_core->getListener())
        l->onProxyHttpError(status, result);
}

void ZVCoreNetCoreListener::onNoSp()
{
    if (ZVCoreListener* l = m_core->getListener())
        l->onNoSp();
}

void ZVCoreCoreThreadListener::onIdle(bool idle)
{
    if (ZVCoreListener* l = m_core->getListener())
        l->onIdle(idle);
}

void ZVCoreConnectivityTestRunnerListener::onResult(bool ok)
{
    // Set with or without an outer listener: ok true passes false here, ok false passes true.
    ZVPeerConnAttempt_setTryLowPorts(!ok);
    if (m_outer)
        m_outer->onResult(ok);
}

void ZVCoreConnectivityTestRunnerListener::onFailure()
{
    // A run that gave no result leaves the low port setting as it was.
    if (m_outer)
        m_outer->onFailure();
}

void ZVCoreConnectivityProfileTestListener::onDone(uint32_t downloadRate, uint32_t uploadRate, int firewalled,
                                                   const ZVNetAddr& localAddress, const ZVNetAddr& externalAddress,
                                                   uint16_t externalPort, ZVStuntType stuntType, ZVNatType natType,
                                                   bool preservePort, bool hairpin, uint16_t mappedPort,
                                                   uint32_t mappedAddress, const ZVProfileTestResults& results,
                                                   const char* proxyAgent)
{
    if (m_outer)
        m_outer->onDone(downloadRate, uploadRate, firewalled, localAddress, externalAddress, externalPort, stuntType,
                        natType, preservePort, hairpin, mappedPort, mappedAddress, results, proxyAgent);
}

/*
 * Answers an announcer's questions about one transfer and passes the outcome of an announce back
 * to it. Each getter, and fillRequest, reads the transfer at the moment of the call, so nothing is
 * cached here and two calls may differ. A tracker response goes to the transfer itself, while
 * errors, connect failures, a discovered address and proxy errors go to its announce adapter.
 */
#include "ZVTorrentAnnounceSource.h"

#include "ZVAnnounceRequest.h"
#include "ZVConnectivity.h"
#include "ZVFileLayout.h"
#include "ZVTorrent.h"

ZVNetCore& ZVTorrentAnnounceSource::netCore()
{
    // The pointer is dereferenced without a test, so the transfer must have a core whenever this
    // is called.
    return *m_torrent.getNetCore();
}

std::string ZVTorrentAnnounceSource::name() const
{
    return m_torrent.getHashHex();
}

bool ZVTorrentAnnounceSource::noP2P() const
{
    return m_torrent.getNoP2P();
}

bool ZVTorrentAnnounceSource::isZelvoTorrent() const
{
    return m_torrent.getIsZelvoTorrent();
}

std::string ZVTorrentAnnounceSource::trackerUrl() const
{
    return m_torrent.getTrackerUrl();
}

uint16_t ZVTorrentAnnounceSource::udpTrackerPort() const
{
    return m_torrent.getUdpTrackerPort();
}

const ZVTorrentHash& ZVTorrentAnnounceSource::infoHash() const
{
    return m_torrent.getInfoHash();
}

const std::vector<char>& ZVTorrentAnnounceSource::peerId() const
{
    return m_torrent.getPid();
}

// Returns -1 for "not known", which keeps it apart from 0, nothing left to fetch. That is the
// answer while there is no storage, and also when the caller needs a final count but the number of
// pieces can still change. With needFinalCount false, the same transfer gives the amount left as
// it stands now.
int64_t ZVTorrentAnnounceSource::amountLeft(bool needFinalCount) const
{
    if (!m_torrent.getStorage())
        return -1;
    if (needFinalCount && !m_torrent.pieceCountFinal())
        return -1;
    return static_cast<int64_t>(m_torrent.getAmountLeft());
}

void ZVTorrentAnnounceSource::fillRequest(ZVAnnounceRequest* r) const
{
    r->uploaded = m_torrent.getBytesSent();
    r->downloaded = m_torrent.getDownloaded();
    r->token = m_torrent.getTrackerToken();
    // Port 0 stands for having no host to ask.
    r->port = m_torrent.getHost() != nullptr ? m_torrent.getHost()->getSwarmPort() : 0;
    // Copied by value into the request. Without proxy settings r->proxy keeps whatever the caller
    // put there.
    if (const ZVProxySettings* proxy = m_torrent.getProxySettings())
        r->proxy = *proxy;
    r->showSeeds = m_torrent.getShowSeeds();
    r->fw = m_torrent.getFirewalled();
    r->bg = m_torrent.backgroundFlag();
    // What the connectivity tests found, so the tracker can list this peer
    // for pseudo-TCP and STUNT.
    if (const ZVConnectivity* c = m_torrent.getConnectivity()) {
        // These three fields are likewise left untouched when the transfer has no connectivity
        // results.
        r->connectivity = c->stunSnapshot();
        r->tcpVersion = c->natPreservesPorts();
        r->stuntType = c->getStuntType();
    }
}

void ZVTorrentAnnounceSource::processTrackerResponse(const boost::shared_ptr<ZVTrackerResponse>& response)
{
    m_torrent.safeProcessTrackerResponse(response);
}

void ZVTorrentAnnounceSource::onTrackerError(const char* text, int code)
{
    // The adapter is looked up at each event, here and in the three handlers below, and with none
    // set the event is dropped.
    if (m_torrent.getAnnounceAdapter())
        m_torrent.getAnnounceAdapter()->onTrackerError(&m_torrent, text, code);
}

void ZVTorrentAnnounceSource::onTrackerConnectFailure()
{
    if (m_torrent.getAnnounceAdapter())
        m_torrent.getAnnounceAdapter()->onTrackerConnectFailure(&m_torrent);
}

void ZVTorrentAnnounceSource::onIpDiscovered(unsigned int address)
{
    if (m_torrent.getAnnounceAdapter())
        m_torrent.getAnnounceAdapter()->onIpDiscovered(&m_torrent, address);
}

void ZVTorrentAnnounceSource::onProxyHttpError(unsigned int status, ZVResult result)
{
    if (m_torrent.getAnnounceAdapter())
        m_torrent.getAnnounceAdapter()->onProxyHttpError(&m_torrent, status, result);
}

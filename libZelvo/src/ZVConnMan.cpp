#include "ZVConnMan.h"

#include "ZVChoker.h"
#include "ZVLog.h"
#include "ZVTorrent.h"

ZVConnMan::ZVConnMan(ZVNetCore& netCore, ZVDnsResolver& resolver, ZVTorrent& torrent,
                     const boost::shared_ptr<ZVTorrent::Listener>& listener, ZVServer& server,
                     const boost::shared_ptr<ZVUploadListener>& uploadListener, bool noP2P)
    : m_torrent(&torrent), m_uploadListener(uploadListener), m_netCore(&netCore), m_resolver(&resolver),
      m_server(&server), m_listener(listener), m_choker(new ZVChoker(netCore, torrent)), m_noP2P(noP2P),
      m_awake(false), m_running(false), m_numSeeds(0)
{
}

ZVConnMan::~ZVConnMan() {}

ZVResult ZVConnMan::initApp()
{
    return ZV_OK;
}

void ZVConnMan::wakeUp()
{
    if (m_awake)
        return;
    m_awake = true;
    if (m_choker)
        m_choker->wakeUp();
}

void ZVConnMan::setChokeAll(bool on)
{
    if (m_choker)
        m_choker->setChokeAll(on);
}

void ZVConnMan::resume()
{
    m_running = true;
}

void ZVConnMan::stop()
{
    m_running = false;
}

ZVResult ZVConnMan::addConn(boost::shared_ptr<ZVSwarmConn>&)
{
    // Nothing takes swarm connections yet: refused, so the accepting side closes it.
    return ZV_FAILURE;
}

void ZVConnMan::addStuntPeer(uint32_t, uint16_t, const std::vector<char>&, bool) {}

ZVPeerTypeMap ZVConnMan::getRawStats() const
{
    boost::recursive_mutex::scoped_lock lock(m_statsLock);
    return m_rawStats;
}

unsigned int ZVConnMan::getNumSeeds() const
{
    boost::recursive_mutex::scoped_lock lock(m_statsLock);
    return m_numSeeds;
}

ZVPeerRates ZVConnMan::getPeerRates() const
{
    return ZVPeerRates();
}

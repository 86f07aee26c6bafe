#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "ZVPeerRates.h"
#include "ZVPeerTypeMap.h"
#include "ZVResult.h"
#include "ZVTorrent.h"

class ZVChoker;
class ZVDnsResolver;
class ZVNetCore;
class ZVServer;
class ZVSwarmConn;
class ZVUploadListener;

// The connection manager of one transfer: candidate, pending and
// established connections. Lives on the core thread, except the statistics,
// which other threads read under the statistics lock.
class ZVConnMan : private boost::noncopyable {
public:
    // For tests of the upload side: no core, no choker.
    ZVConnMan(ZVTorrent* torrent, const boost::shared_ptr<ZVUploadListener>& uploadListener)
        : m_torrent(torrent), m_uploadListener(uploadListener), m_netCore(nullptr), m_resolver(nullptr),
          m_server(nullptr), m_noP2P(false), m_awake(false), m_running(false), m_numSeeds(0)
    {
    }
    // A transfer's own: its choker lives on the transfer's core.
    ZVConnMan(ZVNetCore& netCore, ZVDnsResolver& resolver, ZVTorrent& torrent,
              const boost::shared_ptr<ZVTorrent::Listener>& listener, ZVServer& server,
              const boost::shared_ptr<ZVUploadListener>& uploadListener, bool noP2P);
    ~ZVConnMan();

    // Once per process, after the extension registry exists: registers the
    // peer-wire extensions. ZV_OK when done.
    static ZVResult initApp();

    // The transfer the connections serve.
    ZVTorrent* getTorrent() const { return m_torrent; }
    const boost::shared_ptr<ZVUploadListener>& getUploadListener() const { return m_uploadListener; }
    ZVChoker* getChoker() const { return m_choker.get(); }

    // Core thread: the run switches the transfer drives.
    void wakeUp();
    void resume();
    void stop();
    bool isAwake() const { return m_awake; }
    bool isRunning() const { return m_running; }
    // A burst fetches the pieces ahead of a player at the highest rate.
    bool isBursting() const { return m_bursting; }
    void finishBurst() { m_bursting = false; }
    // Chokes every peer (on) or lets the choker fill its slots again (off).
    void setChokeAll(bool on);
    void setSpToken(const std::string& token) { m_spToken = token; }
    const std::string& getSpToken() const { return m_spToken; }
    void setNoP2P(bool on) { m_noP2P = on; }
    bool getNoP2P() const { return m_noP2P; }
    // Takes over an accepted or handed-over connection: ZV_OK when kept.
    ZVResult addConn(boost::shared_ptr<ZVSwarmConn>& conn);
    void addStuntPeer(uint32_t address, uint16_t port, const std::vector<char>& pid, bool initiator);

    // Any thread, under the statistics lock.
    ZVPeerTypeMap getRawStats() const;
    unsigned int getNumSeeds() const;
    // Core thread: one entry per established connection.
    ZVPeerRates getPeerRates() const;

    ZVTorrent* m_torrent;
    boost::shared_ptr<ZVUploadListener> m_uploadListener;

private:
    ZVNetCore* m_netCore;
    ZVDnsResolver* m_resolver;
    ZVServer* m_server;
    boost::shared_ptr<ZVTorrent::Listener> m_listener;
    boost::shared_ptr<ZVChoker> m_choker;
    std::string m_spToken;
    bool m_noP2P;
    bool m_awake;
    bool m_running;
    bool m_bursting = false;
    mutable boost::recursive_mutex m_statsLock;
    ZVPeerTypeMap m_rawStats;
    unsigned int m_numSeeds;
};

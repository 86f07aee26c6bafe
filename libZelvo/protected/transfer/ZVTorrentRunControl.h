#pragma once

#include <boost/noncopyable.hpp>

class ZVPeerConn;
class ZVTorrent;

// What the transfer's run state (handed over by the seeding scheduler), the
// engine's start-up mode and the transfer's completion mean for its choker,
// connections and announces, the score the scheduler ranks it by, and the
// rate and number of HTTP/CDN sources a stream of it needs. Owned by its
// transfer; core thread.
class ZVTorrentRunControl : private boost::noncopyable {
public:
    explicit ZVTorrentRunControl(ZVTorrent& torrent) : m_torrent(torrent) {}

    void apply();
    float ossScore() const;
    bool backgroundFlag() const;
    unsigned int activeRate() const;
    unsigned int minHttpConns() const;
    bool dropForBurst(const ZVPeerConn* conn) const;

private:
    ZVTorrent& m_torrent;
};

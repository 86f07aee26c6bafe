#pragma once

#include <cstdint>

#include <boost/noncopyable.hpp>

// The facade's record of one transfer, owned by the facade's transfer table
// and handed out as a borrowed pointer by torrent number.
class ZVTorrentStatus : private boost::noncopyable {
public:
    ZVTorrentStatus();
    virtual ~ZVTorrentStatus();

    uint32_t getTorrentNumber() const { return m_torrentNumber; }
    void setTorrentNumber(uint32_t n) { m_torrentNumber = n; }
    // A private transfer (the upgrade download) is the facade's alone: none
    // of its events reach the application.
    bool isPrivate() const { return m_private; }
    void setPrivate(bool on) { m_private = on; }

private:
    uint32_t m_torrentNumber;
    bool m_private;
};

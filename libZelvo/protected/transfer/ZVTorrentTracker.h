#pragma once

#include <cstdint>
#include <string>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

class ZVTorrent;
class ZVTrackerResponse;

// The transfer's side of its tracker: where it announces (the URL, token and
// UDP port the service hands it, read by the announce sequencer under the
// transfer's mutex), the service-provider token its connections carry, and
// what a tracker's reply does to the transfer: the first one reports its
// progress, the counts and the seeding score follow each, a live stream's
// layout and timing take theirs, and the peers it names are dialled.
// Owned by its transfer; core thread unless said otherwise.
class ZVTorrentTracker : private boost::noncopyable {
public:
    explicit ZVTorrentTracker(ZVTorrent& torrent) : m_torrent(torrent) {}

    // Any thread: posted to the core thread, replacing a change not yet made.
    void safeSetToken(const std::string& token, const std::string& trackerUrl, uint16_t udpTrackerPort);
    void setToken(const std::string& token, const std::string& trackerUrl, uint16_t udpTrackerPort);
    void safeSetSpToken(const std::string& spToken);
    void setSpToken(const std::string& spToken);
    void unscheduleTokenChanges();
    void unscheduleSpTokenChanges();

    // Any thread.
    std::string url() const;
    std::string token() const;
    uint16_t udpPort() const;

    void safeProcessResponse(const boost::shared_ptr<ZVTrackerResponse>& response);
    void processResponse(const boost::shared_ptr<ZVTrackerResponse>& response);

private:
    ZVTorrent& m_torrent;
};

#pragma once

#include <boost/noncopyable.hpp>

class ZVDnsResolver;
class ZVTorrent;

// Announces one transfer to its tracker on a schedule. Core thread.
class ZVAnnounceSequencer : private boost::noncopyable {
public:
    ZVAnnounceSequencer(ZVTorrent* torrent, ZVDnsResolver* resolver);
    ~ZVAnnounceSequencer();

    void start();
    void stop();
    bool isRunning() const { return m_running; }
    // Announces after delayMs (0: now) when running.
    void reschedule(unsigned int delayMs);
    void announceNow();

private:
    ZVTorrent* m_torrent;
    ZVDnsResolver* m_resolver;
    bool m_running;
};

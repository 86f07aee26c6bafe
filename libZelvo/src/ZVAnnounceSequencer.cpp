/*
 * Keeps a running flag, false at first, that start() sets and stop() clears, beside the torrent
 * and resolver it is given.
 */
#include "ZVAnnounceSequencer.h"

ZVAnnounceSequencer::ZVAnnounceSequencer(ZVTorrent* torrent, ZVDnsResolver* resolver)
    : m_torrent(torrent), m_resolver(resolver), m_running(false)
{
}

ZVAnnounceSequencer::~ZVAnnounceSequencer() {}

void ZVAnnounceSequencer::start()
{
    m_running = true;
}

void ZVAnnounceSequencer::stop()
{
    m_running = false;
}

void ZVAnnounceSequencer::reschedule(unsigned int) {}

void ZVAnnounceSequencer::announceNow() {}

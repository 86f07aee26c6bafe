/*
 * Applies a torrent's seed state to its connection manager and derives the figures that steer its
 * connections: seeding score, target rate, least number of HTTP connections and which peers to
 * drop in a burst. All of it is read from the torrent when asked for. Nothing here watches the
 * seed state, so apply() has to run again after a change.
 */
#include "ZVTorrentRunControl.h"

#include <algorithm>
#include <cmath>

#include "ZVAnnounceSequencer.h"
#include "ZVConnMan.h"
#include "ZVFileLayout.h"
#include "ZVLog.h"
#include "ZVPeerConn.h"
#include "ZVRequest.h"
#include "ZVTorrent.h"

void ZVTorrentRunControl::apply()
{
    ZVTorrent& t = m_torrent;
    // Before the start, or without a connection manager, neither the state is applied nor the
    // announce made.
    if (!t.m_started || !t.m_connMan)
        return;
    // A finished transfer serves from the moment its files are checked, in
    // the engine's start-up mode too: held for the rest of the start-up
    // window, an engine with many finished transfers took no link for up to
    // 25 s. Start-up mode still keeps the seeding scheduler from ranking
    // them until they are all known.
    const bool left = t.getAmountLeft() > 0;
    switch (t.m_seedState) {
    case ZVTorrent::SEED_STATE_CHOKED:
        ZVLOG_OBJ_DEBUG(&t, "%s: choked", t.m_hashHex.c_str());
        // Choked and stopped both hold back uploads, but a choked transfer keeps its connections
        // going while a stopped one gives them up.
        t.m_connMan->setChokeAll(true);
        t.m_connMan->resume();
        break;
    case ZVTorrent::SEED_STATE_STOPPED:
        ZVLOG_OBJ_DEBUG(&t, "%s: stopped", t.m_hashHex.c_str());
        t.m_connMan->setChokeAll(true);
        t.m_connMan->stop();
        break;
    case ZVTorrent::SEED_STATE_RUN:
        if (t.m_publishing)
            ZVLOG_OBJ_DEBUG(&t, "%s: publishing", t.m_hashHex.c_str());
        else if (left)
            ZVLOG_OBJ_DEBUG(&t, "%s: downloading", t.m_hashHex.c_str());
        else
            ZVLOG_OBJ_DEBUG(&t, "%s: seeding", t.m_hashHex.c_str());
        t.m_connMan->setChokeAll(false);
        t.m_connMan->resume();
        break;
    default:
        ZVLOG_OBJ_DEBUG(&t, "not ready to run");
        break;
    }
    // Comes after the switch, so the new state is already in force when the tracker is told, and
    // it runs for an unhandled state as well.
    if (t.m_announceSequencer)
        t.m_announceSequencer->announceNow();
}

bool ZVTorrentRunControl::backgroundFlag() const
{
    const ZVTorrent& t = m_torrent;
    // Only a checked and complete transfer can be in the background. During the host's start-up it
    // is unless it is publishing; afterwards only the stopped state decides.
    if (!t.m_initialized || t.getAmountLeft() > 0)
        return false;
    if (t.m_host != nullptr && t.m_host->inStartup() && !t.m_publishing)
        return true;
    return t.m_seedState == ZVTorrent::SEED_STATE_STOPPED;
}

float ZVTorrentRunControl::ossScore() const
{
    const double s = static_cast<double>(m_torrent.m_numSeeds.load()) + (backgroundFlag() ? 1.0 : 0.0);
    const double l = static_cast<double>(m_torrent.m_numLeeches.load());
    // The counts are whole numbers, so this catches zero and keeps log2 away from 0. With 4
    // leeches and 2 seeds the score is 4 / (4 + 4 + 1), about 0.44; more seeds lower it, more
    // leeches raise it.
    if (s < 0.5 || l < 0.5)
        return 0.0f;
    return static_cast<float>(l / (l + 2 * s + std::log2(s)));
}

unsigned int ZVTorrentRunControl::activeRate() const
{
    const ZVTorrent& t = m_torrent;
    if (t.m_live) {
        ZVLOG_OBJ_DEBUG(&t, "activeRate returning 100000000 (live)");
        return 100000000u;
    }
    if (!t.beingStreamed()) {
        const unsigned int r = t.m_idleTargetRate;
        ZVLOG_OBJ_DEBUG(&t, "activeRate returning %u (idle)", r);
        return r;
    }
    const unsigned int streamed = t.m_streamedTargetRate;
    if (!t.m_connMan || !t.m_connMan->isBursting()) {
        ZVLOG_OBJ_DEBUG(&t, "activeRate returning %u (streamed)", streamed);
        return streamed;
    }
    // A burst asks for twenty times the streamed rate and at least 100000000. A streamed rate of
    // 1000000 gives 20000000 and is raised to that floor, while 10000000 gives 200000000.
    const unsigned int r = std::max(static_cast<unsigned int>(20u * streamed), 100000000u);
    ZVLOG_OBJ_DEBUG(&t, "activeRate returning %u (burst)", r);
    return r;
}

unsigned int ZVTorrentRunControl::minHttpConns() const
{
    const ZVTorrent& t = m_torrent;
    if (t.beingStreamed() && t.m_connMan && t.m_connMan->isBursting())
        return t.m_maxHttpConns;
    // One connection for each full 600000 of rate plus one, up to 12: a rate of 3000000 gives 6,
    // and the live rate reaches the cap.
    return std::min(activeRate() / 600000u + 1u, 12u);
}

bool ZVTorrentRunControl::dropForBurst(const ZVPeerConn* conn) const
{
    const ZVTorrent& t = m_torrent;
    const std::list<boost::shared_ptr<ZVRequest> >* requests = conn->activeRequests();
    if (requests == nullptr || requests->empty() || !t.m_layout)
        return false;
    // A layout reporting a piece size of 0 would otherwise cause a division by zero below.
    const uint64_t pieceSize = std::max(1u, t.m_layout->normalPieceSize());
    const uint64_t low = t.m_burstStartPiece;
    // The window reaches five times the streamed rate past the burst's start. With a start at
    // piece 10, a rate of 1000000 and pieces of 500000, it covers pieces 10 to 20, both included.
    const uint64_t high = low + 5ull * t.m_streamedTargetRate.load() / pieceSize;
    for (const boost::shared_ptr<ZVRequest>& r : *requests)
        if (r->m_piece < low || r->m_piece > high)
            return true;
    return false;
}

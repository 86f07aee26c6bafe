/*
 * Holds the ways in which a torrent's tracker settings change and applies what the tracker
 * answers. The calls with "safe" in their name queue the work on the net core with no delay, and
 * the torrent's matching method runs from there. Each queued token change is keyed by the address
 * of the field it will set, which lets a newer change replace it or an unschedule call withdraw
 * it. The torrent's mutex guards the token, address and port that the getters return.
 */
#include "ZVTorrentTracker.h"

#include <boost/bind/bind.hpp>

#include "ZVAnnounceSequencer.h"
#include "ZVConnMan.h"
#include "ZVFileLayout.h"
#include "ZVLog.h"
#include "ZVMetaInfo.h"
#include "ZVNetCore.h"
#include "ZVTorrent.h"
#include "ZVTorrentLive.h"
#include "ZVTrackerResponse.h"

void ZVTorrentTracker::safeSetToken(const std::string& token, const std::string& trackerUrl, uint16_t udpTrackerPort)
{
    ZVTorrent& t = m_torrent;
    // Drops a change that is still waiting, so that the last one asked for wins. The SP token has
    // its own key, so neither kind of change cancels the other.
    t.m_netCore->unschedule(&t.m_trackerToken, false);
    // bind copies both strings, so the caller's may be gone by the time the call runs.
    t.m_netCore->sched(boost::bind(&ZVTorrent::setTokenAndTracker, &t, token, trackerUrl, udpTrackerPort), 0u,
                       &t.m_trackerToken);
}

void ZVTorrentTracker::setToken(const std::string& token, const std::string& trackerUrl, uint16_t udpTrackerPort)
{
    ZVTorrent& t = m_torrent;
    {
        // All three settings change under one lock, but it is released before the sequencer is
        // restarted: boost::mutex is not recursive, and a restart that read the address or token
        // through the getters would block on itself.
        boost::mutex::scoped_lock lock(t.m_mutex);
        if (trackerUrl != t.m_trackerUrl)
            ZVLOG_OBJ_DEBUG(&t, "Moving torrent %s from %s to %s", t.m_hashHex.c_str(), t.m_trackerUrl.c_str(),
                            trackerUrl.c_str());
        t.m_trackerToken = token;
        t.m_trackerUrl = trackerUrl;
        t.m_udpTrackerPort = udpTrackerPort;
        if (t.m_metaInfo)
            t.m_metaInfo->m_announce = trackerUrl;
    }
    // Only a running sequencer is restarted, to announce with the new settings; one that is
    // stopped stays stopped.
    if (t.m_announceSequencer && t.m_announceSequencer->isRunning()) {
        t.m_announceSequencer->stop();
        t.m_announceSequencer->start();
    }
}

void ZVTorrentTracker::safeSetSpToken(const std::string& spToken)
{
    ZVTorrent& t = m_torrent;
    t.m_netCore->unschedule(&t.m_spToken, false);
    t.m_netCore->sched(boost::bind(&ZVTorrent::setSpToken, &t, spToken), 0u, &t.m_spToken);
}

void ZVTorrentTracker::setSpToken(const std::string& spToken)
{
    // Stored even when there is no connection manager to tell.
    m_torrent.m_spToken = spToken;
    if (m_torrent.m_connMan)
        m_torrent.m_connMan->setSpToken(spToken);
}

void ZVTorrentTracker::unscheduleTokenChanges()
{
    m_torrent.m_netCore->unschedule(&m_torrent.m_trackerToken, false);
}

void ZVTorrentTracker::unscheduleSpTokenChanges()
{
    m_torrent.m_netCore->unschedule(&m_torrent.m_spToken, false);
}

std::string ZVTorrentTracker::url() const
{
    boost::mutex::scoped_lock lock(m_torrent.m_mutex);
    // The returned copy is made while the lock is held, so it cannot mix an old and a new address.
    return m_torrent.m_trackerUrl;
}

std::string ZVTorrentTracker::token() const
{
    boost::mutex::scoped_lock lock(m_torrent.m_mutex);
    return m_torrent.m_trackerToken;
}

uint16_t ZVTorrentTracker::udpPort() const
{
    boost::mutex::scoped_lock lock(m_torrent.m_mutex);
    return m_torrent.m_udpTrackerPort;
}

void ZVTorrentTracker::safeProcessResponse(const boost::shared_ptr<ZVTrackerResponse>& response)
{
    // The bound shared pointer keeps the response alive until the net core runs the call. The
    // torrent itself is the key here, so withdrawing a token change does not drop a waiting
    // response.
    if (m_torrent.m_netCore != nullptr && response)
        m_torrent.m_netCore->sched(boost::bind(&ZVTorrent::processTrackerResponse, &m_torrent, response), 0u,
                                   &m_torrent);
}

void ZVTorrentTracker::processResponse(const boost::shared_ptr<ZVTrackerResponse>& r)
{
    ZVTorrent& t = m_torrent;
    // A failed response changes nothing, and does not use up the first-response notice below
    // either.
    if (!r || !r->success)
        return;
    if (!t.m_gotFirstTrackerResponse) {
        t.m_gotFirstTrackerResponse = true;
        // The listener hears once what is already stored and how many peers there are, before any
        // new bytes arrive.
        if (t.m_listener) {
            t.m_listener->onBytesArrived(t, t.getStorage() ? t.getStorage()->getAmountHave() : 0, nullptr,
                                         r->totalPeers);
            t.m_listener->onPeerProgress(t, 0);
        }
    }
    t.setTrackerCounts(r->downloads, r->seeds, r->leeches, r->totalPeers);

    // A live torrent handles the whole response itself. For others the highest piece number is
    // optional, and the layout is left alone when it is absent.
    if (t.m_live)
        t.m_live->onTrackerResponse(*r);
    else if (t.m_layout && r->highestPieceNum)
        t.m_layout->setHighIndex(*r->highestPieceNum);

    if (t.m_connMan)
        t.m_connMan->announceList(r->tcpPeers, r->udpPeers, r->stuntPeers, t.m_isZelvoTorrent);

    // Follows setTrackerCounts() so that the score rests on this response's counts.
    const float score = t.calcOssScore();
    // While the seed state is unset the host is told even if the score equals the stored one;
    // later on only a changed score is reported.
    if (t.m_seedState == ZVTorrent::SEED_STATE_UNSET || score != t.m_ossScore) {
        t.m_ossScore = score;
        ZVLOG_OBJ_DEBUG(&t, "torrent %s numDownloads: %d, numSeeds: %d, numLeeches: %d, score: %f",
                        t.m_hashHex.c_str(), r->downloads, r->seeds, r->leeches, (double)score);
        if (t.m_host != nullptr)
            t.m_host->ossScoreChanged(&t);
    }
}

/*
 * Reads a transfer's counters and rates for callers that may not be on the core thread. Figures
 * from the store or the downloader are asked for only once m_initialized is set, and a fallback
 * value is returned before that. The sent byte count and the source URL are read under m_mutex.
 * The remaining figures are fetched by running a task on the core thread and waiting for it, or
 * read directly when the caller is already there or no core exists.
 */
#include "ZVTorrentFigures.h"

#include "ZVDownloader.h"
#include "ZVNetCore.h"
#include "ZVTorrent.h"

namespace {

// The largest 64-bit value, 2^64 - 1, means "no count", so that 0 remains a real answer.
const uint64_t ZVTorrentFigures_noCount = 18446744073709551615ULL;

bool ZVTorrentFigures_beingStreamed(ZVTorrent* t)
{
    return t->beingStreamed();
}

}  // namespace

uint64_t ZVTorrentFigures::unverifiedBytecount() const
{
    // Asked from the facade's thread while the core thread may be opening
    // or closing the store.
    unsigned long long count = 0;
    // The flag is tested first, so the store is not asked before initialization; a store that
    // returns false gives the same "no count".
    if (!m_torrent.m_initialized.load() || !m_torrent.m_data.unverifiedBytecount(&count))
        return ZVTorrentFigures_noCount;
    return count;
}

uint64_t ZVTorrentFigures::downloaded() const
{
    // 0 can mean either nothing downloaded or not yet initialized.
    return m_torrent.m_initialized.load() && m_torrent.m_downloader ? m_torrent.m_downloader->getDownloaded() : 0;
}

uint64_t ZVTorrentFigures::bytesSent() const
{
    boost::mutex::scoped_lock lock(m_torrent.m_mutex);
    return m_torrent.m_bytesSent;
}

unsigned int ZVTorrentFigures::bitRate() const
{
    // The cast turns -2 into 4294967294 where unsigned int has 32 bits. Callers must test for it
    // before using the result as a rate; timeRemaining() does the same.
    if (!m_torrent.m_initialized.load() || !m_torrent.m_downloader)
        return static_cast<unsigned int>(-2);
    return m_torrent.m_downloader->getRate();
}

unsigned int ZVTorrentFigures::timeRemaining() const
{
    if (!m_torrent.m_initialized.load() || !m_torrent.m_downloader)
        return static_cast<unsigned int>(-2);
    return m_torrent.m_downloader->getTimeRemaining();
}

unsigned int ZVTorrentFigures::pctAvailableOnPeers() const
{
    if (!m_torrent.m_initialized.load() || !m_torrent.m_downloader)
        return 0;
    {
        // The inner block releases the mutex before the downloader is called below.
        boost::mutex::scoped_lock lock(m_torrent.m_mutex);
        // With a source URL the answer is 1000 whatever the peers hold.
        if (!m_torrent.m_sourceUrl.empty())
            return 1000;
    }
    return m_torrent.m_downloader->getPctAvailableOnPeers();
}

ZVPeerRates ZVTorrentFigures::peerRates()
{
    ZVTorrent& t = m_torrent;
    if (t.m_netCore == nullptr || t.m_netCore->isCurrentThread())
        return t.getPeerRates();
    ZVPeerRates out;
    // The lambda writes to a local through a reference, so this relies on schedBlock returning
    // only after the task has run.
    t.m_netCore->schedBlock([&t, &out] { out = t.getPeerRates(); }, false);
    return out;
}

void ZVTorrentFigures::validStats(ZVPeerTypeMap& out)
{
    ZVTorrent& t = m_torrent;
    if (t.m_netCore == nullptr || t.m_netCore->isCurrentThread()) {
        out = t.m_validStats;
        return;
    }
    t.m_netCore->schedBlock([&t, &out] { out = t.m_validStats; }, false);
}

bool ZVTorrentFigures::beingStreamed()
{
    if (m_torrent.m_netCore == nullptr || m_torrent.m_netCore->isCurrentThread())
        return m_torrent.beingStreamed();
    return query(&ZVTorrentFigures_beingStreamed);
}

// Needs a core, as the pointer is not tested here; beingStreamed() handles the null case before
// calling.
bool ZVTorrentFigures::query(bool (*query)(ZVTorrent*))
{
    ZVTorrent* t = &m_torrent;
    bool answer = false;
    t->m_netCore->schedBlock([t, query, &answer] { answer = query(t); }, false);
    return answer;
}

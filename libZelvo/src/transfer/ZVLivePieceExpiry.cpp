#include "ZVLivePieceExpiry.h"

#include <algorithm>
#include <cstdio>

#include <boost/bind/bind.hpp>
#include <boost/filesystem/operations.hpp>

#include "ZVConnMan.h"
#include "ZVDownloader.h"
#include "ZVLiveStreamLayout.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVStorage.h"
#include "ZVTorrent.h"
#include "ZVTorrentLiveTiming.h"
#include "ZVUtil.h"

namespace fs = boost::filesystem;

namespace {

// Removes one piece directory with its tree; true when something was there.
bool ZVLivePieceExpiry_removeDir(const fs::wpath& dir)
{
    boost::system::error_code ec;
    const uintmax_t n = fs::remove_all(dir, ec);
    if (ec) {
        ZVLOG_WARN("could not delete %s: %s", ZVUtil_wstrToUTF8(dir.wstring()).c_str(), ec.message().c_str());
        return false;
    }
    return n > 0 && n != static_cast<uintmax_t>(-1);
}

fs::wpath ZVLivePieceExpiry_dirName(unsigned int byte)
{
    char name[8];
    std::snprintf(name, sizeof(name), "%02X", byte & 0xFFu);
    return fs::wpath(std::string(name));
}

}  // namespace

ZVLivePieceExpiry::ZVLivePieceExpiry(ZVTorrent& torrent, ZVLiveStreamLayout& layout,
                                     const ZVTorrentLiveTiming& timing)
    : m_torrent(torrent), m_layout(layout), m_timing(timing)
{
}

ZVLivePieceExpiry::~ZVLivePieceExpiry()
{
    stop();
}

void ZVLivePieceExpiry::stop()
{
    if (ZVNetCore* core = m_torrent.getNetCore())
        core->unschedule(this, false);
}

void ZVLivePieceExpiry::schedule()
{
    ZVNetCore* core = m_torrent.getNetCore();
    core->unschedule(this, false);
    if (!m_timing.startKnown() || static_cast<int64_t>(m_timing.pieceExpiration()) <= 0)
        return;
    // 256 piece durations; a tick never spins (at least 1 ms) nor waits past
    // what the timer can hold.
    const uint64_t ms = m_timing.pieceRate() * 256 / 1000;
    const unsigned int delay = ms == 0 ? 1u : ms > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<unsigned int>(ms);
    core->sched(boost::bind(&ZVLivePieceExpiry::tick, this), delay, this);
}

void ZVLivePieceExpiry::tick()
{
    const unsigned int first = m_torrent.getFirstLive();
    if (first != 0)
        expireBefore(first);
    schedule();
}

void ZVLivePieceExpiry::expireBefore(unsigned int first)
{
    ZVLOG_OBJ_DEBUG(this, "Expiring pieces before %u", first);
    if (first <= 255)
        return;
    const unsigned int b = first & ~0xFFu;
    if (b <= m_layout.lowIndex())
        return;
    unsigned int p = m_layout.lowestPieceFrom(b);
    if (p == 0xFFFFFFFFu)
        p = 0;
    if (p > m_torrent.getSequentialStartPiece())
        m_torrent.setSequentialStartPiece(p, false);
    m_layout.setLowIndex(b);
    if (ZVConnMan* connMan = m_torrent.getConnMan())
        connMan->forgetBelow(b);
    if (ZVDownloader* downloader = m_torrent.getDownloader())
        downloader->forgetBelow(b);
    if (b > 256) {
        m_layout.forgetBefore(b - 256);
        // The storage would otherwise keep a container for every piece the
        // stream ever had: their files go now.
        if (ZVStorage* storage = m_torrent.getStorage())
            storage->forgetFilesBelow(b - 256);
        deleteBefore(b - 256);
    }
}

void ZVLivePieceExpiry::deleteBefore(unsigned int index)
{
    // A piece's directories are bits 16..23 and 8..15 of its number, so
    // piece n + 2^24 lies beside piece n. Directory d below the limit also
    // holds the pieces of the next 2^24 block from (next block + d's first
    // piece) on; it goes only while none of those can be stored yet.
    const uint64_t stored = std::max<uint64_t>(m_layout.highIndex(), index);
    const uint64_t nextBlock = (static_cast<uint64_t>(index) & ~0xFFFFFFull) + 0x1000000ull;
    const unsigned int hi = (index >> 16) & 0xFFu;
    const unsigned int mid = (index >> 8) & 0xFFu;
    const fs::wpath hashDir = m_torrent.getDestDir() / fs::wpath(m_torrent.getHashHex());
    // The first count directories of parent, the k-th holding the next
    // block's pieces from first + (k << shift) on; the last one gone is logged.
    const auto expire = [&](const fs::wpath& parent, unsigned int count, uint64_t first, unsigned int shift) {
        fs::wpath last;
        for (unsigned int k = 0; k < count; ++k) {
            if (first + (static_cast<uint64_t>(k) << shift) <= stored)
                continue;
            const fs::wpath dir = parent / ZVLivePieceExpiry_dirName(k);
            if (ZVLivePieceExpiry_removeDir(dir))
                last = dir;
        }
        if (!last.empty())
            ZVLOG_OBJ_DEBUG(this, "Expiring %s", ZVUtil_wstrToUTF8(last.wstring()).c_str());
    };
    expire(hashDir, hi, nextBlock, 16);
    expire(hashDir / ZVLivePieceExpiry_dirName(hi), mid, nextBlock + (static_cast<uint64_t>(hi) << 16), 8);
}

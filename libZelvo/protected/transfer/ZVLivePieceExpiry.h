#pragma once

#include <boost/noncopyable.hpp>

class ZVLiveStreamLayout;
class ZVTorrent;
class ZVTorrentLiveTiming;

// A live stream's old pieces: once the stream's start is known and its
// pieces expire at all, every 256 piece durations the pieces before the
// first live one leave the layout, the connections and the downloader, and
// their files go one 256-piece block behind the new low index. Owned by the
// live part of its transfer; core thread.
class ZVLivePieceExpiry : private boost::noncopyable {
public:
    ZVLivePieceExpiry(ZVTorrent& torrent, ZVLiveStreamLayout& layout, const ZVTorrentLiveTiming& timing);
    ~ZVLivePieceExpiry();

    // Replaces the next tick; none while the start is unknown or pieces never expire.
    void schedule();
    void tick();
    void stop();
    void expireBefore(unsigned int first);
    // Deletes the piece directories whose every stored piece lies below
    // index (pieces past 2^24 share their directories with earlier ones).
    void deleteBefore(unsigned int index);

private:
    ZVTorrent& m_torrent;
    ZVLiveStreamLayout& m_layout;
    const ZVTorrentLiveTiming& m_timing;
};

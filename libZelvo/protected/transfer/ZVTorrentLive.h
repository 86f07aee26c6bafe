#pragma once

#include <memory>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVLivePieceExpiry.h"
#include "ZVResult.h"

class ZVByteRange;
class ZVCDNProfile;
class ZVDnsResolver;
class ZVHttpPeerConn;
class ZVLiveHeaderFetch;
class ZVLivePeerWatcher;
class ZVLiveStreamLayout;
class ZVPeerConnListener;
class ZVTorrent;
class ZVTorrentLiveTiming;
class ZVTrackerResponse;

// What only a live stream's transfer has: its growing layout, the expiry of
// its old pieces, the fetches of its header piece, its HTTP source
// connections and peer watchers, and what pieces the source announces and
// the tracker tells of the stream do to them. A package transfer has none.
// Owned by its transfer, whose layout and timing it works on; core thread.
class ZVTorrentLive : private boost::noncopyable {
public:
    typedef boost::function<void(ZVResult, const ZVByteRange&)> HeaderCallback;

    ZVTorrentLive(ZVTorrent& torrent, ZVLiveStreamLayout& layout, ZVTorrentLiveTiming& timing);
    ~ZVTorrentLive();

    ZVLiveStreamLayout& layout() const { return m_layout; }
    ZVLivePieceExpiry& expiry() { return m_expiry; }

    // As long as an RTMP player's connection waits for its transfer (31
    // tries, 2 s apart): a live stream that gives no piece for that long
    // has ended for its viewers.
    static constexpr int64_t END_WAIT_US = 60000000;
    static constexpr unsigned int WATCH_INTERVAL_MS = 1000;

    // Drops the posted work: the expiry's ticks and the viewers' watch.
    void unschedule();

    // A piece reached the storage; the transfer starts.
    void pieceStored();
    // No piece for END_WAIT_US: nothing more will come to play.
    bool ended() const;
    // While the transfer has viewers, tells them the stream has ended once
    // it has (every WATCH_INTERVAL_MS); started by each new viewer.
    void watchViewers();

    // A piece the source announced joins the layout.
    void addPiece(unsigned int index, uint64_t offset, unsigned int size);
    // The stream's side of a tracker reply: its end or growth, the
    // tracker's clock, the request delay and the stream's start (which
    // tells the viewers and starts the expiry).
    void onTrackerResponse(const ZVTrackerResponse& response);
    // GETs <source>/<hash>/head.bin; the callback hears once.
    void fetchHeaderPiece(const HeaderCallback& callback);

    // The stream's pieces by its timing: none above the sane high index
    // (the layout's, capped by the clock unless the last piece is known);
    // ZVTorrentLiveTiming::NO_PIECE while the start is not known.
    unsigned int saneHighPiece() const;
    unsigned int publishedPiece() const;
    unsigned int deadPiece() const;
    void indexCategories(unsigned int* published, unsigned int* halfBack, unsigned int* threeQuarterBack,
                         unsigned int* dead) const;
    unsigned int highPlayableIndex() const;
    // The last piece once it is known; NO_PIECE before.
    unsigned int lastPiece() const;

    ZVHttpPeerConn* newHttpConn(ZVDnsResolver& resolver, const boost::shared_ptr<ZVPeerConnListener>& owner,
                                ZVCDNProfile& profile);
    // Empty in a transfer built without an engine (tests).
    boost::shared_ptr<ZVLivePeerWatcher> newPeerWatcher();

private:
    ZVTorrent& m_torrent;
    ZVLiveStreamLayout& m_layout;
    ZVTorrentLiveTiming& m_timing;
    ZVLivePieceExpiry m_expiry;
    // Made on the first fetch: a transfer built without an engine has no core.
    std::unique_ptr<ZVLiveHeaderFetch> m_headerFetch;
    // When the last piece was stored (or the transfer started); also the
    // tag of the viewers' watch.
    int64_t m_lastPieceUs;
    bool m_watching = false;
    void watchTick();
};

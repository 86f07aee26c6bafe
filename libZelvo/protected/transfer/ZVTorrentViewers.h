#pragma once

#include <cstddef>
#include <set>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

class ZVRtmpConn;
class ZVTorrent;
class ZVTransferViewer;

// Who plays a transfer: the RTMP viewers it adopted and the count of its
// open HTTP streams. Either raises the transfer's place in the connection
// queue and lets its pieces come in order; each viewer hears of the pieces
// stored and announced, the tracker's first word and the stream's end.
// Owned by its transfer; core thread.
class ZVTorrentViewers : private boost::noncopyable {
public:
    explicit ZVTorrentViewers(ZVTorrent& torrent);

    bool empty() const { return m_viewers.empty(); }
    std::size_t count() const { return m_viewers.size(); }
    // Viewers, or an HTTP stream of the engine's.
    bool beingStreamed() const;

    void add(const boost::shared_ptr<ZVTransferViewer>& viewer);
    void closing(ZVRtmpConn& conn);
    void closed(ZVRtmpConn& conn);
    // The transfer stops: each viewer hears so, and its end is reported.
    void transferStopping();
    void clear() { m_viewers.clear(); }

    void pieceStored(unsigned int index);
    // A live piece the source announced; a viewer that throws is dropped.
    void pieceAnnounced(unsigned int index);
    // Tells each viewer that waits for pieces that the live stream has ended.
    void streamEnded();
    void gotTracker();

    void streamStarted();
    void streamClosed();
    void updatePriority();

private:
    void drop(const boost::shared_ptr<ZVTransferViewer>& viewer);

    ZVTorrent& m_torrent;
    std::set<boost::shared_ptr<ZVTransferViewer> > m_viewers;
    unsigned int m_streams;
    unsigned int m_priority;
};

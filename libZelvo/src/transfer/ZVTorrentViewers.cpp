#include "ZVTorrentViewers.h"

#include "ZVConnQueue.h"
#include "ZVDownloader.h"
#include "ZVException.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVTorrent.h"
#include "ZVTorrentLive.h"
#include "ZVTransferViewer.h"

ZVTorrentViewers::ZVTorrentViewers(ZVTorrent& torrent) : m_torrent(torrent), m_streams(0), m_priority(0) {}

bool ZVTorrentViewers::beingStreamed() const
{
    if (!m_viewers.empty())
        return true;
    ZVTransferHost* host = m_torrent.getHost();
    return host != nullptr && host->hasStreams(&m_torrent);
}

void ZVTorrentViewers::add(const boost::shared_ptr<ZVTransferViewer>& viewer)
{
    m_viewers.insert(viewer);
    updatePriority();
    m_torrent.checkSequential();
    if (m_torrent.m_live)
        m_torrent.m_live->watchViewers();
    // The viewer's end is reported from its closing; its start has to be too,
    // or the engine calls itself idle while a viewer watches.
    if (m_torrent.m_listener)
        m_torrent.m_listener->onStartRtmpConn(viewer->rtmpConn());
}

void ZVTorrentViewers::closing(ZVRtmpConn& conn)
{
    if (m_torrent.m_listener)
        m_torrent.m_listener->onStopRtmpConn(conn);
}

void ZVTorrentViewers::closed(ZVRtmpConn& conn)
{
    for (auto it = m_viewers.begin(); it != m_viewers.end(); ++it) {
        if (&(*it)->rtmpConn() == &conn) {
            // The viewer holds the connection, which may die with it: let
            // go of both once the connection's callback has returned.
            boost::shared_ptr<ZVTransferViewer> keep = *it;
            m_viewers.erase(it);
            m_torrent.m_netCore->deleteLater(keep, &m_torrent);
            break;
        }
    }
    updatePriority();
}

void ZVTorrentViewers::transferStopping()
{
    // The players hear that the stream has ended rather than lose their
    // connections without a word; whatever still writes that no longer
    // belongs to this transfer, so each viewer's end is reported now.
    std::set<boost::shared_ptr<ZVTransferViewer> > viewers;
    viewers.swap(m_viewers);
    for (const boost::shared_ptr<ZVTransferViewer>& v : viewers) {
        v->transferStopping();
        if (m_torrent.m_listener)
            m_torrent.m_listener->onStopRtmpConn(v->rtmpConn());
    }
    viewers.clear();
}

void ZVTorrentViewers::pieceStored(unsigned int index)
{
    const std::set<boost::shared_ptr<ZVTransferViewer> > viewers(m_viewers);
    for (const boost::shared_ptr<ZVTransferViewer>& v : viewers)
        v->notifyStream(index);
}

void ZVTorrentViewers::pieceAnnounced(unsigned int index)
{
    const std::set<boost::shared_ptr<ZVTransferViewer> > viewers(m_viewers);
    for (const boost::shared_ptr<ZVTransferViewer>& v : viewers) {
        try {
            v->notifyEndPiece(index);
        } catch (const ZVException& e) {
            ZVLOG_OBJ_ERROR(&m_torrent, "got exception: %s", e.toStr().c_str());
            drop(v);
        } catch (const std::exception& e) {
            ZVLOG_OBJ_ERROR(&m_torrent, "got exception: %s", e.what());
            drop(v);
        }
    }
}

void ZVTorrentViewers::streamEnded()
{
    // Each viewer goes once its player has the end; the set may shrink meanwhile.
    const std::set<boost::shared_ptr<ZVTransferViewer> > viewers(m_viewers);
    for (const boost::shared_ptr<ZVTransferViewer>& v : viewers)
        if (v->waitingForPieces())
            v->streamEnded();
}

void ZVTorrentViewers::gotTracker()
{
    const std::set<boost::shared_ptr<ZVTransferViewer> > viewers(m_viewers);
    for (const boost::shared_ptr<ZVTransferViewer>& v : viewers)
        v->gotTracker();
}

void ZVTorrentViewers::drop(const boost::shared_ptr<ZVTransferViewer>& viewer)
{
    m_viewers.erase(viewer);
    updatePriority();
}

void ZVTorrentViewers::streamStarted()
{
    ++m_streams;
    m_torrent.checkSequential();
    if (m_torrent.m_host != nullptr)
        m_torrent.m_host->startedStreaming(&m_torrent);
    updatePriority();
    if (m_torrent.m_suspendUntilStreamed) {
        if (m_torrent.m_downloader)
            m_torrent.m_downloader->resume();
        if (m_torrent.m_listener)
            m_torrent.m_listener->onStatusUpdate(m_torrent, ZV_STATUS_STREAM_STARTED);
    }
}

void ZVTorrentViewers::streamClosed()
{
    if (m_streams > 0)
        --m_streams;
    if (m_torrent.m_host != nullptr)
        m_torrent.m_host->finishedStreaming(&m_torrent);
    updatePriority();
    if (m_torrent.m_suspendUntilStreamed) {
        if (m_torrent.m_downloader)
            m_torrent.m_downloader->suspend();
        if (m_torrent.m_listener)
            m_torrent.m_listener->onStatusUpdate(m_torrent, ZV_STATUS_STREAM_CLOSED);
    }
}

void ZVTorrentViewers::updatePriority()
{
    ZVNetCore* core = m_torrent.m_netCore;
    ZVConnQueue* queue = core != nullptr ? core->getConnQueue() : nullptr;
    if (queue == nullptr)
        return;
    const unsigned int p = (!m_viewers.empty() || m_streams > 0) ? 1 : 0;
    if (p != m_priority) {
        m_priority = p;
        queue->setPriority(&m_torrent, static_cast<ZVConnQueue::Priority>(p));
    }
}

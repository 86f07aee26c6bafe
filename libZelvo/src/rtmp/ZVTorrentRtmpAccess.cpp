#include "ZVTorrentRtmpAccess.h"

#include <boost/make_shared.hpp>

#include "ZVLog.h"
#include "ZVRtmpConn.h"
#include "ZVRtmpConnListener.h"
#include "ZVRtmpFlvManager.h"
#include "ZVRtmpLiveManager.h"
#include "ZVRtmpMp4Manager.h"
#include "ZVStorageManager.h"
#include "ZVStreamTransfer.h"
#include "ZVTorrent.h"
#include "ZVTorrentPieceSource.h"
#include "ZVTransferViewer.h"

// An adopted connection as its transfer sees it. The transfer owns this,
// this owns the connection.
class ZVTorrentRtmpViewer : public ZVTransferViewer {
public:
    // holder: whoever listened to the connection before the transfer did.
    ZVTorrentRtmpViewer(const boost::shared_ptr<ZVRtmpConn>& conn,
                        const boost::shared_ptr<ZVRtmpConnListener>& holder)
        : m_conn(conn), m_holder(holder)
    {
    }
    void notifyStream(unsigned int piece) override { m_conn->notifyStream(piece); }
    void notifyEndPiece(unsigned int piece) override { m_conn->notifyEndPiece(piece); }
    void gotTracker() override { m_conn->gotTracker(); }
    bool waitingForPieces() override { return m_conn->waitingForPieces(); }
    void streamEnded() override { m_conn->endOfStream("the live stream gives no more pieces"); }
    void transferStopping() override
    {
        // The holder keeps the connection while it writes the end; without
        // one it goes with this viewer, the end cut short by the close.
        if (m_holder && !m_holder->takeBack(m_conn))
            ZVLOG_OBJ_DEBUG(this, "nobody takes connection 0x%08x back", ZVLog_ptrId(m_conn.get()));
        m_holder.reset();
        m_conn->endOfStream("its transfer stopped");
        m_conn->leaveTransfer();
    }
    ZVRtmpConn& rtmpConn() override { return *m_conn; }

private:
    boost::shared_ptr<ZVRtmpConn> m_conn;
    boost::shared_ptr<ZVRtmpConnListener> m_holder;
};

// An adopted connection's reports, to the transfer that keeps its viewer.
// The connection owns this; it names the connection, never the viewer,
// which may already be going when the connection's destructor reports.
class ZVTorrentRtmpViewerListener : public ZVRtmpConnListener {
public:
    explicit ZVTorrentRtmpViewerListener(ZVStreamTransfer& transfer) : m_transfer(transfer) {}
    void onClosing(ZVRtmpConn& conn) override { m_transfer.viewerClosing(conn); }
    void onClose(ZVRtmpConn& conn) override { m_transfer.viewerClosed(conn); }

private:
    ZVStreamTransfer& m_transfer;
};

ZVStreamTransfer& ZVTorrentRtmpAccess::streams(ZVTorrent* torrent)
{
    return *torrent;
}

int64_t ZVTorrentRtmpAccess::getLastPlayTime(ZVTorrent* torrent)
{
    return streams(torrent).getLastPlayTime();
}

ZVResult ZVTorrentRtmpAccess::addConn(ZVTorrent* torrent, boost::shared_ptr<ZVRtmpConn>& conn)
{
    ZVStreamTransfer& transfer = streams(torrent);
    const boost::shared_ptr<ZVRtmpConnListener> holder = conn->getListener();
    conn->setListener(boost::make_shared<ZVTorrentRtmpViewerListener>(transfer));
    const ZVResult added = transfer.addConn(boost::make_shared<ZVTorrentRtmpViewer>(conn, holder));
    // Refused, it stays with its holder, who must hear of it again.
    if (added != ZV_OK)
        conn->setListener(holder);
    return added;
}

bool ZVTorrentRtmpAccess::encryptsOnDisk(ZVTorrent* torrent)
{
    return streams(torrent).getStorageFlag();
}

std::vector<char> ZVTorrentRtmpAccess::getEncStart(ZVTorrent* torrent)
{
    return streams(torrent).getEncStart();
}

ZVResult ZVTorrentRtmpAccess::checkKey(ZVTorrent* torrent, ZVStreamEncrypter* encrypter)
{
    return streams(torrent).checkKey(encrypter);
}

bool ZVTorrentRtmpAccess::isLive(ZVTorrent* torrent)
{
    return streams(torrent).isLive();
}

bool ZVTorrentRtmpAccess::liveStreamEnded(ZVTorrent* torrent)
{
    return streams(torrent).liveStreamEnded();
}

uint64_t ZVTorrentRtmpAccess::getTotalSize(ZVTorrent* torrent)
{
    return streams(torrent).getTotalSize();
}

ZVDiskWork* ZVTorrentRtmpAccess::getDiskWork(ZVTorrent* torrent)
{
    return streams(torrent).getStorageManager();
}

boost::shared_ptr<ZVRtmpMediaManager>
ZVTorrentRtmpAccess::createMediaManager(const std::string& mimeType, ZVNetCore& core, ZVTorrent* torrent,
                                        ZVStreamEncrypter* decrypter, const ZVRtmpLiveStart& live,
                                        const boost::shared_ptr<ZVRtmpMediaManagerListener>& listener)
{
    ZVStreamTransfer& transfer = streams(torrent);
    if (mimeType == "video/x-flv")
        return boost::make_shared<ZVRtmpFlvManager>(core, boost::make_shared<ZVTorrentPieceSource>(transfer, decrypter),
                                                    listener);
    if (mimeType == "video/mp4")
        return boost::make_shared<ZVRtmpMp4Manager>(core, boost::make_shared<ZVTorrentPieceSource>(transfer, decrypter),
                                                    listener);
    // A live manager plays only a live layout's pieces (and its timing,
    // which only the transfer itself has); a package is no stream.
    if (mimeType == "video/x-zelvo-live" && transfer.isLive())
        return boost::make_shared<ZVRtmpLiveManager>(core, *torrent, decrypter, live.fromLiveEnd, live.startOffset,
                                                     live.noDuration, listener);
    ZVLOG_OBJ_INFO(this, "no media manager for %s in this build", mimeType.c_str());
    return boost::shared_ptr<ZVRtmpMediaManager>();
}

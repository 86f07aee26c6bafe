#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "ZVBuf.h"
#include "ZVPeerType.h"
#include "ZVPeerTypeMap.h"
#include "ZVResult.h"
#include "ZVTimeSeries.h"

class ZVConnMan;
class ZVDownload;
class ZVDownloadListener;
class ZVPeerConn;
class ZVLivePeerWatcher;
class ZVPieceManager;
class ZVRequest;
class ZVStorage;
class ZVSwarmTransfer;

// The download side of one transfer: owns the piece manager, knows every
// source's download, turns arrived blocks into storage writes, blames the
// sole sender of a piece that fails its check and reports finished pieces.
// Core thread, except the downloaded-byte count and the figures the
// engine's getters read (under the mutex, or atomic).
class ZVDownloader : private boost::noncopyable {
public:
    // window: pieces from the sequential start that the swarm strategy
    // fetches first (4 for transfers started sequential, else 0).
    ZVDownloader(ZVStorage& storage, ZVConnMan& connMan, const boost::shared_ptr<ZVDownloadListener>& listener,
                 unsigned int window, ZVSwarmTransfer& torrent);
    ~ZVDownloader();

    // A source joins once its connection is established; it leaves from
    // its download's disconnected().
    void newConnection(uint32_t peerIpv4, ZVDownload* download);
    void lostPeer(ZVDownload* download);
    // owner: see ZVStorage::onBlockArrived.
    ZVResult onBlockArrived(const ZVRequest& request, const char* data, unsigned int length, ZVPeerConn* conn,
                            ZVPeerType type, ZVBuf* owner = nullptr);
    // The storage verified and wrote the piece.
    void pieceCompleted(unsigned int piece);
    // The storage's check of a complete piece failed (on a disk thread; the
    // verdict comes later than the piece's last block): the sole sender of
    // the whole piece gets an offence and is disconnected once banned, the
    // piece is asked for again.
    void pieceCheckFailed(unsigned int piece);
    // The storage could not write the piece (a full disk): its blocks are
    // asked for again, or the transfer would never complete.
    void pieceWriteFailed(unsigned int piece);
    void lostRequest(const ZVRequest& request);
    void sendCancelsForPiece(unsigned int piece);
    // Lets every source refill its pipeline: requests were freed elsewhere.
    void restartRequests();
    void gotGoodBytes(unsigned int n);
    void gotLineBytes(unsigned long n);

    unsigned int getNumPieces() const;
    unsigned int getNumAbsent() const;
    unsigned int countUnchoked() const;
    float meanSpeed();
    unsigned int fastPeerCount();
    int getSecondsLeft();
    void notifyPeerProgress(unsigned int perMille);
    bool bursting() const;
    bool shouldBurstPiece(unsigned int piece) const;

    void setSequential(bool on);
    void setSequentialStartPiece(unsigned int piece, bool burst);
    unsigned int getSequentialStartPiece() const;
    void suspend();
    void resume();
    bool isSuspended() const { return m_suspended; }
    void forgetBelow(unsigned int piece);
    void updateDivisor();
    // A live peer joins or leaves the questions for piece sizes.
    void enableLive(ZVDownload* download, bool on);
    bool isZelvoTorrent() const;

    ZVPieceManager& getPieceManager() { return *m_pieceManager; }
    ZVStorage& getStorage() { return m_storage; }
    ZVSwarmTransfer& getTorrent() { return m_torrent; }
    ZVConnMan& getConnMan() { return m_connMan; }
    const std::list<ZVDownload*>& getDownloads() const { return m_downloads; }

    // Any thread.
    uint64_t getDownloaded() const;
    uint64_t safeGetDownloaded() const { return getDownloaded(); }
    unsigned int getRate() const { return m_rateFigure.load(); }
    unsigned int getTimeRemaining() const { return m_timeRemaining.load(); }
    unsigned int getPctAvailableOnPeers() const { return m_pctAvailable.load(); }

private:
    void refreshFigures();

    std::list<ZVDownload*> m_downloads;
    ZVStorage& m_storage;
    boost::shared_ptr<ZVDownloadListener> m_listener;
    uint64_t m_downloaded;
    ZVTimeSeries m_shortRate;
    ZVTimeSeries m_longRate;
    uint64_t m_lineBytes;
    // Who sent the blocks of a piece that is not yet complete, and how many
    // new bytes came from each kind of peer. Only pieces under way have an
    // entry: a live stream's pieces go on for ever.
    struct Contribution {
        uint8_t state = 0;
        std::vector<char> pid;  // the one contributor's, while there is one
        std::string banName;    // and its ban name and name, for the verdict
        std::string name;
        ZVPeerTypeMap bytes;
    };
    std::map<unsigned int, Contribution> m_contributions;
    ZVConnMan& m_connMan;
    boost::shared_ptr<ZVPieceManager> m_pieceManager;
    boost::shared_ptr<ZVLivePeerWatcher> m_layoutFiller;
    ZVSwarmTransfer& m_torrent;
    mutable boost::mutex m_mutex;
    bool m_suspended;
    std::atomic<unsigned int> m_rateFigure;
    std::atomic<unsigned int> m_timeRemaining;
    std::atomic<unsigned int> m_pctAvailable;
};

#pragma once

#include <atomic>
#include <cstdint>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

class ZVConnMan;
class ZVDownloadListener;
class ZVStorage;
class ZVTorrent;

// The download coordinator of one transfer: requests, arriving blocks, the
// pieces they complete. Core thread, except the figures that the engine's
// getters read from the client thread (atomic or under the byte-count mutex).
class ZVDownloader : private boost::noncopyable {
public:
    // mode: 4 for sequential transfers, 0 otherwise.
    ZVDownloader(ZVStorage& storage, ZVConnMan& connMan, const boost::shared_ptr<ZVDownloadListener>& listener,
                 unsigned int mode, ZVTorrent* torrent);
    ~ZVDownloader();

    void setSequential(bool on) { m_sequential = on; }
    bool getSequential() const { return m_sequential; }
    void setSequentialStartPiece(unsigned int piece, bool burst);
    unsigned int getSequentialStartPiece() const { return m_sequentialStartPiece; }
    void suspend() { m_suspended = true; }
    void resume() { m_suspended = false; }
    bool isSuspended() const { return m_suspended; }
    void pieceCompleted(unsigned int index);
    bool shouldBurstPiece(unsigned int piece) const;
    void forgetBelow(unsigned int piece);

    // Any thread.
    uint64_t getDownloaded() const;
    unsigned int getRate() const { return m_rate.load(); }
    unsigned int getTimeRemaining() const { return m_timeRemaining.load(); }
    unsigned int getPctAvailableOnPeers() const { return m_pctAvailable.load(); }

private:
    ZVStorage& m_storage;
    ZVConnMan& m_connMan;
    boost::shared_ptr<ZVDownloadListener> m_listener;
    ZVTorrent* m_torrent;
    unsigned int m_mode;
    bool m_sequential;
    unsigned int m_sequentialStartPiece;
    bool m_suspended;
    mutable boost::mutex m_mutex;
    uint64_t m_downloaded;
    std::atomic<unsigned int> m_rate;
    std::atomic<unsigned int> m_timeRemaining;
    std::atomic<unsigned int> m_pctAvailable;
};

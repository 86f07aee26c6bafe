#pragma once

#include <cstdint>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVResult.h"

class ZVChoker;
class ZVDiskWork;
class ZVPeerConn;
class ZVPieceView;
class ZVRequest;
class ZVTimeSeries;
class ZVUploadReader;

// The serving half of one peer connection: the peer's interest, our choking,
// the checks of its requests and cancels, and the connection's upload rate.
// Core thread only.
class ZVUpload : private boost::noncopyable {
public:
    // A request asks for at most this many bytes.
    static constexpr unsigned int MAX_REQUEST_BYTES = 1024000;
    // Requests a connection may have waiting for the disk at once (the
    // extended handshake's "reqq" says so); more are dropped, so a flooding
    // peer cannot grow our memory (a queued request is a small object, not
    // its block). A peer that pipelines past it is choked and unchoked once
    // its accepted requests are served, which tells it that the dropped ones
    // are gone and makes it ask again at once. transmission asks for at most
    // "reqq" blocks a second: 512 held it to 8 MiB/s.
    static constexpr std::size_t MAX_QUEUED_REQUESTS = 2048;

    ZVUpload(ZVPeerConn& conn, ZVPieceView& pieces, ZVDiskWork& diskWork, ZVUploadReader& uploadReader,
             ZVChoker& choker);
    // Ends every read and disk operation of the connection.
    ~ZVUpload();

    void gotInterested();
    void gotNotInterested();
    void markChoked();
    void markUnChoked(uint32_t value);
    ZVResult checkBlock(const ZVRequest& request);
    // ZV_FAILURE for a request the connection must not survive; a request
    // that is merely unwanted (not interested, choked, too many queued) is
    // dropped with ZV_OK.
    ZVResult gotRequest(const ZVRequest& request);
    ZVResult gotCancel(const ZVRequest& request);
    // True once when requests were dropped and everything accepted before
    // has left: the connection then sends a choke and an unchoke.
    bool takeRequeueDue();
    // Requests dropped since the last requeue.
    std::size_t droppedRequests() const { return m_dropped; }
    void sentSocketBytes(unsigned long n);
    int64_t getRate();

    bool isInterested() const { return m_interested; }
    bool isChoked() const { return m_choked; }
    uint32_t getUnchokeValue() const { return m_unchokeValue; }

private:
    bool m_interested;
    bool m_choked;
    ZVPeerConn& m_conn;
    ZVChoker& m_choker;
    ZVPieceView& m_pieces;
    ZVDiskWork& m_diskWork;
    ZVUploadReader& m_uploadReader;
    uint32_t m_unchokeValue;
    boost::shared_ptr<ZVTimeSeries> m_rate;
    std::size_t m_dropped;
};

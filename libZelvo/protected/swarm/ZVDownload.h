#pragma once

#include <algorithm>
#include <cstdint>
#include <list>
#include <unordered_map>

#include <boost/dynamic_bitset.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVPeerType.h"
#include "ZVRequest.h"
#include "ZVResult.h"
#include "ZVTimeSeries.h"

class ZVBuf;
class ZVDownloader;
class ZVPeerConn;
class ZVStorage;

// The fetching half of one peer connection: what the peer has, whether it
// chokes us, and the pipeline of requests outstanding at it. Any source of
// blocks (a swarm peer, an HTTP/CDN source) drives one: it reports have
// sets, chokes and arrived blocks, and sends what startNewRequests asks of
// its connection. Core thread only.
class ZVDownload : private boost::noncopyable {
public:
    typedef std::list<boost::shared_ptr<ZVRequest> > RequestList;

    // Past the transfer's sane high piece, a live have this far ahead is
    // refused: one message must not grow the piece tables without bound.
    static constexpr uint32_t LIVE_HAVE_MARGIN = 4096;
    static constexpr uint32_t SNUB_MS = 30000;
    static constexpr uint32_t ZELVO_BLOCK_SIZE = 65536;
    // Other clients (aria2 among them) refuse requests above 16 KiB.
    static constexpr uint32_t PLAIN_BLOCK_SIZE = 16384;

    ZVDownload(ZVPeerConn& conn, ZVDownloader& downloader);
    virtual ~ZVDownload();

    virtual ZVResult gotBlock(const ZVRequest& request, const char* data, unsigned int length, ZVPeerType type);
    // Storage's place for a block in the pipeline (see ZVStorage::blockPlace);
    // empty for one we did not ask for.
    boost::shared_ptr<ZVBuf> blockPlace(const ZVRequest& request, unsigned int length, uint32_t* offset);
    virtual void onBodyBytes(unsigned long n);
    virtual bool forCDN() const { return false; }
    // 0 not yet known, 1 slow, 2 fast.
    virtual unsigned int runningSpeed();
    virtual unsigned int preferredBlockSize() { return m_preferredBlockSize; }
    virtual unsigned int maxOutstandingRequests();
    virtual void startNewRequests();
    virtual void deadRequest(const ZVRequest&) {}
    virtual ZVResult gotLowIndex(unsigned int index);
    virtual bool holdForBatch(unsigned int max, unsigned int outstanding);
    virtual bool amInteresting();

    ZVResult gotHave(unsigned int index);
    ZVResult gotBitField(const char* bytes, unsigned int length);
    ZVResult gotHaveAll();
    void gotChoke();
    void gotUnchoke();
    // From the connection's destructor: the peer's pieces and requests go.
    void disconnected();
    void cancelPiece(unsigned int piece);
    void lostAllRequests();

    bool has(unsigned int piece) const { return piece < m_have.size() && m_have[piece]; }
    bool isSeed() const { return m_have.all(); }
    bool isSnubbed() const;
    uint64_t getRate();
    unsigned int getNumHave() const { return static_cast<unsigned int>(m_have.count()); }
    const boost::dynamic_bitset<>& getHave() const { return m_have; }
    bool amInterested() const { return m_interested; }
    bool amChoked() const { return m_choked; }
    const RequestList& getRequests() const { return m_requests; }
    RequestList::iterator findRequest(const ZVRequest& r);
    void setSequential(bool on) { m_sequential = on; }
    // A peer's own wish; plain transfers keep their 16 KiB blocks.
    void setPreferredBlockSize(unsigned int size);
    ZVDownloader& getDownloader() { return m_downloader; }
    ZVPeerConn& getConn() { return m_conn; }
    ZVStorage& getStorage();

    // Bytes asked for and not yet received from one peer, at most.
    static const unsigned int MAX_PIPELINE_BYTES = 8u << 20;

    // The pipeline depth for a measured rate: about four seconds of blocks
    // in flight plus two, at most MAX_PIPELINE_BYTES and maxRequests.
    static unsigned int pipelineDepth(double bytesPerSecond, unsigned int blockSize, bool sequential,
                                      unsigned int maxRequests);
    // Requests go out in batches of a quarter of the pipeline (2 at least).
    // Refilling only below half left a sender that answers in timed rounds
    // an average of three quarters of the pipeline to answer.
    static bool batchHeld(unsigned int max, unsigned int outstanding)
    {
        const unsigned int room = max > outstanding ? max - outstanding : 0;
        return outstanding >= 2 && room < std::max(2u, max / 4);
    }

protected:
    // gotBlock's work. A block that fills its piece may hand storage the
    // buffer that holds exactly its bytes (owner), which storage then takes
    // instead of a copy, leaving owner empty.
    ZVResult deliverBlock(const ZVRequest& request, const char* data, unsigned int length, ZVPeerType type,
                          ZVBuf* owner);
    // Mirrors a change of the have set in the piece manager and reports a
    // change of the swarm's availability.
    void applyHave(const boost::dynamic_bitset<>& newHave);
    void notifyProgress(uint32_t before);

    // The pipeline changes only through these, which keep its index.
    void addRequest(const boost::shared_ptr<ZVRequest>& r);
    RequestList::iterator eraseRequest(RequestList::iterator it);
    void clearRequests();

    bool m_choked;
    bool m_interested;
    RequestList m_requests;
    // m_requests by (piece, first offset or unit): every generated request
    // and every arrived block looks itself up, and a deep pipeline made a
    // scan of the list a large share of a fast download's time.
    std::unordered_multimap<uint64_t, RequestList::iterator> m_requestIndex;
    ZVTimeSeries m_rate;
    ZVDownloader& m_downloader;
    boost::dynamic_bitset<> m_have;
    unsigned int m_lowIndex;
    ZVPeerConn& m_conn;
    uint32_t m_lastBlockTime;
    unsigned int m_preferredBlockSize;
    bool m_sequential;
    unsigned int m_blocksSinceUnchoke;
    bool m_gone;
};

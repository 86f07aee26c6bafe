#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "ZVBuf.h"
#include "ZVResult.h"
#include "ZVUploadReaderOwner.h"

class ZVKillFlag;
class ZVPeerConn;
class ZVRequest;
class ZVStorageManager;
class ZVStorageOp;
class ZVStorageReadOp;

// Turns the accepted block requests of all connections of one group (local
// network or internet) into disk reads, round-robin between connections,
// with at most six reads of one connection in flight or ready at a time;
// completed reads wait in the ready list for the group's rate limiter, one
// entry per block. One read takes a connection's consecutive pending blocks
// of a piece, up to MAX_READ_BYTES: peers ask for a piece block after block,
// and a round trip to the disk thread costs far more than the bytes it
// reads. Core thread only, except for the deliveries that disk threads post
// back.
//
// The group's connections share a budget of SHARED_READS reads. Six in all
// kept only six connections moving however many transfers were served: each
// waits on its own socket to drain, so with hundreds of transfers to one
// machine the links sat idle beside six busy ones. The budget keeps the
// memory held for uploads bounded (SHARED_READS x MAX_READ_BYTES per group)
// whatever the number of transfers and connections.
class ZVUploadReader : private boost::noncopyable {
public:
    // Reads of one connection in flight or ready.
    static const unsigned int MAX_READS = 6;
    // Reads of all connections of the group.
    static const unsigned int SHARED_READS = 32;
    static const uint32_t MAX_READ_BYTES = 256 * 1024;

    class ReqSpec {
    public:
        ReqSpec(ZVPeerConn* conn, const boost::shared_ptr<ZVRequest>& request) : m_conn(conn), m_request(request) {}
        ReqSpec(ZVPeerConn* conn, const ZVRequest& request);
        bool operator<(const ReqSpec& other) const;
        bool operator==(const ReqSpec& other) const;

        ZVPeerConn* m_conn;
        boost::shared_ptr<ZVRequest> m_request;
    };

    class ReqReadStatus {
    public:
        explicit ReqReadStatus(const ReqSpec& spec)
            : m_spec(spec), m_killed(false), m_result(ZV_OK), m_begin(0), m_length(WHOLE), m_read(0) {}
        bool operator<(const ReqReadStatus& other) const { return m_spec < other.m_spec; }
        bool operator==(const ReqReadStatus& other) const { return m_spec == other.m_spec; }

        // The block's bytes: [m_begin, m_begin + size()) of m_data, which
        // may hold the blocks next to it too (one read, shared).
        const char* bytes() const { return m_data->data + m_begin; }
        uint32_t size() const { return m_length == WHOLE ? m_data->length - m_begin : m_length; }

        static const uint32_t WHOLE = 0xFFFFFFFFu;
        ReqSpec m_spec;
        // Not part of the order, so changed in place inside the set.
        mutable bool m_killed;
        mutable boost::shared_ptr<ZVBuf> m_data;
        mutable ZVResult m_result;
        mutable uint32_t m_begin;
        mutable uint32_t m_length;
        // The read that carries the block.
        mutable uint64_t m_read;
    };

    // The owner is the core thread, which outlives the reader. sharedReads:
    // the group's budget (tests narrow it to watch the turns).
    ZVUploadReader(ZVUploadReaderOwner* coreThread, bool local, unsigned int sharedReads = SHARED_READS);
    // Reads still on the disk threads deliver nowhere afterwards.
    virtual ~ZVUploadReader();

    void addConnection(ZVPeerConn* conn);
    void addRequest(ZVPeerConn* conn, const ZVRequest& request);
    void removeRequest(ZVPeerConn* conn, const ZVRequest& request);
    // The rate limiter's take of one ready entry: that very entry leaves the
    // list (removeRequest would first look through the pending requests).
    void takeReady(std::list<ReqReadStatus>::const_iterator entry);
    void removeConnection(ZVPeerConn* conn);
    void fillReqs();

    // Read by the rate limiter, which takes an entry with removeRequest.
    const std::list<ReqReadStatus>& getReady() const { return m_ready; }
    // Reads on the disk threads (each may carry several blocks).
    std::size_t inFlightCount() const { return m_readsInFlight; }
    // Reads in flight or with blocks still ready: what the budget counts.
    std::size_t heldCount() const { return m_held.size(); }
    std::size_t pendingCount() const;
    // The connection has a request pending, in flight or ready here.
    bool holdsRequestsOf(ZVPeerConn* conn) const;

    ZVUploadReaderOwner* m_coreThread;
    std::list<ZVPeerConn*> m_connections;
    std::map<ZVPeerConn*, std::list<boost::shared_ptr<ZVRequest> > > m_pending;
    std::set<ReqReadStatus> m_inFlight;
    std::list<ReqReadStatus> m_ready;
    bool m_local;

private:
    // One block of a read: its request and where its bytes start in the read.
    struct Part {
        ReqSpec m_spec;
        uint32_t m_offset;
        uint32_t m_length;
    };
    typedef std::vector<Part> Parts;

    // Where a connection stands in the turns. m_order is its place in
    // m_connections as a number, so that the first connection able to start
    // a read is found without walking past the idle ones.
    struct Place {
        std::list<ZVPeerConn*>::iterator m_at;
        int64_t m_order;
        unsigned int m_held;
        uint64_t m_serial;
    };
    // A read counts against the budget (and its connection's six) until the
    // last of its blocks is gone.
    struct Held {
        unsigned int m_blocks;
        ZVPeerConn* m_conn;
        uint64_t m_serial;
    };

    void fillOneReq();
    // Lists the connection among those able to start a read, or takes it off.
    void refresh(ZVPeerConn* conn, Place& place);
    void startRead(ZVPeerConn* conn, std::list<boost::shared_ptr<ZVRequest> >& pending);
    void killOneReq(ZVPeerConn* conn, const ZVRequest& request);
    void onDelivery(uint64_t read, const Parts& parts, const boost::shared_ptr<ZVBuf>& data, ZVResult result);
    // A block of the read left flight or the ready list for good.
    void release(uint64_t read);
    void dispatchStarted();
    // Any thread: hands a read's outcome to the core thread.
    void deliverResult(uint64_t read, const Parts& parts, const boost::shared_ptr<ZVBuf>& data, ZVResult result);
    void deliverArrived();
    static void onRead(const boost::shared_ptr<ZVKillFlag>& alive, ZVUploadReader* reader, uint64_t read,
                       const Parts& parts, const boost::shared_ptr<ZVStorageReadOp>& op,
                       const boost::shared_ptr<ZVBuf>& data, ZVResult result);

    // Set by the destructor; read completions check it before they post.
    boost::shared_ptr<ZVKillFlag> m_alive;

    // Reads started by one burst of core-thread work go to the disk threads
    // together, once that work is done; results that come back while the
    // core is busy are handed over in one post. Each cross-thread hand-off
    // costs a wake-up, which on a loaded machine dwarfs a 16 KiB read.
    struct Arrival {
        uint64_t m_read;
        Parts m_parts;
        boost::shared_ptr<ZVBuf> m_data;
        ZVResult m_result;
    };
    std::map<uint64_t, Held> m_held;
    unsigned int m_sharedReads;
    std::unordered_map<ZVPeerConn*, Place> m_places;
    // Connections with pending requests and fewer than MAX_READS reads, by
    // their place in the turns.
    std::set<std::pair<int64_t, ZVPeerConn*> > m_servable;
    int64_t m_frontOrder;
    int64_t m_backOrder;
    uint64_t m_nextSerial;
    uint64_t m_nextRead;
    std::size_t m_readsInFlight;
    std::vector<std::pair<ZVStorageManager*, boost::shared_ptr<ZVStorageOp> > > m_toDispatch;
    bool m_dispatchPosted;
    boost::mutex m_arrivalLock;
    std::vector<Arrival> m_arrivals;
    bool m_arrivalPosted;
};

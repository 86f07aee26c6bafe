#pragma once

#include <list>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "ZVBuf.h"
#include "ZVResult.h"

class ZVCoreThread;
class ZVKillFlag;
class ZVPeerConn;
class ZVRequest;
class ZVStorageManager;
class ZVStorageOp;
class ZVStorageReadOp;

// Turns the accepted block requests of all connections of one group (local
// network or internet) into disk reads, round-robin between connections,
// with at most six reads in flight or ready at a time; completed reads wait
// in the ready list for the group's rate limiter. Core thread only, except
// for the deliveries that disk threads post back.
class ZVUploadReader : private boost::noncopyable {
public:
    static const unsigned int MAX_READS = 6;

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
        explicit ReqReadStatus(const ReqSpec& spec) : m_spec(spec), m_killed(false), m_result(ZV_OK) {}
        bool operator<(const ReqReadStatus& other) const { return m_spec < other.m_spec; }
        bool operator==(const ReqReadStatus& other) const { return m_spec == other.m_spec; }

        ReqSpec m_spec;
        // Not part of the order, so changed in place inside the set.
        mutable bool m_killed;
        mutable boost::shared_ptr<ZVBuf> m_data;
        mutable ZVResult m_result;
    };

    ZVUploadReader(ZVCoreThread* coreThread, bool local);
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
    // Any thread: hands a read's outcome to the core thread.
    void deliverResult(const ReqSpec& spec, const boost::shared_ptr<ZVBuf>& data, ZVResult result);

    // Read by the rate limiter, which takes an entry with removeRequest.
    const std::list<ReqReadStatus>& getReady() const { return m_ready; }
    std::size_t inFlightCount() const { return m_inFlight.size(); }
    std::size_t pendingCount() const;

    ZVCoreThread* m_coreThread;
    std::list<ZVPeerConn*> m_connections;
    std::map<ZVPeerConn*, std::list<boost::shared_ptr<ZVRequest> > > m_pending;
    std::set<ReqReadStatus> m_inFlight;
    std::list<ReqReadStatus> m_ready;
    bool m_local;

private:
    void fillOneReq();
    void startReq(ZVPeerConn* conn, const boost::shared_ptr<ZVRequest>& request);
    void killOneReq(ZVPeerConn* conn, const ZVRequest& request);
    void onDelivery(const ReqSpec& spec, const boost::shared_ptr<ZVBuf>& data, ZVResult result);
    void dispatchStarted();
    void deliverArrived();
    static void onRead(const boost::shared_ptr<ZVKillFlag>& alive, ZVUploadReader* reader, const ReqSpec& spec,
                       const boost::shared_ptr<ZVStorageReadOp>& op, const boost::shared_ptr<ZVBuf>& data,
                       ZVResult result);

    // Set by the destructor; read completions check it before they post.
    boost::shared_ptr<ZVKillFlag> m_alive;

    // Reads started by one burst of core-thread work go to the disk threads
    // together, once that work is done; results that come back while the
    // core is busy are handed over in one post. Each cross-thread hand-off
    // costs a wake-up, which on a loaded machine dwarfs a 16 KiB read.
    struct Arrival {
        ReqSpec m_spec;
        boost::shared_ptr<ZVBuf> m_data;
        ZVResult m_result;
    };
    std::vector<std::pair<ZVStorageManager*, boost::shared_ptr<ZVStorageOp> > > m_toDispatch;
    bool m_dispatchPosted;
    boost::mutex m_arrivalLock;
    std::vector<Arrival> m_arrivals;
    bool m_arrivalPosted;
};

/*
 * Reads requested blocks from storage for the connections of one group, local or remote, and keeps
 * the data until it is collected. A request moves from m_pending to m_inFlight when its read
 * starts and to m_ready when the data arrives; fillReqs refills from m_pending whenever a slot may
 * have come free. Completions arrive on a disk thread, which touches only m_arrivals and
 * m_arrivalPosted under m_arrivalLock, and a scheduled task then moves them into the other lists.
 */
#include "ZVUploadReader.h"

#include <cstdint>

#include <boost/bind/bind.hpp>

#include "ZVBlock.h"
#include "ZVConnMan.h"
#include "ZVCoreThread.h"
#include "ZVKillFlag.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVPeerConn.h"
#include "ZVRequest.h"
#include "ZVStorage.h"
#include "ZVStorageManager.h"
#include "ZVStorageReadOp.h"
#include "ZVTorrent.h"
#include "ZVUploadListener.h"

ZVUploadReader::ReqSpec::ReqSpec(ZVPeerConn* conn, const ZVRequest& request)
    : m_conn(conn), m_request(request.newCopy())
{
}

// The connection is compared first, so all entries of one connection lie next to each other in
// m_inFlight; removeConnection walks that run. std::less is used because plain < on unrelated
// pointers gives no guaranteed order.
bool ZVUploadReader::ReqSpec::operator<(const ReqSpec& other) const
{
    if (m_conn != other.m_conn)
        return std::less<ZVPeerConn*>()(m_conn, other.m_conn);
    return *m_request < *other.m_request;
}

bool ZVUploadReader::ReqSpec::operator==(const ReqSpec& other) const
{
    return m_conn == other.m_conn && *m_request == *other.m_request;
}

ZVUploadReader::ZVUploadReader(ZVCoreThread* coreThread, bool local)
    : m_coreThread(coreThread), m_local(local), m_alive(new ZVKillFlag()), m_dispatchPosted(false),
      m_arrivalPosted(false)
{
}

// The flag must be set before unschedule: a completion that passed the check afterwards could post
// a new task holding a dead pointer.
ZVUploadReader::~ZVUploadReader()
{
    // Waits for a completion that is posting right now; later ones see the flag.
    m_alive->set();
    m_coreThread->getNetCore().unschedule(this, false);
    // Held reads still run, only to leave the manager's table; their
    // completions see the flag.
    dispatchStarted();
}

// Counts only requests whose read has not started; those in flight or ready are left out.
std::size_t ZVUploadReader::pendingCount() const
{
    std::size_t n = 0;
    for (const auto& e : m_pending)
        n += e.second.size();
    return n;
}

// A connection already listed keeps its place. A new one goes to the front and is therefore the
// first that fillOneReq looks at.
void ZVUploadReader::addConnection(ZVPeerConn* conn)
{
    for (ZVPeerConn* c : m_connections)
        if (c == conn)
            return;
    ZVLOG_DEBUG("Adding connection to %s to %s group", conn->getPeerAddr().to_string().c_str(),
                m_local ? "local" : "remote");
    m_connections.push_front(conn);
}

// Add the connection first: fillOneReq finds work only through m_connections and clears the queues
// when no listed connection has any.
void ZVUploadReader::addRequest(ZVPeerConn* conn, const ZVRequest& request)
{
    m_pending[conn].push_back(boost::shared_ptr<ZVRequest>(request.newCopy()));
    fillReqs();
}

void ZVUploadReader::removeRequest(ZVPeerConn* conn, const ZVRequest& request)
{
    killOneReq(conn, request);
    fillReqs();
}

// The entry must point into m_ready and is dead after the call. Erasing it frees a slot, so the
// next read can start at once.
void ZVUploadReader::takeReady(std::list<ReqReadStatus>::const_iterator entry)
{
    m_ready.erase(entry);
    fillReqs();
}

// Drops what is queued or ready straight away. A running read is only marked, and its entry keeps
// its slot until the completion arrives; onDelivery then discards the data without touching the
// connection pointer.
void ZVUploadReader::removeConnection(ZVPeerConn* conn)
{
    m_pending.erase(conn);
    for (std::list<ReqReadStatus>::iterator it = m_ready.begin(); it != m_ready.end();) {
        if (it->m_spec.m_conn == conn)
            it = m_ready.erase(it);
        else
            ++it;
    }
    // Starts at the smallest possible entry for this connection and stops at the first entry of
    // another one. This relies on no request sorting before g_lowestRequest.
    for (std::set<ReqReadStatus>::iterator it = m_inFlight.lower_bound(
             ReqReadStatus(ReqSpec(conn, ZVRequest::g_lowestRequest)));
         it != m_inFlight.end() && it->m_spec.m_conn == conn; ++it)
        it->m_killed = true;
    m_connections.remove(conn);
    fillReqs();
}

// Reads in flight and finished blocks not yet taken share the MAX_READS slots, which bounds the
// data held in memory. If nobody calls takeReady, the ready blocks fill the slots and no new read
// starts.
void ZVUploadReader::fillReqs()
{
    // Each round takes one pending request (or drops the unservable ones),
    // so the loop ends.
    while (m_inFlight.size() + m_ready.size() < MAX_READS && !m_pending.empty())
        fillOneReq();
}

// Serves connections in turn. With A and B listed in that order and two requests queued for each,
// the reads start as A1, B1, A2, B2, because the connection just served moves to the back.
void ZVUploadReader::fillOneReq()
{
    for (std::list<ZVPeerConn*>::iterator it = m_connections.begin(); it != m_connections.end(); ++it) {
        ZVPeerConn* conn = *it;
        std::map<ZVPeerConn*, std::list<boost::shared_ptr<ZVRequest> > >::iterator p = m_pending.find(conn);
        if (p == m_pending.end())
            continue;
        // The pointer is copied before pop_front so that the request outlives its list node.
        const boost::shared_ptr<ZVRequest> request = p->second.front();
        p->second.pop_front();
        if (p->second.empty())
            m_pending.erase(p);
        // Served: to the back, so the others come first next time.
        m_connections.erase(it);
        m_connections.push_back(conn);
        startReq(conn, request);
        return;
    }
    ZVLOG_ERROR("Failed to find a request to fill");
    // Requests of connections that were never added can never be served.
    m_pending.clear();
}

// A request that cannot be mapped to storage is dropped before it enters m_inFlight, so it takes
// no slot and the loop in fillReqs goes on to the next one.
void ZVUploadReader::startReq(ZVPeerConn* conn, const boost::shared_ptr<ZVRequest>& request)
{
    ZVConnMan* connMan = conn->getConnMan();
    ZVTorrent* torrent = connMan != nullptr ? connMan->getTorrent() : nullptr;
    ZVStorage* storage = torrent != nullptr ? torrent->getStorage() : nullptr;
    ZVStorageManager* manager = torrent != nullptr ? torrent->getStorageManager() : nullptr;
    if (storage == nullptr || manager == nullptr) {
        ZVLOG_OBJ_ERROR(this, "no storage for %s", request->log().c_str());
        return;
    }
    const ZVBlock block = request->blockAtSize(storage->getPieceLen(request->m_piece));
    if (block.m_length == 0xFFFFFFFFu) {
        ZVLOG_ERROR("Can't get the size for block %s", request->log().c_str());
        return;
    }
    const ReqSpec spec(conn, request);
    m_inFlight.insert(ReqReadStatus(spec));
    boost::shared_ptr<ZVRequest> held = request;
    boost::shared_ptr<ZVStorageOp> op(new ZVStorageReadOp(
        *manager, *storage, block, &held, nullptr,
        boost::bind(&ZVUploadReader::onRead, m_alive, this, spec, boost::placeholders::_1, boost::placeholders::_2,
                    boost::placeholders::_3),
        false, nullptr));
    // The operation is registered now but handed out later by dispatchStarted, so that reads
    // started in the same turn can travel together.
    manager->hold(op);
    m_toDispatch.push_back(std::make_pair(manager, op));
    // One posted task covers every read started before it runs.
    if (!m_dispatchPosted) {
        m_dispatchPosted = true;
        m_coreThread->getNetCore().schedImmediate(boost::bind(&ZVUploadReader::dispatchStarted, this), this);
    }
}

// Groups neighbouring reads of the same manager. Five reads for one manager go out as batches of
// three and two; a change of manager ends a batch early, since a batch is dispatched through a
// single manager.
void ZVUploadReader::dispatchStarted()
{
    // Three reads per task: a refill of six keeps two disk threads busy
    // (cold reads overlap) for two wake-ups instead of six.
    static const std::size_t READS_PER_TASK = 3;
    // The flag is cleared and the list swapped out before dispatching, so a read started from here
    // on posts its own task and is not added to the vector being walked.
    m_dispatchPosted = false;
    std::vector<std::pair<ZVStorageManager*, boost::shared_ptr<ZVStorageOp> > > started;
    started.swap(m_toDispatch);
    std::vector<boost::shared_ptr<ZVStorageOp> > batch;
    for (std::size_t i = 0; i < started.size(); ++i) {
        batch.push_back(started[i].second);
        const bool last = i + 1 == started.size() || started[i + 1].first != started[i].first;
        if (last || batch.size() == READS_PER_TASK) {
            started[i].first->dispatchHeld(batch);
            batch.clear();
        }
    }
}

void ZVUploadReader::onRead(const boost::shared_ptr<ZVKillFlag>& alive, ZVUploadReader* reader, const ReqSpec& spec,
                            const boost::shared_ptr<ZVStorageReadOp>&, const boost::shared_ptr<ZVBuf>& data,
                            ZVResult result)
{
    // Disk thread. The flag's lock keeps the reader from going away while
    // the delivery is posted.
    boost::recursive_mutex::scoped_lock lock(alive->mutex);
    if (alive->killed)
        return;
    reader->deliverResult(spec, data, result);
}

// Runs on the disk thread with the kill flag's mutex held. Only the first arrival posts a task;
// later ones join the list that task will collect.
void ZVUploadReader::deliverResult(const ReqSpec& spec, const boost::shared_ptr<ZVBuf>& data, ZVResult result)
{
    boost::mutex::scoped_lock lock(m_arrivalLock);
    m_arrivals.push_back(Arrival{spec, data, result});
    if (m_arrivalPosted)
        return;
    m_arrivalPosted = true;
    m_coreThread->getNetCore().sched(boost::bind(&ZVUploadReader::deliverArrived, this), 0, this);
}

void ZVUploadReader::deliverArrived()
{
    std::vector<Arrival> arrived;
    {
        // List and flag change under one lock. If the flag were cleared later, an arrival in
        // between would see a task as posted and stay in the list with nothing to deliver it. The
        // deliveries run after the lock is released, so disk threads need not wait for them.
        boost::mutex::scoped_lock lock(m_arrivalLock);
        arrived.swap(m_arrivals);
        m_arrivalPosted = false;
    }
    for (const Arrival& a : arrived)
        onDelivery(a.m_spec, a.m_data, a.m_result);
}

void ZVUploadReader::onDelivery(const ReqSpec& spec, const boost::shared_ptr<ZVBuf>& data, ZVResult result)
{
    std::set<ReqReadStatus>::iterator it = m_inFlight.find(ReqReadStatus(spec));
    if (it == m_inFlight.end()) {
        fillReqs();
        return;
    }
    // Copied because the erase below destroys the set's element.
    ReqReadStatus status = *it;
    // Out of flight before anyone hears of it: the rate limiter takes the
    // entry with removeRequest from inside uploadDataReady, which must find
    // it in the ready list, not in flight.
    m_inFlight.erase(it);
    if (!status.m_killed) {
        if (result == ZV_OK) {
            status.m_data = data;
            status.m_result = result;
            m_ready.push_back(status);
            m_coreThread->uploadDataReady(m_local);
        } else {
            // A failed read is not retried: its slot is free again and the upload listener, if
            // there is one, hears of the error.
            ZVLOG_OBJ_DEBUG(this, "read of %s failed with %d",
                        spec.m_request->log().c_str(), result);
            ZVConnMan* connMan = spec.m_conn->getConnMan();
            if (connMan != nullptr && connMan->getUploadListener())
                connMan->getUploadListener()->onIoError();
        }
    }
    fillReqs();
}

// Looks through the stages in order and stops at the first that holds the request. A queued one is
// erased, a running one is only marked and keeps its slot until its completion, and a ready one is
// removed along with its data.
void ZVUploadReader::killOneReq(ZVPeerConn* conn, const ZVRequest& request)
{
    std::map<ZVPeerConn*, std::list<boost::shared_ptr<ZVRequest> > >::iterator p = m_pending.find(conn);
    if (p != m_pending.end()) {
        for (std::list<boost::shared_ptr<ZVRequest> >::iterator it = p->second.begin(); it != p->second.end(); ++it) {
            if (**it == request) {
                p->second.erase(it);
                if (p->second.empty())
                    m_pending.erase(p);
                return;
            }
        }
    }
    const ReqReadStatus probe(ReqSpec(conn, request));
    std::set<ReqReadStatus>::iterator f = m_inFlight.find(probe);
    if (f != m_inFlight.end()) {
        f->m_killed = true;
        return;
    }
    m_ready.remove(probe);
}

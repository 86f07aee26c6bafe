/*
 * Turns the queued requests of upload connections into disk reads and passes the blocks that come
 * back to the owner through a ready list. Connections take turns: fillReqs picks the next one that
 * has requests and room, startRead merges adjoining blocks into one read, and dispatchStarted
 * hands the reads to the storage managers. Results arrive in onRead on a disk thread, wait under
 * m_arrivalLock, and are sorted out by deliverArrived and onDelivery. A read keeps its place in
 * the budget until its last block is taken, cancelled or failed, so each path that ends a block
 * has to call release. A connection must be added before its requests.
 */
#include "ZVUploadReader.h"

#include <cstdint>

#include <boost/bind/bind.hpp>

#include "ZVBlock.h"
#include "ZVConnMan.h"
#include "ZVKillFlag.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVPeerConn.h"
#include "ZVRequest.h"
#include "ZVStorage.h"
#include "ZVStorageManager.h"
#include "ZVStorageReadOp.h"
#include "ZVSwarmTransfer.h"
#include "ZVUploadListener.h"

ZVUploadReader::ReqSpec::ReqSpec(ZVPeerConn* conn, const ZVRequest& request)
    : m_conn(conn), m_request(request.newCopy())
{
}

// The connection is compared first, so the blocks of one connection lie side by side in
// m_inFlight; removeConnection walks them as one range. std::less gives unrelated pointers a
// defined order, which a bare < does not.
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

// Serials start at 1 because startRead records 0 for a connection without a place, and that must
// match no real one.
ZVUploadReader::ZVUploadReader(ZVUploadReaderOwner* coreThread, bool local, unsigned int sharedReads)
    : m_coreThread(coreThread), m_local(local), m_alive(new ZVKillFlag()), m_sharedReads(sharedReads),
      m_frontOrder(0), m_backOrder(0), m_nextSerial(1), m_nextRead(1), m_readsInFlight(0), m_dispatchPosted(false),
      m_arrivalPosted(false)
{
}

ZVUploadReader::~ZVUploadReader()
{
    // Waits for a completion that is posting right now; later ones see the flag.
    m_alive->set();
    // Posted dispatchStarted and deliverArrived tasks carry this object as their tag and would
    // otherwise run after it is gone.
    m_coreThread->getNetCore().unschedule(this, false);
    // Held reads still run, only to leave the manager's table; their
    // completions see the flag.
    dispatchStarted();
}

std::size_t ZVUploadReader::pendingCount() const
{
    std::size_t n = 0;
    for (const auto& e : m_pending)
        n += e.second.size();
    return n;
}

// Tells whether work for the connection is left at any stage: waiting, being read or ready to
// send. A cancelled block still being read counts too, until its read returns.
// ZVUpload::takeRequeueDue waits for this to turn false.
bool ZVUploadReader::holdsRequestsOf(ZVPeerConn* conn) const
{
    const auto pending = m_pending.find(conn);
    if (pending != m_pending.end() && !pending->second.empty())
        return true;
    // Both hold a few reads' blocks at most.
    for (const ReqReadStatus& r : m_inFlight)
        if (r.m_spec.m_conn == conn)
            return true;
    for (const ReqReadStatus& r : m_ready)
        if (r.m_spec.m_conn == conn)
            return true;
    return false;
}

void ZVUploadReader::addConnection(ZVPeerConn* conn)
{
    // Called for every request: a walk of the list here cost the seeder of a
    // thousand transfers a tenth of its core thread.
    if (m_places.find(conn) != m_places.end())
        return;
    ZVLOG_OBJ_DEBUG(this, "Adding connection to %s to %s group", conn->getPeerAddr().to_string().c_str(),
                m_local ? "local" : "remote");
    // A newcomer goes to the front, and its order, counted down from 0, has to say the same as its
    // position in the list. Served connections get orders counted up instead, so the two counters
    // do not hand out the same number.
    m_connections.push_front(conn);
    Place& place = m_places[conn];
    place.m_at = m_connections.begin();
    place.m_order = --m_frontOrder;
    place.m_held = 0;
    place.m_serial = m_nextSerial++;
    refresh(conn, place);
}

void ZVUploadReader::addRequest(ZVPeerConn* conn, const ZVRequest& request)
{
    const std::unordered_map<ZVPeerConn*, Place>::iterator place = m_places.find(conn);
    if (place == m_places.end()) {
        // A connection never added has no turn: its request could never be read.
        ZVLOG_OBJ_ERROR(this, "Failed to find a request to fill");
        return;
    }
    m_pending[conn].push_back(boost::shared_ptr<ZVRequest>(request.newCopy()));
    // refresh comes before fillReqs, which looks at m_servable alone and would miss the new
    // request.
    refresh(conn, place->second);
    fillReqs();
}

// Cancelling can empty the connection's queue, so its entry in m_servable is renewed before the
// next fill; a stale one would send fillOneReq after a queue that is gone. Cancelling a ready
// block can also free a place in the budget, hence the fill.
void ZVUploadReader::removeRequest(ZVPeerConn* conn, const ZVRequest& request)
{
    killOneReq(conn, request);
    const std::unordered_map<ZVPeerConn*, Place>::iterator place = m_places.find(conn);
    if (place != m_places.end())
        refresh(conn, place->second);
    fillReqs();
}

// Keeps the rule that a connection is in m_servable just while it has waiting requests and holds
// fewer than MAX_READS reads. Call it after a change to either. The old entry is found by m_order,
// so whoever changes the order must have removed the entry first, as fillOneReq does.
void ZVUploadReader::refresh(ZVPeerConn* conn, Place& place)
{
    m_servable.erase(std::make_pair(place.m_order, conn));
    const std::map<ZVPeerConn*, std::list<boost::shared_ptr<ZVRequest> > >::const_iterator p = m_pending.find(conn);
    if (p != m_pending.end() && !p->second.empty() && place.m_held < MAX_READS)
        m_servable.insert(std::make_pair(place.m_order, conn));
}

void ZVUploadReader::takeReady(std::list<ReqReadStatus>::const_iterator entry)
{
    // Copied first, since the erase destroys the entry that holds the number.
    const uint64_t read = entry->m_read;
    m_ready.erase(entry);
    release(read);
    fillReqs();
}

// Ends one block of a read. The read leaves m_held, and its connection gets the place back, when
// the last block ends: a read that merged three blocks stays in the budget through two releases
// and goes with the third.
void ZVUploadReader::release(uint64_t read)
{
    std::map<uint64_t, Held>::iterator h = m_held.find(read);
    if (h == m_held.end() || --h->second.m_blocks != 0)
        return;
    // The serial tells a connection added again at the same address from
    // the one that started the read.
    const std::unordered_map<ZVPeerConn*, Place>::iterator place = m_places.find(h->second.m_conn);
    if (place != m_places.end() && place->second.m_serial == h->second.m_serial && place->second.m_held > 0) {
        --place->second.m_held;
        refresh(h->second.m_conn, place->second);
    }
    m_held.erase(h);
}

// Waiting requests and ready blocks go at once. Blocks being read can't be recalled, so they are
// only marked, and stay in m_inFlight for onDelivery to find and release.
void ZVUploadReader::removeConnection(ZVPeerConn* conn)
{
    m_pending.erase(conn);
    for (std::list<ReqReadStatus>::iterator it = m_ready.begin(); it != m_ready.end();) {
        if (it->m_spec.m_conn == conn) {
            release(it->m_read);
            it = m_ready.erase(it);
        } else {
            ++it;
        }
    }
    for (std::set<ReqReadStatus>::iterator it = m_inFlight.lower_bound(
             ReqReadStatus(ReqSpec(conn, ZVRequest::g_lowestRequest)));
         it != m_inFlight.end() && it->m_spec.m_conn == conn; ++it)
        it->m_killed = true;
    // Its reads in flight keep their places in the budget until they return.
    const std::unordered_map<ZVPeerConn*, Place>::iterator place = m_places.find(conn);
    if (place != m_places.end()) {
        // The set entry is keyed by the order stored in the place, so it goes before the place
        // does.
        m_servable.erase(std::make_pair(place->second.m_order, conn));
        m_connections.erase(place->second.m_at);
        m_places.erase(place);
    }
    fillReqs();
}

void ZVUploadReader::fillReqs()
{
    // Each round takes one pending request (or drops the unservable ones),
    // so the loop ends.
    while (m_held.size() < m_sharedReads && !m_servable.empty())
        fillOneReq();
}

void ZVUploadReader::fillOneReq()
{
    // The first connection in the turns that has requests and room.
    ZVPeerConn* conn = m_servable.begin()->second;
    // Taken out under the old order; the order changes below, and refresh could no longer find
    // this entry.
    m_servable.erase(m_servable.begin());
    const std::unordered_map<ZVPeerConn*, Place>::iterator place = m_places.find(conn);
    std::map<ZVPeerConn*, std::list<boost::shared_ptr<ZVRequest> > >::iterator p = m_pending.find(conn);
    if (place == m_places.end() || p == m_pending.end()) {
        ZVLOG_OBJ_ERROR(this, "Failed to find a request to fill");
        return;
    }
    // Served: to the back, so the others come first next time.
    m_connections.splice(m_connections.end(), m_connections, place->second.m_at);
    place->second.m_order = ++m_backOrder;
    startRead(conn, p->second);
    if (p->second.empty())
        m_pending.erase(p);
    // refresh looks the queue up again, so it copes with the erase just above.
    refresh(conn, place->second);
}

// Takes the first request and those right behind it that continue the same range of the same
// piece, up to MAX_READ_BYTES. Blocks of 16384 bytes at 0, 16384 and 32768 become one read of
// 49152 bytes with parts at offsets 0, 16384 and 32768; a gap or another piece ends the run and
// stays queued. The first request leaves the queue even when no read can be made, which lets
// fillReqs come to an end.
void ZVUploadReader::startRead(ZVPeerConn* conn, std::list<boost::shared_ptr<ZVRequest> >& pending)
{
    const boost::shared_ptr<ZVRequest> first = pending.front();
    pending.pop_front();
    ZVConnMan* connMan = conn->getConnMan();
    ZVSwarmTransfer* torrent = connMan != nullptr ? connMan->getTorrent() : nullptr;
    ZVStorage* storage = torrent != nullptr ? torrent->getStorage() : nullptr;
    ZVStorageManager* manager = torrent != nullptr ? torrent->getStorageManager() : nullptr;
    if (storage == nullptr || manager == nullptr) {
        ZVLOG_OBJ_ERROR(this, "no storage for %s", first->log().c_str());
        return;
    }
    const unsigned int pieceLen = storage->getPieceLen(first->m_piece);
    ZVBlock range = first->blockAtSize(pieceLen);
    if (range.m_length == 0xFFFFFFFFu) {
        ZVLOG_OBJ_ERROR(this, "Can't get the size for block %s", first->log().c_str());
        return;
    }
    const uint64_t read = m_nextRead++;
    Parts parts;
    boost::shared_ptr<ZVRequest> request = first;
    ZVBlock block = range;
    for (;;) {
        const ReqSpec spec(conn, request);
        ReqReadStatus status(spec);
        status.m_read = read;
        // An equal request already in flight is served by that read alone.
        if (m_inFlight.insert(status).second)
            parts.push_back(Part{spec, block.m_begin - range.m_begin, block.m_length});
        if (pending.empty())
            break;
        request = pending.front();
        if (request->m_piece != range.m_piece)
            break;
        // A length of 0xFFFFFFFF marks a size that could not be worked out. It is tested before
        // the sum, where it would overflow.
        block = request->blockAtSize(pieceLen);
        if (block.m_length == 0xFFFFFFFFu || block.m_begin != range.m_begin + range.m_length ||
            range.m_length + block.m_length > MAX_READ_BYTES)
            break;
        pending.pop_front();
        range.m_length += block.m_length;
    }
    // All of them were in flight already, so no read starts and no place is used up.
    if (parts.empty())
        return;
    const std::unordered_map<ZVPeerConn*, Place>::iterator place = m_places.find(conn);
    uint64_t serial = 0;
    if (place != m_places.end()) {
        ++place->second.m_held;
        serial = place->second.m_serial;
    }
    // The count must equal the number of parts, as each part is released once: by onDelivery if it
    // failed or was cancelled, otherwise when it leaves the ready list.
    m_held[read] = Held{static_cast<unsigned int>(parts.size()), conn, serial};
    ++m_readsInFlight;
    boost::shared_ptr<ZVRequest> held = first;
    // The callback carries the flag beside the bare pointer to this reader, so that onRead can
    // tell whether the pointer may still be used.
    boost::shared_ptr<ZVStorageOp> op(new ZVStorageReadOp(
        *manager, *storage, range, &held, nullptr,
        boost::bind(&ZVUploadReader::onRead, m_alive, this, read, parts, boost::placeholders::_1,
                    boost::placeholders::_2, boost::placeholders::_3),
        false, nullptr));
    manager->hold(op);
    m_toDispatch.push_back(std::make_pair(manager, op));
    // One task serves all the reads started before it runs, so a fill that starts six reads posts
    // once.
    if (!m_dispatchPosted) {
        m_dispatchPosted = true;
        m_coreThread->getNetCore().schedImmediate(boost::bind(&ZVUploadReader::dispatchStarted, this), this);
    }
}

void ZVUploadReader::dispatchStarted()
{
    // Three reads per task: a refill of six keeps two disk threads busy
    // (cold reads overlap) for two wake-ups instead of six.
    static const std::size_t READS_PER_TASK = 3;
    // Cleared together with emptying the list, so a read started from here on posts a new task.
    m_dispatchPosted = false;
    std::vector<std::pair<ZVStorageManager*, boost::shared_ptr<ZVStorageOp> > > started;
    started.swap(m_toDispatch);
    std::vector<boost::shared_ptr<ZVStorageOp> > batch;
    for (std::size_t i = 0; i < started.size(); ++i) {
        batch.push_back(started[i].second);
        // A batch also ends where the manager changes, since it goes to a single one. Seven reads
        // of one manager go out as 3, 3 and 1.
        const bool last = i + 1 == started.size() || started[i + 1].first != started[i].first;
        if (last || batch.size() == READS_PER_TASK) {
            started[i].first->dispatchHeld(batch);
            batch.clear();
        }
    }
}

void ZVUploadReader::onRead(const boost::shared_ptr<ZVKillFlag>& alive, ZVUploadReader* reader, uint64_t read,
                            const Parts& parts, const boost::shared_ptr<ZVStorageReadOp>&,
                            const boost::shared_ptr<ZVBuf>& data, ZVResult result)
{
    // Disk thread. The flag's lock keeps the reader from going away while
    // the delivery is posted.
    boost::recursive_mutex::scoped_lock lock(alive->mutex);
    if (alive->killed)
        return;
    reader->deliverResult(read, parts, data, result);
}

// Runs on the disk thread with the flag's lock held. Results that come in before the core thread
// gets to them share one task.
void ZVUploadReader::deliverResult(uint64_t read, const Parts& parts, const boost::shared_ptr<ZVBuf>& data,
                                   ZVResult result)
{
    boost::mutex::scoped_lock lock(m_arrivalLock);
    m_arrivals.push_back(Arrival{read, parts, data, result});
    if (m_arrivalPosted)
        return;
    m_arrivalPosted = true;
    m_coreThread->getNetCore().sched(boost::bind(&ZVUploadReader::deliverArrived, this), 0, this);
}

void ZVUploadReader::deliverArrived()
{
    std::vector<Arrival> arrived;
    {
        // The list is emptied and the flag cleared under one lock: a result added afterwards sees
        // no task posted and posts its own. The lock is let go before onDelivery, which calls the
        // owner and may start new reads.
        boost::mutex::scoped_lock lock(m_arrivalLock);
        arrived.swap(m_arrivals);
        m_arrivalPosted = false;
    }
    for (const Arrival& a : arrived)
        onDelivery(a.m_read, a.m_parts, a.m_data, a.m_result);
}

void ZVUploadReader::onDelivery(uint64_t read, const Parts& parts, const boost::shared_ptr<ZVBuf>& data,
                                ZVResult result)
{
    if (m_readsInFlight > 0)
        --m_readsInFlight;
    for (const Part& part : parts) {
        // Looked up afresh for each block, because uploadDataReady in an earlier round may have
        // cancelled this one.
        std::set<ReqReadStatus>::iterator it = m_inFlight.find(ReqReadStatus(part.m_spec));
        if (it == m_inFlight.end() || it->m_read != read)
            continue;
        ReqReadStatus status = *it;
        // Out of flight before anyone hears of it: the rate limiter takes the
        // entry with removeRequest from inside uploadDataReady, which must find
        // it in the ready list, not in flight.
        m_inFlight.erase(it);
        // A short read fails just the blocks it doesn't cover. If 40000 of 49152 bytes arrive, the
        // blocks ending at 16384 and 32768 are whole and the one ending at 49152 is not.
        const bool whole = result == ZV_OK && data && part.m_offset + part.m_length <= data->length;
        if (status.m_killed || !whole) {
            release(read);
            // For a cancelled block the connection may be gone already, so its pointer must not be
            // followed.
            if (!status.m_killed) {
                ZVLOG_OBJ_DEBUG(this, "read of %s failed with %d", part.m_spec.m_request->log().c_str(), result);
                ZVConnMan* connMan = part.m_spec.m_conn->getConnMan();
                if (connMan != nullptr && connMan->getUploadListener())
                    connMan->getUploadListener()->onIoError();
            }
            continue;
        }
        status.m_data = data;
        // An offset into the data of the whole read, not into the piece.
        status.m_begin = part.m_offset;
        status.m_length = part.m_length;
        status.m_result = result;
        m_ready.push_back(status);
        m_coreThread->uploadDataReady(m_local);
    }
    // Failed and cancelled blocks may have freed places that no takeReady will report.
    fillReqs();
}

// Looks for the request in the order it travels: waiting, being read, ready. Among waiting ones a
// cancel removes a single match, even if the peer asked twice. m_servable is left as it was, for
// removeRequest to renew.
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
    for (std::list<ReqReadStatus>::iterator it = m_ready.begin(); it != m_ready.end();) {
        if (*it == probe) {
            release(it->m_read);
            it = m_ready.erase(it);
        } else {
            ++it;
        }
    }
}

#include "ZVUpload.h"

#include "ZVBlock.h"
#include "ZVChoker.h"
#include "ZVLog.h"
#include "ZVPeerConn.h"
#include "ZVPieceView.h"
#include "ZVPropBlock.h"
#include "ZVRequest.h"
#include "ZVRuntime.h"
#include "ZVDiskWork.h"
#include "ZVTimeSeries.h"
#include "ZVUploadReader.h"

ZVUpload::ZVUpload(ZVPeerConn& conn, ZVPieceView& pieces, ZVDiskWork& diskWork,
                   ZVUploadReader& uploadReader, ZVChoker& choker)
    : m_interested(false),
      m_choked(true),
      m_conn(conn),
      m_choker(choker),
      m_pieces(pieces),
      m_diskWork(diskWork),
      m_uploadReader(uploadReader),
      m_unchokeValue(0),
      m_rate(new ZVTimeSeries(20000, 1000, false, PR_IntervalNow())),
      m_dropped(0)
{
}

ZVUpload::~ZVUpload()
{
    m_uploadReader.removeConnection(&m_conn);
    m_diskWork.kill(&m_conn);
}

void ZVUpload::gotInterested()
{
    if (m_interested)
        return;
    m_interested = true;
    m_choker.onInterested(&m_conn);
}

void ZVUpload::gotNotInterested()
{
    if (!m_interested)
        return;
    m_interested = false;
    m_choker.onNotInterested(&m_conn);
}

void ZVUpload::markChoked()
{
    if (m_choked)
        return;
    m_choked = true;
    // The choke itself tells the peer that its requests are gone.
    m_dropped = 0;
    m_uploadReader.removeConnection(&m_conn);
}

void ZVUpload::markUnChoked(uint32_t value)
{
    if (!m_choked)
        return;
    m_choked = false;
    m_unchokeValue = value;
}

ZVResult ZVUpload::checkBlock(const ZVRequest& request)
{
    if (!m_pieces.hasPiece(request.m_piece)) {
        ZVLOG_OBJ_WARN(this, "unknown piece index in %s", request.log().c_str());
        return ZV_FAILURE;
    }
    if (const ZVBlock* block = request.asBlock()) {
        const uint64_t length = m_pieces.getPieceLen(request.m_piece);
        if (block->m_begin <= length &&
            static_cast<uint64_t>(block->m_begin) + block->m_length <= length)
            return ZV_OK;
        ZVLOG_OBJ_WARN(this, "invalid block %s", request.log().c_str());
        return ZV_FAILURE;
    }
    if (const ZVPropBlock* prop = request.asProp()) {
        if (prop->m_denominator != 0 && prop->m_denominator != 0xFFFFFFFFu && prop->m_first <= prop->m_last &&
            prop->m_last < prop->m_denominator)
            return ZV_OK;
        ZVLOG_OBJ_WARN(this, "invalid block %s", request.log().c_str());
        return ZV_FAILURE;
    }
    ZVLOG_OBJ_ERROR(this, "Couldn't cast a request to a known subtype");
    return ZV_FAILURE;
}

ZVResult ZVUpload::gotRequest(const ZVRequest& request)
{
    if (!m_interested)
        return ZV_OK;
    if (checkBlock(request) != ZV_OK)
        return ZV_FAILURE;
    // A block of no bytes would be answered by a piece message that peers,
    // ours included, refuse.
    const unsigned int length = request.len(m_pieces.getPieceLen(request.m_piece));
    if (length == 0 || length > MAX_REQUEST_BYTES)
        return ZV_FAILURE;
    if (m_choked)
        return ZV_OK;
    m_choker.onRequest(&m_conn);
    std::map<ZVPeerConn*, std::list<boost::shared_ptr<ZVRequest> > >::const_iterator queued =
        m_uploadReader.m_pending.find(&m_conn);
    // Once one was dropped, so is every later one until the choke and
    // unchoke: a peer that asks again for each block it gets would otherwise
    // keep the queue full, and the dropped ones unanswered, for ever.
    if (m_dropped > 0 ||
        (queued != m_uploadReader.m_pending.end() && queued->second.size() >= MAX_QUEUED_REQUESTS)) {
        if (m_dropped++ == 0)
            ZVLOG_OBJ_DEBUG(this, "dropping %s: %u requests already queued", request.log().c_str(),
                        static_cast<unsigned int>(MAX_QUEUED_REQUESTS));
        return ZV_OK;
    }
    m_uploadReader.addConnection(&m_conn);
    m_uploadReader.addRequest(&m_conn, request);
    return ZV_OK;
}

ZVResult ZVUpload::gotCancel(const ZVRequest& request)
{
    if (checkBlock(request) != ZV_OK)
        return ZV_FAILURE;
    m_uploadReader.removeRequest(&m_conn, request);
    return ZV_OK;
}

bool ZVUpload::takeRequeueDue()
{
    // Until the accepted requests are served a choke would drop them too,
    // and the peer would ask for them again.
    if (m_dropped == 0 || m_choked || m_uploadReader.holdsRequestsOf(&m_conn))
        return false;
    m_dropped = 0;
    return true;
}

void ZVUpload::sentSocketBytes(unsigned long n)
{
    m_rate->add(static_cast<int64_t>(n), PR_IntervalNow());
}

int64_t ZVUpload::getRate()
{
    return m_rate->getTotalPerTime(PR_IntervalNow());
}

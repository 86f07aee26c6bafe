/*
 * Reads media data from pieces through asynchronous storage requests and reports the outcome
 * through callbacks. readAt() and readPiece() both go through startRead(), whose completion
 * arrives on a disk thread and is posted to the core, where completed() delivers the buffer,
 * schedules a retry or gives up. A generation number ties each completion to its request, so
 * results from before a cancel() or a newer read are dropped.
 */
#include "ZVMediaReader.h"

#include <boost/bind/bind.hpp>

#include "ZVLog.h"
#include "ZVNetCore.h"

ZVMediaReader::ZVMediaReader(ZVNetCore& core, ZVMediaPieceSource& source, ZVMediaReadRetry const& retry,
                             void* owner, Delivered const& delivered, Event const& retryDue,
                             Event const& gaveUp)
    : m_core(core),
      m_source(source),
      m_retry(retry),
      m_owner(owner),
      m_delivered(delivered),
      m_retryDue(retryDue),
      m_gaveUp(gaveUp),
      m_reading(false),
      m_retryPending(false),
      m_failures(0),
      m_generation(0)
{
}

ZVMediaReader::Start ZVMediaReader::readAt(uint64_t offset, uint32_t limit)
{
    const uint32_t piece = m_source.pieceForOffset(offset);
    if (piece == ZV_NO_PIECE || !m_source.hasPiece(piece))
        return Start::Waiting;
    const uint64_t pieceStart = m_source.pieceOffset(piece);
    const uint32_t pieceLen = m_source.pieceLength(piece);
    // The first test keeps the subtraction from wrapping. Together they ensure begin lies inside
    // the piece, so at least one byte remains.
    if (pieceStart > offset || offset - pieceStart >= pieceLen)
        return Start::BadLayout;
    const uint32_t begin = uint32_t(offset - pieceStart);
    uint32_t length = pieceLen - begin;
    // Bytes behind the played file belong to the transfer's other files.
    const uint64_t fileLen = m_source.fileLength();
    // For a piece at 1000 of length 500, offset 1200 leaves 300 bytes; a file length of 1400 cuts
    // that to 200. The comparison is in 64 bits, so the cast afterwards loses nothing.
    if (fileLen != ZV_UNKNOWN_LENGTH && fileLen - offset < length)
        length = uint32_t(fileLen - offset);
    if (limit < length)
        length = limit;
    startRead(piece, begin, length);
    return Start::Reading;
}

// Requests the whole piece, with no cut at the file length and no limit.
ZVMediaReader::Start ZVMediaReader::readPiece(uint32_t piece)
{
    if (!m_source.hasPiece(piece))
        return Start::Waiting;
    startRead(piece, 0, m_source.pieceLength(piece));
    return Start::Reading;
}

void ZVMediaReader::startRead(uint32_t piece, uint32_t begin, uint32_t length)
{
    m_reading = true;
    // Must change before the bind below, which stores the number for completed() to compare.
    ++m_generation;
    if (ZVLog_logDebug)
        ZVLOG_OBJ_DEBUG(this, "request piece index %u, offset %u, length %u", piece, begin, length);
    m_source.read(piece, begin, length, m_owner,
                  boost::bind(&ZVMediaReader::onReadCompleted, &m_core, this, m_owner, m_generation,
                              boost::placeholders::_1, boost::placeholders::_2));
}

// Runs on a disk thread: touches nothing of the reader, only posts.
void ZVMediaReader::onReadCompleted(ZVNetCore* core, ZVMediaReader* self, void* owner, uint64_t generation,
                                    ZVResult result, boost::shared_ptr<ZVBuf> const& buf)
{
    // bind copies the shared pointer, which keeps the buffer alive until the posted call has run.
    core->sched(boost::bind(&ZVMediaReader::completed, self, generation, result, buf), 0u, owner);
}

void ZVMediaReader::completed(uint64_t generation, ZVResult result, boost::shared_ptr<ZVBuf> const& buf)
{
    if (!m_reading || generation != m_generation) {
        if (ZVLog_logDebug)
            ZVLOG_OBJ_DEBUG(this, "read of an earlier position dropped");
        return;
    }
    m_reading = false;
    // A successful result with no bytes counts as a failure too.
    if (result != ZV_OK || !buf || buf->length == 0) {
        ZVLOG_OBJ_ERROR(this, "Storage read failed: %s", ZVResult_name(result));
        // Counts failures in a row: with maxFailures 3, two failures are retried and the third
        // gives up.
        if (++m_failures >= m_retry.maxFailures) {
            m_gaveUp();
            return;
        }
        m_retryPending = true;
        m_core.sched(boost::bind(&ZVMediaReader::retry, this), m_retry.retryDelayMs, m_owner);
        return;
    }
    m_failures = 0;
    // Called last, with the state already updated, so the callback may start the next read.
    m_delivered(buf);
}

void ZVMediaReader::retry()
{
    // A cancel since the failure has taken the retry back.
    if (!m_retryPending)
        return;
    m_retryPending = false;
    // Only signals that the delay is over; the callback has to request the data again.
    m_retryDue();
}

void ZVMediaReader::cancel()
{
    m_source.cancelReads(m_owner);
    m_reading = false;
    m_retryPending = false;
    // Makes a completion that is already posted fail the comparison in completed(), even if a new
    // read has begun by then. m_failures is kept, as only a delivered read clears it.
    ++m_generation;
}

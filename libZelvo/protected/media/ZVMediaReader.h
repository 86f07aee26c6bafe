#pragma once

#include <stdint.h>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVBuf.h"
#include "ZVMediaPieceSource.h"
#include "ZVResult.h"

class ZVNetCore;

// The one read a media manager has in flight from the file it plays: finds
// the piece under a position, clips the read to that piece and to the file,
// drops completions of reads given up since, and tries a failed read again
// after a delay until too many fail in a row.
//
// Core thread only, like its owner. Reads are filed, and their completions
// posted, under the owner's tag, so the owner's own unschedule and
// cancelReads cover them.
class ZVMediaReader : private boost::noncopyable {
public:
    // Bytes of a successful read (never empty), on the core thread.
    typedef boost::function<void(boost::shared_ptr<ZVBuf> const&)> Delivered;
    typedef boost::function<void()> Event;

    enum class Start {
        Reading,    // the read is on its way
        Waiting,    // the piece is not there yet: pieceArrived resumes
        BadLayout,  // the transfer's layout does not hold the position
    };

    // `retryDue` runs when a failed read may be tried again; `gaveUp` when
    // the retry limit's worth of reads failed in a row.
    ZVMediaReader(ZVNetCore& core, ZVMediaPieceSource& source, ZVMediaReadRetry const& retry, void* owner,
                  Delivered const& delivered, Event const& retryDue, Event const& gaveUp);

    // A read is in flight.
    bool reading() const { return m_reading; }
    // A failed read waits for its retry.
    bool retryPending() const { return m_retryPending; }

    // Reads from `offset` to the end of its piece, no further than the
    // file's end nor than `limit` bytes. Only while neither reading nor
    // waiting for a retry.
    Start readAt(uint64_t offset, uint32_t limit = UINT32_MAX);
    // Reads the whole of `piece` (a live stream's pieces are read one by
    // one, not by file position). Same conditions as readAt.
    Start readPiece(uint32_t piece);
    // Forgets the read in flight and the retry waiting; their completions
    // are dropped.
    void cancel();
    // The next failure counts as the first in a row (a seek starts afresh).
    void resetFailures() { m_failures = 0; }

private:
    void startRead(uint32_t piece, uint32_t begin, uint32_t length);
    static void onReadCompleted(ZVNetCore* core, ZVMediaReader* self, void* owner, uint64_t generation,
                                ZVResult result, boost::shared_ptr<ZVBuf> const& buf);
    void completed(uint64_t generation, ZVResult result, boost::shared_ptr<ZVBuf> const& buf);
    void retry();

    ZVNetCore& m_core;
    ZVMediaPieceSource& m_source;
    ZVMediaReadRetry m_retry;
    void* m_owner;
    Delivered m_delivered;
    Event m_retryDue;
    Event m_gaveUp;
    bool m_reading;
    bool m_retryPending;
    unsigned m_failures;
    uint64_t m_generation;  // of the read in flight; older completions are dropped
};

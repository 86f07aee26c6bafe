#pragma once

// What a media manager needs of the transfer it plays: where the played
// file's bytes lie in the pieces, which pieces are there, reading them in
// plain form, and pointing the download at the position being played.
//
// The transfer's own implementation is ZVTorrentPieceSource; tests put a fake
// store of pieces behind it. All calls come from the core thread; read
// completions may run on any thread.

#include <stdint.h>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVBuf.h"
#include "ZVResult.h"

static const uint32_t ZV_NO_PIECE = 0xFFFFFFFFu;
static const uint64_t ZV_UNKNOWN_LENGTH = UINT64_MAX;

// How a media manager treats failed reads: each is tried again after
// `retryDelayMs`; the `maxFailures`-th failure in a row ends playback.
struct ZVMediaReadRetry {
    unsigned retryDelayMs = 1000;
    unsigned maxFailures = 3;
};

class ZVMediaPieceSource {
public:
    // ZV_OK with exactly the bytes asked for, or a failure code and no buffer.
    typedef boost::function<void(ZVResult, boost::shared_ptr<ZVBuf> const&)> ReadDone;

    virtual ~ZVMediaPieceSource() {}

    // Length of the played file (the transfer's first file), which starts at
    // offset 0 of the transfer; ZV_UNKNOWN_LENGTH while unknown.
    virtual uint64_t fileLength() = 0;
    // The piece holding the byte at `offset`; ZV_NO_PIECE when none does.
    virtual uint32_t pieceForOffset(uint64_t offset) = 0;
    virtual uint64_t pieceOffset(uint32_t piece) = 0;
    virtual uint32_t pieceLength(uint32_t piece) = 0;
    // The piece is verified and can be read.
    virtual bool hasPiece(uint32_t piece) = 0;
    // The viewer needs the bytes from `offset` next; `burst` asks the
    // download to hurry there (a start or a seek).
    virtual void setSequentialStart(uint64_t offset, bool burst) = 0;
    // Reads `length` bytes from `begin` within `piece`, filed under `tag`.
    // `done` runs exactly once, on any thread, unless cancelReads(tag) has
    // returned before it started.
    virtual void read(uint32_t piece, uint32_t begin, uint32_t length, void* tag,
                      ReadDone const& done) = 0;
    // A read may run on past its piece's end into the held pieces after it.
    virtual bool readsAcrossPieces() { return false; }
    // Afterwards no completion of tag's reads starts; one that is running
    // has finished when this returns.
    virtual void cancelReads(void* tag) = 0;
};

#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "ZVBuf.h"

// Large buffers that go back to a shared store when their last holder lets
// go, for the next read of about the same size. Piece reads of a stream
// come one after another, each a quarter to a few megabytes; fresh ones
// from the heap make the allocator hand the pages back to the system and
// fault them in again on every read, which costs more than the read.
//
// Any thread: buffers are taken on disk threads and let go of on the
// network core that sent them.
class ZVBufPool {
public:
    // Smaller buffers come from the heap each time: it reuses them well.
    static constexpr uint32_t MIN_POOLED = 64 * 1024;
    // What the store holds unused at least; buffers let go of beyond it are
    // freed. While more is in use, it holds up to half of what is in use, to
    // MAX_IDLE_CEILING, and each size up to half of its own use (or
    // MIN_IDLE_PER_SIZE): hundreds of transfers at once keep hundreds of
    // pieces in flight, a number that swings by far more than this floor,
    // and every buffer freed at the top of a swing was mapped and faulted in
    // again at the next.
    static constexpr size_t MAX_IDLE_BYTES = 16 * 1024 * 1024;
    static constexpr size_t MAX_IDLE_CEILING = 256 * 1024 * 1024;
    static constexpr size_t MIN_IDLE_PER_SIZE = 4 * 1024 * 1024;

    // A buffer of exactly `length` bytes (contents unspecified).
    static boost::shared_ptr<ZVBuf> get(uint32_t length);

    // Unused bytes held now (tests).
    static size_t idleBytes();
    // Bytes of pooled buffers held by their users now (tests).
    static size_t inUseBytes();
};

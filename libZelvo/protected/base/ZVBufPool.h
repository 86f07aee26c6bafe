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
    // What the store holds unused at most; buffers let go of beyond it are
    // freed.
    static constexpr size_t MAX_IDLE_BYTES = 16 * 1024 * 1024;

    // A buffer of exactly `length` bytes (contents unspecified).
    static boost::shared_ptr<ZVBuf> get(uint32_t length);

    // Unused bytes held now (tests).
    static size_t idleBytes();
    // Frees every unused buffer held (tests: the store is the process's, so
    // each test of it starts from an empty one).
    static void releaseIdle();
};

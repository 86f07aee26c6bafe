#include "ZVBufPool.h"

#include <malloc.h>

#include <vector>

#include <boost/thread/mutex.hpp>

namespace {

// Capacities are rounded up to this, so that reads of nearly the same
// length share buffers.
const uint32_t ZV_POOL_GRAIN = 64 * 1024;

struct Store {
    boost::mutex mutex;
    std::vector<ZVBuf*> idle;
    size_t idleBytes = 0;
};

// Buffers from a quarter megabyte up get pages of their own, which go back to
// the system when such a buffer is freed. Left to itself the allocator raises
// that limit past the piece size once it has freed a few, and then serves
// piece buffers and their decrypted copies, taken and freed on different
// threads, from heaps that keep every freed megabyte: a 4 GiB download under
// load ended at twice the live memory (110 MiB resident against 50 MiB in
// use), growing with the transfer. The pool keeps the reuse that spares the
// page faults.
const int ZV_OWN_PAGES_FROM = 256 * 1024;

// Never destroyed: buffers still held at exit come back to it.
Store& store()
{
    static Store* s = [] {
        mallopt(M_MMAP_THRESHOLD, ZV_OWN_PAGES_FROM);
        return new Store();
    }();
    return *s;
}

void giveBack(ZVBuf* buf)
{
    Store& s = store();
    // A holder may have swapped the storage away (a whole piece kept as it
    // arrived): what is left is not worth lending, and kept it would sit in
    // the store for ever, fitting no request.
    if (buf->capacity < ZVBufPool::MIN_POOLED || !buf->storage) {
        delete buf;
        return;
    }
    {
        boost::mutex::scoped_lock lock(s.mutex);
        if (s.idleBytes + buf->capacity <= ZVBufPool::MAX_IDLE_BYTES) {
            s.idle.push_back(buf);
            s.idleBytes += buf->capacity;
            return;
        }
    }
    delete buf;
}

}  // namespace

boost::shared_ptr<ZVBuf> ZVBufPool::get(uint32_t length)
{
    if (length < MIN_POOLED)
        return boost::shared_ptr<ZVBuf>(new ZVBuf(length, ZVBuf::SET_LENGTH));
    ZVBuf* buf = nullptr;
    {
        Store& s = store();
        boost::mutex::scoped_lock lock(s.mutex);
        // The smallest that fits and wastes at most half of itself.
        size_t best = s.idle.size();
        for (size_t i = 0; i < s.idle.size(); ++i) {
            const uint32_t cap = s.idle[i]->capacity;
            if (cap >= length && cap / 2 <= length && (best == s.idle.size() || cap < s.idle[best]->capacity))
                best = i;
        }
        if (best != s.idle.size()) {
            buf = s.idle[best];
            s.idle[best] = s.idle.back();
            s.idle.pop_back();
            s.idleBytes -= buf->capacity;
        }
    }
    if (buf == nullptr) {
        const uint64_t rounded = (uint64_t(length) + ZV_POOL_GRAIN - 1) / ZV_POOL_GRAIN * ZV_POOL_GRAIN;
        buf = new ZVBuf(rounded < UINT32_MAX ? static_cast<uint32_t>(rounded) : length, ZVBuf::RESERVE_ONLY);
    }
    buf->data = buf->storage.get();
    buf->length = length;
    buf->data[length] = '\0';
    return boost::shared_ptr<ZVBuf>(buf, &giveBack);
}

size_t ZVBufPool::idleBytes()
{
    Store& s = store();
    boost::mutex::scoped_lock lock(s.mutex);
    return s.idleBytes;
}

void ZVBufPool::releaseIdle()
{
    std::vector<ZVBuf*> idle;
    {
        Store& s = store();
        boost::mutex::scoped_lock lock(s.mutex);
        idle.swap(s.idle);
        s.idleBytes = 0;
    }
    for (ZVBuf* b : idle)
        delete b;
}

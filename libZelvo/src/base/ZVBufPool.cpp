#include "ZVBufPool.h"

#include <malloc.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <vector>

#include <boost/thread/mutex.hpp>

namespace {

// Capacities are rounded up to this, so that reads of nearly the same
// length share buffers: the idle ones are kept by capacity, a handful of
// sizes in practice (pieces, the socket's bulk reads).
const uint32_t ZV_POOL_GRAIN = 64 * 1024;

// The buffers of one capacity: those lent now and those kept unused.
struct SizeClass {
    std::vector<ZVBuf*> idle;
    size_t inUseBytes = 0;
};

struct Store {
    boost::mutex mutex;
    std::map<uint32_t, SizeClass> classes;
    size_t idleBytes = 0;
    size_t inUseBytes = 0;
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

// The deleter of a lent buffer. It remembers what the buffer counted for
// when lent: a holder may have swapped its storage away since.
struct GiveBack {
    uint32_t lent;

    void operator()(ZVBuf* buf) const
    {
        Store& s = store();
        std::vector<ZVBuf*> freed;
        {
            boost::mutex::scoped_lock lock(s.mutex);
            s.inUseBytes -= lent;
            SizeClass& c = s.classes[lent];
            c.inUseBytes -= lent;
            // A holder may have swapped the storage away (a whole piece kept
            // as it arrived): what is left is not worth lending, and kept it
            // would sit in the store for ever, fitting no request.
            if (!buf->storage || buf->capacity != lent) {
                freed.push_back(buf);
            } else {
                c.idle.push_back(buf);
                s.idleBytes += lent;
            }
            // Each size keeps up to half as much unused as it has in use (as
            // much kept the swings' buffers but grew the peak by a third), or
            // its own small floor (a socket's bulk reads are lent one or two
            // at a time, and each is let go of at once); the store as a whole
            // keeps its floor, or half of all in use, to the ceiling. Kept by
            // the total alone, idle buffers of one size sat beside fresh ones
            // of another and doubled the memory.
            const size_t keep = std::max(c.inUseBytes / 2, ZVBufPool::MIN_IDLE_PER_SIZE);
            while (!c.idle.empty() && c.idle.size() * size_t(lent) > keep && s.idleBytes > ZVBufPool::MAX_IDLE_BYTES) {
                freed.push_back(c.idle.back());
                c.idle.pop_back();
                s.idleBytes -= lent;
            }
            const size_t limit =
                std::min(ZVBufPool::MAX_IDLE_CEILING, std::max(ZVBufPool::MAX_IDLE_BYTES, s.inUseBytes / 2));
            // The largest go first: each frees the most.
            for (auto it = s.classes.end(); s.idleBytes > limit && it != s.classes.begin();) {
                --it;
                while (!it->second.idle.empty() && s.idleBytes > limit) {
                    freed.push_back(it->second.idle.back());
                    it->second.idle.pop_back();
                    s.idleBytes -= it->first;
                }
                if (it->first != lent && it->second.idle.empty() && it->second.inUseBytes == 0)
                    it = s.classes.erase(it);
            }
            if (c.idle.empty() && c.inUseBytes == 0)
                s.classes.erase(lent);
        }
        // Outside the lock: unmapping takes a while, and every thread that
        // reads or sends waits on this store.
        for (ZVBuf* b : freed)
            delete b;
    }
};

}  // namespace

boost::shared_ptr<ZVBuf> ZVBufPool::get(uint32_t length)
{
    if (length < MIN_POOLED)
        return boost::shared_ptr<ZVBuf>(new ZVBuf(length, ZVBuf::SET_LENGTH));
    ZVBuf* buf = nullptr;
    Store& s = store();
    {
        boost::mutex::scoped_lock lock(s.mutex);
        // The smallest that fits and wastes at most half of itself.
        for (auto it = s.classes.lower_bound(length); it != s.classes.end() && it->first / 2 <= length; ++it) {
            if (it->second.idle.empty())
                continue;
            buf = it->second.idle.back();
            it->second.idle.pop_back();
            it->second.inUseBytes += buf->capacity;
            s.idleBytes -= buf->capacity;
            s.inUseBytes += buf->capacity;
            break;
        }
    }
    if (buf == nullptr) {
        const uint64_t rounded = (uint64_t(length) + ZV_POOL_GRAIN - 1) / ZV_POOL_GRAIN * ZV_POOL_GRAIN;
        buf = new ZVBuf(rounded < UINT32_MAX ? static_cast<uint32_t>(rounded) : length, ZVBuf::RESERVE_ONLY);
        boost::mutex::scoped_lock lock(s.mutex);
        s.classes[buf->capacity].inUseBytes += buf->capacity;
        s.inUseBytes += buf->capacity;
    }
    buf->data = buf->storage.get();
    buf->length = length;
    buf->data[length] = '\0';
    return boost::shared_ptr<ZVBuf>(buf, GiveBack{buf->capacity});
}

size_t ZVBufPool::idleBytes()
{
    Store& s = store();
    boost::mutex::scoped_lock lock(s.mutex);
    return s.idleBytes;
}

size_t ZVBufPool::inUseBytes()
{
    Store& s = store();
    boost::mutex::scoped_lock lock(s.mutex);
    return s.inUseBytes;
}

/*
 * Implements a growable byte buffer whose contents are the length bytes at data, followed by a NUL
 * for which each allocation has one byte beyond capacity. shift only moves data forward inside
 * storage, so data need not equal storage.get(); a reallocation or assign brings it back to the
 * start. Appends make room through makeFreeSpace before they write, and that can move the
 * contents, so pointers into the buffer do not survive an append.
 */
#include "ZVBuf.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include "ZVByteRange.h"
#include "ZVLog.h"
#include "ZVResultException.h"

const uint32_t ZVBuf::MIN_CAPACITY;
const uint32_t ZVBuf::DOUBLING_LIMIT;
const uint32_t ZVBuf::GROWTH_STEP;

namespace {
// Largest file readFile takes in one go: a buffer's length is 32-bit and its
// storage needs one byte more for the NUL.
const uint64_t ZV_BUF_MAX_FILE = 0x7FFFFFFFu;
}

ZVBuf::ZVBuf() : capacity(0), data(0), length(0)
{
    init(MIN_CAPACITY);
}

ZVBuf::ZVBuf(uint32_t size, CreateFlag flag) : capacity(0), data(0), length(0)
{
    init(size);
    // With SET_LENGTH the bytes count as contents but are not initialised; the caller has to fill
    // them.
    if (flag == SET_LENGTH) {
        length = size;
        terminate();
    }
}

ZVBuf::ZVBuf(const char* p, uint32_t n) : capacity(0), data(0), length(0)
{
    init(n);
    if (n)
        memcpy(data, p, n);
    length = n;
    terminate();
}

ZVBuf::ZVBuf(const ZVByteRange& r) : capacity(0), data(0), length(0)
{
    init(r.length);
    if (r.length)
        memcpy(data, r.data, r.length);
    length = r.length;
    terminate();
}

ZVBuf::ZVBuf(const ZVBuf& other) : capacity(0), data(0), length(0)
{
    copyFrom(other);
}

ZVBuf& ZVBuf::operator=(const ZVBuf& other)
{
    if (this != &other)
        copyFrom(other);
    return *this;
}

// Discards the old contents. The new block is allocated before the old one is released, so a
// failed allocation leaves the buffer as it was.
void ZVBuf::init(uint32_t n)
{
    const uint32_t cap = std::max(n, MIN_CAPACITY);
    if (cap == std::numeric_limits<uint32_t>::max())
        ZV_THROW("buffer too large", ZV_FAILURE);
    storage.reset(new char[static_cast<size_t>(cap) + 1]);
    capacity = cap;
    data = storage.get();
    length = 0;
    terminate();
}

void ZVBuf::copyFrom(const ZVBuf& other)
{
    if (this == &other)
        return;
    // Sized by the other buffer's length, not its capacity, so spare room and bytes shifted away
    // are not copied.
    init(other.length);
    if (other.length)
        memcpy(data, other.data, other.length);
    length = other.length;
    terminate();
}

void ZVBuf::assign(const char* p, uint32_t n)
{
    if (n > capacity) {
        // Copy before the old storage goes: p may point into it.
        boost::scoped_array<char> fresh(new char[static_cast<size_t>(n) + 1]);
        memcpy(fresh.get(), p, n);
        storage.swap(fresh);
        capacity = n;
    } else if (n) {
        // Writes to the start of storage, not to data, which wins back space lost to shift. p may
        // overlap the old contents, hence memmove.
        memmove(storage.get(), p, n);
    }
    data = storage.get();
    length = n;
    terminate();
}

void ZVBuf::putn(const char* p, uint32_t n)
{
    if (n == 0)
        return;
    const char* base = storage.get();
    if (freeSpace() < n && p >= base && p <= base + capacity) {
        // Appending part of our own contents: the growth below frees p.
        const std::vector<char> copy(p, p + n);
        // Recurses only once, because the copy lies outside this buffer's storage.
        putn(&copy[0], n);
        return;
    }
    makeFreeSpace(n);
    memmove(data + length, p, n);
    length += n;
    terminate();
}

void ZVBuf::put(const char* s)
{
    if (s)
        putn(s, static_cast<uint32_t>(strlen(s)));
}

void ZVBuf::put(const std::string& s)
{
    if (!s.empty())
        putn(s.data(), static_cast<uint32_t>(s.size()));
}

void ZVBuf::put(const std::vector<char>& v)
{
    if (!v.empty())
        putn(&v[0], static_cast<uint32_t>(v.size()));
}

void ZVBuf::put(const ZVBuf& b)
{
    if (b.length)
        putn(b.data, b.length);
}

void ZVBuf::put(const ZVByteRange& r)
{
    if (r.length)
        putn(r.data, r.length);
}

// Writes the high byte first: 0x1234 becomes 12 34.
void ZVBuf::putUint16(uint16_t v)
{
    const char bytes[2] = { static_cast<char>(v >> 8), static_cast<char>(v) };
    putn(bytes, 2);
}

void ZVBuf::putUint32(uint32_t v)
{
    const char bytes[4] = { static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                            static_cast<char>(v >> 8), static_cast<char>(v) };
    putn(bytes, 4);
}

static int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Turns two hex digits into a value from 0 to 255, or -1 if either is not a digit: "7f" gives 7 *
// 16 + 15 = 127.
int ZVBuf::fromHex2(const char* s)
{
    const int hi = hexDigit(s[0]);
    if (hi < 0)
        return -1;           // s[1] may be past the end of a C string: don't look
    const int lo = hexDigit(s[1]);
    return lo < 0 ? -1 : hi * 16 + lo;
}

// Stops at the first pair that is not hex and returns the number of characters used. "0aFFz1"
// appends 0A and FF and returns 4; an odd last digit is left unused.
uint32_t ZVBuf::putFromHex(const std::string& hex)
{
    makeFreeSpace(static_cast<uint32_t>(hex.size() / 2));
    uint32_t used = 0;
    while (used + 2 <= hex.size()) {
        const int v = fromHex2(hex.data() + used);
        if (v < 0)
            break;
        data[length++] = static_cast<char>(v);
        used += 2;
    }
    terminate();
    return used;
}

// Appends the whole file to the contents. After a failure length is unchanged, and terminate()
// puts back the NUL that a partial read may have overwritten.
ZVResult ZVBuf::readFile(const boost::filesystem::wpath& path)
{
    std::ifstream in(path.string().c_str(), std::ios::in | std::ios::binary);
    bool ok = static_cast<bool>(in);
    if (ok) {
        in.seekg(0, std::ios::end);
        const std::streamoff size = in.tellg();
        in.seekg(0, std::ios::beg);
        ok = size >= 0 && static_cast<uint64_t>(size) <= ZV_BUF_MAX_FILE - length && in;
        if (ok && size > 0) {
            const uint32_t n = static_cast<uint32_t>(size);
            makeFreeSpace(n);
            in.read(data + length, n);
            ok = in.gcount() == static_cast<std::streamsize>(n);
            if (ok)
                length += n;
            terminate();
        }
    }
    if (!ok) {
        ZVLOG_OBJ_DEBUG(this, "Failed to read file %s", path.string().c_str());
        return ZV_ERR_IO_ERROR;
    }
    return ZV_OK;
}

// Drops bytes from the front without copying: of 10 bytes, shift(4) leaves the last 6. A count
// above length empties the buffer.
void ZVBuf::shift(uint32_t n, ShrinkArg shrink)
{
    n = std::min(n, length);
    data += n;
    length -= n;
    terminate();
    if (shrink == SHRINK)
        shrinkBuf();
}

void ZVBuf::shrinkBuf()
{
    // Reallocates only when less than half is in use: at capacity 100 a length of 50 stays, a
    // length of 49 shrinks. The 2ull keeps the product from wrapping in 32 bits.
    if (capacity > 2ull * length && capacity >= 33)
        allocateToSize(length);
}

void ZVBuf::makeFreeSpace(uint32_t n)
{
    if (freeSpace() >= n)
        return;
    const uint64_t need = std::max<uint64_t>(static_cast<uint64_t>(length) + n, MIN_CAPACITY);
    // One byte of the 32-bit range stays for the NUL after the contents.
    if (need >= std::numeric_limits<uint32_t>::max())
        ZV_THROW("buffer too large", ZV_FAILURE);
    uint64_t cap;
    // Below the limit capacity at least doubles, which keeps many small appends cheap: 100 with a
    // need of 110 becomes 200, with a need of 300 becomes 300. Above it, growth goes by a fixed
    // step, or to exactly the need when that is further away or still below capacity because shift
    // used up the front.
    if (capacity < DOUBLING_LIMIT)
        cap = std::max<uint64_t>(need, 2ull * capacity);
    else if (capacity <= need && need < static_cast<uint64_t>(capacity) + GROWTH_STEP)
        cap = static_cast<uint64_t>(capacity) + GROWTH_STEP;
    else
        cap = need;
    cap = std::min<uint64_t>(cap, std::numeric_limits<uint32_t>::max() - 1);
    allocateToSize(static_cast<uint32_t>(cap));
}

void ZVBuf::allocateToSize(uint32_t n)
{
    // Never less than length, so a smaller n cannot cut off contents.
    const uint32_t cap = std::max(std::max(n, length), MIN_CAPACITY);
    if (cap == std::numeric_limits<uint32_t>::max())
        ZV_THROW("buffer too large", ZV_FAILURE);
    boost::scoped_array<char> fresh(new char[static_cast<size_t>(cap) + 1]);
    if (length)
        memcpy(fresh.get(), data, length);
    storage.swap(fresh);
    capacity = cap;
    data = storage.get();
    terminate();
}

// Compares as unsigned bytes; when one side is a prefix of the other, the shorter sorts first, so
// "ab" against "abc" gives -1.
int ZVBuf::compare(const char* p, uint32_t n) const
{
    const uint32_t common = std::min(length, n);
    const int c = common ? memcmp(data, p, common) : 0;
    if (c != 0)
        return c < 0 ? -1 : 1;
    if (n > length)
        return -1;
    return n < length ? 1 : 0;
}

std::string ZVBuf::str() const
{
    return std::string(data, length);
}

// Ends at the first NUL, unlike str(): contents of "a", NUL, "b" give one character here and three
// there.
template <> std::string ZVUtil_toStr<ZVBuf>(const ZVBuf& buf)
{
    return std::string(buf.data, strnlen(buf.data, buf.length));
}

/*
 * Reads numbers, bit fields and text out of a run of bytes given by pointer and length. A range
 * made by sub or from a ZVBuf points into the same memory, which must outlive it, while vec and
 * toStr copy the bytes out. When input is short the number readers use the bytes that are there,
 * so a caller who must tell a short field from a small value has to look at length first.
 */
#include "ZVByteRange.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include "ZVBuf.h"

ZVByteRange::ZVByteRange(const ZVBuf& b) : data(b.data), length(b.length) {}

const char& ZVByteRange::operator[](uint32_t i) const
{
    // Indexing an empty range has no byte to give; a zero byte keeps a
    // careless caller from reading through a null pointer.
    static const char noByte = 0;
    if (length == 0)
        return noByte;
    // An index past the end yields the last byte: with length 4, index 9 reads data[3].
    return data[std::min(i, length - 1)];
}

ZVByteRange ZVByteRange::sub(uint32_t offset, uint32_t n) const
{
    if (offset > length)
        return ZVByteRange();
    // Clamping n against length - offset avoids the overflow that offset + n could have. An offset
    // equal to length gives an empty range.
    return ZVByteRange(data + offset, std::min(n, length - offset));
}

long ZVByteRange::find(const std::string& s, uint32_t from) const
{
    if (from >= length)
        return -1;
    // An empty string matches at from itself, but not at the very end, which the check above has
    // already refused.
    if (s.empty())
        return from;
    if (s.size() > length - from)
        return -1;
    const char* end = data + length;
    const char* hit = std::search(data + from, end, s.begin(), s.end());
    return hit == end ? -1 : static_cast<long>(hit - data);
}

std::vector<char> ZVByteRange::vec() const
{
    return length ? std::vector<char>(data, data + length) : std::vector<char>();
}

std::string ZVByteRange::toStr() const
{
    return length ? std::string(data, length) : std::string();
}

// The bytes 01 02 read with width 4 give 0x0102: nothing is shifted in for the missing ones.
uint64_t ZVByteRange::readBigEndian(uint32_t width) const
{
    const uint32_t n = std::min(width, length);
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; ++i)
        v = (v << 8) | static_cast<unsigned char>(data[i]);
    return v;
}

uint8_t ZVByteRange::toUint8() const { return static_cast<uint8_t>(readBigEndian(1)); }
uint16_t ZVByteRange::toUint16() const { return static_cast<uint16_t>(readBigEndian(2)); }
uint32_t ZVByteRange::toUint32() const { return static_cast<uint32_t>(readBigEndian(4)); }
uint64_t ZVByteRange::toUint64() const { return readBigEndian(8); }

uint32_t ZVByteRange::toUint32LE() const
{
    const uint32_t n = std::min<uint32_t>(4, length);
    uint32_t v = 0;
    for (uint32_t i = n; i > 0; --i)
        v = (v << 8) | static_cast<unsigned char>(data[i - 1]);
    return v;
}

double ZVByteRange::to16x16() const
{
    return toUint32() / 65536.0;
}

// Bit 0 is the highest bit of the first byte. For the bytes AB CD, offset 4 and 8 bits, the low
// half of AB gives B, the 4 bits left come from the top of CD, and the result is 0xBC.
uint32_t ZVByteRange::toUint32(uint32_t bitOffset, uint32_t bits) const
{
    bits = std::min<uint32_t>(bits, 32);
    if (bits == 0 || bitOffset / 8 >= length)
        return 0;
    uint32_t byte = bitOffset / 8;
    const uint32_t skip = bitOffset % 8;
    uint64_t acc = 0;
    uint32_t left = bits;
    if (skip != 0) {
        const uint32_t have = 8 - skip;
        const uint32_t first = static_cast<unsigned char>(data[byte]) & ((1u << have) - 1);
        ++byte;
        // The whole field lies in this byte: offset 2 and 3 bits of 0xB4 leave 0x34, shifted right
        // by 3 to give 6.
        if (skip + bits <= 8)
            return first >> (have - bits);
        acc = first;
        left -= have;
    }
    // Input that ends early gives the bits read so far, not shifted for the
    // missing ones.
    while (left >= 8) {
        if (byte >= length)
            return static_cast<uint32_t>(acc);
        acc = (acc << 8) | static_cast<unsigned char>(data[byte++]);
        left -= 8;
    }
    if (left > 0 && byte < length)
        acc = (acc << left) | (static_cast<unsigned char>(data[byte]) >> (8 - left));
    return static_cast<uint32_t>(acc);
}

uint8_t ZVByteRange::toUint8(uint32_t bitOffset, uint32_t bits) const
{
    return static_cast<uint8_t>(toUint32(bitOffset, std::min<uint32_t>(bits, 8)) & 0xFF);
}

bool ZVByteRange::toBool(uint32_t bitOffset) const
{
    return toUint32(bitOffset, 1) != 0;
}

std::ostream& operator<<(std::ostream& os, const ZVByteRange& r)
{
    if (r.length)
        os.write(r.data, r.length);
    return os;
}

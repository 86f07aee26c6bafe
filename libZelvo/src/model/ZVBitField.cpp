/*
 * Holds a bit set packed with bit 0 in the top bit of the first byte, and keeps a running count of
 * the set bits so that nobody has to rescan the bytes. Writes go through a range check that may
 * first enlarge a growable field, while reads past the end just answer false or 0. A separate
 * helper unpacks the same bit order into a boost bitset.
 */
#include "ZVBitField.h"

#include <cstring>

namespace {

// Each round clears the lowest set bit, so the loop runs once per set bit: 0xB0 becomes 0xA0,
// 0x80, then 0, giving 3.
unsigned int countBits(unsigned char b)
{
    unsigned int n = 0;
    for (; b != 0; b &= static_cast<unsigned char>(b - 1))
        ++n;
    return n;
}

}  // namespace

// The byte count is rounded up in 64 bits, because 4294967295 + 7 would wrap to 6 and give no
// bytes at all. Non-null data must hold at least m_byteCount bytes.
ZVBitField::ZVBitField(unsigned int bits, const char* data)
    : m_size(bits),
      m_byteCount(static_cast<unsigned int>((static_cast<unsigned long long>(bits) + 7) / 8)),
      m_bytes(m_byteCount, 0),
      m_setCount(0),
      m_growable(false)
{
    if (data == nullptr || m_byteCount == 0)
        return;
    std::memcpy(m_bytes.data(), data, m_byteCount);
    for (unsigned int i = 0; i + 1 < m_byteCount; ++i)
        m_setCount += countBits(m_bytes[i]);
    // Bits of the last byte beyond the size are kept but not counted.
    const unsigned int tail = bits - 8 * (m_byteCount - 1);
    // For 10 bits there are 2 bytes and tail is 2, so the mask is 0xC0 and just the top two bits
    // of the last byte are counted.
    const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - tail));
    m_setCount += countBits(static_cast<unsigned char>(m_bytes[m_byteCount - 1] & mask));
}

bool ZVBitField::isSet(unsigned int i) const
{
    if (i >= m_size)
        return false;
    return (m_bytes[i / 8] & (0x80 >> (i % 8))) != 0;
}

bool ZVBitField::allSet(unsigned int first, unsigned int last) const
{
    if (first > last || last >= m_size)
        return false;
    // From the top down, a byte at a time where a whole byte is in range: a
    // download in order fills a run's last bit last, so a miss shows at once.
    unsigned int i = last + 1;  // one past the next bit to look at
    while (i > first) {
        // For bits 3 to 17 this tests 17 and 16 singly, then byte 1 whole, then 7 down to 3
        // singly, as byte 0 also holds bits outside the range.
        if (i % 8 == 0 && i - first >= 8) {
            if (m_bytes[i / 8 - 1] != 0xFF)
                return false;
            i -= 8;
            continue;
        }
        --i;
        if ((m_bytes[i / 8] & (0x80 >> (i % 8))) == 0)
            return false;
    }
    return true;
}

// The argument is a bit index, not a byte index: bit 10 gives byte 1.
unsigned char ZVBitField::getByte(unsigned int i) const
{
    return i >= m_size ? 0 : m_bytes[i / 8];
}

unsigned int ZVBitField::getByteIdx(unsigned int i) const
{
    return i >= m_size ? 0 : i / 8;
}

bool ZVBitField::reach(unsigned int i)
{
    if (i < m_size)
        return true;
    // In a growable field even unset() on a far index enlarges it.
    if (!m_growable || i >= ZV_BITFIELD_MAX_BITS)
        return false;
    growToPos(i);
    return true;
}

ZVResult ZVBitField::set(unsigned int i)
{
    if (!reach(i))
        return ZV_FAILURE;
    const unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
    // The count moves only when the bit really changes, so setting a bit twice counts it once.
    if ((m_bytes[i / 8] & mask) == 0)
        ++m_setCount;
    m_bytes[i / 8] |= mask;
    return ZV_OK;
}

ZVResult ZVBitField::unset(unsigned int i)
{
    if (!reach(i))
        return ZV_FAILURE;
    const unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
    if ((m_bytes[i / 8] & mask) != 0)
        --m_setCount;
    m_bytes[i / 8] &= static_cast<unsigned char>(~mask);
    return ZV_OK;
}

void ZVBitField::growToPos(unsigned int i)
{
    // Growth only: a smaller index must not drop counted bits.
    if (i < m_size || i >= ZV_BITFIELD_MAX_BITS)
        return;
    const unsigned int bytes = i / 8 + 1;
    if (bytes > m_byteCount) {
        m_bytes.resize(bytes, 0);
        m_byteCount = bytes;
    }
    m_size = i + 1;
}

void ZVBitField::setAll()
{
    std::fill(m_bytes.begin(), m_bytes.end(), 0xFF);
    if (m_byteCount > 0) {
        // The unused low bits of the last byte stay clear: 10 bits leave 6 spare, so that byte
        // becomes 0xC0.
        const unsigned int spare = 8 * m_byteCount - m_size;
        m_bytes[m_byteCount - 1] = static_cast<unsigned char>(0xFF << spare);
    }
    m_setCount = m_size;
}

boost::dynamic_bitset<> ZVUtil_createBitSet(const std::vector<char>& bytes, unsigned int count)
{
    unsigned long long n = count;
    // Too few bytes shorten the result instead of being read past: 20 bits asked of 2 bytes give a
    // set of 16.
    if (bytes.size() < (n + 7) / 8)
        n = 8ULL * bytes.size();
    boost::dynamic_bitset<> out(static_cast<size_t>(n));
    for (size_t i = 0; i < n; ++i)
        if ((static_cast<unsigned char>(bytes[i / 8]) >> (7 - i % 8)) & 1)
            out.set(i);
    return out;
}

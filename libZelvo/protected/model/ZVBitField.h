#pragma once

#include <vector>

#include <boost/dynamic_bitset.hpp>

#include "ZVResult.h"

// Most bits a growable field grows to. Indices come from peers (have
// messages) and files; nothing the system handles has this many pieces, and
// it keeps one field at 2 MiB.
static const unsigned int ZV_BITFIELD_MAX_BITS = 1u << 24;

// A set of pieces in wire order: bit i in byte i / 8 under mask 0x80 >> (i % 8).
class ZVBitField {
public:
    // bits bits, all clear; when data is given, copies ceil(bits / 8) bytes.
    ZVBitField(unsigned int bits, const char* data);
    ZVBitField(const ZVBitField& other) = default;
    ZVBitField& operator=(const ZVBitField& other) = default;

    bool isSet(unsigned int i) const;
    // Every bit from first to last (both in the field) is set.
    bool allSet(unsigned int first, unsigned int last) const;
    unsigned char getByte(unsigned int i) const;
    unsigned int getByteIdx(unsigned int i) const;
    // Beyond the size: ZV_FAILURE unless growable (and within
    // ZV_BITFIELD_MAX_BITS), else the field grows first.
    ZVResult set(unsigned int i);
    ZVResult unset(unsigned int i);
    void growToPos(unsigned int i);
    void setAll();

    unsigned int m_size;
    unsigned int m_byteCount;
    std::vector<unsigned char> m_bytes;
    unsigned int m_setCount;
    bool m_growable;

private:
    bool reach(unsigned int i);
};

// The bits of wire-order bytes: count bits, or as many as the bytes hold.
boost::dynamic_bitset<> ZVUtil_createBitSet(const std::vector<char>& bytes, unsigned int count);

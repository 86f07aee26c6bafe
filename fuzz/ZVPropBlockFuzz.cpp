// The 16-byte proportional-block request arrives from any peer: any bytes
// read into a request that writes back the same 16 bytes, and a request that
// passes the validity check covers a sane part of any piece length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "ZVPropBlock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < ZVPropBlock::WIRE_SIZE + 4)
        return 0;
    const char* wire = reinterpret_cast<const char*>(data);
    const ZVPropBlock b(wire);
    char out[ZVPropBlock::WIRE_SIZE];
    b.writeNetBuf(out);
    if (std::memcmp(out, wire, sizeof(out)) != 0)
        abort();
    if (!b.isValid())
        return 0;
    const unsigned int pieceLength = (unsigned(data[16]) << 24) | (unsigned(data[17]) << 16) |
                                     (unsigned(data[18]) << 8) | data[19];
    if (b.len(pieceLength) > pieceLength)
        abort();
    const ZVBlock at = b.blockAtSize(pieceLength);
    if (at.m_piece != b.m_piece || static_cast<unsigned long long>(at.m_begin) + at.m_length > pieceLength)
        abort();
    if (b.extent() != std::make_pair(b.m_first, b.m_last - b.m_first + 1))
        abort();
    const ZVPropBlock copy(out);
    if (!(copy == b) || !copy.contains(b))
        abort();
    return 0;
}

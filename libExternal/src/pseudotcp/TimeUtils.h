#pragma once

#include <cstdint>

#include <arpa/inet.h>

namespace talk_base {

// Milliseconds between two readings of a 32-bit millisecond clock. The
// difference is taken modulo 2^32 and read as signed, so it stays right while
// the clock wraps, as long as the two readings lie within about 24 days.
inline int32_t TimeDiff(uint32_t later, uint32_t earlier)
{
    return static_cast<int32_t>(later - earlier);
}

inline uint32_t HostToNetwork32(uint32_t v) { return htonl(v); }
inline uint32_t NetworkToHost32(uint32_t v) { return ntohl(v); }
inline uint16_t HostToNetwork16(uint16_t v) { return htons(v); }
inline uint16_t NetworkToHost16(uint16_t v) { return ntohs(v); }

} // namespace talk_base

namespace cricket {

template <typename T>
inline T bound(T lower, T middle, T upper)
{
    return middle < lower ? lower : (upper < middle ? upper : middle);
}

} // namespace cricket

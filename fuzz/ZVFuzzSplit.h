// Splits a fuzz input into the bytes a stream parser is fed and the sizes
// of the pieces they arrive in, both chosen by the fuzzer: the first byte
// gives the number of cuts (up to 63), each cut takes two bytes of length,
// and a zero length means one byte. Sizes past the end are cut short; what
// is left after the last cut arrives in one piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zvfuzz {

struct Split {
    std::string bytes;
    std::vector<size_t> pieces;  // sizes, summing to bytes.size()
};

inline Split split(const uint8_t* data, size_t size)
{
    Split s;
    if (size == 0)
        return s;
    size_t cuts = data[0] % 64;
    size_t pos = 1;
    std::vector<size_t> sizes;
    while (cuts-- > 0 && pos + 2 <= size) {
        const size_t n = (size_t(data[pos]) << 8) | data[pos + 1];
        sizes.push_back(n == 0 ? 1 : n);
        pos += 2;
    }
    s.bytes.assign(reinterpret_cast<const char*>(data) + pos, size - pos);
    size_t left = s.bytes.size();
    for (size_t n : sizes) {
        if (left == 0)
            break;
        const size_t take = n < left ? n : left;
        s.pieces.push_back(take);
        left -= take;
    }
    if (left > 0)
        s.pieces.push_back(left);
    return s;
}

} // namespace zvfuzz

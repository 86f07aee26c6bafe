/*
 * Expands a seed into n repeatable bytes, one for each xorshift step, taken from bits 24 to 31 of
 * the state.
 */
#include "ZVTestRandom.h"

namespace zvtest {

std::string pseudoRandom(size_t n, unsigned long long seed)
{
    std::string s(n, '\0');
    char* const out = n == 0 ? nullptr : &s[0];
    // The added 1 gives seed 0 a state of 1; xorshift never leaves a state of 0.
    unsigned long long x = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<char>(x >> 24);
    }
    return s;
}

}  // namespace zvtest

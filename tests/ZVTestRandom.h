#pragma once

#include <cstddef>
#include <string>

namespace zvtest {

// Deterministic pseudo-random bytes (xorshift), so failures reproduce.
// Out of line, in a library built optimised even where the tests are not:
// unoptimised, the byte loop cost about a second per 100 MiB under the
// address checker, and several tests make 100 MiB or more.
std::string pseudoRandom(size_t n, unsigned long long seed);

}  // namespace zvtest

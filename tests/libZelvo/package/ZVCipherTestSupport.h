#pragma once

// The package cipher computed by independent tools, to check the engine's
// ciphertext against.

#include <string>

#include "ZVPackageTestSupport.h"

namespace zvtest {

// `data`, lying at `offset` within a package's transfer, through the
// package cipher under `key` (32 bytes) and `start` (16 bytes), computed
// apart from the engine by tests/data/crypto/package_cipher.py with the
// openssl command; empty when the tools failed.
inline std::string packageCipher(const std::string& key, const std::string& start, unsigned long long offset,
                                 const std::string& data)
{
    const CommandResult r = runCommand("python3 " + std::string(ZV_TEST_DATA_DIR) + "/crypto/package_cipher.py " +
                                           toHex(key) + " " + toHex(start) + " " + std::to_string(offset),
                                       data);
    return r.exitCode == 0 ? r.out : std::string();
}

}  // namespace zvtest

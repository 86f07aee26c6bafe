#pragma once

// Stream keys as web pages pass them to the local servers: the transfer's
// key in hex, scrambled with a key made of the transfer's hash.

#include <string>

#include "ZVTorrentHash.h"

namespace zvtest {

std::string scrambledStreamKey(const std::string& keyHex, const ZVTorrentHash& hash);

}  // namespace zvtest

#pragma once

#include <vector>

// The Flash-embedding script the local server hands to pages at
// "/embed/swfobject.js". Each call returns a new copy of the same bytes.
std::vector<char> GetSwfObject();

#pragma once

#include <vector>

// The Flash video player the local server hands to pages at
// "/embed/flvplayer.swf": a compressed SWF movie. Each call returns a new
// copy of the same bytes.
std::vector<char> GetFlvPlayer();

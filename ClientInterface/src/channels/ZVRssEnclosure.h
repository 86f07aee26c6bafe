#pragma once

#include <cstdint>
#include <string>

#include "ZVRssQueueEntry.h"

class ZVStanza;

// One RSS enclosure of a channel item.
class ZVRssEnclosure {
public:
    void clear();
    void fromRssXml(const ZVStanza& element);
    // Adds the enclosure's package links to the queue; true when one was added.
    bool searchForZelvos(ZVRssQueue& queue, const std::string& guid) const;

    std::string url;
    uint64_t length = 0;
    std::string type;
};

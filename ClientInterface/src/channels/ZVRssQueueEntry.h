#pragma once

#include <deque>
#include <string>

#include <boost/shared_ptr.hpp>

// One package link found in a channel item, waiting to be fetched or recorded.
class ZVRssQueueEntry {
public:
    ZVRssQueueEntry(const std::string& u, const std::string& g) : url(u), guid(g) {}

    std::string url;
    std::string guid;
};

typedef std::deque<boost::shared_ptr<ZVRssQueueEntry> > ZVRssQueue;

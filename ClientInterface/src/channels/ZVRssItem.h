#pragma once

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZVResult.h"
#include "ZVRssEnclosure.h"
#include "ZVRssQueueEntry.h"

class ZVStanza;

// One item of a channel document (an RSS "item" or an Atom "entry") and the
// package links it names.
class ZVRssItem {
public:
    void clear();
    void fromRssXml(const ZVStanza& element);
    void fromAtomXml(const ZVStanza& element);
    // The item's links in scan order, tagged with its guid; empty pointer when
    // none. *found tells whether a package link proper was among them (the
    // plain page URLs taken from links do not count).
    boost::shared_ptr<ZVRssQueue> scanZelvos(bool* found) const;

    std::string title;
    std::vector<std::string> links;
    std::string description;
    std::string content;
    std::string author;
    std::string date;
    std::string guid;
    std::vector<boost::shared_ptr<ZVRssEnclosure> > enclosures;
};

// The product's web host ends in ".zelvo" and this suffix; such an occurrence
// names the web site, not a package file.
extern const char* const ZVRss_webDomainSuffix;

// Adds every "http://" or "https://" URL of the text that ends in ".zelvo"
// (optionally with a query); true when at least one was added.
bool SearchBufForPackages(const std::string& text, const std::string& guid, ZVRssQueue& queue);
// Adds every plain "http://" URL of the text.
void SearchBufForUrls(const std::string& text, const std::string& guid, ZVRssQueue& queue);
// Position of the first character from pos on that cannot continue a URL;
// the scan stops at limit (which is then returned).
size_t SearchNonUrlChar(const std::string& text, size_t pos, size_t limit = std::string::npos);
// The URL within [start, end) that ends exactly at end, or empty.
std::string BacktraceUrl(const std::string& text, size_t start, size_t end);

// Tells whether a buffer is a channel document and whether it names packages:
// ZV_RSS_TEST_HAS_ZELVOS, ZV_RSS_TEST_NO_ZELVOS or ZV_RSS_TEST_PARSE_ERROR.
ZVResult ZVRssFeed_testBuf(const std::string& buffer);

#include "ZVRssEnclosure.h"

#include "ZVRssItem.h"
#include "ZVStanza.h"

namespace {

// A run of decimal digits with optional white space around it; anything else
// (also a value beyond 64 bits) reads as 0.
uint64_t rssEnclosureLength(const std::string& text)
{
    size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return 0;
    size_t e = text.find_last_not_of(" \t\r\n") + 1;
    uint64_t v = 0;
    for (size_t i = b; i < e; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return 0;
        const uint64_t d = static_cast<uint64_t>(text[i] - '0');
        if (v > (UINT64_MAX - d) / 10)
            return 0;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

void ZVRssEnclosure::clear()
{
    url.clear();
    length = 0;
    type.clear();
}

void ZVRssEnclosure::fromRssXml(const ZVStanza& element)
{
    clear();
    // The parser has already decoded the attribute values' entities once;
    // decoding again would turn a literal "&lt;" into "<".
    url = element.findAttrValue("Url");
    length = rssEnclosureLength(element.findAttrValue("Length"));
    type = element.findAttrValue("Type");
}

bool ZVRssEnclosure::searchForZelvos(ZVRssQueue& queue, const std::string& guid) const
{
    if (type == "application/x-zelvo") {
        queue.push_back(boost::shared_ptr<ZVRssQueueEntry>(new ZVRssQueueEntry(url, guid)));
        return true;
    }
    return SearchBufForPackages(url, guid, queue);
}

// The state file comes from disk, where anything may have damaged it: the
// reader takes any bytes without crashing, and whatever it accepts it writes
// back in a canonical form that reads back as the very same values, the
// facade's settings as well as every transfer record's fields (written,
// read and written again, the texts are equal).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "ZVCi.h"
#include "ZVStanza.h"
#include "ZVStateFile.h"
#include "ZVTorrentStatus.h"

namespace {

ZVCi& facade()
{
    // Records need a facade for their numbers and GUIDs; it never runs.
    static ZVCi* ci = ZVCi_create();
    return *ci;
}

std::string settingsText(const ZVStanza& root)
{
    ZVStateFile::Settings s;
    ZVStateFile::readSettings(root, &s);
    std::stringstream out;
    ZVStateFile::writeHead(out, s, ZVCi_parseTime("20261219T10:00:00"));
    ZVStateFile::writeTail(out, s);
    return out.str();
}

std::string recordText(const ZVStanza& element, unsigned int minor)
{
    ZVTorrentStatus record(facade());
    record.readElement(element, minor);
    std::stringstream out;
    record.writeElement(out);
    return out.str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZVStateFile::Document doc;
    if (ZVStateFile::parse(reinterpret_cast<const char*>(data), size, &doc) != ZV_OK)
        return 0;
    const std::string first = settingsText(*doc.root);
    ZVStateFile::Document again;
    if (ZVStateFile::parse(first.data(), first.size(), &again) != ZV_OK)
        std::abort();
    if (settingsText(*again.root) != first)
        std::abort();

    const ZVStanza* list = doc.root->findStanza("TorrentList");
    if (list == nullptr)
        return 0;
    for (const boost::shared_ptr<ZVStanza>& child : list->children) {
        if (!child || !child->tagMatches("Torrent"))
            continue;
        const std::string one = recordText(*child, doc.minor);
        boost::shared_ptr<ZVStanza> element = ZVStanza::loadXMLSingle(one.c_str(), true);
        if (!element)
            std::abort();
        if (recordText(*element, 2) != one)
            std::abort();
    }
    return 0;
}

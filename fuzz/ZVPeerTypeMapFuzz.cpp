// Byte counters read from a state-file element: whatever loads must save and
// load again to the same counters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "ZVPeerTypeMap.h"
#include "ZVStanza.h"

// Loads counters from the input, saves them as XML, loads that again and aborts on any difference.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const boost::shared_ptr<ZVStanza> root = ZVStanza::loadXMLSingle(text.c_str(), false);
    ZVPeerTypeMap loaded;
    loaded.loadXml(root.get());

    std::stringstream out;
    // The wrapper gives the saved entries a single root element to be parsed under.
    out << "<m>";
    loaded.saveXml(out, 2);
    out << "</m>";
    const boost::shared_ptr<ZVStanza> again = ZVStanza::loadXMLSingle(out.str().c_str(), false);
    if (!again)
        abort();
    ZVPeerTypeMap reloaded;
    reloaded.loadXml(again.get());
    // The loop below looks up only the keys of loaded, so an extra entry in reloaded shows up only
    // in this size check.
    if (reloaded.size() != loaded.size())
        abort();
    for (ZVPeerTypeMap::const_iterator it = loaded.begin(); it != loaded.end(); ++it)
        if (reloaded.getVal(it->first) != it->second)
            abort();
    return 0;
}

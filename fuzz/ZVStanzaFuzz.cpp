// Parses arbitrary bytes with both in-memory loaders, with and without
// namespace processing, and checks that every tree that parses is written
// out as text that parses back to the same tree.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "ZVStanza.h"

namespace {

bool same(const ZVStanza& a, const ZVStanza& b)
{
    if (a.tag != b.tag || a.text != b.text || a.attributes.size() != b.attributes.size() ||
        a.children.size() != b.children.size())
        return false;
    for (size_t i = 0; i < a.attributes.size(); ++i)
        if (a.attributes[i]->name != b.attributes[i]->name ||
            a.attributes[i]->value != b.attributes[i]->value)
            return false;
    for (size_t i = 0; i < a.children.size(); ++i)
        if (!same(*a.children[i], *b.children[i]))
            return false;
    return true;
}

void roundTrip(const ZVStanza& tree, bool ns, int indent)
{
    std::stringstream out;
    if (!tree.toStringInternal(out, indent, std::string()))
        return;  // refused as a whole: nothing half-written
    const std::string text = out.str();
    boost::shared_ptr<ZVStanza> back = ZVStanza::loadXMLSingle(text.c_str(), ns);
    if (!back || !same(tree, *back))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool ns = data[0] & 1;
    const int indent = (data[0] & 2) ? -1 : 0;
    const std::string doc(reinterpret_cast<const char*>(data) + 1, size - 1);

    boost::shared_ptr<ZVStanza> single = ZVStanza::loadXMLSingle(doc.c_str(), ns);
    if (single)
        roundTrip(*single, ns, indent);

    ZVStanza multi;
    multi.loadXMLMultiple(ZVByteRange(doc), ns);
    if (multi.ok)
        roundTrip(multi, ns, indent);
    return 0;
}

#include "ZVServiceAnswer.h"

#include <boost/algorithm/string/predicate.hpp>

#include "ZVProtocol.h"
#include "ZVStanza.h"

namespace ZVServiceAnswer {

const ZVStanza* child(const ZVStanza* parent, const char* local)
{
    return parent ? parent->findStanza(ZVProtocol::qname(local)) : nullptr;
}

const std::string& childText(const ZVStanza* parent, const char* local)
{
    const ZVStanza* c = child(parent, local);
    return c ? c->text : ZVStanza::g_emptyString;
}

const ZVStanza* plainChild(const ZVStanza* parent, const char* local)
{
    if (!parent)
        return nullptr;
    for (const auto& c : parent->children) {
        if (isNamed(*c, local, true))
            return c.get();
    }
    return nullptr;
}

bool isNamed(const ZVStanza& element, const char* local, bool plain)
{
    if (plain)
        return element.tag.find('^') == std::string::npos && boost::algorithm::iequals(element.tag, local);
    return boost::algorithm::iequals(element.tag, ZVProtocol::qname(local));
}

const char* orEmpty(const std::string& text)
{
    return text.empty() ? "<empty>" : text.c_str();
}

} // namespace ZVServiceAnswer

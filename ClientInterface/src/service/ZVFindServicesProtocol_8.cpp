/*
 * Supplies the FindServices form of discovery: how an item of the answer is read and which table
 * entries give the two test servers. The base class drives it, calling readEntry for each child of
 * the list and stunServers after the table is filled, so both servers can come from the answer
 * just read.
 */
#include "ZVFindServicesProtocol_8.h"

#include "ZVServiceAddresses.h"
#include "ZVServiceAnswer.h"
#include "ZVStanza.h"

namespace {
// One discovery at a time per service thread (each facade has its own).
thread_local ZVServiceDiscoveryProtocol* g_currentFindServices = nullptr;
}

ZVFindServicesProtocol_8::ZVFindServicesProtocol_8(bool, void* cookie)
    : ZVServiceDiscoveryProtocol(cookie, &g_currentFindServices)
{
}

bool ZVFindServicesProtocol_8::readEntry(const ZVStanza& entry, std::string& name, std::string& address,
                                         std::string& version) const
{
    using namespace ZVServiceAnswer;
    if (!isNamed(entry, "item", true))
        return false;
    const ZVStanza* n = plainChild(&entry, "name");
    const ZVStanza* a = plainChild(&entry, "address");
    const ZVStanza* v = plainChild(&entry, "version");
    name = n ? n->text : std::string();
    address = a ? a->text : std::string();
    // A missing or empty version falls back to the service namespace, while a missing name or
    // address stays empty and makes the base skip the entry with a warning.
    version = v && !v->text.empty() ? v->text : ZVProtocol::serviceNamespace();
    return true;
}

void ZVFindServicesProtocol_8::stunServers(const ZVServiceAddresses& table, std::string& stun,
                                           std::string& stunt) const
{
    stun = table.addressOf("StunCheck");
    stunt = table.addressOf("StuntCheck");
}

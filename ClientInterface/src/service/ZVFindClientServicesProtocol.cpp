/*
 * Supplies the FindClientServices form of discovery and the choice between it and FindServices.
 * The base class sends what request builds, passes each child of the answer's list to readEntry,
 * and asks stunServers for the two server addresses at the end. The slot for the running exchange
 * is separate on each thread, while the STUNT setting is shared by the whole process and guarded
 * by a mutex.
 */
#include "ZVFindClientServicesProtocol.h"

#include <mutex>

#include "ZVFindServicesProtocol_8.h"
#include "ZVServiceAddresses.h"
#include "ZVServiceAnswer.h"
#include "ZVSoapEnvelope.h"
#include "ZVStanza.h"

namespace {
// readEntry takes no version from the entry itself and gives each one it accepts this constant.
const char* const VERSION = "zelvo:services";
std::mutex g_stuntMutex;
std::string g_stunt; // a setting; empty unless configured
// One discovery at a time per service thread (each facade has its own).
thread_local ZVServiceDiscoveryProtocol* g_currentFindClientServices = nullptr;
}

// The base keeps the address of the constructing thread's slot and uses it again in its
// destructor, so the object must not outlive that thread.
ZVFindClientServicesProtocol::ZVFindClientServicesProtocol(void* cookie)
    : ZVServiceDiscoveryProtocol(cookie, &g_currentFindClientServices)
{
}

boost::shared_ptr<ZVProtocol> ZVFindClientServicesProtocol::protocolForVersion(bool loginFlag, void* cookie,
                                                                             const std::string& version)
{
    if (version == ZVProtocol::serviceNamespace())
        return boost::shared_ptr<ZVProtocol>(new ZVFindServicesProtocol_8(loginFlag, cookie));
    return boost::shared_ptr<ZVProtocol>(new ZVFindClientServicesProtocol(cookie));
}

void ZVFindClientServicesProtocol::setStuntServer(const std::string& hostPort)
{
    std::lock_guard<std::mutex> lock(g_stuntMutex);
    g_stunt = hostPort;
}

std::string ZVFindClientServicesProtocol::stuntServer()
{
    // The caller gets a copy made under the lock, so a later setStuntServer cannot change the text
    // it holds.
    std::lock_guard<std::mutex> lock(g_stuntMutex);
    return g_stunt;
}

std::string ZVFindClientServicesProtocol::request(const std::string& version) const
{
    // The version is the server's text: it is escaped like any other.
    return "<FindClientServices xmlns='" + ZVSoapEnvelope::escape(version) + "'/>";
}

bool ZVFindClientServicesProtocol::readEntry(const ZVStanza& entry, std::string& name, std::string& address,
                                             std::string& version) const
{
    using namespace ZVServiceAnswer;
    if (!isNamed(entry, "Service", false))
        return false;
    name = childText(&entry, "Type");
    address = childText(&entry, "Address");
    version = VERSION;
    return true;
}

void ZVFindClientServicesProtocol::stunServers(const ZVServiceAddresses& table, std::string& stun,
                                               std::string& stunt) const
{
    stun = table.addressOf("StunAddress");
    stunt = stuntServer();
}

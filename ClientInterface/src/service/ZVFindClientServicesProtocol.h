#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

#include "ZVServiceDiscoveryProtocol.h"

// Discovery with the FindClientServices message, in the namespace that
// the table registers for it; the answer's qualified Service entries (Type,
// Address) fill the service-address table.
// One runs at a time: another started meanwhile is born finished and
// sends nothing.
class ZVFindClientServicesProtocol : public ZVServiceDiscoveryProtocol {
public:
    explicit ZVFindClientServicesProtocol(void* cookie);

    // Picks FindServices when version is the service namespace URI
    // (exactly), FindClientServices otherwise. loginFlag has no effect.
    static boost::shared_ptr<ZVProtocol> protocolForVersion(bool loginFlag, void* cookie, const std::string& version);
    // The STUNT test server (host:port) reported with a FindClientServices
    // answer, which lists none: a setting, empty unless configured.
    static void setStuntServer(const std::string& hostPort);
    static std::string stuntServer();

protected:
    const char* messageName() const override { return "FindClientServices"; }
    std::string request(const std::string& version) const override;
    bool readEntry(const ZVStanza& entry, std::string& name, std::string& address,
                   std::string& version) const override;
    const char* entryFields() const override { return "Type or Address"; }
    void stunServers(const ZVServiceAddresses& table, std::string& stun, std::string& stunt) const override;
};

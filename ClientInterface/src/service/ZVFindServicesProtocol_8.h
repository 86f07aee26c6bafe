#pragma once

#include <string>

#include "ZVServiceDiscoveryProtocol.h"

// Discovery with the FindServices message: the answer's unqualified items
// (name, address, version) fill the service-address table.
// One runs at a time: another started meanwhile is born finished and
// sends nothing.
class ZVFindServicesProtocol_8 : public ZVServiceDiscoveryProtocol {
public:
    ZVFindServicesProtocol_8(bool loginFlag, void* cookie);

protected:
    const char* messageName() const override { return "FindServices"; }
    std::string request(const std::string&) const override { return "<FindServices/>"; }
    bool readEntry(const ZVStanza& entry, std::string& name, std::string& address,
                   std::string& version) const override;
    const char* entryFields() const override { return "name or address"; }
    void stunServers(const ZVServiceAddresses& table, std::string& stun, std::string& stunt) const override;
};

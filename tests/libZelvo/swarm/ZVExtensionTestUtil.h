/*
 * Lets a test drive an extension manager with no socket behind it. What the manager sends comes
 * back through the connection's sendExtension and is kept in call order, while peer exchange calls
 * go to whatever connection manager the test passed in, or nowhere if it passed none.
 */
#pragma once

// A connection and a connection manager for extension tests: both record
// what the extensions do to them.

#include <list>
#include <string>
#include <vector>

#include "ZVByteRange.h"
#include "ZVExtensionConn.h"
#include "ZVExtensionManager.h"
#include "ZVNetAddr.h"
#include "ZVPexConnMan.h"

namespace zvtest {

class RecordingPexConnMan : public ZVPexConnMan {
public:
    RecordingPexConnMan() : firstExchanges(0) {}
    void sendFirstPeerExchange(ZVExtensionConn&) override { ++firstExchanges; }
    void exchangedPeers(const std::list<ZVNetAddr>& tcp, const std::list<ZVNetAddr>& udp) override
    {
        exchanges.push_back(std::make_pair(tcp, udp));
    }
    bool isOwnListenAddr(const ZVNetAddr& addr) override
    {
        // Both address and port must match; with own left empty, no address counts as ours.
        for (const ZVNetAddr& a : own)
            if (a.address == addr.address && a.port == addr.port)
                return true;
        return false;
    }

    int firstExchanges;
    std::vector<std::pair<std::list<ZVNetAddr>, std::list<ZVNetAddr> > > exchanges;
    std::vector<ZVNetAddr> own;
};

struct SentExtension {
    int id;
    std::string payload;
};

class RecordingExtensionConn : public ZVExtensionConn {
public:
    // Members initialise in declaration order, so manager receives this before sendResult and sent
    // exist; its constructor must not send.
    explicit RecordingExtensionConn(ZVPexConnMan* cm = nullptr)
        : connMan(cm), name("10.1.2.3:6881"), manager(this), sendResult(ZV_OK)
    {
    }
    ZVResult sendExtension(char id, const ZVByteRange& payload) override
    {
        // The cast keeps high ids positive: 0x81 is recorded as 129, even where char is signed. A
        // send is recorded even when sendResult makes it fail.
        sent.push_back(SentExtension{static_cast<unsigned char>(id), payload.toStr()});
        return sendResult;
    }
    const std::string& getName() override { return name; }
    ZVPexConnMan* getPexConnMan() override { return connMan; }
    ZVExtensionManager& getExtensionManager() override { return manager; }

    ZVPexConnMan* connMan;
    std::string name;
    ZVExtensionManager manager;
    ZVResult sendResult;
    std::vector<SentExtension> sent;
};

} // namespace zvtest

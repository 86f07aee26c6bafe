#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

class ZVConnectivity;
class ZVHttpServer;
class ZVHttpStreamServices;
class ZVNetCore;
class ZVRestHandler;
class ZVTorrent;

// The engine's server as the local HTTP server's routes and status document
// see it: the transfers they may show and stream, the application's REST
// handler, and the few engine settings the routes read or set. The engine's
// server is the one implementation; through this the local server stays
// below the core. Core thread.
class ZVLocalServerHost {
public:
    virtual ~ZVLocalServerHost() = default;

    virtual ZVNetCore& getNetCore() const = 0;
    // Null when the local HTTP server could not start.
    virtual ZVHttpServer* getHttpServer() const = 0;
    virtual uint16_t getLocalPort() const = 0;
    // Empty until the application registers one.
    virtual const boost::shared_ptr<ZVRestHandler>& getRestHandler() const = 0;
    virtual const std::vector<std::string>& getPolicyDomains() const = 0;
    virtual bool getNoSp() const = 0;
    virtual void setNoSp(bool on) = 0;
    // Null when the engine runs without one.
    virtual ZVConnectivity* getConnectivity() const = 0;

    // f on each started transfer, in info-hash order (its bytes compared
    // unsigned, first byte first); f must not start or stop transfers.
    virtual void forEachStartedTorrent(const boost::function<void(ZVTorrent&)>& f) const = 0;
    // What a new transfer stream of a request uses to find its transfer and
    // to tell the server when it starts and ends.
    virtual boost::shared_ptr<ZVHttpStreamServices> createStreamServices() = 0;
};

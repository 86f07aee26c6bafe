#pragma once

#include <string>

#include "ZVNetAddr.h"

class ZVConnMan;

// A connection to one peer of a transfer (peer wire, HTTP/CDN source or live
// source). Lives on the core thread.
class ZVPeerConn {
public:
    virtual ~ZVPeerConn() {}

    virtual ZVNetAddr getPeerAddr() const = 0;
    // The key under which the peer is banned.
    virtual std::string banName() = 0;
    // The connection manager of the connection's transfer.
    virtual ZVConnMan* getConnMan() = 0;
};

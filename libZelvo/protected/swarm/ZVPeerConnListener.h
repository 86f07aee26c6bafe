#pragma once

#include "ZVResult.h"

class ZVPeerConn;

// The owner of a peer connection.
class ZVPeerConnListener {
public:
    virtual ~ZVPeerConnListener() {}

    // The connection is finished with: the owner drops it.
    virtual void onClose(ZVPeerConn* conn) = 0;
    // An accepted connection named its transfer: 0 when that transfer took
    // it; 1 (the default, ZV_OK) refuses it and its reading stops.
    virtual ZVResult onHandover(ZVPeerConn*) { return static_cast<ZVResult>(1); }
};

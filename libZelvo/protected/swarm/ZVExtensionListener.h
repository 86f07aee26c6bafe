#pragma once

#include "ZVResult.h"

class ZVExtensionConn;

// One named extension of message 20. A single listener serves every
// connection, so it keeps no per-connection state; it is called on the
// connection's thread.
class ZVExtensionListener {
public:
    virtual ~ZVExtensionListener() {}

    // The peer announced the extension.
    virtual void enabled(ZVExtensionConn* conn) = 0;
    // The peer withdrew it.
    virtual void disabled(ZVExtensionConn* conn) = 0;
    // A message of the extension; anything but ZV_OK closes the connection.
    virtual ZVResult receivedMsg(ZVExtensionConn* conn, const char* payload, unsigned length) = 0;
};

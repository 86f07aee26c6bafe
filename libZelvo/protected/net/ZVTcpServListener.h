#pragma once

#include <boost/shared_ptr.hpp>

#include "ZVResult.h"

class ZVTcpSock;

// Owner of a listening socket: gets each accepted socket, on the server's
// thread, before the socket starts reading. Keeping the pointer keeps the
// connection; dropping it closes the connection.
class ZVTcpServListener {
public:
    virtual ~ZVTcpServListener();
    virtual void onConn(const boost::shared_ptr<ZVTcpSock>& sock) = 0;
    // The server stopped accepting on its own (an accept failed beyond
    // retrying); heard once, never after the owner's own stop().
    virtual void onServerClose(ZVResult) {}
};

#pragma once

#include <boost/shared_ptr.hpp>

class ZVTcpSock;

// Owner of a listening socket: gets each accepted socket, on the server's
// thread, before the socket starts reading. Keeping the pointer keeps the
// connection; dropping it closes the connection.
class ZVTcpServListener {
public:
    virtual ~ZVTcpServListener();
    virtual void onConn(const boost::shared_ptr<ZVTcpSock>& sock) = 0;
};

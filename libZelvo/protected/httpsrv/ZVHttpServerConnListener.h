#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

class ZVHttpReq;
class ZVHttpServerConn;

// A connection's way to its server, on the server's net core.
class ZVHttpServerConnListener {
public:
    virtual ~ZVHttpServerConnListener();
    // A parsed request for the handler chain.
    virtual void onRequest(boost::shared_ptr<ZVHttpReq> req) = 0;
    virtual void onSendHttpStream(ZVHttpReq* req, const std::string& hash, const std::string& key) = 0;
    // The connection ends: the server drops (and so destroys) it.
    virtual void onClose(ZVHttpServerConn& conn) = 0;
    virtual void updateLastStreamClose() = 0;
};

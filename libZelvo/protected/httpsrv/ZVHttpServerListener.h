#pragma once

#include <string>

class ZVHttpReq;

// The local HTTP server's owner.
class ZVHttpServerListener {
public:
    virtual ~ZVHttpServerListener();
    // Starts a transfer stream (ZVHttpReq::startStream, stream type 0) on a
    // request whose answer a handler deferred. Runs on the server's net core.
    virtual void onSendHttpStream(ZVHttpReq* req, const std::string& hash, const std::string& key) = 0;
};

#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "ZVResult.h"

class ZVHttpRequest;
class ZVProtocol;
class ZVServiceAddresses;

// The service thread as commands and the transport see it. Every call runs
// on the service thread itself.
class ZVProtocolThread {
public:
    virtual ~ZVProtocolThread();
    virtual void finish() = 0;
    virtual void login(const std::string& user, const std::string& password, void* cookie) = 0;
    virtual void disconnect() = 0;
    virtual void kickoffProtocol(const boost::shared_ptr<ZVProtocol>& protocol) = 0;
    virtual void iqSuccessResult(const char* text, int id, void* cookie) = 0;
    virtual void iqErrorResult(int code, const char* text, int id, void* cookie) = 0;
    // serial identifies the request; request is only compared, never
    // followed, until a slot that made it is found.
    virtual void httpResult(ZVHttpRequest* request, uint64_t serial, ZVResult result, const std::string& text,
                            ZVResult proxyResult) = 0;
    virtual ZVServiceAddresses& serviceAddresses() = 0;
    virtual void notifyProxyError(int status, ZVResult result) = 0;
    virtual void relogin(const std::string& nodeId, const std::string& peerId, void* cookie) = 0;
};

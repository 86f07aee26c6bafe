#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "ZVResult.h"

class ZVHttpRequest;
class ZVProtocol;
class ZVServiceAddresses;
class ZVStanza;

// How a message is authorised.
enum ZVAuthType {
    ZVAuthNone = 0,      // no Authorization header
    ZVAuthUser = 1,      // the stored user name and password
    ZVAuthGuest = 2      // the guest login word as user name and password
};

// The transport of the service client as its exchanges see it. Runs on the
// service thread only.
class ZVProtocolHandler {
public:
    enum ZVIqStyle { styleResult = 0, styleError = 4 };

    virtual ~ZVProtocolHandler();
    virtual void kickoffProtocol(const boost::shared_ptr<ZVProtocol>& protocol) = 0;
    virtual boost::shared_ptr<ZVProtocol> findLocalId(uint32_t id) = 0;
    virtual void tick() = 0;
    virtual void attemptTimedOut(ZVProtocol* protocol) = 0;
    virtual bool iqMessageIn() = 0;
    virtual bool xmppMessageIn() = 0;
    virtual void httpResultIn(ZVHttpRequest* request, uint64_t serial, ZVResult result, const std::string& errorText,
                              ZVResult proxyResult) = 0;
    virtual void successResult(const char* text, uint32_t id, void* cookie) = 0;
    virtual void errorResult(int code, const char* text, uint32_t id, void* cookie) = 0;
    virtual void startReconnect() = 0;
    virtual ZVResult wrapAndSend(ZVProtocol* protocol, const std::string& body, const std::string& url,
                                 ZVAuthType auth, const std::string& ns, unsigned int retry, int id, int style) = 0;
    virtual ZVResult wrapAndSend(ZVProtocol* protocol, const std::string& body, const std::string& url,
                                 ZVAuthType auth, const std::string& ns, unsigned int retry, const std::string& id,
                                 int style) = 0;
    virtual ZVResult parseErrorInfo(const ZVStanza* stanza, std::string* text, ZVResult result) = 0;
    virtual std::string getUserName() const = 0;
    virtual ZVServiceAddresses& serviceAddresses() = 0;
    virtual void forceNewSoapSession() = 0;
    virtual void forgetOldSession(const std::string& sessionId) = 0;
    // The session id a SessionStart answer names in its body, which may be
    // spelt apart from the one in its header: the facade ends the session
    // by the body's id, and forgetOldSession knows it by both.
    virtual void noteSessionAlias(const std::string& bodySessionId) { (void)bodySessionId; }
};

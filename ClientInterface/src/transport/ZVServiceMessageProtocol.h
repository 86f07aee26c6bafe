#pragma once

#include <string>

#include "ZVProtocolHandler.h"
#include "ZVSingleIqProtocol.h"

// What the profile, channel, zone and package messages share: one request
// to the address of their service name with the user's credentials, an
// answer taken only when it carries this exchange's id and comes from that
// address, faults that end the exchange when retrying cannot help, and one
// event on every ending.
class ZVServiceMessageProtocol : public ZVSingleIqProtocol {
public:
    ZVServiceMessageProtocol(const char* serviceName, const char* className, int requestStyle, void* cookie);

    bool msgNoWrapper(const ZVStanza*, ZVProtocolHandler&, ZVTSQueue*, const char*) override { return false; }
    bool msgAndWrapper(const char* text, const ZVStanza* body, ZVProtocolHandler& handler, ZVTSQueue& events,
                       const std::string& url, const std::string& messageId, int style, ZVResult result,
                       const ZVStanza* zoneAuth, bool loginStatusPosted) override;
    void kickoff(ZVProtocolHandler& handler, ZVTSQueue& events) override;
    void successResult(const char*, ZVProtocolHandler&, ZVTSQueue&, void*) override {}
    void errorResult(int, const char*, ZVProtocolHandler&, ZVTSQueue&, void*) override {}
    bool finished() const override { return m_finished; }
    void failedOnTimeout(ZVProtocolHandler& handler, ZVTSQueue* events) override;

    void* cookie() const { return m_cookie; }
    const std::string& serviceName() const { return m_serviceName; }

protected:
    // The message element (the service namespace as its default namespace).
    virtual std::string body() const = 0;
    // Logged when the service name has no address.
    virtual void logNoAddress() const;
    // A result answer (the exchange is finished already). result may be
    // null when the answer's body lacks it.
    virtual void onResult(const ZVStanza* body, const std::string& url, const ZVStanza* zoneAuth,
                          ZVTSQueue& events) = 0;
    // The exchange ended without a usable answer; authUrl is the ZoneAuth
    // header's (empty when there is none, and for time-outs).
    virtual void postFailure(ZVTSQueue& events, ZVResult code, const std::string& authUrl) = 0;

    static std::string zoneAuthUrl(const ZVStanza* zoneAuth);

    bool m_finished;
    void* m_cookie;

private:
    std::string m_serviceName;
    const char* m_className;
    int m_requestStyle;
};

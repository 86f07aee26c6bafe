#pragma once

#include <cstdint>
#include <string>

#include "ZVResult.h"

class ZVProtocolHandler;
class ZVStanza;
class ZVTSQueue;

// One exchange with the central service. Lives on the service thread only,
// in a slot of the transport, held by shared pointer.
class ZVProtocol {
public:
    ZVProtocol();
    virtual ~ZVProtocol();

    virtual unsigned int getRetryCount() const { return 0; }
    // Not used by the HTTP transport.
    virtual bool msgNoWrapper(const ZVStanza* body, ZVProtocolHandler& handler, ZVTSQueue* events, const char* text);
    // An answer: false when it is not this exchange's. result is the
    // request's outcome (ZV_MSG_SERVER_ERROR also for a 200 whose body is a
    // fault); style is 0 for a result, 4 for an error.
    virtual bool msgAndWrapper(const char* text, const ZVStanza* body, ZVProtocolHandler& handler, ZVTSQueue& events,
                               const std::string& url, const std::string& messageId, int style, ZVResult result,
                               const ZVStanza* zoneAuth, bool loginStatusPosted) = 0;
    virtual void kickoff(ZVProtocolHandler& handler, ZVTSQueue& events) = 0;
    virtual void tick() {}
    virtual void successResult(const char* text, ZVProtocolHandler& handler, ZVTSQueue& events, void* cookie);
    virtual void errorResult(int code, const char* text, ZVProtocolHandler& handler, ZVTSQueue& events, void* cookie);
    virtual bool finished() const = 0;
    virtual bool requiresSessionId() const { return true; }
    virtual bool preMsgLoginStatus(const char* text, const ZVStanza* body, ZVResult result,
                                   const std::string& errorText, ZVResult proxyResult);
    // The transport ended the exchange after it ran too long; an exchange
    // that owes its caller an outcome posts its failure here.
    virtual void killed(ZVProtocolHandler& handler, ZVTSQueue& events);
    // Something the exchange called threw (a text it could not convert, on
    // a first send or a resend): it ends with its one failure event, with
    // code, as after its last time-out. Here: it only ends.
    virtual void failedOnError(ZVProtocolHandler& handler, ZVTSQueue& events, ZVResult code);
    // Ends the exchange without a word, when even its failure could not be
    // reported; the transport then frees its slot.
    void abandon() { m_abandoned = true; }
    // What the transport asks before it frees a slot.
    bool done() const { return m_abandoned || finished(); }

    uint32_t id() const { return m_id; }
    std::string idText() const;
    // "zv" and the id, compared without regard to case.
    bool idMatches(const std::string& text) const;

    // The service namespace URI (a setting): default namespace of the
    // envelopes and namespace of the answers' qualified names.
    static const std::string& serviceNamespace();
    static void setServiceNamespace(const std::string& ns);
    // Builds the qualified names once (again after a namespace change).
    static void initializeStatics();
    // The service namespace, "^" and the local name: how a namespace-aware
    // ZVStanza names the element. The known names are built once; others
    // are made on the spot.
    static std::string qname(const char* local);

private:
    uint32_t m_id;
    bool m_abandoned;
};

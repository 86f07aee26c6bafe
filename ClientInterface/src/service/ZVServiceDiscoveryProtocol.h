#pragma once

#include <string>

#include "ZVSingleIqProtocol.h"

class ZVServiceAddresses;

// Service discovery, whichever message asks for it: sends the request to the
// message's registered address as a guest, and fills the service-address
// table from the answer's Services list. What differs between the messages
// (the request, an entry's form, where the STUN and STUNT servers come from)
// is the subclass's. One runs at a time per kind: another started meanwhile
// is born finished and sends nothing.
class ZVServiceDiscoveryProtocol : public ZVSingleIqProtocol {
public:
    ~ZVServiceDiscoveryProtocol() override;

    bool msgNoWrapper(const ZVStanza*, ZVProtocolHandler&, ZVTSQueue*, const char*) override { return false; }
    bool msgAndWrapper(const char* text, const ZVStanza* body, ZVProtocolHandler& handler, ZVTSQueue& events,
                       const std::string& url, const std::string& messageId, int style, ZVResult result,
                       const ZVStanza* zoneAuth, bool loginStatusPosted) override;
    void kickoff(ZVProtocolHandler& handler, ZVTSQueue& events) override;
    void successResult(const char*, ZVProtocolHandler&, ZVTSQueue&, void*) override {}
    void errorResult(int, const char*, ZVProtocolHandler&, ZVTSQueue&, void*) override {}
    bool finished() const override { return m_finished; }
    bool requiresSessionId() const override { return false; }
    bool preMsgLoginStatus(const char* text, const ZVStanza* body, ZVResult result, const std::string& errorText,
                           ZVResult proxyResult) override;
    void failedOnTimeout(ZVProtocolHandler& handler, ZVTSQueue* events) override;

protected:
    // current: the one running discovery of the subclass's kind on this
    // thread (a thread_local of the subclass's own).
    ZVServiceDiscoveryProtocol(void* cookie, ZVServiceDiscoveryProtocol** current);

    // The message's name ("FindServices"): its key in the address table, and
    // with "Result" appended, the answer's element.
    virtual const char* messageName() const = 0;
    // The request's body for the version the table registers for it.
    virtual std::string request(const std::string& version) const = 0;
    // Reads one child of the answer's Services list: false when it is no entry
    // of this message's form (passed over); otherwise the entry's name,
    // address and version (empty where the entry lacks them).
    virtual bool readEntry(const ZVStanza& entry, std::string& name, std::string& address,
                           std::string& version) const = 0;
    // What an entry must have, for the warning about one that lacks it.
    virtual const char* entryFields() const = 0;
    // The STUN and STUNT servers the discovery reports, once the table is filled.
    virtual void stunServers(const ZVServiceAddresses& table, std::string& stun, std::string& stunt) const = 0;

private:
    void post(ZVTSQueue& events, ZVResult result);

    bool m_finished;
    void* m_cookie;
    ZVServiceDiscoveryProtocol** m_current;
};

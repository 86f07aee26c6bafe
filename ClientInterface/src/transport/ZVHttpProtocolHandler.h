#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "ZVProtocolHandler.h"

class ZVCommand;
class ZVConnQueue;
class ZVNetCore;
class ZVProtocolThread;
class ZVProxySettings;
class ZVScheduler;
class ZVTSQueue;

// The HTTP transport of the service client, on the service thread: four
// slots of running exchanges (each POSTs on a network core of its own) and
// a first-in first-out list of held ones; the envelope, the answers, the
// credentials and the session id, faults, relogins, and the kill of
// exchanges that run too long.
class ZVHttpProtocolHandler : public ZVProtocolHandler {
public:
    static const int SLOTS = 4;
    static const int64_t KILL_AFTER_MICROS = 600LL * 1000000;
    static const int64_t RELOGIN_INTERVAL_MICROS = 300LL * 1000000;

    // The command the service thread runs for a login (the discovery
    // exchange), and the SessionStart exchange of a relogin; set by the
    // service client that knows those messages.
    typedef std::function<ZVCommand*(void* cookie)> DiscoveryFactory;
    typedef std::function<boost::shared_ptr<ZVProtocol>(const std::string& nodeId, const std::string& peerId,
                                                        void* cookie)>
        SessionStartFactory;

    ZVHttpProtocolHandler(ZVProtocolThread& thread, ZVTSQueue& commandQueue, ZVTSQueue& eventQueue,
                          const ZVProxySettings* proxy, ZVConnQueue* connQueue);
    ~ZVHttpProtocolHandler() override;

    // Settings of the service client.
    void setGuestLogin(const std::string& word) { m_guestLogin = word; }
    // Off unless a test turns it on: user credentials go over https only.
    void setAllowPlainCredentials(bool allow) { m_allowPlainCredentials = allow; }
    void setDiscoveryFactory(const DiscoveryFactory& f) { m_discoveryFactory = f; }
    void setSessionStartFactory(const SessionStartFactory& f) { m_sessionStartFactory = f; }

    void login(const std::string& user, const std::string& password, void* cookie);
    void relogin(const std::string& nodeId, const std::string& peerId, void* cookie);

    void kickoffProtocol(const boost::shared_ptr<ZVProtocol>& protocol) override;
    boost::shared_ptr<ZVProtocol> findLocalId(uint32_t id) override;
    void tick() override;
    void attemptTimedOut(ZVProtocol* protocol) override;
    bool iqMessageIn() override;
    bool xmppMessageIn() override;
    void httpResultIn(ZVHttpRequest* request, uint64_t serial, ZVResult result, const std::string& errorText,
                      ZVResult proxyResult) override;
    void successResult(const char* text, uint32_t id, void* cookie) override;
    void errorResult(int code, const char* text, uint32_t id, void* cookie) override;
    void startReconnect() override {}
    ZVResult wrapAndSend(ZVProtocol* protocol, const std::string& body, const std::string& url, ZVAuthType auth,
                         const std::string& ns, unsigned int retry, int id, int style) override;
    ZVResult wrapAndSend(ZVProtocol* protocol, const std::string& body, const std::string& url, ZVAuthType auth,
                         const std::string& ns, unsigned int retry, const std::string& id, int style) override;
    ZVResult parseErrorInfo(const ZVStanza* stanza, std::string* text, ZVResult result) override;
    std::string getUserName() const override { return m_user; }
    ZVServiceAddresses& serviceAddresses() override;
    void forceNewSoapSession() override
    {
        m_sessionId.clear();
        m_sessionAlias.clear();
    }
    void forgetOldSession(const std::string& sessionId) override;
    void noteSessionAlias(const std::string& bodySessionId) override { m_sessionAlias = bodySessionId; }

    const std::string& sessionId() const { return m_sessionId; }
    ZVTSQueue& eventQueue() { return m_events; }
    // How many slots hold an exchange, and how many exchanges wait.
    int activeCount() const;
    size_t heldCount() const { return m_held.size(); }
    // The request the slot of protocol has under way, or null.
    const ZVHttpRequest* requestOf(const ZVProtocol* protocol) const
    {
        for (const Slot& s : m_slots) {
            if (s.protocol && s.protocol.get() == protocol)
                return s.request.get();
        }
        return nullptr;
    }

private:
    struct Slot {
        boost::shared_ptr<ZVProtocol> protocol;
        int64_t startTime = 0;               // service clock
        std::unique_ptr<ZVHttpRequest> request;
        uint64_t requestSerial = 0;
        std::unique_ptr<ZVNetCore> core;
        std::unique_ptr<ZVScheduler> scheduler;
    };

    bool addProtocol(const boost::shared_ptr<ZVProtocol>& protocol);
    void deleteActiveProtocol(ZVProtocol* protocol);
    void killDeadProtocols();
    void dropTransport(Slot& slot);
    bool makeTransport(Slot& slot);
    Slot* slotOf(const ZVProtocol* protocol);
    void logSend(const std::string& url, const std::string& envelope) const;
    // Runs one call into an exchange. Whatever it throws ends that exchange
    // with its one failure event (the service thread and the other slots
    // go on); false when it threw.
    template <class Call>
    bool guarded(const boost::shared_ptr<ZVProtocol>& protocol, const char* what, Call call);
    void failThrown(const boost::shared_ptr<ZVProtocol>& protocol, const char* what, ZVResult code,
                    const std::string& text);

    ZVProtocolThread& m_thread;
    ZVTSQueue& m_commands;
    ZVTSQueue& m_events;
    const ZVProxySettings* m_proxy;
    ZVConnQueue* m_connQueue;
    Slot m_slots[SLOTS];
    std::deque<boost::shared_ptr<ZVProtocol> > m_held;
    std::string m_user;
    std::string m_password;
    void* m_cookie;
    std::string m_sessionId;
    std::string m_sessionAlias;
    // Counts the times forgetOldSession let a session go: an answer during
    // which that happened (the SessionEnd's) opens no session again.
    uint64_t m_forgotten;
    int64_t m_nextRelogin;                   // service clock
    std::string m_guestLogin;
    bool m_allowPlainCredentials;
    DiscoveryFactory m_discoveryFactory;
    SessionStartFactory m_sessionStartFactory;
};

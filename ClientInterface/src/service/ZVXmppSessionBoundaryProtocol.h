#pragma once

#include <functional>
#include <string>

#include "ZVSingleIqProtocol.h"

// SessionStart (opens a session: the answer's id, profile, subscription and
// keep-alive settings become events) and SessionEnd (closes one; fails
// silently).
class ZVXmppSessionBoundaryProtocol : public ZVSingleIqProtocol {
public:
    ZVXmppSessionBoundaryProtocol(const std::string& nodeId, const std::string& peerId, void* cookie);
    ZVXmppSessionBoundaryProtocol(const std::string& sessionId, int32_t reasonCode, const std::string& reason,
                                  int32_t timeOffset, const std::string& ussData, void* cookie);

    // The running build's identifier as SessionStart reports it (a build
    // setting, "LR 0" unless configured).
    static std::string buildIdText();

    bool msgNoWrapper(const ZVStanza*, ZVProtocolHandler&, ZVTSQueue*, const char*) override { return false; }
    bool msgAndWrapper(const char* text, const ZVStanza* body, ZVProtocolHandler& handler, ZVTSQueue& events,
                       const std::string& url, const std::string& messageId, int style, ZVResult result,
                       const ZVStanza* zoneAuth, bool loginStatusPosted) override;
    void kickoff(ZVProtocolHandler& handler, ZVTSQueue& events) override;
    void successResult(const char*, ZVProtocolHandler&, ZVTSQueue&, void*) override {}
    void errorResult(int, const char*, ZVProtocolHandler&, ZVTSQueue&, void*) override {}
    bool finished() const override { return m_finished; }
    bool requiresSessionId() const override { return !m_isStart; }
    bool preMsgLoginStatus(const char* text, const ZVStanza* body, ZVResult result, const std::string& errorText,
                           ZVResult proxyResult) override;
    void failedOnTimeout(ZVProtocolHandler& handler, ZVTSQueue* events) override;

    ~ZVXmppSessionBoundaryProtocol() override;
    bool isStart() const { return m_isStart; }
    // Called once when the exchange is gone (answered, failed or dropped).
    void setOnDone(std::function<void()> fn) { m_onDone = std::move(fn); }

private:
    void postStart(ZVTSQueue& events, ZVResult result);
    void readStartResult(const ZVStanza* body, ZVProtocolHandler& handler, ZVTSQueue& events);

    void* m_cookie;
    bool m_finished;
    std::string m_nodeId;
    std::string m_peerId;
    std::string m_sessionId;
    std::string m_reason;
    int32_t m_reasonCode;
    int32_t m_timeOffset;
    std::string m_ussData;
    bool m_isStart;
    std::function<void()> m_onDone;
};

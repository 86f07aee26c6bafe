#pragma once

#include <string>

#include "ZVSingleIqProtocol.h"

// SessionKeepAlive: sent once, never resent, failed after 30 s.
class ZVXmppSessionKeepAliveProtocol : public ZVSingleIqProtocol {
public:
    // interval: the client's keep-alive interval in milliseconds.
    ZVXmppSessionKeepAliveProtocol(const std::string& ussData, int32_t interval, void* cookie);

    bool msgNoWrapper(const ZVStanza*, ZVProtocolHandler&, ZVTSQueue*, const char*) override { return false; }
    bool msgAndWrapper(const char* text, const ZVStanza* body, ZVProtocolHandler& handler, ZVTSQueue& events,
                       const std::string& url, const std::string& messageId, int style, ZVResult result,
                       const ZVStanza* zoneAuth, bool loginStatusPosted) override;
    void kickoff(ZVProtocolHandler& handler, ZVTSQueue& events) override;
    void tick() override;
    const int* timeoutValues() const override { return KEEPALIVE_TIMEOUTS; }
    void successResult(const char*, ZVProtocolHandler&, ZVTSQueue&, void*) override {}
    void errorResult(int, const char*, ZVProtocolHandler&, ZVTSQueue&, void*) override {}
    bool finished() const override { return m_finished; }
    void failedOnTimeout(ZVProtocolHandler& handler, ZVTSQueue* events) override;

    // Reads gatherUssData and uploadThrottle of a SessionStart or
    // SessionKeepAlive result (the throttle 0, with an error logged, when it
    // is no plain number).
    static void readSettings(const ZVStanza* result, bool* gatherUss, uint32_t* uploadThrottle);

private:
    void post(ZVTSQueue& events, ZVResult result);

    void* m_cookie;
    bool m_finished;
    std::string m_ussData;
    int32_t m_interval;
};

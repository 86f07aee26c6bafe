#pragma once

#include <cstdint>
#include <string>

#include "ZVProtocol.h"

// An exchange of one request and one answer, with a fixed schedule of
// time-outs and resends that ends in a failure when no answer comes. Every
// service message derives from it; its kickoff calls this kickoff first.
class ZVSingleIqProtocol : public ZVProtocol {
public:
    enum State { idle = 0, sent = 1, timedOut1 = 2, resent1 = 3, timedOut2 = 4, resent2 = 5, failed = 6 };

    // Seconds an attempt waits, ended by a negative value.
    static const int DEFAULT_TIMEOUTS[];
    static const int LONG_TIMEOUTS[];
    static const int NO_RETRY_TIMEOUTS[];
    static const int KEEPALIVE_TIMEOUTS[];
    // Wait between a time-out and the resend.
    static const int RESEND_DELAY_SECONDS = 5;

    ZVSingleIqProtocol();

    unsigned int getRetryCount() const override { return m_retryCount; }
    void kickoff(ZVProtocolHandler& handler, ZVTSQueue& events) override;
    void tick() override;
    void killed(ZVProtocolHandler& handler, ZVTSQueue& events) override;
    void failedOnError(ZVProtocolHandler& handler, ZVTSQueue& events, ZVResult code) override;

    virtual const int* timeoutValues() const { return DEFAULT_TIMEOUTS; }
    // Posts the exchange's failure event and marks it finished.
    virtual void failedOnTimeout(ZVProtocolHandler& handler, ZVTSQueue* events) = 0;
    virtual bool errorAbortsRetries(ZVResult code) const;

    // For the login-phase exchanges' preMsgLoginStatus: posts a login
    // status when the transport itself failed; true when it posted one.
    bool routeErrorInfo(const char* text, const ZVStanza* body, ZVResult result, const std::string& errorText,
                        ZVResult proxyResult);

    int state() const { return m_state; }

protected:
    // The code failedOnTimeout posts: ZV_ERR_IO_TIMEOUT after the last
    // time-out, the failure's own code when a call threw.
    ZVResult failureCode() const { return m_failureCode; }

    void setState(int state);

    int m_state;
    // Service clock (monotonic) of the last state change.
    int64_t m_stateTime;
    ZVProtocolHandler* m_handler;
    ZVTSQueue* m_events;
    unsigned int m_retryCount;

private:
    ZVResult m_failureCode;
    void fail();
};

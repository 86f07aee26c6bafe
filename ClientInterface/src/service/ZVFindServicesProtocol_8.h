#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

#include "ZVSingleIqProtocol.h"

// Discovery with the FindServices message: the answer's unqualified items
// (name, address, version) fill the service-address table.
// One runs at a time: another started meanwhile is born finished and
// sends nothing.
class ZVFindServicesProtocol_8 : public ZVSingleIqProtocol {
public:
    ZVFindServicesProtocol_8(bool loginFlag, void* cookie);
    ~ZVFindServicesProtocol_8() override;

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

private:
    void post(ZVTSQueue& events, ZVResult result);

    bool m_finished;
    void* m_cookie;
};

#pragma once

// The pending answer of "/rest/joinZone" and "/rest/leaveZone": it rides
// with the zone request to the service as its cookie and answers the page
// when the model hands it the zone result. It holds the host's liveness
// flag (when the host gave one), so a result that arrives after shutdown
// began answers nothing. Main thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ZVApp.h"
#include "ZVJsonResponse.h"
#include "ZVResult.h"

class ZVAppRestOut;

class ZVAppRestZoneAnswer : public ZVAppZoneRequest {
public:
    ZVAppRestZoneAnswer(ZVAppRestOut& out, const std::shared_ptr<std::atomic<bool> >& alive, bool join,
                        uint64_t requestId, const std::string& callback, const std::string& format)
        : m_out(out), m_alive(alive), m_join(join), m_requestId(requestId), m_callback(callback), m_format(format)
    {
    }
    void OnJoinZoneResult(ZVResult result, const char* authUrl, const char* zoneKey) override;
    void OnLeaveZoneResult(ZVResult result) override;

    // What a leave does once the service said the zone is left (and only
    // then): the zone's transfers go.
    void SetOnLeft(std::function<void()> onLeft) { m_onLeft = std::move(onLeft); }

    // The answers' objects: the join's texts, when the result brings them,
    // before its status.
    static ZVJsonResponse::ObjectValue JoinObject(ZVResult result, const char* authUrl, const char* zoneKey);
    static ZVJsonResponse::ObjectValue LeaveObject(ZVResult result);

private:
    void Send(const ZVJsonResponse::ObjectValue& object, const char* rootName);

    ZVAppRestOut& m_out;
    std::shared_ptr<std::atomic<bool> > m_alive;
    bool m_join;
    uint64_t m_requestId;
    std::string m_callback;
    std::string m_format;
    std::function<void()> m_onLeft;
};

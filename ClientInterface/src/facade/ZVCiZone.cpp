// Zone membership asked for by the REST API: the facade checks the zone id
// and the service's address, then the service client carries the message.
// Main thread.

#include "ZVCi.h"

#include "ZVCoreMsg.h"
#include "ZVLog.h"
#include "ZVServiceAddresses.h"
#include "ZVServices.h"

namespace {

// The zone of a join or leave: an unsigned decimal number; the minus sign
// that inZone reads is no zone a page can enter.
bool ciZoneNumber(const std::string& text, int32_t* zone)
{
    return ZVCi::parseZoneId(text, zone) && *zone >= 0 && text.find('-') == std::string::npos;
}

} // namespace

ZVResult ZVCi::joinZone(const std::string& zoneToken, const std::string& zoneId, void* cookie)
{
    return zoneRequest(true, zoneToken, zoneId, cookie);
}

ZVResult ZVCi::leaveZone(const std::string& zoneToken, const std::string& zoneId, void* cookie)
{
    return zoneRequest(false, zoneToken, zoneId, cookie);
}

ZVResult ZVCi::zoneRequest(bool join, const std::string& zoneToken, const std::string& zoneId, void* cookie)
{
    if (!checkRunning() || !m_services) {
        ZVLOG_OBJ_ERROR(this, "Not a running ZVCi");
        return ZV_ERR_ZVCI_STOPPED;
    }
    int32_t zone = 0;
    if (!ciZoneNumber(zoneId, &zone)) {
        addCoreMessage(ZVCoreMsg_createZoneManagerResult(cookie, ZV_ERR_ZONE_INVALIDZONE, join, -1, nullptr, nullptr));
        return ZV_ERR_ZONE_INVALIDZONE;
    }
    // Without the address the service client would report the cookie in a
    // record nobody answers: the request is refused here, as a zone result.
    if (!getServiceAddresses().hasAddress(join ? "JoinZone" : "LeaveZone")) {
        ZVLOG_OBJ_ERROR(this, "Unknown service address for service %s", join ? "JoinZone" : "LeaveZone");
        addCoreMessage(ZVCoreMsg_createZoneManagerResult(cookie, ZV_ERR_NOSERVADDR, join, zone, nullptr, nullptr));
        return ZV_ERR_NOSERVADDR;
    }
    if (join)
        m_services->joinZone(zone, zoneToken, cookie);
    else
        m_services->leaveZone(zone, zoneToken, cookie);
    return ZV_OK;
}

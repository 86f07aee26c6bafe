// Zone membership: the keys held, the ids pages give, and the join and
// leave the REST API asks for (the zone id and the service's address are
// checked here, then the service client carries the message). Main thread.

#include "ZVCiZones.h"

#include <cctype>
#include <climits>

#include "ZVCi.h"

#include "ZVCoreMsg.h"
#include "ZVLog.h"
#include "ZVServiceAddresses.h"
#include "ZVServices.h"
#include "ZVTorrentStatus.h"

namespace {

// The zone of a join or leave: an unsigned decimal number; the minus sign
// that inZone reads is no zone a page can enter.
bool ciZoneNumber(const std::string& text, int32_t* zone)
{
    return ZVCiZones::parseId(text, zone) && *zone >= 0 && text.find('-') == std::string::npos;
}

} // namespace

ZVCiZones::ZVCiZones(ZVCi& ci) : m_ci(ci) {}

uint32_t ZVCiZones::count() const { return static_cast<uint32_t>(m_keys.size()); }

bool ZVCiZones::parseId(const std::string& text, int32_t* zone)
{
    size_t i = 0;
    auto blank = [&](size_t k) { return k < text.size() && std::isspace(static_cast<unsigned char>(text[k])); };
    while (blank(i))
        ++i;
    const bool negative = i < text.size() && text[i] == '-';
    if (negative)
        ++i;
    const size_t digitsFrom = i;
    int64_t value = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        value = value * 10 + (text[i] - '0');
        // Past the 32-bit range already: no zone, however many digits follow.
        if (value > static_cast<int64_t>(INT32_MAX) + 1)
            return false;
        ++i;
    }
    if (i == digitsFrom)
        return false;
    while (blank(i))
        ++i;
    if (i != text.size())
        return false;
    value = negative ? -value : value;
    if (value > INT32_MAX || value < INT32_MIN)
        return false;
    *zone = static_cast<int32_t>(value);
    return true;
}

bool ZVCiZones::has(const std::string& zoneId)
{
    int32_t zone = 0;
    if (!parseId(zoneId, &zone)) {
        // A page's text: no byte of it may start a log line of its own.
        std::string shown;
        for (char c : zoneId)
            shown += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
        ZVLOG_OBJ_ERROR(&m_ci, "Invalid zone id: %s", shown.c_str());
        return false;
    }
    return m_keys.count(zone) != 0;
}

void ZVCiZones::answered(ZVCoreMsg* msg)
{
    // Only an answer the service gave as a success changes the membership;
    // the record goes on to the application either way.
    if (msg->result != ZV_OK)
        return;
    const XMPPZoneManagerParams* p = ZVCoreMsg_params<XMPPZoneManagerParams>(msg);
    if (p == nullptr)
        return;
    if (p->join) {
        // Service records of this zone's transfers carry the key, and a
        // state file keeps no zone without one: a join answered without a
        // key is no membership, and the page is told so.
        if (p->zoneKey == nullptr || p->zoneKey[0] == '\0') {
            ZVLOG_OBJ_ERROR(&m_ci, "Joined zone %d without a zone key; not kept", static_cast<int>(p->zoneId));
            msg->result = ZV_ERR_ZONE_INVALIDKEY;
            return;
        }
        m_keys[p->zoneId] = p->zoneKey;
        ZVLOG_OBJ_INFO(&m_ci, "Joined zone %d", static_cast<int>(p->zoneId));
    } else {
        m_keys.erase(p->zoneId);
        ZVLOG_OBJ_INFO(&m_ci, "Left zone %d", static_cast<int>(p->zoneId));
    }
    m_ci.saveState();
}

void ZVCiZones::checkPublicZone(ZVTorrentStatus* ts)
{
    if (ts->getTorrentAttribute("zoneId") != nullptr)
        return;
    const int32_t publicZone = 2147483647;
    if (m_keys.count(publicZone) != 0)
        return;
    m_keys[publicZone] = "01";
    m_ci.saveState();
}

ZVResult ZVCiZones::request(bool join, const std::string& zoneToken, const std::string& zoneId, void* cookie)
{
    if (!m_ci.checkRunning() || !m_ci.getServices()) {
        ZVLOG_OBJ_ERROR(&m_ci, "Not a running ZVCi");
        return ZV_ERR_ZVCI_STOPPED;
    }
    int32_t zone = 0;
    if (!ciZoneNumber(zoneId, &zone)) {
        m_ci.addCoreMessage(ZVCoreMsg_createZoneManagerResult(cookie, ZV_ERR_ZONE_INVALIDZONE, join, -1, nullptr, nullptr));
        return ZV_ERR_ZONE_INVALIDZONE;
    }
    // Without the address the service client would report the cookie in a
    // record nobody answers: the request is refused here, as a zone result.
    if (!m_ci.getServiceAddresses().hasAddress(join ? "JoinZone" : "LeaveZone")) {
        ZVLOG_OBJ_ERROR(&m_ci, "Unknown service address for service %s", join ? "JoinZone" : "LeaveZone");
        m_ci.addCoreMessage(ZVCoreMsg_createZoneManagerResult(cookie, ZV_ERR_NOSERVADDR, join, zone, nullptr, nullptr));
        return ZV_ERR_NOSERVADDR;
    }
    if (join)
        m_ci.getServices()->joinZone(zone, zoneToken, cookie);
    else
        m_ci.getServices()->leaveZone(zone, zoneToken, cookie);
    return ZV_OK;
}

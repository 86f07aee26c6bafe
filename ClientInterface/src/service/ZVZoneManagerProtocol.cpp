/*
 * Builds the request that joins or leaves one zone and turns the service's answer into a zone
 * manager result event. An answer counts as success only when it names the zone that was asked
 * for. Success and failure events alike carry the request's cookie, join flag and zone id, so the
 * requester can match them.
 */
#include "ZVZoneManagerProtocol.h"

#include <cstdlib>

#include <boost/regex.hpp>

#include "ZVCoreMsg.h"
#include "ZVLog.h"
#include "ZVServiceAnswer.h"
#include "ZVTSQueue.h"
#include "ZVUtil.h"
#include "ZVSoapEnvelope.h"

ZVZoneManagerProtocol::ZVZoneManagerProtocol(bool join, int32_t zoneId, const std::string& zoneToken, void* cookie)
    : ZVServiceMessageProtocol(join ? "JoinZone" : "LeaveZone", "ZVZoneManagerProtocol", 2, cookie), m_join(join),
      m_zoneId(zoneId), m_zoneToken(zoneToken)
{
}

std::string ZVZoneManagerProtocol::body() const
{
    const std::string& name = serviceName();
    // The token is free text and must be entity-encoded to keep the XML well formed; the zone id
    // is a plain number and needs no encoding.
    return "<" + name + " xmlns='" + ZVSoapEnvelope::escape(ZVProtocol::serviceNamespace()) + "'> <zoneId>" + std::to_string(m_zoneId) +
           "</zoneId> <zoneToken>" + ZVUtil_XMLEntityEncode(m_zoneToken, false) + "</zoneToken> </" + name + ">";
}

void ZVZoneManagerProtocol::postFailure(ZVTSQueue& events, ZVResult code, const std::string& authUrl)
{
    events.add(ZVCoreMsg_createZoneManagerResult(m_cookie, code, m_join, m_zoneId,
                                                 authUrl.empty() ? nullptr : authUrl.c_str(), nullptr));
}

void ZVZoneManagerProtocol::onResult(const ZVStanza* body, const std::string&, const ZVStanza* zoneAuth,
                                     ZVTSQueue& events)
{
    using namespace ZVServiceAnswer;
    const std::string authUrl = zoneAuthUrl(zoneAuth);
    const ZVStanza* res = child(body, m_join ? "JoinZoneResult" : "LeaveZoneResult");
    // A missing or unreadable id never matches the request's.
    int64_t zoneId = static_cast<int64_t>(m_zoneId) - 1;
    boost::smatch m;
    const std::string& idText = childText(res, "zoneId");
    // Eleven characters are enough for any 32-bit id with its sign, such as -2147483648, and keep
    // strtoll far from overflow. Longer text leaves the mismatching default in place.
    if (boost::regex_match(idText, m, ZV_signedRegEx) && m[1].length() <= 11)
        zoneId = std::strtoll(m[1].str().c_str(), nullptr, 10);
    if (res && zoneId == m_zoneId) {
        const std::string& key = childText(res, "zoneKey");
        // Only a join passes on a key; a leave passes null even if the answer holds one.
        events.add(ZVCoreMsg_createZoneManagerResult(m_cookie, ZV_OK, m_join, m_zoneId,
                                                     authUrl.empty() ? nullptr : authUrl.c_str(),
                                                     m_join ? key.c_str() : nullptr));
        return;
    }
    // A missing result element skips this warning but still ends in the ZV_ERR_BAD_DATA event
    // below.
    if (res)
        ZVLOG_OBJ_WARN(this, "ZoneManager result doesn't match initial zone id");
    events.add(ZVCoreMsg_createZoneManagerResult(m_cookie, ZV_ERR_BAD_DATA, m_join, m_zoneId,
                                                 authUrl.empty() ? nullptr : authUrl.c_str(), nullptr));
}

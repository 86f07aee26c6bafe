#pragma once

// The zones this node belongs to: zone id to key, kept with the session and
// in the state file, and the join and leave the REST API asks for. Main
// thread only.

#include <cstdint>
#include <map>
#include <string>

#include <boost/noncopyable.hpp>

#include "ZVResult.h"

class ZVCi;
class ZVTorrentStatus;
struct ZVCoreMsg;

class ZVCiZones : private boost::noncopyable {
public:
    explicit ZVCiZones(ZVCi& ci);

    std::map<int32_t, std::string>& keys() { return m_keys; }
    uint32_t count() const;
    // Whether a key is held for the zone: the text must be a decimal number
    // in the signed 32-bit range, blanks around it allowed; false otherwise
    // (logged).
    bool has(const std::string& zoneId);
    // The zone number of such a text; false when it is none.
    static bool parseId(const std::string& text, int32_t* zone);
    // The JoinZone or LeaveZone message with the zone's token, its outcome
    // coming back as ZV_MSG_ZONEMANAGER_RESULT with the cookie. ZV_OK: sent
    // to the service. A zone id that is not an unsigned decimal number in
    // the signed 32-bit range (blanks around it allowed), or a service
    // without the message's address, is refused before: the refusal is
    // posted as that result with the cookie and returned
    // (ZV_ERR_ZONE_INVALIDZONE, ZV_ERR_NOSERVADDR). ZV_ERR_ZVCI_STOPPED
    // when not running: nothing is posted.
    ZVResult request(bool join, const std::string& zoneToken, const std::string& zoneId, void* cookie);
    // The service's answer: a success changes the membership (and is saved).
    void answered(ZVCoreMsg* msg);
    // A transfer outside any zone makes this node a member of the public one.
    void checkPublicZone(ZVTorrentStatus* record);

private:
    ZVCi& m_ci;
    std::map<int32_t, std::string> m_keys;
};

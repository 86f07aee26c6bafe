#pragma once

#include <cstdint>
#include <string>

#include "ZVCoreMsg.h"
#include "ZVPeerTypeMap.h"
#include "ZVTorrentHash.h"

class ZVCi;

// What a transfer record shares with the snapshot of it that travels with a
// service message: identity, the service's options and rates, expiry and
// the byte counters by peer kind.
class ZVTorrentStatusCommon {
public:
    // With a facade, the record gets a fresh GUID; the service snapshot is
    // built without one.
    explicit ZVTorrentStatusCommon(ZVCi* facade);

    void addValidBytes(const ZVPeerTypeMap& bytes) { m_validBytes += bytes; }
    void addRawBytes(const ZVPeerTypeMap& bytes) { m_rawBytes += bytes; }

    ZVTorrentHash m_hash;
    uint64_t m_totalLength;
    std::string m_guid;
    std::string m_transferType;
    bool m_sqdl;
    bool m_shareable;
    uint32_t m_streamRate;
    uint32_t m_idleRate;
    uint32_t m_maxHttpConns;
    std::string m_pubToken;
    ZV_Tristate m_encryptOnDisk;
    ZV_Tristate m_httpEncrypted;
    bool m_donorMode;
    uint64_t m_creationDate;
    ZVPeerTypeMap m_rawBytes;
    ZVPeerTypeMap m_validBytes;
    int32_t m_latestPeers;
    int64_t m_expireAt;
    int32_t m_downToExp;
    int32_t m_playToExp;
    ZV_Tristate m_noP2PPermitted;
};

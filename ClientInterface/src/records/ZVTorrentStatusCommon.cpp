/*
 * Fills in the starting values a transfer record and its service snapshot share, with a GUID only
 * when there is a facade to generate one and with -1, zero or an unset marker where nothing is
 * known yet.
 */
#include "ZVTorrentStatusCommon.h"

#include "ZVCi.h"

ZVTorrentStatusCommon::ZVTorrentStatusCommon(ZVCi* facade)
    : m_totalLength(0), m_guid(facade != nullptr ? facade->generateGuid() : std::string()), m_sqdl(false),
      m_shareable(true), m_streamRate(0), m_idleRate(0), m_maxHttpConns(2), m_encryptOnDisk(ZV_TRISTATE_UNSET),
      m_httpEncrypted(ZV_TRISTATE_UNSET), m_donorMode(false), m_creationDate(0), m_latestPeers(-1), m_expireAt(0),
      m_downToExp(ZV_ALLOWANCE_UNSET), m_playToExp(ZV_ALLOWANCE_UNSET), m_noP2PPermitted(ZV_TRISTATE_UNSET)
{
}

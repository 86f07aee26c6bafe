/*
 * Holds the values of one BitTorrent message until Execute passes them to a new
 * ZVBitTorrentMessageProtocol and has the given thread start it. The constructor turns the binary
 * hash into text and copies the counters, so the caller need not keep either. The cookie is handed
 * on as a bare pointer.
 */
#include "ZVBitTorrentMessageCommand.h"

#include <cstdio>

#include "ZVBitTorrentMessageProtocol.h"
#include "ZVProtocolThread.h"

ZVBitTorrentMessageCommand::ZVBitTorrentMessageCommand(int32_t subtype, uint32_t torrentNumber,
                                                       const ZVTorrentHash& hash, const std::string& peerId,
                                                       int64_t size, int32_t numberOfFiles,
                                                       const std::string& torrentInstanceId, int32_t rate,
                                                       int32_t percent, const std::string& transferType,
                                                       const ZVPeerTypeMap* counters, void* cookie,
                                                       const std::string& rssUrl, const std::string& trackerURL,
                                                       uint64_t realBytes)
    : ZVCommand(cookie), m_subtype(subtype), m_torrentNumber(torrentNumber), m_peerId(peerId), m_size(size),
      m_numberOfFiles(numberOfFiles), m_torrentInstanceId(torrentInstanceId), m_rate(rate), m_percent(percent),
      m_transferType(transferType), m_rssUrl(rssUrl), m_trackerURL(trackerURL), m_realBytes(realBytes)
{
    // Room for two digits and the terminator. A byte of 10 becomes "0A": the padding keeps two
    // characters per byte, so the text length is fixed.
    char hex[3];
    for (unsigned int i = 0; i < ZVTorrentHash::SIZE; ++i) {
        std::snprintf(hex, sizeof hex, "%02X", hash[i]);
        m_infoHash += hex;
    }
    if (counters)
        m_counters.reset(new ZVPeerTypeMap(*counters));
}

void ZVBitTorrentMessageCommand::Execute(ZVProtocolThread& thread)
{
    thread.kickoffProtocol(boost::shared_ptr<ZVProtocol>(new ZVBitTorrentMessageProtocol(
        m_subtype, m_torrentNumber, m_infoHash, m_peerId, m_size, m_numberOfFiles, m_torrentInstanceId, m_rate,
        m_percent, m_transferType, m_counters, m_cookie, m_rssUrl, m_trackerURL, m_realBytes)));
    // The protocol has its own reference by now, so this drops only the command's share.
    m_counters.reset();
}

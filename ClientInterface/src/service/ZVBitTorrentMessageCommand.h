/*
 * Declares a command that keeps its own copies of a message's values and, when executed, turns
 * them into a protocol on the thread it is given.
 */
#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "ZVCommand.h"
#include "ZVPeerTypeMap.h"
#include "ZVTorrentHash.h"

// Starts one BitTorrent download message (ZVBitTorrentMessageProtocol).
class ZVBitTorrentMessageCommand : public ZVCommand {
public:
    // counters: copied when given (may be null).
    ZVBitTorrentMessageCommand(int32_t subtype, uint32_t torrentNumber, const ZVTorrentHash& hash,
                               const std::string& peerId, int64_t size, int32_t numberOfFiles,
                               const std::string& torrentInstanceId, int32_t rate, int32_t percent,
                               const std::string& transferType, const ZVPeerTypeMap* counters, void* cookie,
                               const std::string& rssUrl, const std::string& trackerURL, uint64_t realBytes);
    // Gives up the counters after starting the protocol, so a second call would send a message
    // without them.
    void Execute(ZVProtocolThread& thread) override;

private:
    int32_t m_subtype;
    uint32_t m_torrentNumber;
    // Upper-case hex text of the hash, two digits per byte.
    std::string m_infoHash;
    std::string m_peerId;
    // A negative value keeps the size out of the message; 0 is sent.
    int64_t m_size;
    int32_t m_numberOfFiles;
    std::string m_torrentInstanceId;
    int32_t m_rate;
    int32_t m_percent;
    std::string m_transferType;
    // Empty when the caller gave no counters; otherwise shared with the protocol during Execute.
    boost::shared_ptr<ZVPeerTypeMap> m_counters;
    std::string m_rssUrl;
    std::string m_trackerURL;
    uint64_t m_realBytes;
};

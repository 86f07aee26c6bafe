#pragma once

#include <string>

#include "ZVTorrentStatusCommon.h"

class ZVBuf;
class ZVTorrentStatus;

// A snapshot of a transfer record for one service message, built on the main
// thread and read on the service thread; nothing changes it once it is handed
// to the service (a report's peer log may be attached before).
class ZVTorrentStatusService : public ZVTorrentStatusCommon {
public:
    ZVTorrentStatusService();

    // The snapshot of a record for one service message of the given
    // subtype (0..9); the caller owns it.
    static ZVTorrentStatusService* fromRecord(ZVTorrentStatus& record, int subtype);

    // zoneId and zoneKey from the record's "zoneId" attribute and the
    // facade's zone keys.
    void findZoneInfo(ZVTorrentStatus* record);
    void setRssUrl(const ZVBuf* value);
    void setReferUrl(const ZVBuf* value);
    // The peer log, gzip-compressed and Base64-encoded with line breaks.
    void setLogInfo(const ZVBuf& log);
    // The peer log as a report carries it: with the byte breakdown of the
    // valid counters appended when the record's log level has bit 16.
    void attachLog(const ZVBuf& log, uint32_t logLevel);

    int32_t m_fileCount;
    std::string m_packageId;
    std::string m_rssUrl;
    std::string m_referUrl;
    std::string m_logInfo;
    int32_t m_zoneId;
    std::string m_zoneKey;
    bool m_noP2P;
};

// "<DataSources>" and one element per non-zero counter of the TCP and UDP
// peer kinds, then "</DataSources>".
std::string makeBreakdownStr(ZVPeerTypeMap& bytes);

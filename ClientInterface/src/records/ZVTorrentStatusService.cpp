/*
 * Builds a detached copy of a transfer record for one service message. fromRecord starts from an
 * object holding "not given" values and copies the fields its subtype needs, so a field outside
 * that subtype keeps its default. Helpers turn raw attribute buffers into strings, look up the
 * zone key and pack the peer log as text. The log step reads the snapshot's own valid-byte
 * counters, so these must be filled before the log is attached.
 */
#include "ZVTorrentStatusService.h"

#include <cstring>

#include <boost/regex.hpp>

#include "ZVBase64.h"
#include "ZVBuf.h"
#include "ZVByteRange.h"
#include "ZVCi.h"
#include "ZVLog.h"
#include "ZVTorrentStatus.h"
#include "ZVUtil.h"
#include "ZVZStream.h"

ZVTorrentStatusService::ZVTorrentStatusService()
    : ZVTorrentStatusCommon(nullptr), m_fileCount(-1), m_zoneId(-1), m_noP2P(false)
{
    // Not 0, which a real transfer could have: a subtype that does not copy the length leaves this
    // value, just as the file count stays at -1.
    m_totalLength = UINT64_MAX;
    m_shareable = false;
}

// Both zone fields are reset first, so each early return leaves -1 and an empty key. An id that
// parses but has no entry in the zone keys is kept, with the key left empty.
void ZVTorrentStatusService::findZoneInfo(ZVTorrentStatus* record)
{
    m_zoneKey.clear();
    m_zoneId = -1;
    const ZVBuf* b = record->getTorrentAttribute("zoneId");
    if (b == nullptr)
        return;
    // The length is bounded by the buffer, so the attribute needs no terminator; bytes after a
    // first NUL are ignored.
    const std::string text(b->data, strnlen(b->data, b->length));
    boost::smatch m;
    if (!boost::regex_match(text, m, ZV_signedRegEx))
        return;
    // std::stol throws when the number does not fit a long, and the id then goes back to -1.
    try {
        m_zoneId = static_cast<int32_t>(std::stol(m[1].str()));
    } catch (const std::exception&) {
        m_zoneId = -1;
        return;
    }
    const std::map<int32_t, std::string>& keys = record->m_ci.zoneKeys();
    const auto it = keys.find(m_zoneId);
    if (it != keys.end())
        m_zoneKey = it->second;
}

namespace {

// A null buffer gives an empty string. NULs are removed only from the end: three letters and two
// NULs become three letters, while a NUL between letters stays.
std::string withoutTrailingNuls(const ZVBuf* b)
{
    std::string s = b == nullptr ? std::string() : std::string(b->data, b->length);
    while (!s.empty() && s.back() == '\0')
        s.pop_back();
    return s;
}

} // namespace

void ZVTorrentStatusService::setRssUrl(const ZVBuf* value) { m_rssUrl = withoutTrailingNuls(value); }

void ZVTorrentStatusService::setReferUrl(const ZVBuf* value) { m_referUrl = withoutTrailingNuls(value); }

void ZVTorrentStatusService::setLogInfo(const ZVBuf& log)
{
    // Cleared first so that an empty log or a failed compression leaves no text from an earlier
    // call.
    m_logInfo.clear();
    if (log.length == 0)
        return;
    const boost::shared_ptr<ZVBuf> packed = ZVZStream_deflate(ZVByteRange(log), 9, true);
    if (packed)
        m_logInfo = ZVBase64::Encode(ZVByteRange(*packed), true);
}

void ZVTorrentStatusService::attachLog(const ZVBuf& log, uint32_t logLevel)
{
    if ((logLevel & 16) == 0) {
        setLogInfo(log);
        return;
    }
    // The breakdown is added before packing, so it ends up inside the compressed text. With bit 16
    // set, as in level 24, even an empty log produces output, because the DataSources element is
    // written in any case.
    ZVBuf withBreakdown(log);
    const std::string b = makeBreakdownStr(m_validBytes);
    withBreakdown.put(b);
    setLogInfo(withBreakdown);
}

std::string makeBreakdownStr(ZVPeerTypeMap& bytes)
{
    // Table order is output order: with 20 in tcpOpen and 5 in udpTimed, UDPTimed comes first with
    // 5, then TCPOpen with 20.
    static const struct {
        ZVPeerType kind;
        const char* name;
    } kinds[] = {
        {ZVPeerType::udpIndependent, "UDPIndependent"}, {ZVPeerType::udpDependent, "UDPDependent"},
        {ZVPeerType::udpTimed, "UDPTimed"},             {ZVPeerType::tcpOpen, "TCPOpen"},
        {ZVPeerType::tcpIndependent, "TCPIndependent"}, {ZVPeerType::tcpDependent, "TCPDependent"},
        {ZVPeerType::tcpTimed, "TCPTimed"},
    };
    std::string out = "<DataSources>";
    for (const auto& k : kinds) {
        const uint64_t n = bytes.getVal(k.kind);
        if (n != 0)
            out += std::string("<") + k.name + ">" + std::to_string(n) + "</" + k.name + ">";
    }
    return out + "</DataSources>";
}

// The hash and guid are copied before the switch, so an unknown subtype is logged but still
// returns a snapshot, with the other fields at their defaults.
ZVTorrentStatusService* ZVTorrentStatusService::fromRecord(ZVTorrentStatus& r, int subtype)
{
    ZVTorrentStatusService* s = new ZVTorrentStatusService();
    s->m_hash = r.m_hash;
    s->m_guid = r.m_guid;
    const auto counters = [&r, s] {
        s->m_validBytes = r.m_validBytes;
        s->m_validBytes += r.m_bytesReceived;
        s->m_latestPeers = r.m_latestPeers;
        s->m_rawBytes = r.m_rawBytes;
    };
    const auto rss = [&r, s] { s->setRssUrl(r.m_ci.getEitherAttribute(r.m_torrentNo, "rssUrl")); };
    const auto refer = [&r, s] { s->setReferUrl(r.m_ci.getEitherAttribute(r.m_torrentNo, "refererUrl")); };
    const auto logInfo = [&r, s] { s->attachLog(r.m_logInfo, r.m_logLevel); };
    switch (subtype) {
    case 0:
        s->m_totalLength = r.m_totalLength;
        s->m_transferType = r.m_transferType;
        s->m_sqdl = r.m_sqdl;
        s->m_shareable = r.m_shareable;
        s->m_streamRate = r.m_streamRate;
        s->m_idleRate = r.m_idleRate;
        s->m_maxHttpConns = r.m_maxHttpConns;
        s->m_pubToken = r.m_pubToken;
        s->m_encryptOnDisk = r.m_encryptOnDisk;
        s->m_httpEncrypted = r.m_httpEncrypted;
        s->m_donorMode = r.m_donorMode;
        s->m_fileCount = static_cast<int32_t>(r.m_files.size());
        s->m_expireAt = r.m_expireAt;
        s->m_downToExp = r.m_downToExp;
        s->m_playToExp = r.m_playToExp;
        s->m_noP2PPermitted = r.m_noP2PPermitted;
        s->findZoneInfo(&r);
        break;
    case 1:
    case 9:
        s->m_transferType = r.m_transferType;
        s->m_packageId = r.getPackageId();
        rss();
        refer();
        s->findZoneInfo(&r);
        break;
    case 3:
        s->findZoneInfo(&r);
        s->m_packageId = r.getPackageId();
        break;
    case 4:
    case 6:
        s->m_pubToken = r.m_pubToken;
        s->m_packageId = r.getPackageId();
        break;
    case 2:
        // The statistics of case 5 with the transfer's type.
        s->m_transferType = r.m_transferType;
        [[fallthrough]];
    case 5:
        // Has to run before logInfo(), which writes the breakdown from the snapshot's
        // m_validBytes; in the other order the received bytes would be missing from it.
        counters();
        s->m_packageId = r.getPackageId();
        rss();
        s->m_noP2P = r.m_noP2P;
        logInfo();
        break;
    case 7:
        s->m_totalLength = r.m_totalLength;
        s->m_transferType = r.m_transferType;
        s->m_pubToken = r.m_pubToken;
        s->m_fileCount = static_cast<int32_t>(r.m_files.size());
        rss();
        break;
    case 8:
        counters();
        s->m_packageId = r.getPackageId();
        rss();
        break;
    default:
        ZVLOG_OBJ_ERROR(&r, "Unrecognized message type");
        break;
    }
    return s;
}

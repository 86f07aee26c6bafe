#include "ZVTorrentStatusService.h"

#include <cstring>

#include <boost/regex.hpp>

#include "ZVBase64.h"
#include "ZVBuf.h"
#include "ZVByteRange.h"
#include "ZVCi.h"
#include "ZVTorrentStatus.h"
#include "ZVUtil.h"
#include "ZVZStream.h"

ZVTorrentStatusService::ZVTorrentStatusService()
    : ZVTorrentStatusCommon(nullptr), m_fileCount(-1), m_zoneId(-1), m_noP2P(false)
{
    m_totalLength = UINT64_MAX;
    m_shareable = false;
}

void ZVTorrentStatusService::findZoneInfo(ZVTorrentStatus* record)
{
    m_zoneKey.clear();
    m_zoneId = -1;
    const ZVBuf* b = record->getTorrentAttribute("zoneId");
    if (b == nullptr)
        return;
    const std::string text(b->data, strnlen(b->data, b->length));
    boost::smatch m;
    if (!boost::regex_match(text, m, ZV_signedRegEx))
        return;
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
    m_logInfo.clear();
    if (log.length == 0)
        return;
    const boost::shared_ptr<ZVBuf> packed = ZVZStream_deflate(ZVByteRange(log), 9, true);
    if (packed)
        m_logInfo = ZVBase64::Encode(ZVByteRange(*packed), true);
}

std::string makeBreakdownStr(ZVPeerTypeMap& bytes)
{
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

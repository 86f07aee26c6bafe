#include "ZVAppCiRestOut.h"

#include <cstdlib>

#include "ZVCi.h"
#include "ZVTorrentStatus.h"

void ZVAppCiRestOut::sendHttpResponse(uint64_t id, uint32_t status, const std::string& type,
                                      const std::vector<char>& body)
{
    m_ci.sendHttpResponse(id, status, type, body);
}

void ZVAppCiRestOut::sendRtmpResponse(uint64_t id, ZVResult result, const ZVTorrentHash& hash)
{
    m_ci.sendRtmpResponse(id, result, hash);
}

ZVResult ZVAppCiRestOut::fetchUrl(const std::string& url, int priority, uint32_t maxBody,
                                  ZVCiHttpRequestListener* listener)
{
    return m_ci.httpRequest_getUrl(url, 30000, listener, priority, maxBody);
}

unsigned ZVAppCiRestOut::zoneCount()
{
    return m_ci.getZoneCount();
}

bool ZVAppCiRestOut::inZone(const std::string& zoneId)
{
    return m_ci.inZone(zoneId);
}

bool ZVAppCiRestOut::subscriptionParam(const std::string& name, std::string* value)
{
    char* copy = m_ci.getSubscriptionParam(name);
    if (copy == nullptr)
        return false;
    value->assign(copy);
    std::free(copy);
    return true;
}

void ZVAppCiRestOut::getNode(std::string* node, uint64_t* now)
{
    m_ci.getNode(node, now);
}

bool ZVAppCiRestOut::transferCounters(uint32_t torrent, bool withPeerRates, ZVAppTransferCounters* out)
{
    ZVTorrentStatus* s = m_ci.getTorrentStatus(torrent);
    if (s == nullptr)
        return false;
    out->hash = s->m_hash;
    out->totalSize = s->m_totalLength;
    for (unsigned k = 0; k < 12; ++k)
        out->bytesByPeerType[k] = s->getBytecount(static_cast<ZVPeerType>(k));
    out->unverifiedBytes = s->getUnverifiedBytecount();
    out->error = s->m_error;
    out->cdn = s->m_cdn;
    unsigned rate = 0;
    out->rateKnown = m_ci.getDownloadRate(torrent, &rate) == ZV_OK;
    out->rate = rate;
    if (withPeerRates) {
        ZVPeerRates rates = m_ci.getPeerRates(torrent);
        for (const auto& e : rates)
            out->peerRates.emplace_back(e.downRate, e.bytesReceived);
    }
    return true;
}

boost::filesystem::path ZVAppCiRestOut::dataDirectory()
{
    return boost::filesystem::path(m_ci.getDataDirectory().wstring());
}

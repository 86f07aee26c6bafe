/*
 * Carries the REST dispatcher's answers and questions to the core facade and copies the facts it
 * needs into plain structures. Most methods forward a single call. Those that read a torrent ask
 * getTorrentStatus first and return false for an unknown number before they touch the caller's
 * structure. Fetches by URL may carry an address check, and package requests go out only while the
 * facade is running and knows the service's address.
 */
#include "ZVAppCiRestOut.h"

#include <cstdlib>

#include "ZVAppRestQuery.h"
#include "ZVCi.h"
#include "ZVLog.h"
#include "ZVRssFeed.h"
#include "ZVTransferHelpers.h"
#include <boost/shared_ptr.hpp>

#include "ZVApp.h"
#include "ZVCi.h"
#include "ZVServices.h"
#include "ZVTorrentStatus.h"
#include "ZVTorrentStatusService.h"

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
                                  ZVCiHttpRequestListener* listener, bool publicOnly, bool allowLoopback)
{
    // Left empty, the function stands for no address check; only a publicOnly fetch gets one. The
    // URL is captured by value, because the check runs on another thread and cannot rely on the
    // caller's string.
    boost::function<bool(const ZVNetAddr&)> check;
    if (publicOnly)
        check = ZVRssFeed_addressCheck(allowLoopback, [url, self = this](const std::string& why) {
            // The check runs on the core's thread: only this object's address goes into the line.
            ZVLOG_OBJ_WARN(self, "App: package URL %s refused: %s", url.c_str(), why.c_str());
        });
    return m_ci.httpRequest_getUrl(url, m_fetchTimeoutMs, listener, priority, maxBody, check);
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
    // The text is copied into the caller's string before the C allocation is freed. For a missing
    // name the string keeps what it held.
    value->assign(copy);
    std::free(copy);
    return true;
}

void ZVAppCiRestOut::getNode(std::string* node, uint64_t* now)
{
    m_ci.getNode(node, now);
}

// Callers pass a fresh structure, because peer rates are appended to what is there. The known
// field is not set here; the caller derives it from the return value.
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
    // A failed rate query does not fail the whole call; rateKnown tells the reader whether rate
    // can be used.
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
    return boost::filesystem::path(m_ci.settings().dataDir.wstring());
}

bool ZVAppCiRestOut::transferInfo(uint32_t torrent, ZVAppTransferInfo* out)
{
    ZVTorrentStatus* s = m_ci.getTorrentStatus(torrent);
    if (s == nullptr)
        return false;
    out->packageId = s->getPackageId();
    char* key = nullptr;
    int keyLength = 0;
    m_ci.getTorrentKey(torrent, &key, &keyLength);
    // The key is taken by its length and not up to a zero byte; out->key stays as it was when the
    // facade returns none.
    if (key != nullptr && keyLength > 0)
        out->key.assign(key, static_cast<size_t>(keyLength));
    out->packageUrl = s->getTorrentAttributeStr("packageURL");
    out->packager = s->getTorrentAttributeStr("packager");
    out->creationDate = s->m_creationDate;
    for (const auto& f : s->m_files) {
        ZVAppTransferInfo::File file;
        // Names and paths go through wide text to UTF-8, so the result does not depend on the
        // platform's narrow encoding.
        file.name = ZVWideToUtf8(f->m_relName.wstring());
        file.path = ZVWideToUtf8(f->m_srcPath.wstring());
        file.size = f->m_size;
        out->files.push_back(file);
    }
    out->sequential = s->m_sqdl;
    out->streamRate = s->m_streamRate;
    out->idleRate = s->m_idleRate;
    out->cdn = s->m_cdn;
    out->httpEncrypted = static_cast<int32_t>(s->m_httpEncrypted);
    out->encryptOnDisk = static_cast<int32_t>(s->m_encryptOnDisk);
    out->noP2PPermitted = static_cast<int32_t>(s->m_noP2PPermitted);
    out->zoneId = s->getZoneId();
    out->expireAt = static_cast<uint64_t>(s->m_expireAt);
    out->downloadsToExpire = s->m_downToExp;
    out->playsToExpire = s->m_playToExp;
    out->transferType = s->m_transferType;
    out->startedOnce = s->m_startedOnce;
    out->completed = s->m_completed;
    return true;
}

ZVResult ZVAppCiRestOut::setP2P(uint32_t torrent, bool on)
{
    return m_ci.setP2P(torrent, on);
}

bool ZVAppCiRestOut::channelSubscribed(const std::string& channelUrl)
{
    // A channel counts as subscribed when the facade returns a feed record for its URL.
    return m_ci.rssGetFeedInfo(channelUrl) != nullptr;
}

void ZVAppCiRestOut::cancelChannel(const std::string& channelUrl)
{
    m_ci.rssCancelFeed(channelUrl);
}

ZVResult ZVAppCiRestOut::joinZone(const std::string& zoneToken, const std::string& zoneId, void* cookie)
{
    return m_ci.joinZone(zoneToken, zoneId, cookie);
}

ZVResult ZVAppCiRestOut::leaveZone(const std::string& zoneToken, const std::string& zoneId, void* cookie)
{
    return m_ci.leaveZone(zoneToken, zoneId, cookie);
}

bool ZVAppCiRestOut::heldTransfer(uint32_t torrent, HeldTransfer* out)
{
    ZVTorrentStatus* s = m_ci.getTorrentStatus(torrent);
    if (s == nullptr)
        return false;
    out->hash = s->m_hash;
    out->liveStream = s->liveStream();
    // A live stream is not asked for missing files; it reports false here without that call.
    out->missingFiles = !out->liveStream && s->missingFiles();
    return true;
}

void ZVAppCiRestOut::sendHttpStream(uint64_t id, const std::string& torrentId, const std::string& key)
{
    m_ci.sendHttpStream(id, torrentId, key);
}

void ZVAppCiRestOut::proxyHttpStream(uint64_t id, const std::string& url)
{
    m_ci.proxyHttpStream(id, url);
}

bool ZVAppCiRestOut::requestPackage(const std::string& url, const std::string& altUrl, const std::string& args,
                                    ZVAppRequestPackageResultHandler* handler)
{
    // Without the service's address the request would be refused by an
    // event the model does not match to this handler.
    ZVServices* services = m_ci.getServices();
    // On false nothing was sent and the handler was not passed on, so the caller has to answer the
    // request itself.
    if (!m_ci.isRunning() || services == nullptr || m_ci.getServiceAddress("RequestPackage").empty())
        return false;
    services->requestPackage(url, altUrl, args, handler);
    return true;
}

void ZVAppCiRestOut::sDStart(const ZVTorrentHash& hash, const std::string& packageId)
{
    // The record is built for this one call and set up with the hash, a new GUID, the package id
    // and an empty transfer type. Shared ownership frees it when its last holder lets go.
    boost::shared_ptr<ZVTorrentStatusService> record(new ZVTorrentStatusService());
    record->m_hash = hash;
    record->m_guid = m_ci.generateGuid();
    record->m_transferType = std::string();
    record->m_packageId = packageId;
    // The service knows the live transfer by its hash; the number is the
    // one every live start reports.
    m_ci.sDStart(1234, record, nullptr);
}

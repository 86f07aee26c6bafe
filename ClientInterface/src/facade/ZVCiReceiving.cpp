// Receiving packages: the start of a download from a package file, the
// request for a tracker token, every answer of the service to a transfer
// message (which creates, wakes or fails the engine transfer), the
// completion report and the password questions.

#include "ZVCiReceiving.h"

#include "ZVCi.h"
#include "ZVCiBitTorrent.h"
#include "ZVCiEngineEvents.h"
#include "ZVCiPausing.h"
#include "ZVCiSending.h"
#include "ZVCiSession.h"
#include "ZVCiText.h"

#include <cstring>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZVCiEngine.h"
#include "ZVCiReports.h"
#include "ZVCiTransfers.h"
#include "ZVCoreMsg.h"
#include "ZVLiveStreamTorrentStatus.h"
#include "ZVLog.h"
#include "ZVServiceLog.h"
#include "ZVMetaInfo.h"
#include "ZVRand.h"
#include "ZVResultException.h"
#include "ZVServiceClock.h"
#include "ZVServices.h"
#include "ZVTorrentStatus.h"
#include "ZVTorrentStatusService.h"
#include "ZVUpgrader.h"
#include "ZVUtil.h"

namespace fs = boost::filesystem;

namespace {

// A completion report that could not be delivered goes again this much later.
const int64_t COMPLETION_RETRY_MICROS = 60LL * 1000000LL;

const char* receiveText(const char* s) { return s ? s : ""; }

// A refusal of the service a transfer stays in, by the error number.
ZVResult classifyRefusal(int32_t errorNumber)
{
    switch (errorNumber) {
    case 100:
        return ZV_ERR_NO_SUCH_TORRENT;
    case ZV_ERR_IO_TIMEOUT:
    case ZV_ERR_INVALID_URL:
    case ZV_ERR_UNAUTHORIZED:
    case ZV_ERR_TORRENT_CANCELLED:
    case ZV_ERR_TOO_MANY_DOWNLOADS:
    case ZV_ERR_TORRENT_BLACKLISTED:
    case ZV_ERR_NODE_NOT_VERIFIED:
    case ZV_ERR_INVALID_PUBTOKEN:
    case ZV_ERR_INSUFFICIENT_SPACE:
    case ZV_ERR_PACKAGE_TOO_LARGE:
    case ZV_MSG_SERVER_ERROR:
    case ZV_ERR_EXPIRED:
    case ZV_ERR_EXPIREDONTIME:
    case ZV_ERR_ZONE_INVALIDTOKEN:
    case ZV_ERR_ZONE_TOKENEXPIRED:
    case ZV_ERR_ZONE_BADUSERSTATE:
    case ZV_ERR_ZONE_CANTGENERATEKEY:
    case ZV_ERR_ZONE_INVALIDZONE:
    case ZV_ERR_ZONE_INVALIDKEY:
    case ZV_ERR_ZONE_NEEDSAUTH:
    case ZV_ERR_INVALIDPUBLISHOPTION:
        return static_cast<ZVResult>(errorNumber);
    default:
        return ZV_ERR_NO_TRACKERTOKEN;
    }
}

// Whether a completion answer settles the report: only one that says the
// service took it. A time-out, a failed connection, an answer that could
// not be read or a refusal leaves the report undelivered, and it goes again.
bool settlesCompletion(int32_t errorNumber) { return errorNumber == 0; }

} // namespace

ZVCiReceiving::ZVCiReceiving(ZVCi& ci) : m_ci(ci) {}

ZVResult ZVCiReceiving::startDownload(const fs::wpath& packageFile, const fs::wpath& dstDir, uint32_t* torrent,
                                      bool startSuspended, const std::string& transferType, bool p2pAllowed)
{
    if (!m_ci.checkRunning())
        return ZV_ERR_ZVCI_STOPPED;
    boost::shared_ptr<ZVMetaInfo> mi;
    ZVResult r;
    try {
        r = ZVMetaInfo::createFromFile(packageFile, &mi);
    } catch (const ZVResultException& e) {
        ZVLOG_OBJ_INFO(&m_ci, "Failed to start downloading %s, err = %s : %s", ZVCi_pathText(packageFile).c_str(),
                             ZVResult_name(e.result), e.message.c_str());
        r = e.result;
    }
    if (r != ZV_OK)
        return r;
    // Read once: the record and then the engine take this reading over.
    if (mi->m_version == 0 && !mi->m_announce.empty())
        r = m_ci.m_bitTorrent->startBittorrentDownload(packageFile, dstDir, torrent, startSuspended, transferType, mi);
    else
        r = startDownloadInternal(packageFile, dstDir, torrent, startSuspended, false, transferType, p2pAllowed, mi);
    m_ci.saveState();
    return r;
}

ZVResult ZVCiReceiving::startDownloadInternal(const fs::wpath& packageFile, const fs::wpath& dstDir, uint32_t* torrent,
                                              bool startSuspended, bool isPrivate, const std::string& transferType,
                                              bool p2pAllowed, const boost::shared_ptr<ZVMetaInfo>& opened)
{
    if (!m_ci.checkRunning())
        return ZV_ERR_ZVCI_STOPPED;
    boost::shared_ptr<ZVTorrentStatus> ts;
    try {
        ts = ZVTorrentStatus::createFromFile(m_ci, packageFile, dstDir, startSuspended, false, opened);
    } catch (const ZVResultException& e) {
        ZVLOG_OBJ_INFO(&m_ci, "Failed to start downloading %s, err = %s : %s", ZVCi_pathText(packageFile).c_str(),
                             ZVResult_name(e.result), e.message.c_str());
        return e.result;
    }
    if (!ts) {
        ZVLOG_OBJ_INFO(&m_ci, "Failed to start downloading %s, err = %s : %s", ZVCi_pathText(packageFile).c_str(),
                             ZVResult_name(ZV_ERR_BAD_DATA), "not a package");
        return ZV_ERR_BAD_DATA;
    }
    if (!startSuspended) {
        const ZVResult r = ts->checkPassword();
        if (r != ZV_OK) {
            ZVLOG_OBJ_INFO(&m_ci, "Failed to start downloading %s on password check, err = %s",
                           ZVCi_pathText(packageFile).c_str(), ZVResult_name(r));
            ts->deleteZelvos();
            return r;
        }
    }
    const uint32_t number = ts->getTorrentNo();
    ZVLOG_OBJ_INFO(&m_ci, "Downloading file %s, tor# %d", ZVCi_pathText(packageFile).c_str(), static_cast<int>(number));
    if (!transferType.empty())
        ts->m_transferType = transferType;
    else if (ts->getTorrentAttribute("_zelvo_transfer_type_") != nullptr)
        ts->m_transferType = ts->getTorrentAttributeStr("_zelvo_transfer_type_");
    ts->setPrivate(isPrivate);
    ts->m_noP2P = !p2pAllowed;

    ZVResult settled = ZV_OK;
    if (settleUnstartable(ts, ts.get(), torrent, &settled))
        return settled;
    ts->m_state = ZVTorrentStatus::StateWaiting;
    // Held only until the service's answer creates the transfer: a record
    // that waits for the user lets its reading go (the engine reads then).
    if (ts->m_suspend)
        ts->takeOpenedPackage();
    m_ci.addTorrent(ts);
    if (!ts->m_suspend && m_ci.m_session->loggedIn())
        sendStartRequest(ts.get());
    if (torrent != nullptr)
        *torrent = number;
    return ZV_OK;
}

bool ZVCiReceiving::settleUnstartable(const boost::shared_ptr<ZVTorrentStatus>& ts, const ZVTorrentStatus* skip,
                                      uint32_t* torrent, ZVResult* result)
{
    if (ZVTorrentStatus* dup = m_ci.torrentByHash(ts->m_hash, skip)) {
        if (torrent != nullptr)
            *torrent = dup->getTorrentNo();
        ts->deleteZelvos();
        *result = ZV_ERR_DUPLICATE_TORRENT;
        return true;
    }
    if (!ts->checkDiskSpace()) {
        ZVLOG_OBJ_INFO(&m_ci, "Not enough space for package");
        ts->m_state = ZVTorrentStatus::StateFailed;
        ts->m_error = ZV_ERR_INSUFFICIENT_SPACE;
        ts->takeOpenedPackage();
        m_ci.addTorrent(ts);
        if (torrent != nullptr)
            *torrent = ts->getTorrentNo();
        *result = ZV_OK;
        return true;
    }
    return false;
}

void ZVCiReceiving::sendStartRequest(ZVTorrentStatus* ts)
{
    if (!m_ci.m_services)
        return;
    const uint32_t number = ts->getTorrentNo();
    const std::string peer = m_ci.getPid();
    if (ts->m_gotToken) {
        m_ci.m_services->requestToken(number, boost::shared_ptr<ZVTorrentStatusService>(ts->createForServices(3)),
                                      peer, 0, ZVCi_torrentCookie(number));
        return;
    }
    // The start itself counts as the first progress report.
    ts->m_skipNextReport = true;
    if (ts->liveStream())
        m_ci.m_services->sDownloadStarting(number, boost::shared_ptr<ZVTorrentStatusService>(ts->createForServices(9)),
                                           peer, 0, ZVCi_torrentCookie(number));
    else
        m_ci.m_services->downloadStarting(number, boost::shared_ptr<ZVTorrentStatusService>(ts->createForServices(1)),
                                          peer, 0, ZVCi_torrentCookie(number));
}

void ZVCiReceiving::sDStart(uint32_t torrent, const boost::shared_ptr<ZVTorrentStatusService>& record, void* cookie)
{
    if (!m_ci.checkRunning() || !m_ci.m_services)
        return;
    m_ci.m_services->sDownloadStarting(torrent, record, m_ci.getPid(), 0, cookie);
}

void ZVCiReceiving::handleXmppTokenForTorrent(ZVCoreMsg* msg)
{
    const XMPPTokenForTorrentEventParams* p = ZVCoreMsg_params<XMPPTokenForTorrentEventParams>(msg);
    if (p == nullptr)
        return;
    const int32_t type = p->type;
    if (type == 5 || type == 6 || type == 8)
        return;
    const uint32_t number = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(msg->cookie));
    const int32_t errNo = msg->value;
    const char* errText = receiveText(msg->detail);
    const char* id = receiveText(p->torrentId);
    // Held for the whole answer: removals inside must not free it under us.
    const boost::shared_ptr<ZVTorrentStatus> keep = m_ci.getTorrent(number);
    ZVTorrentStatus* ts = keep.get();
    if (ts == nullptr) {
        if (errNo == 0)
            ZVLOG_OBJ_WARN(&m_ci, "Token for torrent message for unknown torrent, tor# %d, torrent %s, type %d",
                                 static_cast<int>(number), id, type);
        else
            ZVLOG_OBJ_WARN(&m_ci,
                           "Token for torrent message for unknown torrent, tor# %d, torrent %s, type %d, errNo %d, "
                           "errText '%s'",
                           static_cast<int>(number), id, type, errNo, errText);
        return;
    }

    // A sent package keeps its e-mail until the publish is taken, and a
    // forward is reported once the service has answered it.
    if (type == 0)
        m_ci.m_sending->publishAnswered(ts, errNo == 0 ? ZV_OK : classifyRefusal(errNo));
    else if (type == 7)
        m_ci.m_sending->forwardAnswered(ts, errNo == 0 ? ZV_OK : classifyRefusal(errNo));

    if (type == 2 || type == 4) {
        if (errNo != 0)
            ZVLOG_OBJ_WARN(&m_ci, "Torrent %s, tor# %d got error return from %sComplete: (%d) %s", id,
                           static_cast<int>(number), type == 4 ? "P" : "D", errNo, errText);
        if (!settlesCompletion(errNo)) {
            // Not delivered: the report goes again, and the transfer counts
            // as complete only once the service has it.
            ts->m_completionReported = false;
            m_completionRetries[number] = ZVServiceClock::now() + COMPLETION_RETRY_MICROS;
            return;
        }
        ts->sentCompletion();
        if (ts->getCoreId() != 0 && m_ci.engine() != nullptr)
            m_ci.engine()->setLastPlayTime(ts->getCoreId(), static_cast<long long>(ts->getPurgeTime()));
        return;
    }

    if (errNo == 0)
        ZVLOG_OBJ_INFO(&m_ci, "Got token for torrent %s, tor# %d", id, static_cast<int>(number));
    else
        ZVLOG_OBJ_INFO(&m_ci, "Got error (%d) '%s' instead of token for torrent %s, tor# %d", errNo, errText, id,
                             static_cast<int>(number));

    if (ts->m_state == ZVTorrentStatus::StateCanceled) {
        ts->cleanupFiles();
        m_ci.removeTorrent(ts);
        return;
    }
    if (errNo == 0) {
        if (p->bannerType != -1)
            ts->m_bannerType = p->bannerType;
        if (p->bannerUrl != nullptr)
            ts->m_bannerUrl = p->bannerUrl;
        ts->m_sqdl = p->sequentialDownload;
        ts->m_cdn = p->httpUrl != nullptr ? p->httpUrl : "";
        if (m_noSuperPeer && p->httpUrl == nullptr)
            ts->m_cdn = m_placeholderSourceUrl;
    }
    if (ts->m_isBitTorrent) {
        ts->m_gotToken = true;
        return;
    }
    if (errNo == ZV_ERR_DUP_DSTART) {
        ts->m_gotToken = true;
        ts->m_state = ZVTorrentStatus::StateWaiting;
        m_ci.saveState();
        m_ci.m_pausing->doResume(ts, true);
        return;
    }
    if (errNo == ZV_ERR_NOT_SHAREABLE) {
        m_ci.addCoreMessage(ZVCoreMsg_createTransferError(ZV_ERR_NOT_SHAREABLE, number, nullptr));
        return;
    }
    if (errNo != 0) {
        const ZVResult code = classifyRefusal(errNo);
        ts->m_error = code;
        ts->m_state = ZVTorrentStatus::StateFailed;
        m_ci.addCoreMessage(ZVCoreMsg_createTransferError(code, number, p->authUrl));
        ts->m_skipNextReport = false;
        return;
    }

    const bool startFlag = ts->m_error == ZV_ERR_DUPLICATE_FILE ? false : ts->m_startedOnce;
    ts->m_state = ZVTorrentStatus::StateTransferring;
    ts->m_gotToken = true;

    bool changed = false;
    const std::string tracker = receiveText(p->tracker);
    if (ts->m_tracker.empty() || ts->m_tracker != tracker) {
        // A private tracker's URL carries the user's passkey.
        ZVLOG_OBJ_DEBUG(&m_ci, "Got a new tracker: %s", ZVServiceLog::urlHost(tracker).c_str());
        ts->m_tracker = tracker;
        changed = true;
    }
    if (ts->m_udpTrackerPort != p->udpTrackerPort) {
        ts->m_udpTrackerPort = p->udpTrackerPort;
        changed = true;
    }
    const std::string token = receiveText(p->token);
    if (ts->m_token.empty() || ts->m_token != token) {
        ts->m_token = token;
        changed = true;
    }
    if (p->packageURL != nullptr || p->packageId != nullptr)
        ts->forcePackageURL(p->packageURL, p->packageId);

    if (type == 1 || type == 3 || type == 9) {
        ts->setTargetRates(p->targetRate, p->idleRate);
        ts->setMaxHttpConns(p->maxHttpConns);
        ts->setShareable(p->shareable);
        ts->setSpToken(receiveText(p->spToken));
        ts->m_dInProgressRate = p->dInProgressRate;
        ts->m_logLevel = p->logLevel;
        if (p->leaveEncrypted != ZV_TRISTATE_UNSET)
            ts->setEncryptOnDisk(p->leaveEncrypted);
        if (p->httpEncrypted != ZV_TRISTATE_UNSET)
            ts->setHttpEncrypted(p->httpEncrypted, fs::wpath());
        ts->setDonorMode(p->donorMode);
        if (p->packageExpirationTime != ZV_ALLOWANCE_UNSET) {
            ts->setPackageTimeouts(static_cast<int64_t>(p->packageExpirationTime) * 1000000LL,
                                   p->timeDownloadToExpire, p->timePlayToExpire);
            ts->m_purgeOnExp = p->purgeOnExpire;
        } else if (p->timeDownloadToExpire != ZV_ALLOWANCE_UNSET || p->timePlayToExpire != ZV_ALLOWANCE_UNSET) {
            ts->setPackageTimeouts(0, p->timeDownloadToExpire, p->timePlayToExpire);
            ts->m_purgeOnExp = p->purgeOnExpire;
        }
        if (p->noP2PPermitted != ZV_TRISTATE_UNSET)
            ts->setNoP2PPermitted(p->noP2PPermitted);
        if (ts->m_noP2P && p->noP2PPermitted != ZV_TRISTATE_TRUE) {
            char hex[65];
            TorrentIDToJSrv(ts->m_hash, hex);
            ZVLOG_OBJ_DEBUG(&m_ci, "Forcing torrent %s to run in p2p mode", hex);
            ts->m_noP2P = false;
            m_ci.addCoreMessage(ZVCoreMsg_createTransferError(ZV_ERR_MUSTRUNP2P, number, nullptr));
        }
    }
    if ((type == 9 || type == 3) && ts->liveStream()) {
        ZVLiveStreamTorrentStatus* live = static_cast<ZVLiveStreamTorrentStatus*>(ts);
        live->m_pieceRate = p->pieceRate;
        live->m_blockDivisor = p->blockDivisor;
        live->m_serviceDelay = p->serviceDelay;
        live->m_streamStartTime = p->streamStartTime;
        live->m_streamComplete = p->streamComplete;
        live->m_highestPieceNum = p->highestPieceNum;
        live->m_pieceExpiration = p->pieceExpiration;
    }

    ZVCiEngine* e = m_ci.engine();
    if (!ts->m_suspend && !m_ci.m_allTorrentsPaused && e != nullptr) {
        const uint32_t coreId = ts->getCoreId();
        if (coreId != 0) {
            if (ts->m_pausedInEngine) {
                ts->engineRunStarted();
                e->wakeTorrent(coreId);
                ts->dInProgressCheck(ZV_DIP_RESUME);
                ts->m_pausedInEngine = false;
            }
            if (ts->liveStream()) {
                const ZVLiveStreamTorrentStatus* live = static_cast<const ZVLiveStreamTorrentStatus*>(ts);
                e->setLiveStreamData(coreId, live->m_pieceRate, live->m_blockDivisor, live->m_serviceDelay,
                                     live->m_streamStartTime, live->m_pieceExpiration);
            }
            e->setSourceUrl(coreId, ts->m_cdn);
            e->setSequentialDownload(coreId, ts->m_sqdl);
            e->setSpToken(coreId, ts->m_spToken);
            e->setTrackerToken(coreId, ts->m_token, ts->m_tracker, ts->m_udpTrackerPort);
            if (changed)
                e->requestSeeds(coreId);
        } else {
            // A refusal is told to the user by the binding, now or when the
            // engine's thread finds it.
            if (m_ci.createTorrent(ts, ts->m_pausedInEngine, changed, startFlag) != ZV_OK)
                return;
        }
    }
    // The content is on the HTTP source already: the upload is complete.
    const bool uploaded = type == 0 && p->httpUrl != nullptr && *p->httpUrl != '\0';
    if (p->storage && p->httpUrl == nullptr)
        m_ci.addCoreMessage(ZVCoreMsg_createTransferError(ZV_ERR_EXPIRED, number, nullptr));
    ts->m_skipNextReport = false;
    m_ci.saveState();
    if (uploaded)
        m_ci.m_events->progress(number, false, 1000);
}

void ZVCiReceiving::handleMsgDownloadPercent(ZVCoreMsg* msg)
{
    downloadPercent(msg->torrent, static_cast<int>(msg->param));
}

void ZVCiReceiving::downloadPercent(uint32_t torrent, int perMille)
{
    // The upgrader's own download: it ignores every other transfer.
    m_ci.m_upgrader->downloadPercent(torrent, perMille);
    ZVTorrentStatus* ts = m_ci.findTorrent(torrent);
    if (ts == nullptr || ts->m_completed || ts->m_completionReported || !ts->m_absFile.empty())
        return;
    if (perMille == 1000)
        reportCompletion(ts);
    ts->downloadPercentMsg(perMille);
}

void ZVCiReceiving::reportCompletion(ZVTorrentStatus* ts)
{
    const uint32_t number = ts->getTorrentNo();
    const int32_t speed = ts->getAvgSpeed();
    const uint32_t coreId = ts->getCoreId();
    ZVPeerTypeMap raw;
    ZVCiEngine* e = m_ci.engine();
    if (e != nullptr && coreId != 0)
        raw = e->getRawStats(coreId);
    ts->m_completionReported = true;
    m_completionRetries.erase(number);
    const boost::shared_ptr<ZVTorrentStatus> held = m_ci.getTorrent(number);
    ZVCiReports& reports = m_ci.m_transfers->reports();
    ZVCi& ci = m_ci;
    const std::string peer = m_ci.getPid();
    // What the report says is taken now; only the peer log comes later.
    if (ts->m_isBitTorrent) {
        ZVPeerTypeMap valid = ts->m_validBytes;
        valid += ts->m_bytesReceived;
        const ZVBuf* rss = m_ci.getEitherAttribute(number, "rssUrl");
        const std::string rssUrl = rss != nullptr ? std::string(rss->data, strnlen(rss->data, rss->length)) : "";
        const ZVTorrentHash hash = ts->m_hash;
        const std::string guid = ts->m_guid;
        reports.add(held, coreId, nullptr, [&ci, number, hash, peer, guid, speed, valid, rssUrl, raw] {
            if (ci.m_services)
                ci.m_services->btDownloadComplete(number, hash, peer, guid, speed, &valid, ZVCi_torrentCookie(number),
                                                  rssUrl, raw.getVal(ZVPeerType::tcpOpen));
        });
        return;
    }
    boost::shared_ptr<ZVTorrentStatusService> record(ts->createForServices(2));
    record->m_rawBytes += raw;
    reports.add(held, coreId, record, [&ci, number, record, peer, speed] {
        if (ci.m_services)
            ci.m_services->downloadComplete(number, record, peer, 0, speed, ZVCi_torrentCookie(number));
    });
}

void ZVCiReceiving::completionRetryTick()
{
    if (m_completionRetries.empty() || !m_ci.m_session->loggedIn())
        return;
    const int64_t now = ZVServiceClock::now();
    std::vector<uint32_t> due;
    for (const auto& r : m_completionRetries) {
        if (r.second <= now)
            due.push_back(r.first);
    }
    for (uint32_t number : due) {
        m_completionRetries.erase(number);
        ZVTorrentStatus* ts = m_ci.findTorrent(number);
        if (ts == nullptr || ts->m_completed || ts->m_completionReported)
            continue;
        ZVLOG_OBJ_INFO(&m_ci, "Reporting the completion of tor# %u again", number);
        // A package sent from here reports its upload (PComplete), a
        // download its download (DComplete).
        if (!ts->m_absFile.empty())
            m_ci.m_sending->reportUploadCompletion(ts);
        else
            reportCompletion(ts);
    }
}

ZVResult ZVCiReceiving::openTransfer(uint32_t torrent, void* cookie)
{
    if (!m_ci.checkRunning())
        return ZV_ERR_ZVCI_STOPPED;
    ZVTorrentStatus* ts = m_ci.findTorrent(torrent);
    if (ts == nullptr)
        return ZV_ERR_UNRECOGNIZED_TORRENT;
    SendPackageOpened(ts, false, cookie);
    return ZV_OK;
}

void ZVCiReceiving::SendPackageOpened(ZVTorrentStatus* ts, bool stream, void* cookie)
{
    if (ts == nullptr || !m_ci.m_services)
        return;
    // Each opening has an id of its own, so the service counts it once.
    static const char kHex[] = "0123456789ABCDEF";
    std::string openId;
    for (int i = 0; i < 32; ++i)
        openId += kHex[ZVRand_getRand(16)];
    const ZVBuf* rss = ts->getEitherAttribute("rssUrl");
    const std::string rssUrl = rss != nullptr ? std::string(rss->data, strnlen(rss->data, rss->length)) : "";
    m_ci.m_services->packageOpened(openId, ts->m_hash, ts->getPackageId(), rssUrl, ts->m_guid, 0, stream, cookie);
}

ZVResult ZVCiReceiving::isPassword(uint32_t torrent)
{
    if (!m_ci.checkRunning())
        return ZV_ERR_ZVCI_STOPPED;
    ZVTorrentStatus* ts = m_ci.findTorrent(torrent);
    if (ts == nullptr)
        return ZV_ERR_UNRECOGNIZED_TORRENT;
    if (ts->m_relFile.empty())
        return ZV_OK;
    if (ts->m_passwordCheckKnown)
        return static_cast<ZVResult>(ts->m_passwordCheck);
    if (ts->m_state == ZVTorrentStatus::StatePackaging)
        return ZV_ERR_IO_ERROR;
    const ZVResult r = ZVCi_isPasswordOnFile(ts->m_relFile);
    if (r == ZV_OK || r == ZV_ERR_PASSWORD) {
        ts->m_passwordCheck = r;
        ts->m_passwordCheckKnown = true;
    }
    return r;
}

ZVResult ZVCiReceiving::setPassword(uint32_t torrent, const char* password)
{
    if (!m_ci.checkRunning())
        return ZV_ERR_ZVCI_STOPPED;
    ZVTorrentStatus* ts = m_ci.findTorrent(torrent);
    if (ts == nullptr)
        return ZV_ERR_UNRECOGNIZED_TORRENT;
    if (ts->getCoreId() != 0)
        return ZV_ERR_ALREADY_RUNNING;
    if (password == nullptr)
        ts->m_passwordHash.clear();
    else
        ts->setPassword(password);
    if (ts->m_state == ZVTorrentStatus::StateComposing || ts->m_state == ZVTorrentStatus::StatePackaging)
        return ZV_OK;
    return ts->checkPassword();
}

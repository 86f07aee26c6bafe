// The transfer starts of the local REST API: "/stream" and "/downloadStream"
// with a package URL, "/rest/transfer.start" and an RTMP player's package
// URL all come here. A start is refused at once (token, the package's
// refusal flags, an address a page may not have us fetch), answered at once
// for a package already held, reported to the service for a live stream, or
// taken to be answered when the package file has been fetched and loaded.
// Requests taken for later wait with a deadline. Main thread.

#include "ZVAppRest.h"

#include <exception>

#include "ZVAppCi.h"
#include "ZVAppHttpRequestListener.h"
#include "ZVAppRestOut.h"
#include "ZVAppRestPackageRequest.h"
#include "ZVBase64.h"
#include "ZVByteRange.h"
#include "ZVLog.h"
#include "ZVRssFeed.h"
#include "ZVTorrentHash.h"
#include "ZVUtil.h"

namespace {

const std::string& restStartParam(const ZVAppRest::Params& params, const char* name)
{
    static const std::string none;
    auto it = params.find(name);
    return it == params.end() ? none : it->second;
}

// Failures the service decided (cancelled, expired, blocked, the zone's
// refusals): a page starting the package again must not undo them.
bool restStartServiceFailure(ZVResult code)
{
    switch (static_cast<int>(code)) {
    case ZV_ERR_EXPIRED:
    case ZV_ERR_EXPIREDONTIME:
    case ZV_ERR_TORRENT_CANCELLED:
    case ZV_ERR_TORRENT_BLOCKED:
    case ZV_ERR_TORRENT_EXPIRED:
    case ZV_ERR_TORRENT_EXPIRED_2:
    case ZV_ERR_ZONE_INVALIDKEY:
    case ZV_ERR_ZONE_NEEDSAUTH:
    case -10380:  // the zone asks for authentication (model's code)
    case -10390:  // the zone's key is invalid (model's code)
        return true;
    default:
        return false;
    }
}

} // namespace

std::wstring expandEnvironmentVariables(const std::wstring& text)
{
    std::wstring out;
    size_t from = 0;
    for (;;) {
        const size_t p = text.find(L'%', from);
        if (p == std::wstring::npos || p + 1 >= text.size())
            break;
        const size_t q = text.find(L'%', p + 1);
        if (q == std::wstring::npos)
            break;
        // "%%" is one "%"; a reference with a name is dropped whole.
        out.append(text, from, p - from);
        if (q == p + 1)
            out += L'%';
        from = q + 1;
    }
    out.append(text, from, std::wstring::npos);
    return out;
}

bool ZVAppRest::ProcessTransferStart(uint64_t requestId, const Params& params, const std::string& callback,
                                     const std::string& format, ZVApp::StartType startType)
{
    ZVAppPackageFetch start;
    start.requestId = requestId;
    start.callback = callback;
    start.format = format;
    start.startType = startType;

    const std::string& destDir = restStartParam(params, "destDir");
    try {
        start.destination = expandEnvironmentVariables(ZVUtil_UTF8toWstr(ZVByteRange(destDir)));
    } catch (...) {
        // The conversion's own exception type, whatever it is: the page's
        // bytes are no UTF-8.
        ZVLOG_OBJ_WARN(this, "App: destDir of request %llu is no UTF-8", static_cast<unsigned long long>(requestId));
        AnswerStartCode(start, 910);
        return true;
    }
    start.transferKind =
        !start.destination.empty() || restStartParam(params, "type") == "download" ? "download" : "stream";
    const std::string& netToken = restStartParam(params, "netToken");
    // A start with a token may fetch from the user's own network and
    // choose the folder: only our own site's pages (or local programs).
    const bool tokenValid = !netToken.empty() && CheckTokenValid(netToken) && PageMayChangeState(m_pageHost);
    start.setP2P = restStartParam(params, "setP2P");

    if (!start.destination.empty() && !tokenValid) {
        RefuseStart(start, ZV_ERR_REST_DENIED, nullptr, false);
        return true;
    }
    start.password = restStartParam(params, "pwd");
    start.streamKey = restStartParam(params, "key");
    const std::string& liveTorrentId = restStartParam(params, "liveTorrentId");
    const std::string& livePackageId = restStartParam(params, "livePackageId");
    if (!liveTorrentId.empty() && !livePackageId.empty())
        return LiveStart(start, liveTorrentId, livePackageId);

    start.packageUrl = restStartParam(params, "packageUrl");
    if (start.packageUrl.empty())
        return false;
    const bool peerRates = !restStartParam(params, "peerInfo").empty();

    // A package this URL loaded before.
    auto entry = m_app.GetPackageUrlMap().find(start.packageUrl);
    ZVTorrentHash hash;
    if (entry != m_app.GetPackageUrlMap().end() &&
        m_app.GetFacade()->getTorrentHash(entry->second.torrentNumber, &hash)) {
        const uint32_t number = entry->second.torrentNumber;
        ZVTransferState* transfer = m_app.LookupTransferState(hash.longHex());
        ZVApp::RestTorrentMap& records = m_app.GetRestTorrentMap();
        auto record = records.find(hash);
        if (record != records.end()) {
            const ZVResult refusal = ZVApp::RestStartRefusal(record->second);
            if (refusal != ZV_OK) {
                RefuseStart(start, refusal, transfer, peerRates);
                return true;
            }
            records.erase(record);
        }
        ZVAppRestOut::HeldTransfer held;
        if (transfer != nullptr && m_out.heldTransfer(transfer->m_torrentNumber, &held)) {
            if (!held.liveStream && held.missingFiles) {
                // Its files went from the disk: the package is fetched and
                // loaded afresh.
                m_app.DeleteTorrent(transfer->m_torrentNumber,
                                    transfer->m_direction == ZVTransferState::ZV_MANAGED, false, true);
            } else {
                ZVResult result = ZV_ERR_DUPLICATE_TORRENT;
                FinishRestLoadPackage(start, nullptr, result, number);
                return true;
            }
        }
    }

    // A page's URL is fetched from the program, inside the user's network:
    // without the user's token only a public http(s) address.
    std::string why;
    if (!tokenValid && !ZVRssFeed_urlAllowed(start.packageUrl, m_fetchAllowLoopback, &why)) {
        ZVLOG_OBJ_WARN(this, "App: package URL of request %llu refused: %s", static_cast<unsigned long long>(requestId),
                   why.c_str());
        RefuseStart(start, ZV_ERR_REST_DENIED, nullptr, false);
        return true;
    }
    start.publicOnly = !tokenValid;
    FetchPackage(start);
    return true;
}

bool ZVAppRest::LiveStart(const ZVAppPackageFetch& start, const std::string& liveTorrentId,
                          const std::string& livePackageId)
{
    ZVTorrentHash hash;
    if (!hash.fromHex(liveTorrentId)) {
        // An all-zero hash would be reported to the service as the stream.
        ZVLOG_OBJ_WARN(this, "App: live start with a bad torrent id: %s", liveTorrentId.c_str());
        AnswerStartCode(start, 910);
        return true;
    }
    m_out.sDStart(hash, livePackageId);
    // Answered now: the service's reply does not name the request, and a
    // page that starts many would otherwise hold as many connections.
    if (start.startType == ZVApp::ZV_START_RTMP) {
        m_out.sendRtmpResponse(start.requestId, ZV_FAILURE, ZVTorrentHash());
        return true;
    }
    ZVJsonResponse::ObjectValue o;
    o.addObject("status", CreateStatusObject(200, std::string()));
    o.addString("torrentId", hash.longHex());
    Answer(start.requestId, ZVAppRestRender(o, "TransferStatus", start.callback, start.format));
    return true;
}

void ZVAppRest::FinishRestLoadPackage(const ZVAppPackageFetch& start, ZVTransferState* transfer, ZVResult& result,
                                      unsigned torrentNumber)
{
    const ZVResult loaded = result;
    const bool duplicate = loaded == ZV_ERR_DUPLICATE_TORRENT || loaded == ZV_ERR_WRONG_DIR;
    ZVTorrentHash hash;
    const bool hasHash = m_app.GetFacade()->getTorrentHash(torrentNumber, &hash);
    if (duplicate && transfer == nullptr) {
        if (hasHash)
            transfer = m_app.LookupTransferState(hash.longHex());
        if (transfer != nullptr)
            result = ZV_OK;
        else
            ZVLOG_OBJ_ERROR(this, "could not find torrent (supposed to be a duplicate)");
    }
    if (duplicate && hasHash) {
        // Whatever URL brought the package again, what the service or the
        // disk decided about it stands.
        auto record = m_app.GetRestTorrentMap().find(hash);
        if (record != m_app.GetRestTorrentMap().end()) {
            const ZVResult refusal = ZVApp::RestStartRefusal(record->second);
            if (refusal != ZV_OK) {
                // Not a start: the URL is not remembered for the package.
                result = refusal;
                RefuseStart(start, refusal, transfer, false);
                return;
            }
        }
    }
    if (duplicate && transfer != nullptr) {
        const uint32_t number = transfer->m_torrentNumber;
        switch (transfer->m_state) {
        case ZVTransferState::ZV_PAUSED:
            // The user paused it; a page does not undo that.
            ZVLOG_OBJ_INFO(this, "App: tor# %u stays paused", number);
            break;
        case ZVTransferState::ZV_WAITING: {
            const boost::filesystem::wpath folder =
                start.transferKind == "stream" ? m_app.GetManagedPath(transfer) : transfer->m_path;
            m_app.StartTorrent(number, folder, start.password, &result);
            break;
        }
        case ZVTransferState::ZV_FAILED:
            if (restStartServiceFailure(transfer->m_errorCode))
                ZVLOG_OBJ_INFO(this, "App: tor# %u stays failed (%d)", number, static_cast<int>(transfer->m_errorCode));
            else
                m_app.ResumeTorrent(number);
            break;
        default:
            break;
        }
    }
    if (hasHash) {
        m_app.GetRestTorrentMap().erase(hash);
        if (!duplicate)
            m_app.GetRestTorrentMap()[hash] = ZVApp::RestTorrentData();
    }
    if (!duplicate && transfer != nullptr && loaded == ZV_OK)
        transfer->m_startedByRest = true;

    switch (start.startType) {
    case ZVApp::ZV_START_STREAM:
        m_out.sendHttpStream(start.requestId, hasHash ? hash.longHex() : std::string(), start.streamKey);
        return;
    case ZVApp::ZV_START_REST:
        AnswerStartStatus(start, transfer, false, result);
        return;
    case ZVApp::ZV_START_RTMP:
        if (hasHash)
            m_out.sendRtmpResponse(start.requestId, ZV_OK, hash);
        else
            m_out.sendRtmpResponse(start.requestId, ZV_FAILURE, ZVTorrentHash());
        return;
    }
}

void ZVAppRest::RefuseStart(const ZVAppPackageFetch& start, ZVResult code, ZVTransferState* transfer, bool peerRates)
{
    if (start.startType == ZVApp::ZV_START_RTMP)
        m_out.sendRtmpResponse(start.requestId, ZV_FAILURE, ZVTorrentHash());
    else
        AnswerStartStatus(start, transfer, peerRates, code);
}

void ZVAppRest::AnswerStartStatus(const ZVAppPackageFetch& start, ZVTransferState* transfer, bool peerRates,
                                  ZVResult result)
{
    ZVAppTransferCounters counters;
    const bool known =
        transfer != nullptr && m_out.transferCounters(transfer->m_torrentNumber, peerRates, &counters);
    counters.known = known;
    ZVJsonResponse::ObjectValue o =
        CreateJsonTransferStatusObject(m_app, transfer, known ? &counters : nullptr, peerRates, result);
    Answer(start.requestId, ZVAppRestRender(o, "TransferStatus", start.callback, start.format));
}

void ZVAppRest::AnswerStartCode(const ZVAppPackageFetch& start, uint32_t code)
{
    if (start.startType == ZVApp::ZV_START_RTMP)
        m_out.sendRtmpResponse(start.requestId, ZV_FAILURE, ZVTorrentHash());
    else
        Answer(start.requestId, CreateRestStatus("TransferStatus", code, start.callback, start.format));
}

// ---- "/package" ----

bool ZVAppRest::ProcessRequestPackageRequest(uint64_t requestId, const Params& params)
{
    std::shared_ptr<std::atomic<bool> > alive = m_alive ? m_alive : std::make_shared<std::atomic<bool> >(true);
    ZVAppRestPackageRequest* handler = new ZVAppRestPackageRequest(this, alive, requestId, params);
    if (!m_out.requestPackage(restStartParam(params, "url"), restStartParam(params, "altUrl"),
                              restStartParam(params, "args"), handler)) {
        delete handler;
        ZVLOG_OBJ_WARN(this, "App: package request %llu not sent", static_cast<unsigned long long>(requestId));
        const std::string body("ZVAppRequestPackageResultHandler: Package URL not handled");
        m_out.sendHttpResponse(requestId, 404, "text/plain", std::vector<char>(body.begin(), body.end()));
        return true;
    }
    AddPending(requestId, ZVApp::ZV_START_STREAM, ZV_PENDING_PACKAGE, std::string(), std::string());
    return true;
}

void ZVAppRest::FinishPackageRequest(uint64_t requestId, ZVResult result, const char* resultCode,
                                     const char* packageFile, const char* downloadUrl)
{
    if (!TakePending(requestId, ZVApp::ZV_START_STREAM))
        return;  // answered at its deadline
    const std::string code = resultCode != nullptr ? resultCode : "";
    if (result == ZV_OK && code == "PACKAGE_READY" && packageFile != nullptr) {
        const std::vector<char> bytes = ZVBase64::Decode(packageFile);
        ZVAppPackageFetch start;
        start.requestId = requestId;
        start.transferKind = "stream";
        start.startType = ZVApp::ZV_START_STREAM;
        ZVTransferState* transfer = nullptr;
        ZVResult loaded = ZV_OK;
        unsigned number = 0;
        m_app.OnRestLoadPackage(bytes, std::string(), true, boost::filesystem::wpath(), start.transferKind,
                                &transfer, &loaded, &number);
        FinishRestLoadPackage(start, transfer, loaded, number);
        return;
    }
    if (result == ZV_OK && code == "JOB_ACTIVE" && downloadUrl != nullptr) {
        m_out.proxyHttpStream(requestId, downloadUrl);
        return;
    }
    const std::string body("ZVAppRequestPackageResultHandler: Package URL not handled");
    m_out.sendHttpResponse(requestId, 404, "text/plain", std::vector<char>(body.begin(), body.end()));
}

// ---- Requests that wait ----

void ZVAppRest::AddPending(uint64_t requestId, ZVApp::StartType startType, PendingKind kind,
                           const std::string& callback, const std::string& format)
{
    Pending p;
    p.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_pendingDeadlineMs);
    p.requestId = requestId;
    p.startType = startType;
    p.kind = kind;
    p.callback = callback;
    p.format = format;
    m_pending.push_back(p);
    m_pendingLive.insert(PendingKey(startType == ZVApp::ZV_START_RTMP, requestId));
    // Past the cap the oldest waiting request gives way.
    while (m_pendingLive.size() > MAX_PENDING && !m_pending.empty()) {
        const Pending oldest = m_pending.front();
        m_pending.pop_front();
        if (m_pendingLive.erase(PendingKey(oldest.startType == ZVApp::ZV_START_RTMP, oldest.requestId)) != 0)
            AnswerExpired(oldest);
    }
}

bool ZVAppRest::TakePending(uint64_t requestId, ZVApp::StartType startType)
{
    return m_pendingLive.erase(PendingKey(startType == ZVApp::ZV_START_RTMP, requestId)) != 0;
}

void ZVAppRest::ExpirePending()
{
    const auto now = std::chrono::steady_clock::now();
    while (!m_pending.empty()) {
        const Pending& front = m_pending.front();
        const PendingKey key(front.startType == ZVApp::ZV_START_RTMP, front.requestId);
        const bool waiting = m_pendingLive.count(key) != 0;
        if (waiting && front.deadline > now)
            return;
        const Pending expired = front;
        m_pending.pop_front();
        if (waiting) {
            m_pendingLive.erase(key);
            AnswerExpired(expired);
        }
    }
}

void ZVAppRest::AnswerExpired(const Pending& p)
{
    ZVLOG_OBJ_WARN(this, "App: request %llu had no answer in time", static_cast<unsigned long long>(p.requestId));
    if (p.kind == ZV_PENDING_PACKAGE) {
        const std::string body("ZVAppRequestPackageResultHandler: Package URL not handled");
        m_out.sendHttpResponse(p.requestId, 404, "text/plain", std::vector<char>(body.begin(), body.end()));
        return;
    }
    // As a fetch that failed.
    ZVAppPackageFetch fetch;
    fetch.requestId = p.requestId;
    fetch.startType = p.startType;
    fetch.callback = p.callback;
    fetch.format = p.format;
    AnswerFetchFailure(fetch, ZV_ERR_TIMEOUT);
}

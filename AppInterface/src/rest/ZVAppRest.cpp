/*
 * Routes each REST request by its path, checks whether the caller may change state or read guarded
 * data, and replies through ZVAppRestOut. Dispatch stores the page's host and calls Route, which
 * passes some paths to further routes; a false result climbs back to Dispatch and becomes the 404
 * answer. A package named by URL takes longer: FetchPackage registers the request as pending, the
 * listener posts the end of the fetch back, and FinishPackageFetch takes the pending entry before
 * it answers. Status replies combine the model's record, the package map and the facade's
 * counters.
 */
#include "ZVAppRest.h"

#include <exception>

#include "ZVApp.h"
#include "ZVAppHttpRequestListener.h"
#include "ZVAppRestOut.h"
#include "ZVLog.h"
#include "ZVTorrentHash.h"

const char* const ZVAppRest::NOT_HANDLED = "ZVAppRestRequestMsg: URL not handled";

namespace {

// A missing parameter reads as empty, so callers cannot tell it from one sent without a value. The
// reference points into params or to the static string, never to a temporary, and stays good as
// long as params does.
const std::string& param(const ZVAppRest::Params& params, const char* name)
{
    static const std::string none;
    auto it = params.find(name);
    return it == params.end() ? none : it->second;
}

// A path shorter than the prefix compares unequal. A longer one needs no separator after the
// prefix, so "/stream" also takes "/streamX".
bool hasPrefix(const std::string& path, const char* prefix)
{
    return path.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// The package-record result of a hash: the first flag set wins.
ZVResult packageResult(ZVApp& app, const std::string& torrentId)
{
    // ZV_OK from here can also mean that no package result is on record; it does not show that the
    // id is well formed or that the transfer exists.
    ZVTorrentHash hash;
    if (!hash.fromHex(torrentId)) {
        ZVLOG_WARN("Bad torrent Id: %s", torrentId.c_str());
        return ZV_OK;
    }
    auto it = app.GetRestTorrentMap().find(hash);
    return it == app.GetRestTorrentMap().end() ? ZV_OK : ZVApp::RestTorrentResult(it->second);
}

} // namespace

ZVAppRest::ZVAppRest(ZVApp& app, ZVAppRestOut& out) : m_app(app), m_out(out) {}

// The HTTP status is 200 even for a refusal; codes such as 902 or 905 travel in the body.
void ZVAppRest::Answer(uint64_t requestId, const ZVAppRestAnswer& answer)
{
    m_out.sendHttpResponse(requestId, 200, answer.first, answer.second);
}

void ZVAppRest::NotHandled(uint64_t requestId)
{
    const std::string body(NOT_HANDLED);
    m_out.sendHttpResponse(requestId, 404, "text/plain", std::vector<char>(body.begin(), body.end()));
}

// Decides by the host of the calling page. An empty host, as from a local program, passes; without
// a configured site every request that names a page host is refused.
bool ZVAppRest::PageMayChangeState(const std::string& pageHost) const
{
    if (pageHost.empty())
        return true;
    if (m_webSite.empty())
        return false;
    // The site itself or one of its subdomains.
    if (pageHost == m_webSite)
        return true;
    // For the site "x.y" the host "w.x.y" ends in it and has a dot at 5 - 3 - 1 = 1, so it passes;
    // "wx.y" has "w" at 0 and fails. The size test comes first to keep the subtractions from
    // wrapping below zero.
    return pageHost.size() > m_webSite.size() &&
           pageHost.compare(pageHost.size() - m_webSite.size(), m_webSite.size(), m_webSite) == 0 &&
           pageHost[pageHost.size() - m_webSite.size() - 1] == '.';
}

void ZVAppRest::Dispatch(uint64_t requestId, const std::string& path, const Params& params,
                         const std::string& pageHost)
{
    m_app.ResetIdleExit();
    ExpirePending();
    // Kept in a member because Route, TransferRoute and ProcessTokenReq read it while they serve
    // this request, so it has to be set before Route runs.
    m_pageHost = pageHost;
    const std::string& callback = param(params, "jsonpCallback");
    std::string format = param(params, "format");
    if (format.empty())
        format = "json";
    bool handled = false;
    try {
        handled = Route(requestId, path, params, callback, format);
    } catch (const std::exception& e) {
        // A page's bytes that some conversion refused: that request fails,
        // the program goes on.
        ZVLOG_OBJ_WARN(this, "REST request %s failed: %s", path.c_str(), e.what());
        handled = false;
    }
    if (!handled)
        NotHandled(requestId);
}

// Tries exact paths first, then the prefixes, then the channel and zone route, and OtherRoute
// last. True means the request was answered or is being taken care of; false makes Dispatch send
// the 404, so a branch that has answered must not return it.
bool ZVAppRest::Route(uint64_t requestId, const std::string& path, const Params& params,
                      const std::string& callback, const std::string& format)
{
    const std::string& netToken = param(params, "netToken");
    const bool tokenValid = !netToken.empty() && CheckTokenValid(netToken);
    // The token proves the caller can write our data folder; the page's
    // site must be ours as well before anything changes or anything the
    // token guards (keys, paths) is read: a token another site's page got
    // hold of unlocks nothing.
    const bool mayChange = tokenValid && PageMayChangeState(m_pageHost);

    if (path == "/rest/version") {
        ZVJsonResponse::ObjectValue o;
        o.addString("buildId", m_app.GetBuildID());
        o.addString("version", "2.5.1.4");
        o.addString("exclusivity", m_out.zoneCount() < 2 ? "exclusive" : "shared");
        o.addBool("upgradeAvailable", m_app.IsUpgradeAvailable());
        Answer(requestId, ZVAppRestRender(o, "VersionResp", callback, format));
        return true;
    }
    if (path == "/rest/getToken") {
        ProcessTokenReq(requestId, callback, format);
        return true;
    }
    if (path == "/rest/validateDiskToken") {
        // Without a token there is nothing to judge, so the request ends as a 404 and not as
        // "false".
        if (netToken.empty())
            return false;
        ProcessValidateToken(requestId, netToken, callback, format);
        return true;
    }
    if (path == "/rest/getKeyValue" || path == "/rest/setKeyValue") {
        const std::string& key = param(params, "key");
        if (key.empty())
            return false;
        // The key was tested first: a request without one gets the 404 even with a good token,
        // while one that names a key but lacks the right to it gets 902.
        if (!mayChange) {
            Answer(requestId, CreateRestStatus("KeyResp", 902, callback, format));
            return true;
        }
        const std::string& category = param(params, "category");
        if (path == "/rest/setKeyValue") {
            m_app.OnRestSetKeyValue(category, key, param(params, "value"));
            Answer(requestId, CreateRestStatus("KeyResp", 200, callback, format));
            return true;
        }
        ZVJsonResponse::ObjectValue o;
        o.addObject("status", CreateStatusObject(200, std::string()));
        o.addString("value", m_app.OnRestGetKeyValue(category, key));
        Answer(requestId, ZVAppRestRender(o, "KeyResp", callback, format));
        return true;
    }
    if (path == "/rest/loginStatus") {
        ProcessRestLoginStatus(requestId, callback, format);
        return true;
    }
    if (path == "/rest/upgrade") {
        // Starting an upgrade is the user's call, not any page's.
        if (!m_app.IsUpgradeAvailable() || !mayChange) {
            Answer(requestId, CreateRestStatus("UpgradeResp", 902, callback, format));
            return true;
        }
        m_app.DoUpgrade();
        Answer(requestId, CreateRestStatus("UpgradeResp", 200, callback, format));
        return true;
    }
    if (path == "/rest/shutdown") {
        if (!mayChange) {
            Answer(requestId, CreateRestStatus("Shutdown", 902, callback, format));
            return true;
        }
        // Answered first: the shell ends on a later turn of its loop, after
        // the answer went out.
        Answer(requestId, CreateRestStatus("Shutdown", 200, callback, format));
        m_app.OnRestShutdown();
        return true;
    }
    if (path == "/rest/listTorrents") {
        // No list is given out here: the reply carries status 902 with or without a token.
        Answer(requestId, ZVAppRestRender(CreateStatusObject(902, std::string()), "ListTorrents", callback, format));
        return true;
    }
    if (path == "/rest/getNode") {
        std::string nodeId;
        uint64_t now = 0;
        m_out.getNode(&nodeId, &now);
        ZVJsonResponse::ObjectValue o;
        o.addString("nodeId", nodeId);
        o.addInt("timestamp", now);
        Answer(requestId, ZVAppRestRender(o, "GetNode", callback, format));
        return true;
    }
    if (path == "/rest/inZone") {
        ZVJsonResponse::ObjectValue o;
        o.addString("inZone", m_out.inZone(param(params, "zoneId")) ? "yes" : "no");
        Answer(requestId, ZVAppRestRender(o, "InZone", callback, format));
        return true;
    }
    if (hasPrefix(path, "/stream") || hasPrefix(path, "/downloadStream"))
        return ProcessTransferStart(requestId, params, std::string(), std::string(), ZVApp::ZV_START_STREAM);
    if (hasPrefix(path, "/package"))
        return ProcessRequestPackageRequest(requestId, params);
    // The bare prefix with no command after it is not sent on and falls through to the routes
    // below.
    if (hasPrefix(path, "/rest/transfer.") && path.size() > std::char_traits<char>::length("/rest/transfer."))
        return TransferRoute(requestId, path, params, callback, format);
    if (ChannelZoneRoute(requestId, path, params, callback, format, mayChange))
        return true;
    return OtherRoute(requestId, path, params, callback, format);
}

bool ZVAppRest::TransferRoute(uint64_t requestId, const std::string& path, const Params& params,
                              const std::string& callback, const std::string& format)
{
    // Unless the user is logged in, only transfer.open goes on. Cancel gets 905 in its own reply
    // form; the other names under the prefix, unknown ones too, get a transfer status with the
    // offline error.
    if (m_app.GetLoginState() != ZVApp::ZV_LOGGED_IN && path != "/rest/transfer.open") {
        if (path == "/rest/transfer.cancel") {
            Answer(requestId, CreateRestStatus("CancelStatus", 905, callback, format));
            return true;
        }
        ZVJsonResponse::ObjectValue o =
            CreateJsonTransferStatusObject(m_app, nullptr, nullptr, false, ZV_ERR_OFFLINE);
        Answer(requestId, ZVAppRestRender(o, "TransferStatus", callback, format));
        return true;
    }
    const std::string& torrentId = param(params, "torrentId");
    if (path == "/rest/transfer.status") {
        // A torrent hash is written as 64 hexadecimal digits. Another length ends as a 404; the
        // digits themselves are not checked at this point.
        if (torrentId.size() != 64)
            return false;
        ZVJsonResponse::ObjectValue o = TransferStatusObject(torrentId, !param(params, "peerInfo").empty());
        Answer(requestId, ZVAppRestRender(o, "TransferStatus", callback, format));
        return true;
    }
    if (path == "/rest/transfer.start")
        return ProcessTransferStart(requestId, params, callback, format, ZVApp::ZV_START_REST);
    if (path == "/rest/transfer.statusList") {
        ProcessRestTransferStatusList(param(params, "torrentIds"), requestId, !param(params, "peerInfo").empty(),
                                      callback, format);
        return true;
    }
    if (path == "/rest/transfer.info") {
        if (torrentId.size() != 64)
            return false;
        // Unknown transfers end here with 901, so transfer.info reaches the query route only with
        // an existing record.
        if (m_app.LookupTransferState(torrentId) == nullptr) {
            Answer(requestId, CreateRestStatus("TransferInfo", 901, callback, format));
            return true;
        }
    }
    {
        const std::string& netToken = param(params, "netToken");
        const bool tokenValid = !netToken.empty() && CheckTokenValid(netToken);
        // What changes a transfer, or reads what the token guards (keys,
        // web sources, absolute paths), takes the token only from our own
        // site's pages (or a local program): another site's page is as one
        // without a token there.
        const bool siteToken = tokenValid && PageMayChangeState(m_pageHost);
        // The query route is asked first and the update route only if it declines; the first true
        // ends the search.
        if (QueryRoute(requestId, path, params, callback, format, siteToken) ||
            UpdateRoute(requestId, path, params, callback, format, siteToken))
            return true;
    }
    return OtherRoute(requestId, path, params, callback, format);
}

// Takes no path: whatever reaches it goes back as false and ends as the 404 in Dispatch.
bool ZVAppRest::OtherRoute(uint64_t, const std::string&, const Params&, const std::string&, const std::string&)
{
    return false;
}

// Uses the same start method as the REST requests, but the reply goes out over RTMP, so callback
// and format are empty. An exception is logged and leaves taken false, which sends the failure;
// once taken is true, the reply is left to the start itself.
void ZVAppRest::DispatchRtmpPackageUrl(uint64_t requestId, const Params& params)
{
    m_app.ResetIdleExit();
    bool taken = false;
    try {
        taken = ProcessTransferStart(requestId, params, std::string(), std::string(), ZVApp::ZV_START_RTMP);
    } catch (const std::exception& e) {
        ZVLOG_OBJ_WARN(this, "RTMP package URL %llu failed: %s", static_cast<unsigned long long>(requestId), e.what());
    }
    if (!taken)
        m_out.sendRtmpResponse(requestId, ZV_FAILURE, ZVTorrentHash());
}

// Has to be called before the first package fetch, which fails at once without both values. The
// flag is shared with the listeners and their messages, which read it before they use this object,
// so it must turn false before the object goes away.
void ZVAppRest::SetMessagePoster(const std::shared_ptr<std::atomic<bool> >& alive,
                                 std::function<void(ZVCoreMessage*)> poster)
{
    m_alive = alive;
    m_poster = std::move(poster);
}

void ZVAppRest::FetchPackage(const ZVAppPackageFetch& fetch)
{
    // Waits from here: every way out below answers it once.
    AddPending(fetch.requestId, fetch.startType, ZV_PENDING_FETCH, fetch.callback, fetch.format);
    if (!m_alive || !m_poster) {
        ZVLOG_OBJ_ERROR(this, "App: no way back for a package fetch");
        FinishPackageFetch(fetch, std::vector<char>(), ZV_FAILURE);
        return;
    }
    // A page waiting on "/rest/transfer.start" comes before a player's
    // stream, which can wait for its buffer anyway.
    const int priority = fetch.startType == ZVApp::ZV_START_REST ? 0 : 1;
    const ZVResult r = m_out.fetchUrl(fetch.packageUrl, priority, ZVAppHttpRequestListener::MAX_PACKAGE_BYTES,
                                      new ZVAppHttpRequestListener(this, m_alive, m_poster, fetch), fetch.publicOnly,
                                      m_fetchAllowLoopback);
    // A fetch that could not start is finished right here. Should the listener report as well,
    // TakePending finds the entry gone and the second end is dropped.
    if (r != ZV_OK)
        FinishPackageFetch(fetch, std::vector<char>(), r);
}

void ZVAppRest::FinishPackageFetch(const ZVAppPackageFetch& fetch, const std::vector<char>& package, ZVResult result)
{
    // Taking the entry is what permits the answer, and this keeps it to one per request: if the
    // entry is gone, the late result is dropped and the package is not loaded.
    if (!TakePending(fetch.requestId, fetch.startType)) {
        ZVLOG_OBJ_INFO(this, "App: fetch of request %llu ended after its answer",
                       static_cast<unsigned long long>(fetch.requestId));
        return;
    }
    if (result == ZV_OK) {
        ZVTransferState* transfer = nullptr;
        // Kept apart from result, because the fetch can succeed and its bytes still fail to load.
        // FinishRestLoadPackage is told of both outcomes, but only a loaded package enters the URL
        // map.
        ZVResult loaded = ZV_OK;
        unsigned number = 0;
        m_app.OnRestLoadPackageFromUrl(fetch.packageUrl, package, fetch.password, fetch.setP2P != "off",
                                       fetch.destination, fetch.transferKind, &transfer, &loaded, &number);
        FinishRestLoadPackage(fetch, transfer, loaded, number);
        if (loaded == ZV_OK) {
            ZVApp::PackageUrlData entry;
            entry.torrentNumber = number;
            // An entry the URL already has stays as it is.
            m_app.GetPackageUrlMap().emplace(fetch.packageUrl, entry);
        }
        return;
    }
    if (result == ZV_ERR_REST_DENIED) {
        // The name led to an address a page may not reach: answered as the
        // same URL spelled with that address would have been.
        RefuseStart(fetch, ZV_ERR_REST_DENIED, nullptr, false);
        return;
    }
    AnswerFetchFailure(fetch, result);
}

// The result has no name because no answer uses it: a stream gets an HTTP failure in a transfer
// status, a REST start a plain-text 404, an RTMP start ZV_FAILURE. The pending entry is already
// taken by now, so each branch must send exactly one answer.
void ZVAppRest::AnswerFetchFailure(const ZVAppPackageFetch& fetch, ZVResult)
{
    switch (fetch.startType) {
    case ZVApp::ZV_START_STREAM: {
        ZVJsonResponse::ObjectValue o =
            CreateJsonTransferStatusObject(m_app, nullptr, nullptr, false, ZV_ERR_HTTP_FAILURE);
        Answer(fetch.requestId, ZVAppRestRender(o, "TransferStatus", fetch.callback, fetch.format));
        return;
    }
    case ZVApp::ZV_START_REST: {
        const std::string body("Failed to load zelvo file");
        m_out.sendHttpResponse(fetch.requestId, 404, "text/plain", std::vector<char>(body.begin(), body.end()));
        return;
    }
    case ZVApp::ZV_START_RTMP:
        m_out.sendRtmpResponse(fetch.requestId, ZV_FAILURE, ZVTorrentHash());
        return;
    }
}

// With an index the id is looked up there, and a malformed one leaves the transfer null; without
// an index the model does the search. The status object is built in either case, so an unknown id
// still gets a reply.
ZVJsonResponse::ObjectValue ZVAppRest::TransferStatusObject(const std::string& torrentId, bool peerInfo,
                                                        const ZVApp::TransferHashIndex* index)
{
    ZVTransferState* transfer = nullptr;
    if (index == nullptr) {
        transfer = m_app.LookupTransferState(torrentId);
    } else {
        ZVTorrentHash hash;
        if (hash.fromHex(torrentId)) {
            const auto it = index->find(hash);
            transfer = it == index->end() ? nullptr : it->second;
        } else {
            ZVLOG_OBJ_DEBUG(this, "Bad torrentid: %s", torrentId.c_str());
        }
    }
    const ZVResult result = packageResult(m_app, torrentId);
    ZVAppTransferCounters counters;
    // Counters are asked for only when there is a record, and passed on only if the facade knows
    // its torrent; otherwise the status object is built with a null pointer in their place.
    const bool known = transfer != nullptr && m_out.transferCounters(transfer->m_torrentNumber, peerInfo, &counters);
    counters.known = known;
    return CreateJsonTransferStatusObject(m_app, transfer, known ? &counters : nullptr, peerInfo, result);
}

void ZVAppRest::ProcessTokenReq(uint64_t requestId, const std::string& callback, const std::string& format)
{
    boost::filesystem::path folder(m_app.GetDataDirectory().wstring());
    // The model's folder goes first; the facade's is used only when that one is empty.
    if (folder.empty())
        folder = m_out.dataDirectory();
    ZVAppRestTokens::Issued issued;
    if (!m_tokens.Issue(folder, &issued, m_pageHost)) {
        NotHandled(requestId);
        return;
    }
    ZVJsonResponse::ObjectValue o;
    o.addString("filePath", issued.filePath);
    o.addString("netToken", issued.netToken);
    o.addString("diskToken", issued.diskToken);
    Answer(requestId, ZVAppRestRender(o, "TokenResp", callback, format));
}

void ZVAppRest::ProcessValidateToken(uint64_t requestId, const std::string& netToken, const std::string& callback,
                                     const std::string& format)
{
    ZVJsonResponse::ObjectValue o;
    // Sent as the words "true" and "false", not as JSON booleans. A token that fails is a normal
    // reply here, not a refusal.
    o.addString("validated", m_tokens.Validate(netToken) ? "true" : "false");
    Answer(requestId, ZVAppRestRender(o, "TokenResp", callback, format));
}

void ZVAppRest::ProcessRestLoginStatus(uint64_t requestId, const std::string& callback, const std::string& format)
{
    const int32_t state = m_app.GetLoginState();
    ZVJsonResponse::ObjectValue o;
    // Both logging-in states read as "LoggingIn" to the page, and only they carry the service's
    // error details.
    const bool loggingIn = state == ZVApp::ZV_LOGGING_IN || state == ZVApp::ZV_LOGGING_IN_AGAIN;
    o.addString("loginStatus", state == ZVApp::ZV_LOGGED_IN ? "LoggedIn"
                               : loggingIn                  ? "LoggingIn"
                               : state == ZVApp::ZV_LOGGED_OUT ? "LoggedOut"
                                                               : "UnknownStatus");
    if (loggingIn) {
        const ZVMidComErr& status = m_app.GetServiceStatus();
        o.addString("loginStatusDetails", std::to_string(static_cast<int>(status.m_err)));
        if (!status.m_unrecognizedErrText.empty())
            o.addString("servicesInvalidResponse", status.m_unrecognizedErrText);
    }
    // Without the parameter the field is left out of the reply instead of being sent empty.
    std::string level;
    if (m_out.subscriptionParam("brandLevel", &level))
        o.addString("subscriptionLevel", level);
    Answer(requestId, ZVAppRestRender(o, "LoginStatus", callback, format));
}

// Splits at commas and keeps only pieces of exactly 64 characters, dropping others silently; a
// blank counts, so one before an id makes 65 and loses it. Ids are appended in their order,
// repeats included.
void ZVAppRest::ParseTorrentsStr(const std::string& text, std::vector<std::string>& ids)
{
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const size_t end = comma == std::string::npos ? text.size() : comma;
        if (end - start == 64)
            ids.push_back(text.substr(start, 64));
        if (comma == std::string::npos)
            return;
        start = comma + 1;
    }
}

void ZVAppRest::ProcessRestTransferStatusList(const std::string& torrentIds, uint64_t requestId, bool peerInfo,
                                              const std::string& callback, const std::string& format)
{
    std::vector<std::string> ids;
    ParseTorrentsStr(torrentIds, ids);
    ZVJsonResponse::ArrayValue list("transfer");
    // One pass over the records for the whole list: a look-up per id would
    // ask the facade for every record's hash again.
    const ZVApp::TransferHashIndex index = ids.empty() ? ZVApp::TransferHashIndex() : m_app.IndexTransfersByHash();
    for (const std::string& id : ids) {
        ZVJsonResponse::ObjectValue item = TransferStatusObject(id, peerInfo, &index);
        // A status object may come back without naming its torrent, so the id is added and the
        // page can match the item to what it asked for.
        if (item.lookup("torrentId") == nullptr) {
            ZVTorrentHash hash;
            // An id that is no hexadecimal names itself as it came.
            item.addString("torrentId", hash.fromHex(id) ? hash.longHex() : id);
        }
        list.addValue(item);
    }
    Answer(requestId, ZVAppRestRender(list, "TransferStatusList", callback, format));
}

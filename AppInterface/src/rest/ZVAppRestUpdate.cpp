/*
 * Carries out the REST calls that change things: switching P2P, cancelling transfers, channel
 * subscriptions and joining or leaving zones. The two route methods match the path, read the
 * parameters and return false when the call is not theirs or lacks a needed parameter, in which
 * case they have sent no answer. True means the request is taken, though a subscribe or zone
 * answer may come later, through a callback. What a caller without a validated token may do is
 * decided call by call, before anything is changed. Zone answers live in their own heap object,
 * which outlasts the request and checks a shared flag before it touches the host.
 */
#include "ZVAppRestUpdate.h"

#include <set>
#include <vector>

#include "ZVApp.h"
#include "ZVAppRest.h"
#include "ZVAppRestOut.h"
#include "ZVAppRestQuery.h"
#include "ZVAppRestStatus.h"
#include "ZVCi.h"
#include "ZVCiZones.h"
#include "ZVLog.h"
#include "ZVTorrentHash.h"
#include "ZVTransferState.h"

namespace {

// A missing parameter and an empty one look the same to the callers, which treat both as not
// given.
std::string restUpdateParam(const ZVAppRest::Params& params, const char* name)
{
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

} // namespace

// ---- Zone answers.

ZVJsonResponse::ObjectValue ZVAppRestZoneAnswer::JoinObject(ZVResult result, const char* authUrl, const char* zoneKey)
{
    ZVJsonResponse::ObjectValue o;
    if (authUrl != nullptr)
        o.addString("authUrl", authUrl);
    if (zoneKey != nullptr)
        o.addString("zoneKey", zoneKey);
    o.addObject("status", CreateZoneTransferStatusObject(result));
    return o;
}

ZVJsonResponse::ObjectValue ZVAppRestZoneAnswer::LeaveObject(ZVResult result)
{
    ZVJsonResponse::ObjectValue o;
    o.addObject("status", CreateZoneTransferStatusObject(result));
    return o;
}

// The root name must match the call the page made, so m_join picks it, not the callback that
// happened to arrive.
void ZVAppRestZoneAnswer::OnJoinZoneResult(ZVResult result, const char* authUrl, const char* zoneKey)
{
    // A leave's result always answers as a leave, whatever the record says.
    if (m_join)
        Send(JoinObject(result, authUrl, zoneKey), "JoinZone");
    else
        Send(LeaveObject(result), "LeaveZone");
}

void ZVAppRestZoneAnswer::OnLeaveZoneResult(ZVResult result)
{
    // A refused or failed leave keeps the zone's transfers: the user is
    // still in it.
    if (!m_join && result == ZV_OK && m_onLeft && (!m_alive || m_alive->load()))
        m_onLeft();
    if (m_join)
        Send(JoinObject(result, nullptr, nullptr), "JoinZone");
    else
        Send(LeaveObject(result), "LeaveZone");
}

void ZVAppRestZoneAnswer::Send(const ZVJsonResponse::ObjectValue& object, const char* rootName)
{
    if (m_alive && !m_alive->load())
        return;  // the host is stopping: its answer path may be gone
    // The HTTP code is 200 even for a failed join or leave; the outcome is in the status object
    // alone.
    const ZVAppRestAnswer a = ZVAppRestRender(object, rootName, m_callback, m_format);
    m_out.sendHttpResponse(m_requestId, 200, a.first, a.second);
}

// ---- Updates and cancel.

bool ZVAppRest::UpdateRoute(uint64_t requestId, const std::string& path, const Params& params,
                            const std::string& callback, const std::string& format, bool tokenValid)
{
    if (path == "/rest/transfer.update" || path == "/rest/transfer.updateList") {
        const std::string setP2P = restUpdateParam(params, "setP2P");
        // Only the exact words "on" and "off" are accepted. Anything else is left unhandled, so a
        // typing error cannot be taken for "off".
        if (setP2P != "on" && setP2P != "off")
            return false;
        if (path == "/rest/transfer.update")
            ProcessRestSetP2P(restUpdateParam(params, "torrentId"), setP2P == "on", tokenValid, requestId, callback,
                              format);
        else
            ProcessRestTransferUpdates(restUpdateParam(params, "torrentIds"), setP2P == "on", tokenValid, requestId,
                                       callback, format);
        return true;
    }
    if (path == "/rest/transfer.cancel") {
        // Only "1" asks for deletion; "true" or "yes" counts as no. ProcessRestTransferCancel may
        // still overrule the wish either way.
        ProcessRestTransferCancel(restUpdateParam(params, "torrentId"), restUpdateParam(params, "delete") == "1",
                                  tokenValid, requestId, callback, format);
        return true;
    }
    return false;
}

void ZVAppRest::RestSendOptOutStatus(uint32_t code, const std::string& errorText, uint64_t requestId,
                                     const std::string& callback, const std::string& format)
{
    ZVJsonResponse::ObjectValue o;
    o.addObject("status", CreateStatusObject(code, errorText));
    Answer(requestId, ZVAppRestRender(o, "Update", callback, format));
}

// Both P2P calls go through this check, so the single and the list form keep the same rule. If the
// facade has no info on the transfer, the answer is no.
bool ZVAppRest::MaySwitchP2P(const ZVTransferState& transfer, bool tokenValid)
{
    if (tokenValid)
        return true;
    // Without a token a page may only switch what a REST call started: the
    // user's own sends and downloads are the user's to share or not.
    ZVAppTransferInfo info;
    return m_out.transferInfo(transfer.m_torrentNumber, &info) && info.transferType == "REST";
}

void ZVAppRest::ProcessRestSetP2P(const std::string& torrentId, bool p2p, bool tokenValid, uint64_t requestId,
                                  const std::string& callback, const std::string& format)
{
    // An empty id is never looked up and is answered like an unknown one, with 901.
    ZVTransferState* transfer = torrentId.empty() ? nullptr : m_app.LookupTransferState(torrentId);
    if (transfer == nullptr) {
        RestSendOptOutStatus(901, std::string(), requestId, callback, format);
        return;
    }
    if (!MaySwitchP2P(*transfer, tokenValid)) {
        RestSendOptOutStatus(902, std::string(), requestId, callback, format);
        return;
    }
    const ZVResult r = m_out.setP2P(transfer->m_torrentNumber, p2p);
    if (r == ZV_OK)
        RestSendOptOutStatus(200, std::string(), requestId, callback, format);
    else
        RestSendOptOutStatus(999, "setP2P returned ZVResult " + std::to_string(static_cast<int>(r)), requestId,
                             callback, format);
}

// Tries the whole list but sends a single answer, so the outcomes are gathered in flags and ranked
// afterwards. Transfers already switched stay switched when a later id fails.
void ZVAppRest::ProcessRestTransferUpdates(const std::string& torrentIds, bool p2p, bool tokenValid,
                                           uint64_t requestId, const std::string& callback,
                                           const std::string& format)
{
    std::vector<std::string> ids;
    ParseTorrentsStr(torrentIds, ids);
    bool failed = false, denied = false, unknown = false;
    ZVResult lastFailure = ZV_OK;
    // Every id is tried: one that fails stops none of the others.
    for (const std::string& id : ids) {
        ZVTransferState* transfer = m_app.LookupTransferState(id);
        if (transfer == nullptr) {
            unknown = true;
            continue;
        }
        if (!MaySwitchP2P(*transfer, tokenValid)) {
            denied = true;
            continue;
        }
        const ZVResult r = m_out.setP2P(transfer->m_torrentNumber, p2p);
        if (r != ZV_OK) {
            failed = true;
            lastFailure = r;
        }
    }
    // The gravest outcome wins: a failed switch, then denied, then unknown, then ok. Of three ids
    // where one is switched, one unknown and one denied, the page reads 902. With several failures
    // only the last result is named, and a list that yields no ids gives 200.
    if (failed)
        RestSendOptOutStatus(999,
                             "RestTransferUpdate: setP2P returned " + std::to_string(static_cast<int>(lastFailure)),
                             requestId, callback, format);
    else if (denied)
        RestSendOptOutStatus(902, std::string(), requestId, callback, format);
    else if (unknown)
        RestSendOptOutStatus(901, std::string(), requestId, callback, format);
    else
        RestSendOptOutStatus(200, std::string(), requestId, callback, format);
}

void ZVAppRest::RestSendCancelStatus(uint32_t code, uint64_t requestId, const std::string& callback,
                                     const std::string& format)
{
    Answer(requestId, CreateRestStatus("CancelStatus", code, callback, format));
}

// Settles in order whether the caller may cancel and whether files go, then clears the REST
// record, then cancels. The conflict check comes after the first step so that it can overrule any
// earlier decision to delete.
void ZVAppRest::ProcessRestTransferCancel(const std::string& torrentId, bool deleteFiles, bool tokenValid,
                                          uint64_t requestId, const std::string& callback,
                                          const std::string& format)
{
    ZVTransferState* transfer = torrentId.empty() ? nullptr : m_app.LookupTransferState(torrentId);
    if (transfer != nullptr && transfer->m_direction == ZVTransferState::ZV_SENT) {
        // A sent record's files are the sender's originals: no page deletes
        // them, and only a validated caller takes the record away.
        if (!tokenValid) {
            RestSendCancelStatus(902, requestId, callback, format);
            return;
        }
        deleteFiles = false;
    } else if (transfer != nullptr && transfer->m_state != ZVTransferState::ZV_COMPLETE) {
        // An unfinished download goes whole: its partial files are of no use.
        deleteFiles = true;
    } else if (deleteFiles && !tokenValid) {
        RestSendCancelStatus(902, requestId, callback, format);
        return;
    }
    ZVTorrentHash hash;
    // Runs even when the transfer is gone, so a leftover record is cleared before 901 is answered.
    // A torrentId that is not a valid hash skips this step.
    if (hash.fromHex(torrentId)) {
        ZVApp::RestTorrentMap& records = m_app.GetRestTorrentMap();
        const auto record = records.find(hash);
        if (record != records.end()) {
            // The conflict is known only here once the record goes: a file
            // that was in the folder before the transfer is the user's.
            if (transfer != nullptr && record->second.fileConflict)
                transfer->m_fileConflict = true;
            records.erase(record);
        }
    }
    // Must follow the block above, which may just have set the flag. It also undoes the deletion
    // chosen for an unfinished download: the folder may hold a file of the user's under that name.
    if (transfer != nullptr && transfer->m_fileConflict)
        deleteFiles = false;
    if (transfer == nullptr) {
        RestSendCancelStatus(901, requestId, callback, format);
        return;
    }
    // The transfer is not used after this call, since cancelling may remove it; the answer needs
    // only the request's own values.
    m_app.OnCanceledTorrent(transfer, false, deleteFiles, false);
    RestSendCancelStatus(205, requestId, callback, format);
}

// ---- Channels and zones.

bool ZVAppRest::ChannelZoneRoute(uint64_t requestId, const std::string& path, const Params& params,
                                 const std::string& callback, const std::string& format, bool tokenValid)
{
    if (path == "/rest/subscription.subscribe" || path == "/rest/subscription.status" ||
        path == "/rest/subscription.unsubscribe") {
        const std::string channelUrl = restUpdateParam(params, "channelUrl");
        if (channelUrl.empty())
            return false;
        // Asking for the status changes nothing, so it is answered before the token check.
        if (path == "/rest/subscription.status") {
            RestSendSubscribeStatus(requestId, callback, format, m_out.channelSubscribed(channelUrl), channelUrl);
            return true;
        }
        // Subscriptions fetch and download on the user's behalf: a page
        // changes them only with a validated token.
        if (!tokenValid) {
            SendSubscribeAnswer(requestId, callback, format, 902, channelUrl);
            return true;
        }
        if (path == "/rest/subscription.subscribe") {
            // The shell subscribes and answers through RestSendSubscribeStatus.
            m_app.OnRestSubscribe(requestId, channelUrl, callback, format);
            return true;
        }
        m_out.cancelChannel(channelUrl);
        RestSendSubscribeStatus(requestId, callback, format, false, channelUrl);
        return true;
    }
    if (path == "/rest/joinZone" || path == "/rest/leaveZone") {
        const bool join = path == "/rest/joinZone";
        const std::string zoneId = restUpdateParam(params, "zoneId");
        // Leaving deletes the zone's transfers and their unfinished files:
        // only a validated caller may.
        if (!join && !tokenValid) {
            ZVJsonResponse::ObjectValue o;
            o.addObject("status", CreateStatusObject(902, std::string()));
            Answer(requestId, ZVAppRestRender(o, "LeaveZone", callback, format));
            return true;
        }
        // Allocated on the heap because the result may arrive after this method has returned. It
        // gets m_alive so that a late result does not reach a host that is shutting down.
        ZVAppRestZoneAnswer* pending = new ZVAppRestZoneAnswer(m_out, m_alive, join, requestId, callback, format);
        if (!join)
            pending->SetOnLeft([this, zoneId] { DeleteZoneTransfers(zoneId); });
        const std::string token = restUpdateParam(params, "token");
        const ZVResult r = join ? m_out.joinZone(token, zoneId, pending) : m_out.leaveZone(token, zoneId, pending);
        // The only result after which pending is still ours: it is answered and deleted here.
        // After any other result it must not be touched, because the callback may still be due. A
        // stopped engine is no success, so a leave deletes no transfers, and the page reads 999
        // with the result's number.
        if (r == ZV_ERR_ZVCI_STOPPED) {
            // Nothing will come back for it: answered now, not held open.
            if (join)
                pending->OnJoinZoneResult(r, nullptr, nullptr);
            else
                pending->OnLeaveZoneResult(r);
            delete pending;
            return true;
        }
        return true;
    }
    return false;
}

// Runs once a leave has succeeded. An id that does not parse removes nothing, so zone 0 is never
// used by mistake.
void ZVAppRest::DeleteZoneTransfers(const std::string& zoneId)
{
    int32_t zone = 0;
    if (!ZVCiZones::parseId(zoneId, &zone))
        return;
    // Noted first, deleted after: each deletion changes the map. A torrent
    // the user sent keeps its files, which are the sender's originals.
    std::vector<std::pair<uint32_t, bool> > doomed;
    // Needs a full pass of its own, because the map may hold several entries for one number. If
    // torrent 7 had a received entry followed by a sent one, a single pass would judge it by the
    // first and could mark the sender's files for deletion.
    std::set<uint32_t> sent;
    for (const auto& entry : m_app.GetTransferMap())
        if (entry.second->m_direction == ZVTransferState::ZV_SENT)
            sent.insert(entry.first);
    std::set<uint32_t> seen;
    for (const auto& entry : m_app.GetTransferMap()) {
        const uint32_t torNo = entry.first;
        // Handles each number once, so a torrent with two entries is not deleted twice.
        if (!seen.insert(torNo).second)
            continue;
        ZVAppTransferInfo info;
        // The second value says whether the files go too: only for a download that was started, is
        // not complete and was not sent by the user. Finished downloads leave the list but keep
        // their files.
        if (m_out.transferInfo(torNo, &info) && info.zoneId == zone)
            doomed.emplace_back(torNo, info.startedOnce && !info.completed && sent.count(torNo) == 0);
    }
    for (const auto& d : doomed) {
        ZVLOG_OBJ_INFO(this, "REST: leaving zone %d removes transfer %u", static_cast<int>(zone), d.first);
        // The views are told: a list row must not outlive its record.
        m_app.DeleteTorrent(d.first, d.second, false, true);
    }
}

// Repeats the channel's address in the answer, so a page with several requests open can tell which
// one this belongs to.
void ZVAppRest::SendSubscribeAnswer(uint64_t requestId, const std::string& callback, const std::string& format,
                                    uint32_t code, const std::string& channelUrl)
{
    ZVJsonResponse::ObjectValue o;
    o.addObject("status", CreateStatusObject(code, std::string()));
    o.addString("channelUrl", channelUrl);
    Answer(requestId, ZVAppRestRender(o, "SubscribeStatus", callback, format));
}

// Also the way back for a subscribe request, which ChannelZoneRoute hands to the app with the
// request id, callback and format this method needs.
void ZVAppRest::RestSendSubscribeStatus(uint64_t requestId, const std::string& callback, const std::string& format,
                                        bool subscribed, const std::string& channelUrl)
{
    SendSubscribeAnswer(requestId, callback, format, subscribed ? 601 : 602, channelUrl);
}

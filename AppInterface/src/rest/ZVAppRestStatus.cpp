/*
 * Turns engine results and transfer states into the numeric status codes, texts and counters that
 * REST answers carry, and renders finished objects as XML, JSON or JSONP.
 * CreateJsonTransferStatusObject first sorts a request into failed, unknown or regular; the helper
 * for that case picks a code, and CreateStatusObject looks it up in one fixed table to build the
 * "status" member. Rendering is a separate last step, so a caller can still add members to an
 * object before that. Besides logging, the code sets the fileConflict flag of the app's torrent
 * record, which the cancel call reads later when it decides whether files may be deleted.
 */
#include "ZVAppRestStatus.h"

#include "ZVUtil.h"

#include "ZVApp.h"
#include "ZVLog.h"
#include "ZVTorrentHash.h"
#include "ZVTransferState.h"

namespace {

// The text goes out as "statusStr" and need not be unique: 207 and 211 both read "expired", so a
// page can tell them apart only by the number.
struct StatusRow {
    uint32_t code;
    const char* text;
    const char* name;  // logged when building the object; null: quiet
};

// Codes must be unique, since the lookup stops at the first match; their order does not matter.
// 999 has no row, and the code that passes it relies on that to get "unexpected" as the text.
const StatusRow ZV_REST_STATUS_TABLE[] = {
    {200, "ok", nullptr},
    {201, "packaging", nullptr},
    {202, "transferring", nullptr},
    {203, "inactive", nullptr},
    {204, "paused", nullptr},
    {205, "canceled", nullptr},
    {206, "complete", nullptr},
    {207, "expired", "ZV_REST_STATUS_EXPIRED"},
    {208, "error", "ZV_REST_STATUS_ERROR"},
    {209, "blocked", "ZV_REST_STATUS_BLOCKED"},
    {210, "insufficient space", "ZV_REST_STATUS_INSUFFICIENT_SPACE"},
    {211, "expired", "ZV_REST_STATUS_EXPIRED_2"},
    {401, "opened", nullptr},
    {411, "openfailed", "ZV_REST_STATUS_OPENERROR"},
    {601, "subscribed", nullptr},
    {602, "not subscribed", nullptr},
    {701, "zone token invalid", "ZV_REST_STATUS_ZONE_INVALIDTOKEN"},
    {702, "zone token expired", "ZV_REST_STATUS_ZONE_TOKENEXPIRED"},
    {703, "zone bad user state", "ZV_REST_STATUS_ZONE_BADUSERSTATE"},
    {704, "zone can't generate key", "ZV_REST_STATUS_ZONE_CANTGENERATEKEY"},
    {705, "zone invalid", "ZV_REST_STATUS_ZONE_INVALIDZONE"},
    {706, "zone key invalid", "ZV_REST_STATUS_ZONE_INVALIDKEY"},
    {707, "zone needs auth", "ZV_REST_STATUS_ZONE_NEEDSAUTH"},
    {901, "unknown torrent", "ZV_REST_STATUS_UNKNOWN_TORRENT"},
    {902, "denied", "ZV_REST_STATUS_DENIED"},
    {903, "http failure", "ZV_REST_STATUS_HTTP_FAILURE"},
    {904, "file error", "ZV_REST_STATUS_FILE_ERROR"},
    {905, "offline", nullptr},
    {906, "file conflict", "ZV_REST_STATUS_FILE_CONFLICT"},
    {907, "parsing error", "ZV_REST_STATUS_PARSING_ERROR"},
    {908, "wrong key", "ZV_REST_STATUS_WRONG_KEY"},
    {909, "bad password", "ZV_REST_STATUS_BAD_PASSWORD"},
    {910, "bad argument", "ZV_REST_STATUS_BAD_ARGUMENT"},
    {911, "no peers", "ZV_REST_STATUS_NO_PEERS"},
    {912, "incorrect program version", "ZV_REST_STATUS_METAINFO_VERSION"},
    {914, "rename failed", "ZV_REST_STATUS_RENAME_FAILURE"},
};

// Null means a code without a row, which both callers turn into "unexpected" instead of failing.
// The pointer refers to the static table, so it stays valid and nobody frees it.
const StatusRow* findStatus(uint32_t code)
{
    for (const StatusRow& row : ZV_REST_STATUS_TABLE)
        if (row.code == code)
            return &row;
    return nullptr;
}

// A page's callback is written into the answer as code: only a plain
// dotted identifier is used, anything else answers plain JSON.
std::string usableCallback(const std::string& callback)
{
    return ZVJsonResponse::isValidCallback(callback) ? callback : std::string();
}

// Serves objects and arrays alike, as both offer xmlVec and jsonVec. The root name reaches only
// the XML form and the callback only the JSON form.
template <class T>
ZVAppRestAnswer render(const T& value, const std::string& rootName, const std::string& callback,
                       const std::string& format)
{
    if (format == "xml")
        return ZVAppRestAnswer("text/xml", value.xmlVec(rootName));
    return ZVAppRestAnswer("text/javascript", value.jsonVec(usableCallback(callback)));
}

// Used when the result itself is an error, so no byte counters are added. c may be null; it is
// needed only to find the zone's auth address.
void addErrorStatus(ZVJsonResponse::ObjectValue& out, ZVApp& app, ZVResult result, const ZVAppTransferCounters* c)
{
    // Stays 999 when no case below matches. The default branch then puts the raw ZVResult number
    // into errorText, so the page still learns which result it was.
    uint32_t code = 999;
    std::string errorText;
    switch (result) {
    case ZV_ERR_HTTP_FAILURE: code = 903; break;
    case ZV_ERR_IO_ERROR: code = 904; break;
    case ZV_ERR_REST_DENIED: code = 902; break;
    case ZV_ERR_OFFLINE: code = 905; break;
    case ZV_ERR_TORRENT_BLOCKED: code = 209; break;
    case ZV_ERR_TORRENT_EXPIRED: code = 207; break;
    case ZV_ERR_TORRENT_EXPIRED_2: code = 211; break;
    case ZV_ERR_PARSING_CONTENT: code = 907; break;
    case ZV_ERR_WRONG_KEY: code = 908; break;
    case ZV_ERR_METAINFO_VERSION: code = 912; break;
    case ZV_ERR_PASSWORD: code = 909; break;
    case ZV_ERR_ZONE_INVALIDKEY: code = 706; break;
    case ZV_ERR_FILE_CREATE: code = 906; break;
    case ZV_ERR_INSUFFICIENT_SPACE: code = 210; break;
    case ZV_ERR_ZONE_NEEDSAUTH:
        code = 707;
        // The address is an extra: without a known hash, a record or a stored address the page
        // gets the bare 707.
        if (c != nullptr && c->known) {
            // Only looked at, never created for the asking.
            auto it = app.GetRestTorrentMap().find(c->hash);
            if (it != app.GetRestTorrentMap().end() && !it->second.zoneAuthUrl.empty())
                out.addString("zoneAuthUrl", it->second.zoneAuthUrl);
        }
        break;
    default:
        errorText = "JsonErrorStatus: Unexpected: ZVResult " + std::to_string(static_cast<int>(result));
    }
    out.addObject("status", CreateStatusObject(code, errorText));
}

// Progress counts in thousandths, so 1000 gives 206 (complete) and 999 still gives 202
// (transferring).
uint32_t progressCode(const ZVTransferState& t) { return t.m_downloadProgress == 1000 ? 206 : 202; }

// Reached with ZV_OK or ZV_ERR_DUPLICATE_TORRENT only. The code comes from the transfer's state,
// refined by its error code and the counters; c may be null, and then only the status is reported.
void addRegularStatus(ZVJsonResponse::ObjectValue& out, ZVApp& app, ZVResult result, bool withPeerRates,
                      const ZVTransferState& t, const ZVAppTransferCounters* c)
{
    const bool known = c != nullptr && c->known;
    // Non-null exactly when known is true, so the checks on record below also cover a null c.
    ZVApp::RestTorrentData* record = nullptr;
    if (known) {
        auto it = app.GetRestTorrentData(c->hash);
        record = &it->second;
    }
    // Holds for any state without a case below and for a failed transfer whose error code matches
    // none of the special ones.
    uint32_t code = 208;
    switch (t.m_state) {
    case ZVTransferState::ZV_PACKAGING: code = 201; break;
    case ZVTransferState::ZV_ACTIVE: code = progressCode(t); break;
    case ZVTransferState::ZV_WAITING:
        // The duplicate result counts only while the transfer waits; an active one keeps its
        // progress code. The flag outlives this answer: ProcessRestTransferCancel reads it to keep
        // files that were there before the transfer.
        if (result == ZV_ERR_DUPLICATE_TORRENT) {
            code = 906;
            if (record != nullptr)
                record->fileConflict = true;
        } else {
            code = known && c->error == ZV_ERR_INSUFFICIENT_SPACE ? 210 : 203;
        }
        break;
    case ZVTransferState::ZV_PAUSED: code = 204; break;
    case ZVTransferState::ZV_COMPLETE: code = 206; break;
    case ZVTransferState::ZV_FAILED:
        // These failures are shown as ordinary progress, 202 or 206, not as an error.
        if (t.m_errorCode == -10190 || t.m_errorCode == ZV_WARN_TRACKER)
            code = progressCode(t);
        else if (t.m_errorCode == -10180)
            code = !known || c->cdn.empty() ? 911 : progressCode(t);
        else if (t.m_errorCode == ZV_RENAME_FAILURE)
            code = 914;
        break;
    }
    // A transfer the engine stopped (a full disk, a write error) says why.
    std::string why;
    // Only the general 208 needs the engine's text, as the other codes already name their cause.
    // It is stored wide and must become UTF-8 for the answer.
    if (code == 208 && !t.m_errorText.empty())
        why = ZVUtil_wstrToUTF8(t.m_errorText);
    out.addObject("status", CreateStatusObject(code, why));
    if (record != nullptr && record->mustRunP2P)
        out.addBool("mustRunP2Pflagged", true);
    if (!known)
        return;  // nothing of the facade's to report
    if (withPeerRates) {
        ZVJsonResponse::ArrayValue rates("peerRate");
        for (const auto& p : c->peerRates) {
            ZVJsonResponse::ObjectValue item;
            item.addInt("rate", p.first);
            item.addInt("bytesFromPeer", p.second);
            rates.addValue(item);
        }
        out.addArray("peerRates", rates);
    }
    // Each index is a peer type. Types 0 and 3 enter no sum, so bytesFromTotal is the sum of the
    // three reported parts, not of the whole array: with b[1]=100, b[2]=50 and b[5]=30 the page
    // reads peers 100, SPs 50, CDN 30 and total 180.
    const uint64_t* b = c->bytesByPeerType;
    const uint64_t peers = b[1] + b[4] + b[6] + b[7] + b[8] + b[9] + b[10];
    const uint64_t cdn = b[5] + b[11];
    out.addString("torrentId", c->hash.longHex());
    out.addInt("bytesFromTotal", peers + b[2] + cdn);
    out.addInt("bytesFromCDN", cdn);
    out.addInt("bytesFromSPs", b[2]);
    out.addInt("bytesFromPeers", peers);
    // The engine's "not known" is the largest value: a page reads -1.
    if (c->unverifiedBytes == UINT64_MAX)
        out.addSignedInt("unverifiedBytes", -1);
    else
        out.addInt("unverifiedBytes", c->unverifiedBytes);
    // Multiplied before dividing, because progress / 1000 in integers would be 0 until the very
    // end. 5,000,000 bytes at progress 250 give 1,250,000.
    out.addInt("bytesDownloaded", c->totalSize * t.m_downloadProgress / 1000);
    out.addInt("torrentSize", c->totalSize);
    // An unknown rate is left out, so a page can tell it from a rate of 0.
    if (c->rateKnown)
        out.addInt("bitRate", c->rate);
}

} // namespace

const char* ZVAppRestStatusText(uint32_t code)
{
    const StatusRow* row = findStatus(code);
    return row == nullptr ? "unexpected" : row->text;
}

// Every status object is built here, which keeps text, number and logging in step. An unlisted
// code is still sent as its own number, with "unexpected" as the text.
ZVJsonResponse::ObjectValue CreateStatusObject(uint32_t code, const std::string& errorText)
{
    const StatusRow* row = findStatus(code);
    if (row == nullptr)
        ZVLOG_INFO("creating UNEXPECTED status");
    else if (row->name != nullptr)
        ZVLOG_INFO("creating %s status", row->name);
    ZVJsonResponse::ObjectValue status;
    status.addString("statusStr", row == nullptr ? "unexpected" : row->text);
    status.addInt("statusId", code);
    // The member is missing, not empty, when there is nothing to explain.
    if (!errorText.empty())
        status.addString("errorStr", errorText);
    return status;
}

// Unlike addErrorStatus this also takes ZV_OK, as 200. Results that are not about zones fall to
// 999 with their number in "errorStr".
ZVJsonResponse::ObjectValue CreateZoneTransferStatusObject(ZVResult result)
{
    switch (result) {
    case ZV_OK: return CreateStatusObject(200, std::string());
    case ZV_ERR_ZONE_INVALIDTOKEN: return CreateStatusObject(701, std::string());
    case ZV_ERR_ZONE_TOKENEXPIRED: return CreateStatusObject(702, std::string());
    case ZV_ERR_ZONE_BADUSERSTATE: return CreateStatusObject(703, std::string());
    case ZV_ERR_ZONE_CANTGENERATEKEY: return CreateStatusObject(704, std::string());
    case ZV_ERR_ZONE_INVALIDZONE: return CreateStatusObject(705, std::string());
    case ZV_ERR_ZONE_INVALIDKEY: return CreateStatusObject(706, std::string());
    case ZV_ERR_ZONE_NEEDSAUTH: return CreateStatusObject(707, std::string());
    default:
        return CreateStatusObject(999, "ZoneTransferStatus: Unexpected: ZVResult: " +
                                           std::to_string(static_cast<int>(result)));
    }
}

ZVAppRestAnswer ZVAppRestRender(const ZVJsonResponse::ObjectValue& object, const std::string& rootName,
                                const std::string& callback, const std::string& format)
{
    return render(object, rootName, callback, format);
}

ZVAppRestAnswer ZVAppRestRender(const ZVJsonResponse::ArrayValue& array, const std::string& rootName,
                                const std::string& callback, const std::string& format)
{
    return render(array, rootName, callback, format);
}

ZVAppRestAnswer CreateRestStatus(const std::string& rootName, uint32_t code, const std::string& callback,
                                 const std::string& format)
{
    ZVJsonResponse::ObjectValue object;
    object.addObject("status", CreateStatusObject(code, std::string()));
    return render(object, rootName, callback, format);
}

// An error result wins over everything, even a null transfer; only then is a missing transfer
// answered with 901.
ZVJsonResponse::ObjectValue CreateJsonTransferStatusObject(ZVApp& app, ZVTransferState* transfer,
                                                           const ZVAppTransferCounters* counters,
                                                           bool withPeerRates, ZVResult result)
{
    ZVJsonResponse::ObjectValue out;
    // Both results mean the same to a page, so they are merged before the test below; otherwise
    // ZV_ERR_WRONG_DIR would end as an unexpected 999.
    if (result == ZV_ERR_WRONG_DIR)
        result = ZV_ERR_DUPLICATE_TORRENT;
    if (result != ZV_OK && result != ZV_ERR_DUPLICATE_TORRENT)
        addErrorStatus(out, app, result, counters);
    else if (transfer == nullptr)
        out.addObject("status", CreateStatusObject(901, std::string()));
    else
        addRegularStatus(out, app, result, withPeerRates, *transfer, counters);
    return out;
}

/*
 * Answers the REST calls about a single transfer. QueryRoute matches the path, finds the model's
 * record by the torrentId parameter, and reads the facade's share through m_out under that
 * record's torrent number. The Create functions turn both into an answer, which Answer sends under
 * the request's id. A true return means the request was answered or handed to the model; false
 * means nothing was sent, so the caller still has to deal with it. tokenValid limits what a page
 * learns: without it the key, the HTTP source and the disk paths are withheld.
 */
#include "ZVAppRestQuery.h"

#include <time.h>

#include <cstdio>
#include <cstring>

#include "ZVApp.h"
#include "ZVAppRest.h"
#include "ZVAppRestOut.h"
#include "ZVTransferHelpers.h"
#include "ZVTransferState.h"
#include "ZVUtil.h"

namespace {

// Tri-state values of the facade: only 1 is true, the unset 2 is not.
bool restQueryIsTrue(int32_t value) { return value == 1; }


} // namespace

std::string ZVAppFormatTime(uint64_t microseconds)
{
    // The same text on every machine: UTC, English names, "-0000" (pages
    // parse it; the user's zone and language are no part of it).
    static const char* const DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Integer division cuts the fraction: 1000000000999999 microseconds become 1000000000 seconds,
    // which prints as "Sun, 09 Sep 2001 01:46:40 -0000".
    const time_t seconds = static_cast<time_t>(microseconds / 1000000);
    struct tm parts;
    std::memset(&parts, 0, sizeof parts);
    // tm_wday and tm_mon index the two name tables below, so a failed conversion or an index
    // outside them ends in an empty string.
    if (gmtime_r(&seconds, &parts) == nullptr || parts.tm_wday < 0 || parts.tm_wday > 6 || parts.tm_mon < 0 ||
        parts.tm_mon > 11)
        return std::string();
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d -0000", DAYS[parts.tm_wday],
                                parts.tm_mday, MONTHS[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                                parts.tm_min, parts.tm_sec);
    // snprintf returns the length it needed, not what it wrote: 64 or more means the text was cut,
    // and an empty string is returned instead of a partial date.
    return n > 0 && static_cast<size_t>(n) < sizeof text ? std::string(text, static_cast<size_t>(n)) : std::string();
}

ZVJsonResponse::ObjectValue CreateJsonTransferInfoObject(const ZVTransferState& transfer,
                                                         const ZVAppTransferInfo& info, bool tokenValid)
{
    ZVJsonResponse::ObjectValue o;
    if (!info.packageId.empty())
        o.addString("packageId", info.packageId);
    // The key is raw bytes that may not be valid text, so it travels as hex, two digits for each
    // byte.
    if (tokenValid && !info.key.empty())
        o.addString("key", ZVUtil_hexEncode(info.key.data(), static_cast<unsigned int>(info.key.size())));
    o.addString("description", ZVWideToUtf8(transfer.m_packageName));
    if (!info.packageUrl.empty())
        o.addString("packageURL", info.packageUrl);
    if (!info.packager.empty())
        o.addString("packager", info.packager);
    if (info.creationDate != 0)
        o.addString("creationDate", ZVAppFormatTime(info.creationDate));
    ZVJsonResponse::ArrayValue files("file");
    // The package size is summed from the listed files, so files of 700 and 300 bytes give 1000,
    // and an empty list gives 0.
    uint64_t total = 0;
    for (const ZVAppTransferInfo::File& f : info.files) {
        ZVJsonResponse::ObjectValue item;
        item.addString("name", f.name);
        item.addInt("size", f.size);
        files.addValue(item);
        total += f.size;
    }
    o.addArray("files", files);
    o.addInt("packageSize", total);
    o.addBool("Sequential", info.sequential);
    o.addInt("targetRate", info.streamRate);
    o.addInt("idleRate", info.idleRate);
    if (tokenValid && !info.cdn.empty())
        o.addString("httpURL", info.cdn);
    o.addBool("httpEncrypted", restQueryIsTrue(info.httpEncrypted));
    o.addBool("LeaveEncrypted", restQueryIsTrue(info.encryptOnDisk));
    o.addBool("noP2PPermitted", restQueryIsTrue(info.noP2PPermitted));
    // Fields at their unset value, here -1, are left out of the object; a page has to test for the
    // name before reading it.
    if (info.zoneId != -1)
        o.addSignedInt("ZoneID", info.zoneId);
    if (info.expireAt != 0)
        o.addString("ExpireAt", ZVAppFormatTime(info.expireAt));
    // Signed as the facade holds them: its unset count is a negative
    // number, never a huge positive one.
    o.addSignedInt("DownloadToExpire", info.downloadsToExpire);
    o.addSignedInt("PlayToExpire", info.playsToExpire);
    return o;
}

ZVAppRestAnswer CreateJsonTransferFiles(const ZVTransferState* transfer, const ZVAppTransferInfo* info,
                                        bool absolute, ZVResult result, const std::string& callback,
                                        const std::string& format)
{
    // A known transfer with null info still succeeds, with an empty name list; only a missing
    // record or a result other than ZV_OK leads to the status object below.
    if (transfer != nullptr && result == ZV_OK) {
        ZVJsonResponse::ArrayValue names("File");
        if (info != nullptr)
            for (const ZVAppTransferInfo::File& f : info->files)
                names.addString(absolute ? f.path : f.name);
        return ZVAppRestRender(names, "TransferFiles", callback, format);
    }
    ZVJsonResponse::ObjectValue o;
    // The missing transfer is tested first: a refused request for absolute names of an unknown
    // transfer gets 901, not 902.
    o.addObject("status", CreateStatusObject(transfer == nullptr ? 901 : 902, std::string()));
    return ZVAppRestRender(o, "TransferFiles", callback, format);
}

ZVAppRestAnswer CreateJsonOpenStatus(const ZVTransferState* transfer, ZVResult result, const std::string& callback,
                                     const std::string& format, uint64_t procid)
{
    ZVJsonResponse::ObjectValue o;
    // The order matters: without a transfer the code is 901 whatever result says, and only then
    // does result choose between 411 and 401.
    const uint32_t code = transfer == nullptr ? 901 : result != ZV_OK ? 411 : 401;
    o.addObject("status", CreateStatusObject(code, std::string()));
    o.addInt("procid", procid);
    return ZVAppRestRender(o, "OpenStatus", callback, format);
}

// ---- The dispatcher's query routes.

bool ZVAppRest::QueryRoute(uint64_t requestId, const std::string& path, const Params& params,
                           const std::string& callback, const std::string& format, bool tokenValid)
{
    // An absent parameter and an empty one both read as an empty string, so the tests below treat
    // them alike.
    auto param = [&params](const char* name) -> std::string {
        auto it = params.find(name);
        return it == params.end() ? std::string() : it->second;
    };
    const std::string torrentId = param("torrentId");
    if (path == "/rest/transfer.open") {
        if (torrentId.empty())
            return false;
        ZVTransferState* transfer = m_app.LookupTransferState(torrentId);
        if (transfer == nullptr) {
            // The null transfer alone makes this answer 901; ZV_FAILURE does not show in it.
            RestSendOpenStatus(nullptr, requestId, ZV_FAILURE, callback, format, 0);
            return true;
        }
        // Without a validated token the shell opens nothing in another
        // program (it may show where the files are); it answers itself.
        m_app.OnRestOpenPackage(requestId, transfer, tokenValid, callback, format);
        // Nothing has been answered here: true only says the model has taken over the request and
        // its callback and format.
        return true;
    }
    if (path == "/rest/transfer.info") {
        // The dispatcher answered bad ids and unknown transfers already.
        ZVTransferState* transfer = m_app.LookupTransferState(torrentId);
        if (transfer == nullptr)
            return false;
        ZVAppTransferInfo info;
        // The return value is not needed: when the facade does not know the torrent, info keeps
        // its defaults, and the answer carries an empty file list, size 0 and the unset counts.
        m_out.transferInfo(transfer->m_torrentNumber, &info);
        Answer(requestId, ZVAppRestRender(CreateJsonTransferInfoObject(*transfer, info, tokenValid), "TransferInfo",
                                          callback, format));
        return true;
    }
    if (path == "/rest/transfer.files") {
        if (torrentId.empty())
            return false;
        bool absolute = false;
        ZVResult result = ZV_OK;
        // Only the exact value "abs" asks for disk paths. Without a validated token it sets the
        // denial and leaves absolute false, so the answer is a status and no names; any other
        // value lists the names in the package.
        if (param("names") == "abs") {
            absolute = tokenValid;
            result = tokenValid ? ZV_OK : ZV_ERR_REST_DENIED;
        }
        ZVTransferState* transfer = m_app.LookupTransferState(torrentId);
        ZVAppTransferInfo info;
        // The null test must come first because the call reads the record's torrent number; an
        // unknown torrent is then passed on as null info.
        const bool known = transfer != nullptr && m_out.transferInfo(transfer->m_torrentNumber, &info);
        Answer(requestId,
               CreateJsonTransferFiles(transfer, known ? &info : nullptr, absolute, result, callback, format));
        return true;
    }
    if (path == "/rest/transfer.pause" || path == "/rest/transfer.resume") {
        if (torrentId.empty())
            return false;
        ZVTransferState* transfer = m_app.LookupTransferState(torrentId);
        // An unknown transfer is no early exit: the pause or resume is skipped, and the status
        // object is still built, from a null record and null counters.
        if (transfer != nullptr) {
            if (path == "/rest/transfer.pause")
                m_app.PauseTorrent(transfer->m_torrentNumber);
            else
                m_app.ResumeTorrent(transfer->m_torrentNumber);
        }
        // Read after the pause or resume call, and without peer rates, which this answer does not
        // ask for.
        ZVAppTransferCounters counters;
        const bool known =
            transfer != nullptr && m_out.transferCounters(transfer->m_torrentNumber, false, &counters);
        counters.known = known;
        const ZVJsonResponse::ObjectValue o =
            CreateJsonTransferStatusObject(m_app, transfer, known ? &counters : nullptr, false, ZV_OK);
        Answer(requestId, ZVAppRestRender(o, "TransferStatus", callback, format));
        return true;
    }
    // No path matched and nothing was sent.
    return false;
}

void ZVAppRest::RestSendOpenStatus(ZVTransferState* transfer, uint64_t requestId, ZVResult result,
                                   const std::string& callback, const std::string& format, uint64_t procid)
{
    Answer(requestId, CreateJsonOpenStatus(transfer, result, callback, format, procid));
}

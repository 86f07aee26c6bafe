#pragma once

// The status objects of the local REST API's answers and the rendering that
// every answer shares: XML when the format is exactly "xml", JSON otherwise,
// JSONP when a callback is given that is a plain dotted identifier (any
// other callback comes from a hostile or broken page and gets plain JSON).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ZVJsonResponse.h"
#include "ZVResult.h"
#include "ZVTorrentHash.h"

class ZVApp;
class ZVTransferState;

// What the facade keeps of a transfer that its status object reports.
struct ZVAppTransferCounters {
    bool known = false;
    ZVTorrentHash hash;
    uint64_t bytesByPeerType[12] = {};
    uint64_t unverifiedBytes = 0;
    uint64_t totalSize = 0;
    ZVResult error = ZV_OK;
    std::string cdn;
    bool rateKnown = false;
    uint64_t rate = 0;
    // Each connection's rate and byte count, in the facade's order.
    std::vector<std::pair<uint64_t, uint64_t> > peerRates;
};

// A rendered answer: content type and body.
typedef std::pair<std::string, std::vector<char> > ZVAppRestAnswer;

// The code's "statusStr", "unexpected" for a code outside the table.
const char* ZVAppRestStatusText(uint32_t code);
ZVJsonResponse::ObjectValue CreateStatusObject(uint32_t code, const std::string& errorText);
ZVJsonResponse::ObjectValue CreateZoneTransferStatusObject(ZVResult result);

// The answer of an object or array under the route's root name.
ZVAppRestAnswer ZVAppRestRender(const ZVJsonResponse::ObjectValue& object, const std::string& rootName,
                                const std::string& callback, const std::string& format);
ZVAppRestAnswer ZVAppRestRender(const ZVJsonResponse::ArrayValue& array, const std::string& rootName,
                                const std::string& callback, const std::string& format);
// An answer holding nothing but {"status": code}.
ZVAppRestAnswer CreateRestStatus(const std::string& rootName, uint32_t code, const std::string& callback,
                                 const std::string& format);

// The status object of one transfer (transfer may be null); counters are
// the facade's record of it, null when the facade does not know it. May set
// the package record's fileConflict flag in app.
ZVJsonResponse::ObjectValue CreateJsonTransferStatusObject(ZVApp& app, ZVTransferState* transfer,
                                                           const ZVAppTransferCounters* counters,
                                                           bool withPeerRates, ZVResult result);

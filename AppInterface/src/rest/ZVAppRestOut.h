#pragma once

// What the REST dispatcher asks of the facade beyond the model's own
// interface: the answer path and the few facts its answers report. The
// headless host forwards to the real facade; tests record. Main thread.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "ZVAppRestStatus.h"
#include "ZVResult.h"
#include "ZVTorrentHash.h"

class ZVAppRequestPackageResultHandler;
class ZVCiHttpRequestListener;
struct ZVAppTransferInfo;

class ZVAppRestOut {
public:
    virtual ~ZVAppRestOut() {}
    virtual void sendHttpResponse(uint64_t requestId, uint32_t status, const std::string& contentType,
                                  const std::vector<char>& body) = 0;
    virtual void sendRtmpResponse(uint64_t requestId, ZVResult result, const ZVTorrentHash& hash) = 0;
    // A GET of the URL whose end reaches the listener (owned from this call
    // on, whatever the answer) on another thread; a body past maxBody bytes
    // ends it with ZV_ERR_BAD_DATA. Not ZV_OK: the fetch did not start.
    // publicOnly: every address the fetch would connect to must be a public
    // one (loopback too with allowLoopback); a refused one ends it with
    // ZV_ERR_REST_DENIED.
    virtual ZVResult fetchUrl(const std::string& url, int priority, uint32_t maxBody,
                              ZVCiHttpRequestListener* listener, bool publicOnly, bool allowLoopback) = 0;
    virtual unsigned zoneCount() = 0;
    // Whether the facade holds a key for the zone the text names.
    virtual bool inZone(const std::string& zoneId) = 0;
    // An account parameter of the session ("brandLevel" and the like);
    // false when the session gave none of that name.
    virtual bool subscriptionParam(const std::string& name, std::string* value) = 0;
    virtual void getNode(std::string* nodeId, uint64_t* nowSeconds) = 0;
    // False (counters untouched) when the facade does not know the torrent.
    virtual bool transferCounters(uint32_t torrent, bool withPeerRates, ZVAppTransferCounters* out) = 0;
    // The facade's data folder, where token files lie when the model has none.
    virtual boost::filesystem::path dataDirectory() = 0;

    // ---- Transfer queries and updates, channels and zones. The defaults
    // answer as a facade that is not running does.
    // False (info untouched) when the facade does not know the torrent.
    virtual bool transferInfo(uint32_t torrent, ZVAppTransferInfo* out);
    virtual ZVResult setP2P(uint32_t torrent, bool on);
    virtual bool channelSubscribed(const std::string& channelUrl);
    virtual void cancelChannel(const std::string& channelUrl);
    // A zone request with a pending answer as its cookie. ZV_OK: the
    // request went to the service; any other code but ZV_ERR_ZVCI_STOPPED:
    // it was refused before, and that refusal comes back with the cookie
    // as the request's result. ZV_ERR_ZVCI_STOPPED: nothing comes back,
    // the cookie is still the caller's.
    virtual ZVResult joinZone(const std::string& zoneToken, const std::string& zoneId, void* cookie);
    virtual ZVResult leaveZone(const std::string& zoneToken, const std::string& zoneId, void* cookie);
    // ---- Transfer starts and streams. The defaults are those of a facade
    // that holds no transfer and reaches no service.
    struct HeldTransfer {
        ZVTorrentHash hash;
        bool liveStream = false;
        bool missingFiles = false;
    };
    // False when the facade does not know the transfer.
    virtual bool heldTransfer(uint32_t, HeldTransfer*) { return false; }
    // The waiting request becomes the stream of the transfer of that
    // 64-character id (none: the engine's answer for an unknown one).
    virtual void sendHttpStream(uint64_t requestId, const std::string&, const std::string&)
    {
        sendHttpResponse(requestId, 404, "text/plain", std::vector<char>());
    }
    // The waiting request is answered with what the address serves.
    virtual void proxyHttpStream(uint64_t requestId, const std::string&)
    {
        sendHttpResponse(requestId, 404, "text/plain", std::vector<char>());
    }
    // Asks the service for a package; true when the request went out, the
    // handler then comes back with the result event. False: not sent, the
    // handler is still the caller's.
    virtual bool requestPackage(const std::string&, const std::string&, const std::string&,
                                ZVAppRequestPackageResultHandler*)
    {
        return false;
    }
    // Reports the start of a streamed live transfer to the service.
    virtual void sDStart(const ZVTorrentHash&, const std::string&) {}
};

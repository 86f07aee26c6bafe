/*
 * Implements the dispatcher's outgoing interface on top of the core facade, so that the REST code
 * can work without calling ZVCi itself. The object holds a reference to the facade and the
 * time-out for fetches, and asks the facade anew on each call instead of caching its facts.
 */
#ifndef ZV_APP_CI_REST_OUT_H
#define ZV_APP_CI_REST_OUT_H

#include "ZVAppRestOut.h"

class ZVCi;

// The REST dispatcher's answers and facts, taken from the facade: what every
// host of the application model (zelvod, the desktop client) hands it.
class ZVAppCiRestOut : public ZVAppRestOut {
public:
    // The facade is held by reference and not owned, so it has to outlive this object.
    explicit ZVAppCiRestOut(ZVCi& ci) : m_ci(ci) {}

    void sendHttpResponse(uint64_t id, uint32_t status, const std::string& type,
                          const std::vector<char>& body) override;
    void sendRtmpResponse(uint64_t id, ZVResult result, const ZVTorrentHash& hash) override;
    // publicOnly attaches an address check to the fetch; allowLoopback goes to that check and has
    // no effect when publicOnly is false.
    ZVResult fetchUrl(const std::string& url, int priority, uint32_t maxBody, ZVCiHttpRequestListener* listener,
                      bool publicOnly, bool allowLoopback) override;
    unsigned zoneCount() override;
    bool inZone(const std::string& zoneId) override;
    // The value is written only when the result is true.
    bool subscriptionParam(const std::string& name, std::string* value) override;
    void getNode(std::string* node, uint64_t* now) override;
    bool transferCounters(uint32_t torrent, bool withPeerRates, ZVAppTransferCounters* out) override;
    boost::filesystem::path dataDirectory() override;
    bool transferInfo(uint32_t torrent, ZVAppTransferInfo* out) override;
    ZVResult setP2P(uint32_t torrent, bool on) override;
    bool channelSubscribed(const std::string& channelUrl) override;
    void cancelChannel(const std::string& channelUrl) override;
    ZVResult joinZone(const std::string& zoneToken, const std::string& zoneId, void* cookie) override;
    ZVResult leaveZone(const std::string& zoneToken, const std::string& zoneId, void* cookie) override;

    // Transfer starts and streams.
    bool heldTransfer(uint32_t torrent, HeldTransfer* out) override;
    void sendHttpStream(uint64_t id, const std::string& torrentId, const std::string& key) override;
    void proxyHttpStream(uint64_t id, const std::string& url) override;
    // Returns false without taking up the handler when the facade is not ready to ask the service.
    bool requestPackage(const std::string& url, const std::string& altUrl, const std::string& args,
                        ZVAppRequestPackageResultHandler* handler) override;
    void sDStart(const ZVTorrentHash& hash, const std::string& packageId) override;
    // The whole-fetch time-out of package files (tests shorten it).
    static constexpr uint32_t FETCH_TIMEOUT_MS = 30000;
    // Read when a fetch starts, so a change applies to the fetches that follow.
    void setFetchTimeoutMs(uint32_t ms) { m_fetchTimeoutMs = ms; }

private:
    ZVCi& m_ci;
    uint32_t m_fetchTimeoutMs = FETCH_TIMEOUT_MS;
};

#endif

#pragma once

// The local REST API's dispatcher: runs on the main thread for each request
// the engine handed over, matches the path against the routes, applies their
// gates (required parameters, access token, login state) and answers through
// the facade under the request's id. Every request is answered exactly once
// by a route that answers at once; an unknown path, a missing or malformed
// parameter, or any failure while handling gives the plain-text 404.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ZVApp.h"
#include "ZVAppRestStatus.h"
#include "ZVAppRestTokens.h"

class ZVApp;
class ZVAppRestOut;
class ZVCoreMessage;
class ZVTransferState;
struct ZVAppPackageFetch;

class ZVAppRest {
public:
    typedef std::map<std::string, std::string> Params;

    static const char* const NOT_HANDLED;

    ZVAppRest(ZVApp& app, ZVAppRestOut& out);
    virtual ~ZVAppRest() {}

    // pageHost: the host of the page that sent the request, empty when the
    // client named none.
    void Dispatch(uint64_t requestId, const std::string& path, const Params& params,
                  const std::string& pageHost = std::string());
    // An RTMP player's package URL, by its parameters: the transfer start
    // takes it or the player hears of the failure.
    void DispatchRtmpPackageUrl(uint64_t requestId, const Params& params);
    // The web site whose pages may change state with a token (key values,
    // upgrade, shutdown, subscriptions, zones, transfer starts, cancels and
    // switches) or read what it guards (key values, a package's key and web
    // source, absolute file names); pages of other sites are treated as
    // having no token there.
    // Empty: no page may, clients that name no page still can.
    void SetWebSite(const std::string& host) { m_webSite = host; }
    bool PageMayChangeState(const std::string& pageHost) const;

    // How the ends of package fetches come back to the main thread: the
    // host's liveness flag and queue, as its REST handler has them.
    void SetMessagePoster(const std::shared_ptr<std::atomic<bool> >& alive,
                          std::function<void(ZVCoreMessage*)> poster);
    // Fetches the package file the request names; its end comes back as a
    // message that calls FinishPackageFetch. A fetch that cannot start is
    // answered as a failed one.
    void FetchPackage(const ZVAppPackageFetch& fetch);
    // On the main thread, with the fetched bytes (at most
    // ZVAppHttpRequestListener::MAX_PACKAGE_BYTES) and the fetch's outcome:
    // loads the package and answers the request.
    void FinishPackageFetch(const ZVAppPackageFetch& fetch, const std::vector<char>& package, ZVResult result);

    ZVAppRestTokens& Tokens() { return m_tokens; }
    bool CheckTokenValid(const std::string& netToken) const { return m_tokens.IsValid(netToken); }

    // The id list of the list calls: pieces of exactly 64 characters, in order.
    static void ParseTorrentsStr(const std::string& text, std::vector<std::string>& ids);

    // ---- Transfer queries, updates, cancel, channels and zones
    // (ZVAppRestQuery.cpp, ZVAppRestUpdate.cpp).
    // The answers the shell gives once it has opened a transfer or
    // subscribed a channel for a request.
    void RestSendOpenStatus(ZVTransferState* transfer, uint64_t requestId, ZVResult result,
                            const std::string& callback, const std::string& format, uint64_t procid);
    void RestSendSubscribeStatus(uint64_t requestId, const std::string& callback, const std::string& format,
                                 bool subscribed, const std::string& channelUrl);
    void RestSendCancelStatus(uint32_t code, uint64_t requestId, const std::string& callback,
                              const std::string& format);
    // ---- Transfer starts and streams (ZVAppRestStart.cpp) ----
    // A page without a validated token has a package URL fetched only over
    // http(s) from a public address; a host that serves its packages on
    // loopback (the tests) lets loopback through.
    void SetFetchAllowLoopback(bool on) { m_fetchAllowLoopback = on; }
    // A request taken to be answered later (a package fetch, "/package") is
    // answered as failed once it has waited this long, and at most
    // MAX_PENDING wait at once (the oldest goes first), so that the
    // connections pages hold open stay bounded.
    static constexpr uint32_t PENDING_DEADLINE_MS = 60000;
    static constexpr size_t MAX_PENDING = 256;
    void SetPendingDeadlineMs(uint32_t ms) { m_pendingDeadlineMs = ms; }
    // Answers what waited past its deadline; every dispatch runs it, and
    // hosts on their ticks.
    void ExpirePending();
    size_t PendingCount() const { return m_pendingLive.size(); }
    // "/package": the service's answer to the package request.
    void FinishPackageRequest(uint64_t requestId, ZVResult result, const char* resultCode, const char* packageFile,
                              const char* downloadUrl);

protected:
    // Routes answered by the transfer, streaming, subscription and zone
    // calls; false (the default) gives the 404.
    virtual bool OtherRoute(uint64_t requestId, const std::string& path, const Params& params,
                            const std::string& callback, const std::string& format);
    // The start of a transfer from a package URL ("/stream" and
    // "/downloadStream", "/rest/transfer.start", an RTMP package URL); false
    // declines it (the default, until transfer starts are served).
    virtual bool ProcessTransferStart(uint64_t requestId, const Params& params, const std::string& callback,
                                      const std::string& format, ZVApp::StartType startType);
    // Completes a load of a fetched package and answers by the start type;
    // result may change. The default answers the plain 404, as every route
    // of the transfer starts does until they are served.
    virtual void FinishRestLoadPackage(const ZVAppPackageFetch& fetch, ZVTransferState* transfer, ZVResult& result,
                                       unsigned torrentNumber);
    void NotHandled(uint64_t requestId);
    // "/package": asks the service for the package the request names.
    virtual bool ProcessRequestPackageRequest(uint64_t requestId, const Params& params);

private:
    // ---- Transfer starts (ZVAppRestStart.cpp) ----
    enum PendingKind { ZV_PENDING_FETCH, ZV_PENDING_PACKAGE };
    struct Pending {
        std::chrono::steady_clock::time_point deadline;
        uint64_t requestId;
        ZVApp::StartType startType;
        PendingKind kind;
        std::string callback, format;
    };
    // RTMP and HTTP requests count their ids apart.
    typedef std::pair<bool, uint64_t> PendingKey;
    void AddPending(uint64_t requestId, ZVApp::StartType startType, PendingKind kind, const std::string& callback,
                    const std::string& format);
    // False when the request is no longer waiting (answered at its deadline).
    bool TakePending(uint64_t requestId, ZVApp::StartType startType);
    void AnswerExpired(const Pending& pending);
    // The answer of a fetch that failed, by the start type.
    void AnswerFetchFailure(const ZVAppPackageFetch& fetch, ZVResult result);
    void RefuseStart(const ZVAppPackageFetch& start, ZVResult code, ZVTransferState* transfer, bool peerRates);
    void AnswerStartStatus(const ZVAppPackageFetch& start, ZVTransferState* transfer, bool peerRates,
                           ZVResult result);
    void AnswerStartCode(const ZVAppPackageFetch& start, uint32_t code);
    bool LiveStart(const ZVAppPackageFetch& start, const std::string& liveTorrentId,
                   const std::string& livePackageId);


    void Answer(uint64_t requestId, const ZVAppRestAnswer& answer);
    bool Route(uint64_t requestId, const std::string& path, const Params& params, const std::string& callback,
               const std::string& format);
    bool TransferRoute(uint64_t requestId, const std::string& path, const Params& params,
                       const std::string& callback, const std::string& format);
    void ProcessTokenReq(uint64_t requestId, const std::string& callback, const std::string& format);
    void ProcessValidateToken(uint64_t requestId, const std::string& netToken, const std::string& callback,
                              const std::string& format);
    void ProcessRestLoginStatus(uint64_t requestId, const std::string& callback, const std::string& format);
    void ProcessRestTransferStatusList(const std::string& torrentIds, uint64_t requestId, bool peerInfo,
                                       const std::string& callback, const std::string& format);
    // index, when given, finds the transfer in place of LookupTransferState.
    ZVJsonResponse::ObjectValue TransferStatusObject(const std::string& torrentId, bool peerInfo,
                                                     const ZVApp::TransferHashIndex* index = nullptr);

    // Transfer queries, updates, cancel, channels and zones: false when the
    // path is none of theirs or a required parameter is missing.
    bool QueryRoute(uint64_t requestId, const std::string& path, const Params& params, const std::string& callback,
                    const std::string& format, bool tokenValid);
    bool UpdateRoute(uint64_t requestId, const std::string& path, const Params& params,
                     const std::string& callback, const std::string& format, bool tokenValid);
    bool ChannelZoneRoute(uint64_t requestId, const std::string& path, const Params& params,
                          const std::string& callback, const std::string& format, bool tokenValid);
    void RestSendOptOutStatus(uint32_t code, const std::string& errorText, uint64_t requestId,
                              const std::string& callback, const std::string& format);
    bool MaySwitchP2P(const ZVTransferState& transfer, bool tokenValid);
    void ProcessRestSetP2P(const std::string& torrentId, bool p2p, bool tokenValid, uint64_t requestId,
                           const std::string& callback, const std::string& format);
    void ProcessRestTransferUpdates(const std::string& torrentIds, bool p2p, bool tokenValid, uint64_t requestId,
                                    const std::string& callback, const std::string& format);
    void ProcessRestTransferCancel(const std::string& torrentId, bool deleteFiles, bool tokenValid,
                                   uint64_t requestId, const std::string& callback, const std::string& format);
    void DeleteZoneTransfers(const std::string& zoneId);
    void SendSubscribeAnswer(uint64_t requestId, const std::string& callback, const std::string& format,
                             uint32_t code, const std::string& channelUrl);

    ZVApp& m_app;
    ZVAppRestOut& m_out;
    ZVAppRestTokens m_tokens;
    std::string m_webSite;
    std::string m_pageHost;  // of the request being dispatched
    std::shared_ptr<std::atomic<bool> > m_alive;
    std::function<void(ZVCoreMessage*)> m_poster;
    // Transfer starts.
    bool m_fetchAllowLoopback = false;
    uint32_t m_pendingDeadlineMs = PENDING_DEADLINE_MS;
    std::deque<Pending> m_pending;  // in the order taken: deadlines ascend
    std::set<PendingKey> m_pendingLive;          // the ones still waiting
};

// A destination text with every %NAME% reference removed and every "%%"
// made one "%" (nothing is looked up: a page names no variable of ours).
std::wstring expandEnvironmentVariables(const std::wstring& text);

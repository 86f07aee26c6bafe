#pragma once

// The facade's side of the engine's reports: the records CoreListener posts
// from the engine's threads (ZV_XMPP_CORELISTENER) come here on the main
// thread, where they update the transfer record and become the progress,
// status and error events the application sees.

#include <cstdint>

#include <boost/noncopyable.hpp>

class ZVCi;
struct ZVCoreListenerEventParams;
struct ZVCoreMsg;

class ZVCiEngineEvents : private boost::noncopyable {
public:
    explicit ZVCiEngineEvents(ZVCi& ci);

    void handle(ZVCoreMsg* msg);

    // The per mille a download's progress report carries for the engine's
    // count of bytes: 1000 only when every byte is in, 1 while unknown.
    static uint32_t downloadPerMille(uint64_t done, uint64_t total);

    // A transfer's progress, per mille (0 counts as 1, above 1000 as 1000),
    // as ZV_MSG_DOWNLOAD_PERCENT (download) or ZV_MSG_UPLOAD_PERCENT would
    // carry it: the facade acts on it now, and the next tick's snapshot
    // tells the application, once a tick however many reports came.
    void progress(uint32_t torrent, bool download, uint32_t perMille);

private:
    // By kind.
    void started(const ZVCoreListenerEventParams& e);
    void trackerConnectFailure(const ZVCoreListenerEventParams& e);
    void trackerError(const ZVCoreListenerEventParams& e);
    void bytesArrived(const ZVCoreListenerEventParams& e);
    // Each transfer of the batch as its reports one by one would have been.
    void progressBatch(const ZVCoreListenerEventParams& e);
    void peerProgress(const ZVCoreListenerEventParams& e);
    void statusUpdate(const ZVCoreListenerEventParams& e);
    void streamedPackageOpen(const ZVCoreListenerEventParams& e);
    void spTokenRetry(const ZVCoreListenerEventParams& e);

    ZVCi& m_ci;
};

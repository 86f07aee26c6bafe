#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "ZVCoreListener.h"

class ZVCi;
class ZVProgressBatch;
struct ZVCoreMsg;

// The facade's engine listener: every engine report becomes a record in the
// facade's event queue. Engine threads call it, also while the engine is
// being destroyed; it only posts, which the facade accepts from any thread.
// Progress (bytes arrived, a peer's progress) is batched: the first report
// after the pump took the last batch posts a new one, later reports join it,
// so a pump turn sees one record for every transfer that moved, whatever
// their number, and none for a transfer that did not.
class CoreListener : public ZVCoreListener {
public:
    explicit CoreListener(ZVCi& ci) : m_ci(ci) {}

    void onTorrentStarted(unsigned int id, uint64_t bytesDone) override;
    void onTrackerConnectFailure(unsigned int id) override;
    void onTrackerError(unsigned int id, int code) override;
    void onBytesArrived(unsigned int id, uint64_t amountHave, uint64_t totalSize, const ZVPeerTypeMap* bytesByKind,
                        int value) override;
    void onPeerProgress(unsigned int id, unsigned int perMille) override;
    void onStatusUpdate(unsigned int id, ZVTorrentStatusCode code) override;
    void onIpUpdate(unsigned int address) override;
    void onProxyHttpError(unsigned int status, ZVResult result) override;
    void onDieCommand() override;
    void onStreamedPackageOpen(unsigned int id) override;
    void onNoSp() override;
    void onSpTokenRetry(unsigned int id) override;
    void onIdle(bool idle) override;
    void onCreateFailed(unsigned int id, ZVResult result) override;

    // The engine's latest count of a transfer's bytes as it reported them,
    // ahead of the records of those reports still waiting in the queue; a
    // total of 0 when the report gave none. False when it reported none.
    // Any thread.
    bool latestBytes(unsigned int id, uint64_t* have, uint64_t* total);

private:
    void post(int eventType, unsigned int id, uint64_t bytesDone, int trackerError, uint64_t bytesTotal,
              const ZVPeerTypeMap* peerTypes, unsigned int progress, ZVTorrentStatusCode status, int peers);
    // Every other event: closes the open batch first, so progress reported
    // after the event is handled after it too.
    void postInOrder(ZVCoreMsg* msg);
    // Adds to the open batch, or opens and posts a new one.
    template <class Add>
    void addProgress(const Add& add);

    ZVCi& m_ci;
    // Guards m_open and m_latest, and keeps a batch's post in line with the
    // other posts.
    std::mutex m_mutex;
    std::shared_ptr<ZVProgressBatch> m_open;
    struct Bytes {
        uint64_t have;
        uint64_t total;
    };
    std::map<unsigned int, Bytes> m_latest;
};

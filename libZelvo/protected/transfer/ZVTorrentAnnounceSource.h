/*
 * Lets an announce sequencer work against an abstract source: the const getters supply what an
 * announce needs from one transfer, and the tracker's reply or failure comes back through the
 * other calls.
 */
#pragma once

#include "ZVAnnounceSource.h"

class ZVTorrent;

// What a transfer shows its announce sequencer: read on the core thread,
// events passed to the transfer's announce adapter.
class ZVTorrentAnnounceSource : public ZVAnnounceSource {
public:
    explicit ZVTorrentAnnounceSource(ZVTorrent& torrent) : m_torrent(torrent) {}

    ZVNetCore& netCore() override;
    std::string name() const override;
    bool noP2P() const override;
    bool isZelvoTorrent() const override;
    std::string trackerUrl() const override;
    uint16_t udpTrackerPort() const override;
    const ZVTorrentHash& infoHash() const override;
    const std::vector<char>& peerId() const override;
    int64_t amountLeft(bool needFinalCount) const override;
    void fillRequest(ZVAnnounceRequest* request) const override;
    void processTrackerResponse(const boost::shared_ptr<ZVTrackerResponse>& response) override;
    void onTrackerError(const char* text, int code) override;
    void onTrackerConnectFailure() override;
    void onIpDiscovered(unsigned int address) override;
    void onProxyHttpError(unsigned int status, ZVResult result) override;

private:
    // Held by reference and not owned: sharing this object does not keep the transfer alive, so no
    // call may come after it is gone.
    ZVTorrent& m_torrent;
};

#pragma once

// What the rows, the callbacks and the menus ask the bridge about one
// transfer and about the lists: the remaining-time and speed texts (from the
// model's copy of the figures each tick brings), the dump of every transfer
// a bug report may carry, the send-to-web page, the interstitial ad, the
// information page of a failed transfer and the subscription to a channel a
// page asked for. Main thread only.

#include <string>

class ZVTransferState;
class libZelvoController;

class TransferDetails {
public:
    explicit TransferDetails(libZelvoController& bridge) : m_bridge(bridge) {}

    std::string timeRemaining(unsigned torNo) const;
    std::string timeRemainingExtended(unsigned torNo) const;
    std::string uploadRate(unsigned torNo) const;
    bool isTransferringFiles() const;
    std::string torrentStates() const;
    bool postBugReport(const std::string& summary, const std::string& description, unsigned category,
                       bool withSystemInfo) const;
    void showSendToWeb(ZVTransferState* record);
    bool showAd(ZVTransferState* record, unsigned (*drawPercent)());
    void showTransferError(ZVTransferState* record);
    bool subscribeRss(const std::string& url);

private:
    libZelvoController& m_bridge;
};

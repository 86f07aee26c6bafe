#pragma once

// The shell's facade calls over the running client's facade: each call
// forwards to the ZVCi it was given (not owned), converting the shell's
// record types. Main thread only,
// like the facade, except the blocking GET, which waits on the caller's
// thread; the adapter goes before its facade (it takes its GUID maker and
// profile callback back from the facade when it goes).

#include <functional>
#include <string>

#include "ZVCiCalls.h"

class ZVCi;

class ZVCiAdapter : public ZVCiCalls {
public:
    explicit ZVCiAdapter(ZVCi* ci);
    ~ZVCiAdapter() override;

    int initialize(const std::wstring& dataFolder, std::uint16_t peerPort, std::uint16_t localPort,
                   const std::string& nodeId) override;
    void shutdown() override;
    void useOldEmail(bool old) override;
    void setGuidCallback(std::function<std::string()> guid) override;
    void setProfileCallback(std::function<void(ZVCiSystemProfile&)> fill) override;
    bool isStateLoaded() override;
    std::string damagedSaveFile() override;
    void setBugReportAddress(const std::string& address) override;

    int login(const std::string& user, const std::string& password) override;
    void logout(int reason) override;
    std::string getSubscriptionParam(const std::string& name) override;
    std::string getServiceAddress(const std::string& serviceName) override;
    bool isLatestBuild() override;
    void checkUpgradeAvailable() override;
    void setBaseAddress(const std::string& address) override;
    void setProxy(const std::string& host, std::uint16_t port, const std::string& user,
                  const std::string& password) override;
    void setUseSsl(bool on) override;
    void setMaxUlRate(std::uint32_t bytesPerSecond) override;
    int postBugReport(const std::wstring& summary, const std::wstring& description, const std::string& email,
                      std::uint32_t category, bool withSystemInfo, const std::wstring& attachment) override;

    int startDownload(const std::wstring& packageFile, const std::string& type, bool p2p,
                      unsigned& torrentNumber) override;
    int suspendTransfer(unsigned torrentNumber) override;
    int resumeTransfer(unsigned torrentNumber) override;
    int cancelTransfer(unsigned torrentNumber, bool deleteFiles, const std::string& reason) override;
    int setPassword(unsigned torrentNumber, const std::string& password) override;
    int isPassword(unsigned torrentNumber) override;
    int getDownloadRate(unsigned torrentNumber, std::uint32_t& rate) override;
    int getUploadRate(unsigned torrentNumber, std::uint32_t& rate) override;
    long long getTimeRemaining(unsigned torrentNumber) override;
    int getNumSeeds(unsigned torrentNumber) override;
    std::string getTorrentAttribute(unsigned torrentNumber, const std::string& name) override;
    int setTorrentAttribute(unsigned torrentNumber, const std::string& name, const std::string& value) override;
    int forceTorrentAttribute(unsigned torrentNumber, const std::string& name, const std::string& value) override;
    int setLocalTorrentAttribute(unsigned torrentNumber, const std::string& name,
                                 const std::string& value) override;
    bool getTorrentStatus(unsigned torrentNumber, ZVCiTransferRecord& record) override;
    int getTorrentVersion(unsigned torrentNumber) override;
    std::string getTorrentKey(unsigned torrentNumber) override;
    int getPctAvailableOnPeers(unsigned torrentNumber, std::uint32_t& perMille) override;
    int getNumberDownloads(unsigned torrentNumber, std::uint32_t& count) override;
    int openTransfer(unsigned torrentNumber) override;
    int getPopupAdPercent() override;

    int createZelvoFile(const std::wstring& description, const std::wstring& packageFile,
                        const std::wstring& packageName, unsigned& torrentNumber) override;
    int addToZelvoFile(const std::wstring& fullPath, const std::wstring& pathInPackage,
                       unsigned torrentNumber) override;
    int setPublishToken(unsigned torrentNumber, const std::string& token) override;

    int blockingHttpRequest_getUrl(const std::string& url, std::string& body, unsigned timeoutSeconds) override;
    int blockingHttpRequest_getPublicUrl(const std::string& url, std::string& body, unsigned timeoutSeconds,
                                         bool allowLoopback) override;
    std::shared_ptr<WorkerCall> workerGetPublicUrl(const std::string& url, unsigned timeoutSeconds,
                                                   bool allowLoopback) override;
    int setTorrentDirectory(unsigned torrentNumber, const std::wstring& folder) override;
    void pauseAllTorrents(bool pause) override;
    bool allTorrentsPaused() override;

    bool rssAddFeed(const std::string& url, int keep) override;
    void rssCancelFeed(const std::string& url) override;
    int rssTestFeed(const std::string& url, unsigned timeoutSeconds) override;
    std::shared_ptr<WorkerCall> workerRssTestFeed(const std::string& url, unsigned timeoutSeconds) override;
    bool rssGetFeedInfo(const std::string& url, ZVCiFeedRecord& record) override;
    std::vector<ZVCiFeedRecord> getRssSystemInfo() override;
    void rssRemoveFeed(const std::string& url) override;
    void rssSetSubscribed(const std::string& url, bool subscribed) override;
    void rssSetUpdateInterval(const std::string& url, unsigned seconds) override;
    void rssSetFeedOptions(const std::string& url, bool autoDownload, int keep,
                           const std::wstring& saveFolder) override;

    void saveState() override;
    void loadState() override;

private:
    ZVCi* m_ci;
    // The shell's profile filler, when it gave one to the facade.
    std::function<void(ZVCiSystemProfile&)> m_profile;
    // Whether the saved transfers were restored since the facade started.
    bool m_stateLoaded = false;
    // Whether this adapter's GUID maker is the facade's, so that its
    // destruction takes it back.
    bool m_ownsGuid;
};

#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "WorkerCall.h"

// One file of a transfer.
struct ZVCiPackageFile {
    std::wstring name;   // inside the package
    std::wstring path;   // on disk
    std::uint64_t size = 0;
};

// What the shell reads of the facade's record of one transfer.
struct ZVCiTransferRecord {
    std::string infoHash;   // 20 bytes
    std::int64_t totalSize = 0;
    std::wstring description, packageName, userFile, destination;
    std::vector<ZVCiPackageFile> files;
    bool bitTorrent = false;
    int state = 0;
    bool suspended = false;
    int lastError = 0;
    unsigned engineId = 0;   // 0 while the engine has none
    std::string tracker, token, relFile, cdn, packageId;
    bool purgeOnExpiry = false, shareable = false, startedOnce = false, completed = false;
    int bannerType = 0;
    std::string bannerUrl;
    std::uint64_t creationDate = 0, expireAt = 0;   // microseconds, 0 when none
    std::int32_t downloadsToExpiry = INT32_MIN, playsToExpiry = INT32_MIN;
    long long zoneId = -1;
    bool liveStream = false, missingFiles = false;
};

// What the shell reads and writes of one channel.
struct ZVCiFeedRecord {
    std::wstring title;
    std::string url, link;
    bool subscribed = false, autoDownload = false;
    int keep = -1;   // completed items kept; below 1 keeps all
    unsigned updateInterval = 0;
    std::wstring saveFolder;
};

// The system part of the node profile, filled by the shell when asked.
struct ZVCiSystemProfile {
    std::string os, osVersion, cpuType;
    std::uint64_t cpuMHz = 0, ramBytes = 0, freeDiskBytes = 0;
};

// The calls of the client-interface facade that the desktop shell and its
// windows make, in the shell's own types, so that the shell's logic is
// tested against FakeZVCiCalls; the adapter over the facade implements it
// for the running client. Results are the facade's result codes (0 = OK).
class ZVCiCalls {
public:
    virtual ~ZVCiCalls() {}

    // Life of the facade.
    virtual int initialize(const std::wstring& dataFolder, std::uint16_t peerPort, std::uint16_t localPort,
                           const std::string& nodeId) = 0;
    virtual void shutdown() = 0;
    virtual void useOldEmail(bool old) = 0;
    virtual void setGuidCallback(std::function<std::string()> guid) = 0;
    virtual void setProfileCallback(std::function<void(ZVCiSystemProfile&)> fill) = 0;
    virtual bool isStateLoaded() = 0;
    // Where the saved transfers' file was kept when it (and the state before
    // its last save) could not be read, so that the lists begin empty; empty
    // when the saved state was read.
    virtual std::string damagedSaveFile() { return std::string(); }

    // Account and service.
    virtual int login(const std::string& user, const std::string& password) = 0;
    virtual void logout(int reason) = 0;
    virtual std::string getSubscriptionParam(const std::string& name) = 0;
    virtual std::string getServiceAddress(const std::string& serviceName) = 0;
    virtual bool isLatestBuild() = 0;
    virtual void checkUpgradeAvailable() = 0;
    virtual void setBaseAddress(const std::string& address) = 0;
    // The bug tracker's address for a service that names none of its own.
    virtual void setBugReportAddress(const std::string&) {}
    virtual void setProxy(const std::string& host, std::uint16_t port, const std::string& user,
                          const std::string& password) = 0;
    virtual void setUseSsl(bool on) = 0;
    virtual void setMaxUlRate(std::uint32_t bytesPerSecond) = 0;
    virtual int postBugReport(const std::wstring& summary, const std::wstring& description,
                              const std::string& email, std::uint32_t category, bool withSystemInfo,
                              const std::wstring& attachment) = 0;

    // Transfers.
    virtual int startDownload(const std::wstring& packageFile, const std::string& type, bool p2p,
                              unsigned& torrentNumber) = 0;
    virtual int suspendTransfer(unsigned torrentNumber) = 0;
    virtual int resumeTransfer(unsigned torrentNumber) = 0;
    virtual int cancelTransfer(unsigned torrentNumber, bool deleteFiles, const std::string& reason) = 0;
    virtual int setPassword(unsigned torrentNumber, const std::string& password) = 0;
    virtual int isPassword(unsigned torrentNumber) = 0;
    virtual int getDownloadRate(unsigned torrentNumber, std::uint32_t& rate) = 0;
    virtual int getUploadRate(unsigned torrentNumber, std::uint32_t& rate) = 0;
    virtual long long getTimeRemaining(unsigned torrentNumber) = 0;
    virtual int getNumSeeds(unsigned torrentNumber) = 0;
    virtual std::string getTorrentAttribute(unsigned torrentNumber, const std::string& name) = 0;
    virtual int setTorrentAttribute(unsigned torrentNumber, const std::string& name, const std::string& value) = 0;
    virtual int forceTorrentAttribute(unsigned torrentNumber, const std::string& name, const std::string& value) = 0;
    virtual int setLocalTorrentAttribute(unsigned torrentNumber, const std::string& name,
                                         const std::string& value) = 0;
    // False for an unknown transfer.
    virtual bool getTorrentStatus(unsigned torrentNumber, ZVCiTransferRecord& record) = 0;
    virtual int getTorrentVersion(unsigned torrentNumber) = 0;
    virtual std::string getTorrentKey(unsigned torrentNumber) = 0;
    virtual int getPctAvailableOnPeers(unsigned torrentNumber, std::uint32_t& perMille) = 0;
    virtual int getNumberDownloads(unsigned torrentNumber, std::uint32_t& count) = 0;
    virtual int openTransfer(unsigned torrentNumber) = 0;
    virtual int getPopupAdPercent() = 0;

    // Packages being built.
    virtual int createZelvoFile(const std::wstring& description, const std::wstring& packageFile,
                                const std::wstring& packageName, unsigned& torrentNumber) = 0;
    virtual int addToZelvoFile(const std::wstring& fullPath, const std::wstring& pathInPackage,
                               unsigned torrentNumber) = 0;
    virtual int setPublishToken(unsigned torrentNumber, const std::string& token) = 0;

    // A GET through the facade's proxy, waiting at most timeoutSeconds.
    virtual int blockingHttpRequest_getUrl(const std::string& url, std::string& body, unsigned timeoutSeconds) = 0;
    // The same GET for a URL that outside input named: each address it would
    // connect to is judged as it is connected, and only a public one (or
    // loopback with allowLoopback) is reached. ZV_ERR_REST_DENIED when
    // one was refused and nothing was fetched.
    virtual int blockingHttpRequest_getPublicUrl(const std::string& url, std::string& body, unsigned timeoutSeconds,
                                                 bool allowLoopback) = 0;
    // That GET, prepared here on the main thread for a worker to run: it
    // needs nothing of the facade when it runs (see WorkerCall).
    virtual std::shared_ptr<WorkerCall> workerGetPublicUrl(const std::string& url, unsigned timeoutSeconds,
                                                           bool allowLoopback) = 0;
    virtual int setTorrentDirectory(unsigned torrentNumber, const std::wstring& folder) = 0;
    virtual void pauseAllTorrents(bool pause) = 0;
    virtual bool allTorrentsPaused() = 0;

    // Channels.
    virtual bool rssAddFeed(const std::string& url, int keep) = 0;
    virtual void rssCancelFeed(const std::string& url) = 0;
    virtual int rssTestFeed(const std::string& url, unsigned timeoutSeconds) = 0;
    // The channel test, prepared here on the main thread for a worker to run.
    virtual std::shared_ptr<WorkerCall> workerRssTestFeed(const std::string& url, unsigned timeoutSeconds) = 0;
    // False when no channel has exactly that address.
    virtual bool rssGetFeedInfo(const std::string& url, ZVCiFeedRecord& record) = 0;
    // The channels, oldest first.
    virtual std::vector<ZVCiFeedRecord> getRssSystemInfo() = 0;
    virtual void rssRemoveFeed(const std::string& url) = 0;
    virtual void rssSetSubscribed(const std::string& url, bool subscribed) = 0;
    virtual void rssSetUpdateInterval(const std::string& url, unsigned seconds) = 0;
    // The fields the shell writes directly: auto-download, keep count, folder.
    virtual void rssSetFeedOptions(const std::string& url, bool autoDownload, int keep,
                                   const std::wstring& saveFolder) = 0;

    // State.
    virtual void saveState() = 0;
    virtual void loadState() = 0;
};

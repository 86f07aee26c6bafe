#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The calls of the client-interface facade that the desktop shell and its
// windows make, in the shell's own types, so that the shell's logic is
// tested against FakeZVCiCalls; the adapter over the facade implements it
// for the running client. Results are the facade's result codes (0 = OK).
class ZVCiCalls {
public:
    virtual ~ZVCiCalls() {}

    // Account and service.
    virtual int login(const std::string& user, const std::string& password) = 0;
    virtual void logout(int reason) = 0;
    virtual std::string getSubscriptionParam(const std::string& name) = 0;
    virtual std::string getServiceAddress(const std::string& serviceName) = 0;
    virtual bool isLatestBuild() = 0;
    virtual void checkUpgradeAvailable() = 0;
    virtual void setBaseAddress(const std::string& address) = 0;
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
    virtual int setTorrentDirectory(unsigned torrentNumber, const std::wstring& folder) = 0;
    virtual void pauseAllTorrents(bool pause) = 0;
    virtual bool allTorrentsPaused() = 0;

    // Channels.
    virtual bool rssAddFeed(const std::string& url, int keep) = 0;
    virtual void rssCancelFeed(const std::string& url) = 0;
    virtual int rssTestFeed(const std::string& url, unsigned timeoutSeconds) = 0;

    // State.
    virtual void saveState() = 0;
    virtual void loadState() = 0;
};

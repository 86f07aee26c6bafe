/*
 * Plays the transfer engine without network or disk. A query reads the public fields a test has
 * filled; most commands append a line to calls and return the shared result code, and some also
 * change the fields, so a later query sees what the code under test did. Feeds live in two
 * separate places: the set of added addresses and the list of feed records. The worker calls come
 * back to the same blocking methods, so they leave the same traces.
 */
#pragma once

#include <map>
#include <set>

#include "ZVCiCalls.h"

// The facade of the headless tests: answers from its fields and records the
// calls by name ("login pebblyhut", "setMaxUlRate 40960", ...).
class FakeZVCiCalls : public ZVCiCalls {
public:
    // In call order. The passwords given to login and setProxy are left out of their lines, while
    // setPassword writes its password before the number.
    std::vector<std::string> calls;
    // The URLs fetched under the public-address rule, after that rule.
    std::vector<std::string> publicGets;
    // A name missing here or in serviceAddresses reads as the empty string, so a test sets just
    // the ones it needs.
    std::map<std::string, std::string> subscriptionParams;
    std::map<std::string, std::string> serviceAddresses;
    // Filled by the test and also by the set and force calls, so a value written by the code under
    // test reads back. setLocalTorrentAttribute records its call and leaves this map alone.
    std::map<unsigned, std::map<std::string, std::string> > attributes;
    std::set<std::string> feeds;
    // By torrent number. A number with an entry has a status and version 2; one without has no
    // status and version 0.
    std::map<unsigned, ZVCiTransferRecord> transfers;
    std::vector<ZVCiFeedRecord> feedRecords;
    std::set<unsigned> passwordProtected;
    std::map<unsigned, std::uint32_t> downloadCounts;
    std::map<unsigned, std::uint32_t> peerPerMille;
    // The packages being built: their files, and each file added (on disk,
    // inside the package).
    std::vector<std::wstring> packageFiles;
    std::vector<std::pair<std::wstring, std::wstring> > packaged;
    std::function<std::string()> guid;
    std::function<void(ZVCiSystemProfile&)> profile;
    // loadState() only records its call, so a test that needs the state loaded sets this itself.
    bool stateLoaded = false;
    bool latest = true;
    bool paused = false;
    // How often the password and pause answers were asked for.
    int flagReads = 0;
    // How often the download counts, the feeds' records and each
    // subscription parameter were asked for, by call or parameter name.
    std::map<std::string, int> rowReads;
    // Shared by the calls that return a code. Setting an error doesn't stop their effects: the
    // call is still recorded and its outputs are still written, so startDownload hands out a
    // number even when it reports failure.
    int result = 0;
    // Downloads and packages draw from the one counter, so their numbers don't collide: a first
    // download gets 1 and a package created next gets 2.
    unsigned nextTorrent = 1;

    int initialize(const std::wstring&, std::uint16_t peerPort, std::uint16_t localPort, const std::string& node) override
    {
        calls.push_back("initialize " + std::to_string(peerPort) + " " + std::to_string(localPort) + " " + node);
        return result;
    }
    void shutdown() override { calls.push_back("shutdown"); }
    void useOldEmail(bool old) override { calls.push_back(std::string("useOldEmail ") + (old ? "1" : "0")); }
    // Kept for the test to invoke; the fake doesn't call either callback by itself.
    void setGuidCallback(std::function<std::string()> g) override { guid = g; }
    void setProfileCallback(std::function<void(ZVCiSystemProfile&)> f) override { profile = f; }
    bool isStateLoaded() override { return stateLoaded; }
    int login(const std::string& user, const std::string&) override { calls.push_back("login " + user); return result; }
    void logout(int reason) override { calls.push_back("logout " + std::to_string(reason)); }
    std::string getSubscriptionParam(const std::string& name) override
    {
        ++rowReads[name];
        return get(subscriptionParams, name);
    }
    std::string getServiceAddress(const std::string& name) override { return get(serviceAddresses, name); }
    bool isLatestBuild() override { return latest; }
    void checkUpgradeAvailable() override { calls.push_back("checkUpgradeAvailable"); }
    void setBaseAddress(const std::string& a) override { calls.push_back("setBaseAddress " + a); }
    void setProxy(const std::string& host, std::uint16_t port, const std::string& user, const std::string&) override
    {
        calls.push_back("setProxy " + host + ":" + std::to_string(port) + " " + user);
    }
    void setUseSsl(bool on) override { calls.push_back(std::string("setUseSsl ") + (on ? "1" : "0")); }
    void setMaxUlRate(std::uint32_t r) override { calls.push_back("setMaxUlRate " + std::to_string(r)); }
    int postBugReport(const std::wstring&, const std::wstring&, const std::string& email, std::uint32_t, bool,
                      const std::wstring&) override
    {
        calls.push_back("postBugReport " + email);
        return result;
    }
    int startDownload(const std::wstring&, const std::string& type, bool, unsigned& n) override
    {
        calls.push_back("startDownload " + type);
        n = nextTorrent++;
        return result;
    }
    int suspendTransfer(unsigned n) override { return record("suspendTransfer", n); }
    int resumeTransfer(unsigned n) override { return record("resumeTransfer", n); }
    int cancelTransfer(unsigned n, bool del, const std::string&) override
    {
        return record(del ? "cancelTransfer+delete" : "cancelTransfer", n);
    }
    // The joined string is a temporary that lives until record() has returned, so passing its
    // c_str() is valid here.
    int setPassword(unsigned n, const std::string& p) override { return record(("setPassword " + p).c_str(), n); }
    // The facade's ZV_ERR_PASSWORD for a package that needs its password.
    int isPassword(unsigned n) override
    {
        ++flagReads;
        // The password answer takes precedence over result, so a protected package reports it even
        // when result is set to another error.
        return passwordProtected.count(n) ? -10250 : result;
    }
    int getDownloadRate(unsigned, std::uint32_t& r) override { r = 0; return result; }
    int getUploadRate(unsigned, std::uint32_t& r) override { r = 0; return result; }
    long long getTimeRemaining(unsigned) override { return -1; }
    int getNumSeeds(unsigned) override { return 0; }
    // Indexing with [n] creates an empty entry for an unknown number, so finding n in attributes
    // afterwards doesn't prove that an attribute was set.
    std::string getTorrentAttribute(unsigned n, const std::string& name) override { return get(attributes[n], name); }
    int setTorrentAttribute(unsigned n, const std::string& name, const std::string& v) override
    {
        attributes[n][name] = v;
        return record("setTorrentAttribute", n);
    }
    int forceTorrentAttribute(unsigned n, const std::string& name, const std::string& v) override
    {
        attributes[n][name] = v;
        return record("forceTorrentAttribute", n);
    }
    int setLocalTorrentAttribute(unsigned n, const std::string&, const std::string&) override
    {
        return record("setLocalTorrentAttribute", n);
    }
    bool getTorrentStatus(unsigned n, ZVCiTransferRecord& r) override
    {
        auto it = transfers.find(n);
        if (it == transfers.end())
            return false;
        r = it->second;
        return true;
    }
    int getTorrentVersion(unsigned n) override { return transfers.count(n) ? 2 : 0; }
    std::string getTorrentKey(unsigned) override { return std::string(); }
    int getPctAvailableOnPeers(unsigned n, std::uint32_t& p) override
    {
        auto it = peerPerMille.find(n);
        // A number without an entry reads as 0 and still returns result, so a missing entry is not
        // an error.
        p = it == peerPerMille.end() ? 0 : it->second;
        return result;
    }
    int getNumberDownloads(unsigned n, std::uint32_t& c) override
    {
        ++rowReads["getNumberDownloads"];
        auto it = downloadCounts.find(n);
        c = it == downloadCounts.end() ? 0 : it->second;
        return result;
    }
    int openTransfer(unsigned n) override { return record("openTransfer", n); }
    int getPopupAdPercent() override { return 0; }
    int createZelvoFile(const std::wstring&, const std::wstring& file, const std::wstring&, unsigned& n) override
    {
        n = nextTorrent++;
        // The line in calls holds only the number, so the file name is kept here, in creation
        // order.
        packageFiles.push_back(file);
        return record("createZelvoFile", n);
    }
    int addToZelvoFile(const std::wstring& full, const std::wstring& inPackage, unsigned n) override
    {
        packaged.push_back(std::make_pair(full, inPackage));
        return record("addToZelvoFile", n);
    }
    int setPublishToken(unsigned n, const std::string& t) override { return record(("setPublishToken " + t).c_str(), n); }
    int blockingHttpRequest_getUrl(const std::string& url, std::string& body, unsigned) override
    {
        calls.push_back("get " + url);
        // Clearing the body means that a request with result 0 looks like an empty page, not like
        // leftover text from an earlier one.
        body.clear();
        return result;
    }
    int blockingHttpRequest_getPublicUrl(const std::string& url, std::string& body, unsigned, bool loopback) override
    {
        calls.push_back("get " + url);
        // The same request also stands in calls as a plain "get" line; this list alone tells
        // whether the rule was applied and whether loopback was allowed.
        publicGets.push_back(loopback ? "public+loopback " + url : "public " + url);
        body.clear();
        return result;
    }
    // The prepared calls run the fake's own blocking calls on the worker.
    std::shared_ptr<WorkerCall> workerGetPublicUrl(const std::string& url, unsigned timeout, bool loopback) override
    {
        // The address is captured by value because the call runs after this method has returned.
        // The fake is captured by pointer and has to outlive the call.
        return std::make_shared<FunctionWorkerCall>([this, url, timeout, loopback](std::string& body) {
            return blockingHttpRequest_getPublicUrl(url, body, timeout, loopback);
        });
    }
    std::shared_ptr<WorkerCall> workerRssTestFeed(const std::string& url, unsigned timeout) override
    {
        // The body stays untouched and nothing is recorded; the answer is just result.
        return std::make_shared<FunctionWorkerCall>(
            [this, url, timeout](std::string&) { return rssTestFeed(url, timeout); });
    }
    int setTorrentDirectory(unsigned n, const std::wstring&) override { return record("setTorrentDirectory", n); }
    void pauseAllTorrents(bool p) override { paused = p; }
    bool allTorrentsPaused() override
    {
        ++flagReads;
        return paused;
    }
    // True for a new address, false for one already in the set. No feed record is made, so
    // rssGetFeedInfo finds the feed only if the test adds one to feedRecords.
    bool rssAddFeed(const std::string& url, int) override { return feeds.insert(url).second; }
    void rssCancelFeed(const std::string& url) override { feeds.erase(url); }
    int rssTestFeed(const std::string&, unsigned) override { return result; }
    bool rssGetFeedInfo(const std::string& url, ZVCiFeedRecord& r) override
    {
        ++rowReads["rssGetFeedInfo"];
        for (const auto& f : feedRecords)
            if (f.url == url) {
                r = f;
                return true;
            }
        // With no matching record r keeps what the caller had in it.
        return false;
    }
    std::vector<ZVCiFeedRecord> getRssSystemInfo() override { return feedRecords; }
    void rssRemoveFeed(const std::string& url) override
    {
        for (auto it = feedRecords.begin(); it != feedRecords.end(); ++it)
            if (it->url == url) {
                feedRecords.erase(it);
                // Leaving at once matters: erase() has invalidated the iterator, so the loop must
                // not step it again. Only the first record of that address goes.
                return;
            }
    }
    void rssSetSubscribed(const std::string& url, bool on) override
    {
        for (auto& f : feedRecords)
            if (f.url == url)
                f.subscribed = on;
    }
    void rssSetUpdateInterval(const std::string& url, unsigned seconds) override
    {
        for (auto& f : feedRecords)
            if (f.url == url)
                f.updateInterval = seconds < 300 ? 300 : seconds;
    }
    void rssSetFeedOptions(const std::string& url, bool autoDownload, int keep, const std::wstring& folder) override
    {
        for (auto& f : feedRecords)
            if (f.url == url) {
                f.autoDownload = autoDownload;
                f.keep = keep;
                f.saveFolder = folder;
            }
    }
    void saveState() override { calls.push_back("saveState"); }
    void loadState() override { calls.push_back("loadState"); }

private:
    // Uses find() because the map is const and a lookup must not add an entry.
    static std::string get(const std::map<std::string, std::string>& m, const std::string& k)
    {
        auto it = m.find(k);
        return it == m.end() ? std::string() : it->second;
    }
    int record(const char* what, unsigned n)
    {
        // Gives lines such as "cancelTransfer 7", the form the tests compare with.
        calls.push_back(std::string(what) + " " + std::to_string(n));
        return result;
    }
};

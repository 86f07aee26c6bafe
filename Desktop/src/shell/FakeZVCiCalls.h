/*
 * Stands in for the ZVCiCalls facade in memory: a test fills the public fields, runs code against
 * the interface, then reads back what changed. Most calls that act append one line to the log in
 * order of arrival, while the pause and feed calls change their own fields instead. Queries answer
 * from the maps and flags and leave no line in the log.
 */
#pragma once

#include <map>
#include <set>

#include "ZVCiCalls.h"

// The facade of the headless tests: answers from its fields and records the
// calls by name ("login pebblyhut", "setMaxUlRate 40960", ...).
class FakeZVCiCalls : public ZVCiCalls {
public:
    std::vector<std::string> calls;
    std::map<std::string, std::string> subscriptionParams;
    std::map<std::string, std::string> serviceAddresses;
    // Keyed by torrent number, then attribute name. Asking about an unknown number adds an empty
    // inner map, because the lookup uses operator[].
    std::map<unsigned, std::map<std::string, std::string> > attributes;
    std::set<std::string> feeds;
    bool latest = true;
    bool paused = false;
    // One status shared by the calls that report an outcome as an int, so making one call fail and
    // the next succeed means changing it in between.
    int result = 0;
    unsigned nextTorrent = 1;

    // The second argument stays out of the recorded line, so a test matches on the user alone.
    int login(const std::string& user, const std::string&) override { calls.push_back("login " + user); return result; }
    void logout(int reason) override { calls.push_back("logout " + std::to_string(reason)); }
    std::string getSubscriptionParam(const std::string& name) override { return get(subscriptionParams, name); }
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
        // The number is used up even when result reports a failure: with the defaults the first
        // download gets 1 and the second 2, whatever result holds.
        n = nextTorrent++;
        return result;
    }
    int suspendTransfer(unsigned n) override { return record("suspendTransfer", n); }
    int resumeTransfer(unsigned n) override { return record("resumeTransfer", n); }
    int cancelTransfer(unsigned n, bool del, const std::string&) override
    {
        // The delete flag shows only in the recorded name: cancelling torrent 3 with it set logs
        // "cancelTransfer+delete 3".
        return record(del ? "cancelTransfer+delete" : "cancelTransfer", n);
    }
    int setPassword(unsigned n, const std::string&) override { return record("setPassword", n); }
    int isPassword(unsigned) override { return result; }
    int getDownloadRate(unsigned, std::uint32_t& r) override { r = 0; return result; }
    int getUploadRate(unsigned, std::uint32_t& r) override { r = 0; return result; }
    long long getTimeRemaining(unsigned) override { return -1; }
    int getNumSeeds(unsigned) override { return 0; }
    std::string getTorrentAttribute(unsigned n, const std::string& name) override { return get(attributes[n], name); }
    int setTorrentDirectory(unsigned n, const std::wstring&) override { return record("setTorrentDirectory", n); }
    void pauseAllTorrents(bool p) override { paused = p; }
    bool allTorrentsPaused() override { return paused; }
    // True only for a URL not yet in the set; adding the same one again returns false and changes
    // nothing.
    bool rssAddFeed(const std::string& url, int) override { return feeds.insert(url).second; }
    void rssCancelFeed(const std::string& url) override { feeds.erase(url); }
    int rssTestFeed(const std::string&, unsigned) override { return result; }
    void saveState() override { calls.push_back("saveState"); }
    void loadState() override { calls.push_back("loadState"); }

private:
    // A missing key reads as an empty string and, unlike operator[], is not added to the map.
    static std::string get(const std::map<std::string, std::string>& m, const std::string& k)
    {
        auto it = m.find(k);
        return it == m.end() ? std::string() : it->second;
    }
    int record(const char* what, unsigned n)
    {
        calls.push_back(std::string(what) + " " + std::to_string(n));
        return result;
    }
};

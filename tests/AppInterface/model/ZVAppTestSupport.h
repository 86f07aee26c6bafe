/*
 * Lets a test run the application model with no engine behind it: the test sets the fake's public
 * fields to choose the facade's answers, acts on the model, then compares the log text exactly.
 * The fake owns the log and the recorder holds only a reference to it, so the fake has to be built
 * first and outlive the recorder. Queries and local attribute writes leave no log line; a test
 * checks those through the maps and counters. The recorder's protected overrides replace the
 * model's own handling, so a test of that handling derives from the recorder and forwards to
 * ZVApp.
 */
#pragma once

// The application model's tests: a recording fake of the facade interface
// and a model whose callbacks write what they were called with to the same
// call log, so a test reads one ordered list of facade calls and callbacks.

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ZVApp.h"
#include "ZVAppCi.h"
#include "ZVCoreMsg.h"

namespace zvtest {

class ZVAppCiFake : public ZVAppCi {
public:
    // Frees only what is still queued. A message taken with getCoreMessage has left the queue and
    // belongs to its taker, so none is freed twice, and the destroyed counter stays untouched
    // here.
    ~ZVAppCiFake() override
    {
        for (ZVCoreMsg* m : queue)
            ZVCoreMsg_destroy(m);
    }

    // Takes ownership of the message, so the caller must not destroy it. It must not be null,
    // because the readers below look at its type.
    void post(ZVCoreMsg* m) { queue.push_back(m); }

    // Leaves the message queued and owned by the fake, so the next get returns the same pointer.
    // On an empty queue *out is not written.
    ZVResult peekCoreMessage(ZVCoreMsg** out) override
    {
        if (queue.empty())
            return ZV_MSG_NOMSG;
        *out = queue.front();
        // The result is the message's own type, so one value tells the caller both that a message
        // is there and how to handle it.
        return static_cast<ZVResult>(queue.front()->type);
    }
    // Hands messages out in the order they were posted and passes ownership to the caller, who
    // gives them back through destroyCoreMessage.
    ZVResult getCoreMessage(ZVCoreMsg** out) override
    {
        if (queue.empty())
            return ZV_MSG_NOMSG;
        *out = queue.front();
        queue.pop_front();
        // Reads the type through *out because the pop has already moved the front on, or left the
        // queue empty.
        return static_cast<ZVResult>((*out)->type);
    }
    // Does not wait: an empty queue counts as a timeout that has already run out. The result then
    // is ZV_ERR_TIMEOUT, not the ZV_MSG_NOMSG of the plain get.
    ZVResult getCoreMessageTimeout(ZVCoreMsg** out, uint32_t) override
    {
        if (queue.empty())
            return ZV_ERR_TIMEOUT;
        return getCoreMessage(out);
    }
    void destroyCoreMessage(ZVCoreMsg* msg) override
    {
        // Counts only messages handed back through the facade, so a test can compare the number
        // with what it posted and find one that was kept.
        ++destroyed;
        ZVCoreMsg_destroy(msg);
    }
    // The cookie is logged as a number, so a test can pass a small integer cast to a pointer: user
    // "u", password "p" and cookie 7 give "login(u,p,7)". The chosen loginResult is only the
    // return value; no login callback follows from here.
    ZVResult login(const std::string& user, const std::string& password, void* cookie) override
    {
        log.push_back("login(" + user + "," + password + "," +
                      std::to_string(reinterpret_cast<uintptr_t>(cookie)) + ")");
        return loginResult;
    }
    void logout(int reason, void* cookie) override
    {
        // Only whether a cookie was given is logged, unlike login, so the text does not depend on
        // an address.
        log.push_back("logout(" + std::to_string(reason) + "," + (cookie ? "cookie" : "null") + ")");
    }
    void pauseAllTorrents(bool pause) override
    {
        // Kept so that allTorrentsPaused answers with the latest state. A test may also set the
        // field directly to start from a paused facade without a log line.
        paused = pause;
        log.push_back(std::string("pauseAllTorrents(") + (pause ? "true" : "false") + ")");
    }
    bool allTorrentsPaused() override { return paused; }
    // Only logs. It does not change the suspended flag in facts, so a test whose model must see a
    // stopped transfer sets that entry itself.
    ZVResult suspendTransfer(uint32_t torrent, bool suspend) override
    {
        log.push_back("suspendTransfer(" + std::to_string(torrent) + "," + (suspend ? "true" : "false") + ")");
        return ZV_OK;
    }
    ZVResult requestSeeds(uint32_t torrent) override
    {
        log.push_back("requestSeeds(" + std::to_string(torrent) + ")");
        return ZV_OK;
    }
    ZVResult resumeTransfer(uint32_t torrent, bool report) override
    {
        // Logged before the result is returned, so a refused resume shows in the log as well. The
        // same holds for setPassword.
        log.push_back("resumeTransfer(" + std::to_string(torrent) + "," + (report ? "true" : "false") + ")");
        return resumeResult;
    }
    // The log order is torrent, file deletion, rate, reason, progress, as in
    // "cancelTransfer(7,false,77,complete,1000)". The torrent's entries in the maps stay, so later
    // queries still find it.
    ZVResult cancelTransfer(uint32_t torrent, bool deleteFiles, int32_t rate, const std::string& reason,
                            int32_t progress) override
    {
        log.push_back("cancelTransfer(" + std::to_string(torrent) + "," + (deleteFiles ? "true" : "false") + "," +
                      std::to_string(rate) + "," + reason + "," + std::to_string(progress) + ")");
        return ZV_OK;
    }
    ZVResult setTorrentDirectory(uint32_t torrent, const boost::filesystem::wpath& folder) override
    {
        log.push_back("setTorrentDirectory(" + std::to_string(torrent) + "," + folder.string() + ")");
        return ZV_OK;
    }
    ZVResult setPassword(uint32_t torrent, const std::string& password) override
    {
        log.push_back("setPassword(" + std::to_string(torrent) + "," + password + ")");
        return passwordResult;
    }
    // A torrent without an entry gives false and leaves *out alone; an entry with an empty list
    // gives true. The two cases differ for the caller.
    bool getTorrentFiles(uint32_t torrent, std::vector<ZVFileInfo>* out) override
    {
        auto it = files.find(torrent);
        if (it == files.end())
            return false;
        *out = it->second;
        return true;
    }
    // This rate, the upload rate and the purge flag are one value for every torrent; the torrent
    // number is ignored.
    uint32_t getDownloadRate(uint32_t) override { return downloadRate; }
    uint32_t getUploadRate(uint32_t) override { return uploadRate; }
    bool getPurgeOnExpiry(uint32_t) override { return purgeOnExpiry; }
    bool hasCdnSource(uint32_t torrent) override { return cdnSources.count(torrent) != 0; }
    ZVResult setTorrentAttribute(uint32_t torrent, const std::string& name, const char* data, int length) override
    {
        // Built from the given length, not up to the first zero byte, so a terminator that the
        // caller counted in is stored too. The length must not be negative, as the cast would turn
        // it into a huge size.
        std::string value(data, static_cast<size_t>(length));
        attributes[std::make_pair(torrent, name)] = value;
        // The log text stops at the first zero byte, and a final zero byte is written out as a
        // backslash and a 0. The data "1" with length 2 logs 1\0, with length 1 just 1. Bytes
        // after an inner zero are found only in the attributes map. The size test keeps back() off
        // an empty value.
        log.push_back("setTorrentAttribute(" + std::to_string(torrent) + "," + name + "," +
                      std::string(value.c_str()) + (value.size() && value.back() == '\0' ? "\\0" : "") + ")");
        return ZV_OK;
    }
    // Keeps ASCII and turns each other wchar_t into one question mark, so the log compares the
    // same in any locale. A four-letter word whose last letter is accented keeps three letters and
    // ends in "?".
    static std::string narrowText(const std::wstring& w)
    {
        std::string out;
        for (wchar_t c : w)
            out += c < 0x80 ? static_cast<char>(c) : '?';
        return out;
    }
    // Each pair ends with a semicolon, the last one too: a=1 and b=2 give "a=1;b=2;", and no
    // fields give an empty string.
    static std::string fieldsText(const MailFields& fields)
    {
        std::string out;
        for (const auto& f : fields)
            out += f.first + "=" + f.second + ";";
        return out;
    }
    ZVResult uploadZelvoFile(uint32_t torrent, void* cookie) override
    {
        log.push_back("uploadZelvoFile(" + std::to_string(torrent) + "," +
                      std::to_string(reinterpret_cast<uintptr_t>(cookie)) + ")");
        return ZV_OK;
    }
    ZVResult uploadZelvoFileAndEmail(uint32_t torrent, const std::wstring& from, const std::wstring& to,
                                     const std::wstring& subject, const std::wstring& body,
                                     const std::wstring& attachment, bool copyToSender, bool forwarded,
                                     const MailFields& fields, void* cookie) override
    {
        // The parts are split by bars, so commas in a subject or body do not blur them. An empty
        // part leaves two bars side by side: "5|a|b|s|t||cc|-|k=v;|9" is a mail without
        // attachment, copied to the sender, not forwarded, with cookie 9.
        log.push_back("uploadZelvoFileAndEmail(" + std::to_string(torrent) + "|" + narrowText(from) + "|" +
                      narrowText(to) + "|" + narrowText(subject) + "|" + narrowText(body) + "|" +
                      narrowText(attachment) + "|" + (copyToSender ? "cc" : "-") + "|" + (forwarded ? "fw" : "-") +
                      "|" + fieldsText(fields) + "|" + std::to_string(reinterpret_cast<uintptr_t>(cookie)) + ")");
        return ZV_OK;
    }
    ZVResult forwardAndEmailTorrent(uint32_t torrent, const std::wstring& from, const std::wstring& to,
                                    const std::wstring& subject, const std::wstring& body, bool copyToSender,
                                    const MailFields& fields, void* cookie) override
    {
        // Eight parts, against ten for the upload with mail: there is no attachment and no
        // forwarded mark, so an expected text cannot be shared between the two.
        log.push_back("forwardAndEmailTorrent(" + std::to_string(torrent) + "|" + narrowText(from) + "|" +
                      narrowText(to) + "|" + narrowText(subject) + "|" + narrowText(body) + "|" +
                      (copyToSender ? "cc" : "-") + "|" + fieldsText(fields) + "|" +
                      std::to_string(reinterpret_cast<uintptr_t>(cookie)) + ")");
        return ZV_OK;
    }
    bool getTorrentHash(uint32_t torrent, ZVTorrentHash* hash) override
    {
        // Counted before the lookup, so a query for an unknown torrent counts as well.
        ++hashQueries;
        auto it = hashes.find(torrent);
        if (it == hashes.end())
            return false;
        *hash = it->second;
        return true;
    }
    // Reads the map that setTorrentAttribute fills, so the model gets back the exact bytes it
    // wrote, a stored terminator included. A test can also fill the map beforehand.
    bool getTorrentAttribute(uint32_t torrent, const std::string& name, std::string* out) override
    {
        auto it = attributes.find(std::make_pair(torrent, name));
        if (it == attributes.end())
            return false;
        *out = it->second;
        return true;
    }
    ZVResult setLocalTorrentAttribute(uint32_t torrent, const std::string& name, const char* data,
                                      int length) override
    {
        // A refused write stores nothing and keeps the earlier value. Neither outcome is logged; a
        // test looks into localAttributes.
        if (refuseLocal)
            return ZV_ERR_UNRECOGNIZED_TORRENT;
        localAttributes[std::make_pair(torrent, name)] = std::string(data, static_cast<size_t>(length));
        return ZV_OK;
    }
    // Local attributes have their own map, so a name set through setTorrentAttribute is not found
    // here, nor the other way round.
    bool getLocalTorrentAttribute(uint32_t torrent, const std::string& name, std::string* out) override
    {
        auto it = localAttributes.find(std::make_pair(torrent, name));
        if (it == localAttributes.end())
            return false;
        *out = it->second;
        return true;
    }
    // Belongs to no torrent, and refuseLocal does not affect it.
    ZVResult setLocalAttribute(const std::string& name, const char* data, int length) override
    {
        globalAttributes[name] = std::string(data, static_cast<size_t>(length));
        return ZV_OK;
    }
    void saveState() override { log.push_back("saveState()"); }
    // No entry means that the facade does not know the transfer. Writing a test value with
    // facts[n] creates the entry, so even setting a flag to false makes transfer n known.
    bool getTransferFacts(uint32_t torrent, TransferFacts* out) override
    {
        auto it = facts.find(torrent);
        if (it == facts.end())
            return false;
        *out = it->second;
        return true;
    }
    int32_t rssGetFeedFifo(const std::string& url) override
    {
        auto it = fifos.find(url);
        // An unknown feed gives -1, which keeps it apart from a stored 0.
        return it == fifos.end() ? -1 : it->second;
    }
    // Not logged, so a test that expects no query gives a value that would show: with 999 here and
    // 800 in the tick, a row at 800 proves that the tick was used.
    uint32_t getPctAvailableOnPeers(uint32_t) override { return availableOnPeers; }
    int32_t getReportedDownloadPerMille(uint32_t torrent) override
    {
        auto it = reportedDownload.find(torrent);
        return it == reportedDownload.end() ? -1 : it->second;
    }

    // The recorder appends to this same vector, so the lines stand in true call order. Tests
    // usually clear it after their setup, since adding records may log too.
    std::vector<std::string> log;
    // What the engine counted of a download, ahead of its queued reports.
    std::map<uint32_t, int32_t> reportedDownload;
    std::deque<ZVCoreMsg*> queue;
    int destroyed = 0;
    bool paused = false;
    bool refuseLocal = false;
    uint32_t downloadRate = 0;
    ZVResult passwordResult = ZV_OK;
    ZVResult resumeResult = ZV_OK;
    std::map<uint32_t, std::vector<ZVFileInfo> > files;
    uint32_t uploadRate = 0;
    bool purgeOnExpiry = false;
    std::set<uint32_t> cdnSources;
    ZVResult loginResult = ZV_OK;
    std::map<uint32_t, ZVTorrentHash> hashes;
    std::size_t hashQueries = 0;  // getTorrentHash calls, to show how often a route asks
    std::map<std::pair<uint32_t, std::string>, std::string> attributes;
    std::map<std::pair<uint32_t, std::string>, std::string> localAttributes;
    std::map<std::string, std::string> globalAttributes;
    std::map<uint32_t, TransferFacts> facts;
    std::map<std::string, int32_t> fifos;
    uint32_t availableOnPeers = 0;
};

// Names a record as torrent/record, so 3/1 and 3/2 are two records of torrent 3. A null record
// gives "null", so a callback without a record can be logged as well.
inline std::string recordName(const ZVTransferState* t)
{
    return t == nullptr ? std::string("null") : std::to_string(t->m_torrentNumber) + "/" + std::to_string(t->m_transferId);
}

// Every callback writes its name and arguments to the log it was given.
class ZVAppRecorder : public ZVApp {
public:
    // Binds the caller's vector without copying it, so it must live as long as callbacks can come.
    // The model itself starts with an empty path.
    explicit ZVAppRecorder(std::vector<std::string>& log) : ZVApp(boost::filesystem::wpath()), m_log(log) {}

    bool soapEmail = true;

    void OnProxyError(unsigned code) override { add("OnProxyError(" + std::to_string(code) + ")"); }
    void OnEmailFail(ZVTransferState* t) override { add("OnEmailFail(" + recordName(t) + ")"); }
    void OnExpiredTorrent(ZVTransferState* t) override { add("OnExpiredTorrent(" + recordName(t) + ")"); }
    // The three flags are left out of the text; a test that depends on them has to override this
    // again.
    void OnCanceledTorrent(ZVTransferState* t, bool, bool, bool) override
    {
        add("OnCanceledTorrent(" + recordName(t) + ")");
    }
    void OnBlacklistTorrent(ZVTransferState* t) override { add("OnBlacklistTorrent(" + recordName(t) + ")"); }
    void OnFileNameConflict(ZVTransferState* t, bool bad) override
    {
        add("OnFileNameConflict(" + recordName(t) + "," + (bad ? "true" : "false") + ")");
    }
    void OnPackageError(ZVTransferState* t) override { add("OnPackageError(" + recordName(t) + ")"); }
    void OnCoreError(ZVTransferState* t, ZVResult r) override
    {
        // The result is logged as its number, so ZV_ERR_TRACKER for record 2/1 reads
        // "OnCoreError(2/1,-10110)".
        add("OnCoreError(" + recordName(t) + "," + std::to_string(r) + ")");
    }
    void OnDisplayError(unsigned code) override { add("OnDisplayError(" + std::to_string(code) + ")"); }
    void OnUpgrade07User() override { add("OnUpgrade07User()"); }
    void OnProfileUpdated() override { add("OnProfileUpdated()"); }
    void OnUpgradeAvailable() override { add("OnUpgradeAvailable()"); }
    void OnIPUpdate() override { add("OnIPUpdate()"); }
    void OnPackageComplete(ZVTransferState* t) override { add("OnPackageComplete(" + recordName(t) + ")"); }
    void OnUpdateViews(unsigned torNo, UpdateViewType type) override
    {
        add("OnUpdateViews(" + std::to_string(torNo) + "," + std::to_string(type) + ")");
    }
    void OnTransfersChanged(const std::vector<uint32_t>& torNos) override
    {
        std::string list;
        // Keeps the order it was given and puts commas only between numbers: 5 and 6 give "5,6",
        // and an empty list gives empty brackets.
        for (uint32_t n : torNos)
            list += (list.empty() ? "" : ",") + std::to_string(n);
        add("OnTransfersChanged(" + list + ")");
    }
    // The flag behind the pointer is left as it came, so this recorder stops no download. A
    // derived class can set it to true to veto the start.
    void OnDownloadStarted(ZVTransferState* t, bool*) override { add("OnDownloadStarted(" + recordName(t) + ")"); }
    void OnDownloadComplete(ZVTransferState* t) override { add("OnDownloadComplete(" + recordName(t) + ")"); }
    void OnUploadStarted(ZVTransferState* t) override { add("OnUploadStarted(" + recordName(t) + ")"); }
    bool CCSelfOnEmails() override { return false; }
    bool UseSoapEmail() override { return soapEmail; }
    void OnLoginSuccessful() override { add("OnLoginSuccessful()"); }
    void OnLoginFailed(ZVResult r) override { add("OnLoginFailed(" + std::to_string(r) + ")"); }
    void OnDisconnected(ZVResult r) override { add("OnDisconnected(" + std::to_string(r) + ")"); }
    void OnCancelLogin() override { add("OnCancelLogin()"); }
    void OnLogout() override { add("OnLogout()"); }
    void OnUnknownAttributeVersion(unsigned torNo) override
    {
        add("OnUnknownAttributeVersion(" + std::to_string(torNo) + ")");
    }
    void OnRssUpdate(const boost::filesystem::wpath&, const std::wstring&, const char*, const char*, const char*,
                     bool) override
    {
        add("OnRssUpdate()");
    }
    void OnConnectiveityTest(int result) override { add("OnConnectiveityTest(" + std::to_string(result) + ")"); }
    void OnFailedBugReport() override { add("OnFailedBugReport()"); }
    void OnAllTorrentsStarted() override { add("OnAllTorrentsStarted()"); }
    void OnRssItemFailed(const char* a, const std::wstring& b, const char* c) override
    {
        // Null pointers are replaced before the text is built, since a std::string made from a
        // null pointer is undefined behaviour. The wide text is cut to char one by one, without
        // the question marks of narrowText, so it suits ASCII only.
        add(std::string("OnRssItemFailed(") + (a ? a : "null") + "," + std::string(b.begin(), b.end()) + "," +
            (c ? c : "null") + ")");
    }
    // The output pointers are not written, so the caller goes on with the values it put there.
    void OnRestLoadPackage(const std::vector<char>&, const std::string&, bool, const boost::filesystem::wpath&,
                           const std::string&, ZVTransferState**, ZVResult*, unsigned*) override
    {
        add("OnRestLoadPackage()");
    }
    void OnRestOpenPackage(uint64_t, ZVTransferState*, bool, const std::string&, const std::string&) override
    {
        add("OnRestOpenPackage()");
    }
    void OnRestSubscribe(uint64_t, const std::string&, const std::string&, const std::string&) override
    {
        add("OnRestSubscribe()");
    }
    void OnRestShutdown() override { add("OnRestShutdown()"); }
    void OnUpdateRSSQueue() override { add("OnUpdateRSSQueue()"); }
    void OnTick() override { add("OnTick()"); }
    // Overriding one overload hides the base class's others of that name, which the using line
    // brings back for callers.
    boost::filesystem::wpath GetManagedPath(ZVTransferState*) override { return boost::filesystem::wpath(); }
    using ZVApp::GetManagedPath;

protected:
    // Does not call ZVApp, so no record changes: the line proves only that the model passed the
    // event on, and with which values. The handlers below work the same way.
    void UpdateTransferPercent(uint32_t torNo, int32_t value, int download) override
    {
        add("UpdateTransferPercent(" + std::to_string(torNo) + "," + std::to_string(value) + "," +
            std::to_string(download) + ")");
    }
    void UpdatePackagePercent(uint32_t torNo, int32_t value) override
    {
        add("UpdatePackagePercent(" + std::to_string(torNo) + "," + std::to_string(value) + ")");
    }
    void RestartTorrent(uint32_t torNo) override { add("RestartTorrent(" + std::to_string(torNo) + ")"); }
    void RestartActiveTorrents() override { add("RestartActiveTorrents()"); }
    void CoreError(uint32_t torNo, ZVResult r) override
    {
        add("CoreError(" + std::to_string(torNo) + "," + std::to_string(r) + ")");
    }
    void DuplicateTorrent(uint32_t torNo, int32_t existing) override
    {
        add("DuplicateTorrent(" + std::to_string(torNo) + "," + std::to_string(existing) + ")");
    }
    void PurgeTorrent(uint32_t torNo) override { add("PurgeTorrent(" + std::to_string(torNo) + ")"); }
    void ZoneInvalidKey(uint32_t torNo) override { add("ZoneInvalidKey(" + std::to_string(torNo) + ")"); }
    void ZoneNeedsAuth(uint32_t torNo, const std::string& url) override
    {
        add("ZoneNeedsAuth(" + std::to_string(torNo) + "," + url + ")");
    }
    void MustRunP2P(uint32_t torNo) override { add("MustRunP2P(" + std::to_string(torNo) + ")"); }
    void ExpiredTorrent(uint32_t torNo) override { add("ExpiredTorrent(" + std::to_string(torNo) + ")"); }
    void CanceledTorrent(uint32_t torNo) override { add("CanceledTorrent(" + std::to_string(torNo) + ")"); }
    void BlacklistTorrent(uint32_t torNo) override { add("BlacklistTorrent(" + std::to_string(torNo) + ")"); }
    void FileNameConflict(uint32_t torNo, bool bad) override
    {
        add("FileNameConflict(" + std::to_string(torNo) + "," + (bad ? "true" : "false") + ")");
    }
    // Both the item and its URL may be null; the test checks the item first and logs "null" for
    // either.
    void NewRssItem(XMPPRssNewZelvoParams* p) override
    {
        add(std::string("NewRssItem(") + (p && p->givenUrl ? p->givenUrl : "null") + ")");
    }
    // Stands in for the model's mail step, so no facade mail call follows from it. The two flags
    // are not logged.
    void SendEmail(ZVTransferState* t, bool, bool) override { add("SendEmail(" + recordName(t) + ")"); }
    // The request is neither logged nor touched; only the result and the two texts are, with null
    // texts written as "null".
    void HandleJoinZoneResult(ZVResult r, ZVAppZoneRequest*, const char* a, const char* k) override
    {
        add("HandleJoinZoneResult(" + std::to_string(r) + "," + (a ? a : "null") + "," + (k ? k : "null") + ")");
    }
    void HandleLeaveZoneResult(ZVResult r, ZVAppZoneRequest*) override
    {
        add("HandleLeaveZoneResult(" + std::to_string(r) + ")");
    }

private:
    void add(const std::string& s) { m_log.push_back(s); }
    std::vector<std::string>& m_log;
};

} // namespace zvtest

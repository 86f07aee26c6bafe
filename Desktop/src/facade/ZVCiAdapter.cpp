/*
 * Carries the desktop shell's engine calls to one ZVCi object and translates between the two
 * sides: wide strings become boost paths, and the facade's buffers, status objects and feeds
 * become strings and records for the shell. Results travel back as the facade's own int codes,
 * while GUID and system-profile requests run the other way, into closures the shell supplied. The
 * adapter keeps little state: a flag that loadState sets and shutdown clears, the profile filler,
 * and a process-wide GUID slot. A useful order is to install the callbacks, initialize and then
 * load the state; the destructor withdraws the callbacks that this adapter installed.
 */
#include "ZVCiAdapter.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include <boost/filesystem/path.hpp>

#include "ZVBuf.h"
#include "ZVCi.h"
#include "ZVCiAdapterWorkerCall.h"
#include "ZVCiChannels.h"
#include "ZVCiRequests.h"
#include "ZVCiStateStore.h"
#include "ZVLog.h"
#include "ZVProfile.h"
#include "ZVRssFeed.h"
#include "ZVRssSystem.h"
#include "ZVTorrentStatus.h"

namespace {

// The facade takes a plain function for its GUID maker; the shell's maker
// is a closure, kept here for the trampoline. One facade per process, so
// one slot.
std::function<std::string()>& guidSlot()
{
    // Built on the first call, so the slot is ready even when another static object's constructor
    // asks for it.
    static std::function<std::string()> slot;
    return slot;
}

std::string guidTrampoline()
{
    const std::function<std::string()>& f = guidSlot();
    // Calling an empty std::function would throw std::bad_function_call, so an empty slot falls
    // back to the default maker. That covers both a shell that passed an empty closure and a call
    // arriving after the adapter's destructor emptied the slot.
    return f ? f() : defaultGuidCallback();
}

// The facade takes lengths as int. A plain cast of 3,000,000,000 would typically turn negative;
// here it becomes 2,147,483,647, so only that many bytes of the value are announced.
int lengthOf(const std::string& s) { return s.size() > INT_MAX ? INT_MAX : static_cast<int>(s.size()); }

// Copies by length and not up to a terminator, so zero bytes inside a value survive. A null buffer
// reads as an empty string, which callers cannot tell from an empty value.
std::string copyOut(const ZVBuf* buf) { return buf == nullptr ? std::string() : std::string(buf->data, buf->length); }

// Used for a single lookup and for the whole list, so both describe a feed alike. The record's url
// is the given address, kept apart from the feed's link, and keep is the figure that
// rssSetFeedOptions writes through setFifo.
ZVCiFeedRecord adapterFeedRecord(const ZVRssFeed& feed)
{
    ZVCiFeedRecord r;
    r.title = feed.getTitle();
    r.url = feed.getGivenUrl();
    r.link = feed.getLink();
    r.subscribed = feed.isSubscribed();
    r.autoDownload = feed.getAutodownload();
    r.keep = feed.getFifo();
    r.updateInterval = feed.getUpdateInterval();
    r.saveFolder = feed.getSaveDir();
    return r;
}

// A received package's record keeps no name of its own: a package of
// several files holds them in its one folder, which is its name.
std::wstring adapterFolderOfFiles(const ZVTorrentStatus& ts)
{
    // With fewer than two files no folder is derived, and the package name stays empty.
    if (ts.m_files.size() < 2)
        return std::wstring();
    // An empty folder means that no file has been looked at yet. This works because a name
    // starting with a slash is refused below, so a first part that was accepted has at least one
    // character.
    std::wstring folder;
    for (const auto& f : ts.m_files) {
        if (!f)
            return std::wstring();
        const std::wstring name = f->m_relName.wstring();
        const std::size_t slash = name.find(L'/');
        // Every file must lie in a folder: "a.jpg" has no slash and "/a.jpg" has nothing before
        // it, and either one ends the search without a name.
        if (slash == std::wstring::npos || slash == 0)
            return std::wstring();
        const std::wstring first = name.substr(0, slash);
        // All files must share the first part. "Trip/a.jpg" and "Trip/sub/b.jpg" give "Trip",
        // while "Trip/a.jpg" and "Other/b.jpg" give an empty name.
        if (!folder.empty() && first != folder)
            return std::wstring();
        folder = first;
    }
    return folder;
}

// A figure the facade answers through a pointer: 0 unless it answered ZV_OK.
template <class Get>
int adapterFigure(std::uint32_t& out, Get get)
{
    unsigned int v = 0;
    // The code is returned unchanged next to the figure, so a caller can tell a real 0 from a
    // failure. The figure goes through a local first, so whatever a failing call wrote there does
    // not reach the caller.
    const ZVResult result = get(&v);
    out = result == ZV_OK ? v : 0;
    return result;
}

// Seconds as the facade's milliseconds, without overflowing.
uint32_t adapterMs(unsigned seconds) { return seconds > UINT32_MAX / 1000 ? UINT32_MAX : seconds * 1000; }

// The shell's facade calls over the running client's facade (see the
// header); each call is written where it forwards.
class ZVCiAdapter : public ZVCiCalls {
public:
    // The pointer is stored without a check and must not be null. The GUID flag starts false, so
    // an adapter that never installed a maker leaves the facade's maker alone when it goes.
    explicit ZVCiAdapter(ZVCi* ci) : m_ci(ci), m_ownsGuid(false) {}
    ~ZVCiAdapter() override
    {
        // The facade may outlive this adapter: it must not call into a maker
        // that is gone.
        if (m_ownsGuid) {
            // The facade is given null before the slot is emptied. In the other order, a GUID
            // requested between the two steps would come from the default maker while the
            // trampoline was still installed.
            m_ci->setGuidCallback(nullptr);
            guidSlot() = nullptr;
        }
        // The filler is non-empty only while this adapter has a profile callback installed, so it
        // doubles as the ownership mark that m_ownsGuid is for the GUID maker.
        if (m_profile)
            m_ci->setProfileCallback(ZVCi::ProfileCallback());
    }

    int initialize(const std::wstring& dataFolder, std::uint16_t peerPort, std::uint16_t localPort,
                   const std::string& nodeId) override
    {
        // Starting does not restore the saved transfers. On a new adapter, or after shutdown,
        // isStateLoaded keeps answering false until loadState has run.
        return m_ci->initialize(boost::filesystem::wpath(dataFolder), peerPort, localPort, nodeId);
    }

    void shutdown() override
    {
        m_ci->shutdown();
        // Without this reset, a second start would count as loaded because of the first one, as
        // isRunning would be true again.
        m_stateLoaded = false;
    }

    void useOldEmail(bool old) override { m_ci->useOldEmail(old); }

    void setGuidCallback(std::function<std::string()> guid) override
    {
        // The slot is filled before the facade receives the trampoline, so a GUID requested
        // straight away already comes from the shell's maker.
        guidSlot() = std::move(guid);
        m_ci->setGuidCallback(&guidTrampoline);
        m_ownsGuid = true;
    }

    void setProfileCallback(std::function<void(ZVCiSystemProfile&)> fill) override
    {
        m_profile = std::move(fill);
        // An empty filler withdraws the callback. The member is then empty as well, so the
        // destructor does not withdraw it a second time.
        if (!m_profile) {
            m_ci->setProfileCallback(ZVCi::ProfileCallback());
            return;
        }
        // The closure is copied into the facade's callback: it needs nothing
        // of the adapter, which may go first.
        const std::function<void(ZVCiSystemProfile&)> shell = m_profile;
        m_ci->setProfileCallback([shell](ZVProfile* profile) {
            if (profile == nullptr)
                return;
            // Each call fills a fresh local record and then copies it over field by field, so
            // nothing is carried over from an earlier call.
            ZVCiSystemProfile s;
            shell(s);
            profile->osName = s.os;
            profile->extraSystemText = "40";
            profile->osVersion = s.osVersion;
            // Bytes become units of 1,048,576: 5,368,709,120 free bytes give 5120. The memory size
            // below is not shifted and stays in bytes, so the two fields must not be compared
            // directly.
            profile->freeStorage = static_cast<int64_t>(s.freeDiskBytes >> 20);
            ZVProfile::setText(profile->cpuModel, s.cpuType.c_str());
            // The shell's figure can be wider than the 32-bit field, so it is capped at the
            // maximum and does not wrap round to a small number.
            profile->cpuSpeed = s.cpuMHz > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(s.cpuMHz);
            profile->totalMemory = static_cast<int64_t>(s.ramBytes);
        });
    }

    // Both conditions are needed: the flag follows only this adapter's loadState and shutdown,
    // while the facade is not owned and may have been stopped by someone else.
    bool isStateLoaded() override { return m_stateLoaded && m_ci->isRunning(); }

    // This is a static setter, so the address is not tied to the ZVCi object that this adapter
    // holds.
    void setBugReportAddress(const std::string& address) override { ZVCiRequests::setBugReportUrl(address); }

    std::string damagedSaveFile() override { return m_ci->stateStore().damagedSaveFile().string(); }

    // The session runs in the facade: the answer comes back as an event.
    int login(const std::string& user, const std::string& password) override
    {
        // A stopped facade is reported here at once, since the call below returns nothing that is
        // checked. ZV_OK therefore means only that the request was handed over; a wrong password
        // does not show in this result.
        if (!m_ci->isRunning())
            return ZV_ERR_ZVCI_STOPPED;
        m_ci->login(user, password, nullptr);
        return ZV_OK;
    }

    void logout(int reason) override
    {
        // On a stopped facade this does nothing, and the caller is not told.
        if (m_ci->isRunning())
            m_ci->logout(reason, nullptr);
    }

    std::string getSubscriptionParam(const std::string& name) override
    {
        // The returned text is the caller's to release with free, so it is copied before that.
        // Null reads as an empty string, which makes a missing parameter look the same as an empty
        // one.
        char* value = m_ci->getSubscriptionParam(name);
        if (value == nullptr)
            return std::string();
        const std::string out(value);
        std::free(value);
        return out;
    }

    std::string getServiceAddress(const std::string& serviceName) override
    {
        return m_ci->getServiceAddress(serviceName);
    }

    bool isLatestBuild() override { return ZVCi_isLatestBuild(m_ci); }

    void checkUpgradeAvailable() override { m_ci->checkUpgradeAvailable(); }

    void setBaseAddress(const std::string& address) override { m_ci->setBaseAddress(address); }

    void setProxy(const std::string& host, std::uint16_t port, const std::string& user,
                  const std::string& password) override
    {
        // An empty user is no credentials, as the preferences store it.
        const bool credentials = !user.empty();
        // An empty host is passed as null. The password counts only together with a user: with an
        // empty user and the password "x", the facade gets null for both. The pointers lead into
        // the arguments and are guaranteed only for the length of this call.
        m_ci->setProxy(host.empty() ? nullptr : host.c_str(), port, credentials ? user.c_str() : nullptr,
                       credentials ? password.c_str() : nullptr);
    }

    void setUseSsl(bool on) override { m_ci->setUseSsl(on); }

    void setMaxUlRate(std::uint32_t bytesPerSecond) override { m_ci->setMaxUlRate(bytesPerSecond); }

    // An empty email is passed as null, so the facade sees no address instead of a blank one.
    int postBugReport(const std::wstring& summary, const std::wstring& description, const std::string& email,
                      std::uint32_t category, bool withSystemInfo, const std::wstring& attachment) override
    {
        // The logs go with the system information; the facade redacts them.
        // The outcome comes later as the facade's bug-report result.
        return m_ci->postBugReport(summary, description, email.empty() ? nullptr : email.c_str(), category,
                                   withSystemInfo, "MAC", boost::filesystem::wpath(attachment), false, nullptr);
    }

    // The shell's downloads start held: the application model starts them
    // into their folder once it has their record.
    int startDownload(const std::wstring& packageFile, const std::string& type, bool p2p,
                      unsigned& torrentNumber) override
    {
        uint32_t n = 0;
        const ZVResult result =
            m_ci->startDownload(boost::filesystem::wpath(packageFile), boost::filesystem::wpath(), &n, true, type, p2p);
        // The number is also passed on with the duplicate code, so the caller gets the code
        // together with the number the facade gave for it. Any other failure yields 0, whatever
        // the call left in n.
        torrentNumber = result == ZV_OK || result == ZV_ERR_DUPLICATE_TORRENT ? n : 0;
        return result;
    }

    int suspendTransfer(unsigned torrentNumber) override { return m_ci->suspendTransfer(torrentNumber, true); }

    int resumeTransfer(unsigned torrentNumber) override { return m_ci->resumeTransfer(torrentNumber, true); }

    // No rate or progress goes with the shell's cancels.
    int cancelTransfer(unsigned torrentNumber, bool deleteFiles, const std::string& reason) override
    {
        return m_ci->cancelTransfer(torrentNumber, deleteFiles, -1, reason, -1);
    }

    int setPassword(unsigned torrentNumber, const std::string& password) override
    {
        return m_ci->setPassword(torrentNumber, password.c_str());
    }

    int isPassword(unsigned torrentNumber) override { return m_ci->isPassword(torrentNumber); }

    int getDownloadRate(unsigned torrentNumber, std::uint32_t& rate) override
    {
        return adapterFigure(rate, [&](unsigned int* v) { return m_ci->getDownloadRate(torrentNumber, v); });
    }

    int getUploadRate(unsigned torrentNumber, std::uint32_t& rate) override
    {
        return adapterFigure(rate, [&](unsigned int* v) { return m_ci->getUploadRate(torrentNumber, v); });
    }

    long long getTimeRemaining(unsigned torrentNumber) override { return m_ci->getTimeRemaining(torrentNumber); }

    int getNumSeeds(unsigned torrentNumber) override { return m_ci->getNumSeeds(torrentNumber); }

    std::string getTorrentAttribute(unsigned torrentNumber, const std::string& name) override
    {
        // A text attribute of a package carries its terminating NUL; the shell
        // compares and shows it as text.
        std::string value = copyOut(m_ci->getTorrentAttribute(torrentNumber, name));
        // One trailing zero is dropped and inner ones stay: the four bytes of "abc" with its
        // terminator become "abc". With the terminator left in, a comparison with "abc" would
        // fail, as std::string counts that byte.
        if (!value.empty() && value.back() == '\0')
            value.pop_back();
        return value;
    }

    int setTorrentAttribute(unsigned torrentNumber, const std::string& name, const std::string& value) override
    {
        // Pointer and length go together, so zero bytes inside the value are passed on, and no
        // terminator is counted in the length.
        return m_ci->setTorrentAttribute(torrentNumber, name, value.data(), lengthOf(value));
    }

    int forceTorrentAttribute(unsigned torrentNumber, const std::string& name, const std::string& value) override
    {
        return m_ci->forceTorrentAttribute(torrentNumber, name, value.data(), lengthOf(value));
    }

    int setLocalTorrentAttribute(unsigned torrentNumber, const std::string& name, const std::string& value) override
    {
        return m_ci->setLocalTorrentAttribute(torrentNumber, name, value.data(), lengthOf(value));
    }

    bool getTorrentStatus(unsigned torrentNumber, ZVCiTransferRecord& record) override
    {
        ZVTorrentStatus* ts = m_ci->getTorrentStatus(torrentNumber);
        if (ts == nullptr)
            return false;
        // The answer is built in a local record and moved out only at the end, so the caller's
        // record stays as it was when the facade has no status for the number.
        ZVCiTransferRecord r;
        // These are the raw bytes of the hash, exactly SIZE of them, and not printable hex. Zero
        // bytes may occur among them, so the string must be handled by its length.
        r.infoHash.assign(reinterpret_cast<const char*>(ts->m_hash.data()), ZVTorrentHash::SIZE);
        r.totalSize = static_cast<std::int64_t>(ts->m_totalLength);
        r.description = ts->m_comment;
        // The folder shared by the files stands in only when the status has no name. The result
        // can still be empty, for example for a single file.
        r.packageName = ts->m_packageName.empty() ? adapterFolderOfFiles(*ts) : ts->m_packageName;
        r.userFile = ts->m_userFile.wstring();
        r.destination = ts->m_dstDir.wstring();
        for (const auto& f : ts->m_files) {
            // Empty entries are left out, so the record may list fewer files than the status does,
            // and positions in the two lists need not match.
            if (f)
                r.files.push_back(ZVCiPackageFile{f->m_relName.wstring(), f->m_srcPath.wstring(), f->m_size});
        }
        r.bitTorrent = ts->m_isBitTorrent;
        r.state = static_cast<int>(ts->m_state);
        r.suspended = ts->m_suspend;
        r.lastError = ts->m_error;
        r.engineId = ts->getCoreId();
        r.tracker = ts->m_tracker;
        r.token = ts->m_token;
        r.relFile = ts->m_relFile.string();
        r.cdn = ts->m_cdn;
        r.packageId = ts->getPackageId();
        r.purgeOnExpiry = ts->m_purgeOnExp;
        r.shareable = ts->m_shareable;
        r.startedOnce = ts->m_startedOnce;
        r.completed = ts->m_completed;
        r.bannerType = ts->m_bannerType;
        r.bannerUrl = ts->m_bannerUrl;
        r.creationDate = ts->m_creationDate;
        // A zero or negative time becomes 0. Cast directly, -1 would turn into
        // 18,446,744,073,709,551,615, an expiry in the remotest future.
        r.expireAt = ts->m_expireAt > 0 ? static_cast<std::uint64_t>(ts->m_expireAt) : 0;
        r.downloadsToExpiry = ts->m_downToExp;
        r.playsToExpiry = ts->m_playToExp;
        r.zoneId = ts->getZoneId();
        r.liveStream = ts->liveStream();
        r.missingFiles = ts->missingFiles();
        record = std::move(r);
        return true;
    }

    int getTorrentVersion(unsigned torrentNumber) override
    {
        return static_cast<int>(m_ci->getTorrentVersion(torrentNumber));
    }

    std::string getTorrentKey(unsigned torrentNumber) override
    {
        // A stopped facade leaves both untouched.
        char* data = nullptr;
        int length = 0;
        m_ci->getTorrentKey(torrentNumber, &data, &length);
        // The length is checked before the cast, because a negative int turned into size_t would
        // ask for an enormous copy. The key is taken by length, so zero bytes in it are kept.
        return data == nullptr || length <= 0 ? std::string() : std::string(data, static_cast<size_t>(length));
    }

    int getPctAvailableOnPeers(unsigned torrentNumber, std::uint32_t& perMille) override
    {
        return adapterFigure(perMille, [&](unsigned int* v) { return m_ci->getPctAvailableOnPeers(torrentNumber, v); });
    }

    int getNumberDownloads(unsigned torrentNumber, std::uint32_t& count) override
    {
        return adapterFigure(count, [&](unsigned int* v) { return m_ci->getNumberDownloads(torrentNumber, v); });
    }

    int openTransfer(unsigned torrentNumber) override { return m_ci->openTransfer(torrentNumber, nullptr); }

    int getPopupAdPercent() override { return m_ci->getPopupAdPercent(); }

    int createZelvoFile(const std::wstring& description, const std::wstring& packageFile,
                        const std::wstring& packageName, unsigned& torrentNumber) override
    {
        uint32_t n = 0;
        const ZVResult result =
            m_ci->createZelvoFile(description, boost::filesystem::wpath(packageFile), packageName, &n, std::string());
        // Unlike startDownload, only ZV_OK passes a number on. It is the number that
        // addToZelvoFile then needs to put files into the new package.
        torrentNumber = result == ZV_OK ? n : 0;
        return result;
    }

    int addToZelvoFile(const std::wstring& fullPath, const std::wstring& pathInPackage, unsigned torrentNumber) override
    {
        return m_ci->addToZelvoFile(boost::filesystem::wpath(fullPath), boost::filesystem::wpath(pathInPackage),
                                    torrentNumber);
    }

    int setPublishToken(unsigned torrentNumber, const std::string& token) override
    {
        return m_ci->setPublishToken(torrentNumber, token);
    }

    // Blocks the calling thread (never the main thread's job: the package
    // fetcher calls it from its worker).
    int blockingHttpRequest_getUrl(const std::string& url, std::string& body, unsigned timeoutSeconds) override
    {
        // Cleared first, so a failed request cannot leave the text of an earlier one in the
        // caller's string.
        body.clear();
        ZVBuf out;
        // Seconds become milliseconds: 30 gives 30,000. From 4,294,968 seconds on, the product
        // would no longer fit in 32 bits, so the largest value is used.
        const ZVResult result = m_ci->blockingHttpRequest_getUrl(url, &out, adapterMs(timeoutSeconds));
        // A successful answer may have no data, and body is then empty. The result, and not the
        // body, tells whether the request succeeded.
        if (result == ZV_OK && out.data != nullptr)
            body.assign(out.data, out.length);
        return result;
    }

    int blockingHttpRequest_getPublicUrl(const std::string& url, std::string& body, unsigned timeoutSeconds,
                                         bool allowLoopback) override
    {
        body.clear();
        ZVBuf out;
        // The difference from blockingHttpRequest_getUrl is the address check that goes with the
        // request; the closure given to it only logs the reason for a refusal. The URL is captured
        // by value, so the closure does not depend on the caller's string.
        const ZVResult result = m_ci->blockingHttpRequest_getUrl(
            url, &out, adapterMs(timeoutSeconds),
            ZVRssFeed_addressCheck(allowLoopback, [url, self = this](const std::string& why) {
                // The check may run on the core's thread: only the adapter's address goes into the line.
                ZVLOG_OBJ_WARN(self, "Desktop: the package at %s is not fetched: %s", url.c_str(), why.c_str());
            }));
        if (result == ZV_OK && out.data != nullptr)
            body.assign(out.data, out.length);
        return result;
    }

    std::shared_ptr<WorkerCall> workerGetPublicUrl(const std::string& url, unsigned timeoutSeconds,
                                                   bool allowLoopback) override
    {
        // Uses the same time limit and address check as the blocking call, but hands the request
        // back wrapped in a WorkerCall. The closure may outlive this function and even the
        // adapter, so it owns its copy of the URL and must not reach through self.
        return std::make_shared<ZVCiAdapterWorkerCall>(m_ci->requests().workerGet(
            url, adapterMs(timeoutSeconds),
            ZVRssFeed_addressCheck(allowLoopback, [url, self = this](const std::string& why) {
                // The check may run on the core's thread: only the adapter's address goes into the line.
                ZVLOG_OBJ_WARN(self, "Desktop: the package at %s is not fetched: %s", url.c_str(), why.c_str());
            })));
    }

    int setTorrentDirectory(unsigned torrentNumber, const std::wstring& folder) override
    {
        return m_ci->setTorrentDirectory(torrentNumber, boost::filesystem::wpath(folder));
    }

    void pauseAllTorrents(bool pause) override { m_ci->pauseAllTorrents(pause); }

    bool allTorrentsPaused() override { return ZVCi_allTorrentsPaused(m_ci); }

    // Only whether a feed came back is passed on. The shell never holds the feed itself and names
    // it by URL in the later calls.
    bool rssAddFeed(const std::string& url, int keep) override { return m_ci->rssAddFeed(url, keep) != nullptr; }

    void rssCancelFeed(const std::string& url) override { m_ci->rssCancelFeed(url); }

    int rssTestFeed(const std::string& url, unsigned timeoutSeconds) override
    {
        return m_ci->rssTestFeed(url, adapterMs(timeoutSeconds));
    }

    std::shared_ptr<WorkerCall> workerRssTestFeed(const std::string& url, unsigned timeoutSeconds) override
    {
        // The counterpart of rssTestFeed for worker threads: the test is returned as a shared
        // WorkerCall instead of a result code.
        return std::make_shared<ZVCiAdapterWorkerCall>(m_ci->channels().testFeedWorker(url, adapterMs(timeoutSeconds)));
    }

    bool rssGetFeedInfo(const std::string& url, ZVCiFeedRecord& record) override
    {
        // The feed stays the facade's and is only read here. For an unknown URL the caller's
        // record is left unchanged.
        const ZVRssFeed* feed = m_ci->rssGetFeedInfo(url);
        if (feed == nullptr)
            return false;
        record = adapterFeedRecord(*feed);
        return true;
    }

    std::vector<ZVCiFeedRecord> getRssSystemInfo() override
    {
        std::vector<ZVCiFeedRecord> out;
        const ZVRssSystem* channels = m_ci->getRssSystemInfo();
        // Without a channel system the list is empty, which looks the same to the caller as having
        // no feeds.
        if (channels == nullptr)
            return out;
        // The shared pointer keeps each feed alive while it is copied, and an index that yields no
        // feed is skipped, so the list can be shorter than feedCount.
        for (size_t i = 0; i < channels->feedCount(); ++i)
            if (const boost::shared_ptr<ZVRssFeed> feed = channels->getFeed(i))
                out.push_back(adapterFeedRecord(*feed));
        return out;
    }

    void rssRemoveFeed(const std::string& url) override
    {
        if (ZVRssSystem* channels = m_ci->getRssSystemInfo())
            channels->removeFeed(url);
    }

    void rssSetSubscribed(const std::string& url, bool subscribed) override
    {
        // An unknown URL is ignored without a report, here and in the two setters that follow; a
        // caller that needs to know can ask rssGetFeedInfo first.
        if (ZVRssFeed* feed = m_ci->rssGetFeedInfo(url))
            feed->setSubscribed(subscribed);
    }

    void rssSetUpdateInterval(const std::string& url, unsigned seconds) override
    {
        if (ZVRssFeed* feed = m_ci->rssGetFeedInfo(url))
            feed->setUpdateInterval(seconds);
    }

    void rssSetFeedOptions(const std::string& url, bool autoDownload, int keep, const std::wstring& saveFolder) override
    {
        ZVRssFeed* feed = m_ci->rssGetFeedInfo(url);
        if (feed == nullptr)
            return;
        // All three options are written each time, so a caller changing one must pass the current
        // values of the others, which the feed record supplies as autoDownload, keep and
        // saveFolder.
        feed->setAutodownload(autoDownload);
        feed->setFifo(keep);
        feed->setSaveDir(saveFolder);
    }

    void saveState() override { m_ci->saveState(); }

    // The facade restores its saved transfers once per start; a missing or
    // unreadable state file counts as loaded (nothing to restore).
    void loadState() override
    {
        // Every result except the stopped code sets the flag, failures to read included. A call
        // made too early leaves the flag as it was, so loadState can simply be called again once
        // the facade runs.
        if (m_ci->loadState() != ZV_ERR_ZVCI_STOPPED)
            m_stateLoaded = true;
    }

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

} // namespace

// The caller owns the adapter but not ci. The adapter has to be destroyed first, because its
// destructor may still call ci to withdraw the callbacks.
std::unique_ptr<ZVCiCalls> makeZVCiAdapter(ZVCi* ci) { return std::unique_ptr<ZVCiCalls>(new ZVCiAdapter(ci)); }

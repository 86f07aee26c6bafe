#include "ZVCiAdapter.h"

#include <climits>
#include <utility>

#include <boost/filesystem/path.hpp>

#include "ZVBuf.h"
#include "ZVCi.h"
#include "ZVLog.h"
#include "ZVTorrentStatus.h"

namespace {

// The facade takes a plain function for its GUID maker; the shell's maker
// is a closure, kept here for the trampoline. One facade per process, so
// one slot.
std::function<std::string()>& guidSlot()
{
    static std::function<std::string()> slot;
    return slot;
}

std::string guidTrampoline()
{
    const std::function<std::string()>& f = guidSlot();
    return f ? f() : defaultGuidCallback();
}

int lengthOf(const std::string& s) { return s.size() > INT_MAX ? INT_MAX : static_cast<int>(s.size()); }

std::string copyOut(const ZVBuf* buf) { return buf == nullptr ? std::string() : std::string(buf->data, buf->length); }

int unsupported(const char* what)
{
    ZVLOG_ERROR("Desktop: the facade has no %s", what);
    return ZV_ERR_ZVCI_STOPPED;
}

} // namespace

ZVCiAdapter::ZVCiAdapter(ZVCi* ci) : m_ci(ci), m_ownsGuid(false) {}

ZVCiAdapter::~ZVCiAdapter()
{
    // The facade may outlive this adapter: it must not call into a maker
    // that is gone.
    if (m_ownsGuid) {
        m_ci->setGuidCallback(nullptr);
        guidSlot() = nullptr;
    }
}

int ZVCiAdapter::initialize(const std::wstring& dataFolder, std::uint16_t peerPort, std::uint16_t localPort,
                            const std::string& nodeId)
{
    return m_ci->initialize(boost::filesystem::wpath(dataFolder), peerPort, localPort, nodeId);
}

void ZVCiAdapter::shutdown() { m_ci->shutdown(); }

void ZVCiAdapter::useOldEmail(bool old) { m_ci->useOldEmail(old); }

void ZVCiAdapter::setGuidCallback(std::function<std::string()> guid)
{
    guidSlot() = std::move(guid);
    m_ci->setGuidCallback(&guidTrampoline);
    m_ownsGuid = true;
}

void ZVCiAdapter::setProfileCallback(std::function<void(ZVCiSystemProfile&)> fill)
{
    // The facade does not send the system part of the profile yet.
    m_profile = std::move(fill);
}

// The facade reads its state file while it starts.
bool ZVCiAdapter::isStateLoaded() { return m_ci->isRunning(); }

int ZVCiAdapter::login(const std::string&, const std::string&) { return unsupported("login"); }

void ZVCiAdapter::logout(int) { unsupported("logout"); }

std::string ZVCiAdapter::getSubscriptionParam(const std::string&)
{
    unsupported("subscription parameters");
    return std::string();
}

std::string ZVCiAdapter::getServiceAddress(const std::string& serviceName)
{
    return m_ci->getServiceAddress(serviceName);
}

bool ZVCiAdapter::isLatestBuild() { return ZVCi_isLatestBuild(m_ci); }

void ZVCiAdapter::checkUpgradeAvailable() { unsupported("upgrade check on request"); }

void ZVCiAdapter::setBaseAddress(const std::string& address) { m_ci->setBaseAddress(address); }

void ZVCiAdapter::setProxy(const std::string& host, std::uint16_t port, const std::string& user,
                           const std::string& password)
{
    // An empty user is no credentials, as the preferences store it.
    const bool credentials = !user.empty();
    m_ci->setProxy(host.empty() ? nullptr : host.c_str(), port, credentials ? user.c_str() : nullptr,
                   credentials ? password.c_str() : nullptr);
}

void ZVCiAdapter::setUseSsl(bool on) { m_ci->setUseSsl(on); }

void ZVCiAdapter::setMaxUlRate(std::uint32_t bytesPerSecond) { m_ci->setMaxUlRate(bytesPerSecond); }

int ZVCiAdapter::postBugReport(const std::wstring& summary, const std::wstring& description, const std::string& email,
                               std::uint32_t category, bool withSystemInfo, const std::wstring& attachment)
{
    // The logs go with the system information; the facade redacts them.
    // The outcome comes later as the facade's bug-report result.
    return m_ci->postBugReport(summary, description, email.c_str(), category, withSystemInfo, "MAC",
                               boost::filesystem::wpath(attachment), false, nullptr);
}

int ZVCiAdapter::startDownload(const std::wstring&, const std::string&, bool, unsigned& torrentNumber)
{
    torrentNumber = 0;
    return unsupported("download start");
}

int ZVCiAdapter::suspendTransfer(unsigned) { return unsupported("transfer suspension"); }

int ZVCiAdapter::resumeTransfer(unsigned) { return unsupported("transfer resumption"); }

int ZVCiAdapter::cancelTransfer(unsigned, bool, const std::string&) { return unsupported("transfer cancel"); }

int ZVCiAdapter::setPassword(unsigned, const std::string&) { return unsupported("transfer password"); }

int ZVCiAdapter::isPassword(unsigned) { return unsupported("password check"); }

int ZVCiAdapter::getDownloadRate(unsigned torrentNumber, std::uint32_t& rate)
{
    unsigned int r = 0;
    const ZVResult result = m_ci->getDownloadRate(torrentNumber, &r);
    rate = result == ZV_OK ? r : 0;
    return result;
}

int ZVCiAdapter::getUploadRate(unsigned torrentNumber, std::uint32_t& rate)
{
    unsigned int r = 0;
    const ZVResult result = m_ci->getUploadRate(torrentNumber, &r);
    rate = result == ZV_OK ? r : 0;
    return result;
}

long long ZVCiAdapter::getTimeRemaining(unsigned torrentNumber) { return m_ci->getTimeRemaining(torrentNumber); }

int ZVCiAdapter::getNumSeeds(unsigned torrentNumber) { return m_ci->getNumSeeds(torrentNumber); }

std::string ZVCiAdapter::getTorrentAttribute(unsigned torrentNumber, const std::string& name)
{
    // A text attribute of a package carries its terminating NUL; the shell
    // compares and shows it as text.
    std::string value = copyOut(m_ci->getTorrentAttribute(torrentNumber, name));
    if (!value.empty() && value.back() == '\0')
        value.pop_back();
    return value;
}

int ZVCiAdapter::setTorrentAttribute(unsigned torrentNumber, const std::string& name, const std::string& value)
{
    return m_ci->setTorrentAttribute(torrentNumber, name, value.data(), lengthOf(value));
}

int ZVCiAdapter::forceTorrentAttribute(unsigned torrentNumber, const std::string& name, const std::string& value)
{
    return m_ci->forceTorrentAttribute(torrentNumber, name, value.data(), lengthOf(value));
}

int ZVCiAdapter::setLocalTorrentAttribute(unsigned torrentNumber, const std::string& name, const std::string& value)
{
    return m_ci->setLocalTorrentAttribute(torrentNumber, name, value.data(), lengthOf(value));
}

bool ZVCiAdapter::getTorrentStatus(unsigned torrentNumber, ZVCiTransferRecord& record)
{
    ZVTorrentStatus* ts = m_ci->getTorrentStatus(torrentNumber);
    if (ts == nullptr)
        return false;
    ZVCiTransferRecord r;
    r.infoHash.assign(reinterpret_cast<const char*>(ts->m_hash.data()), ZVTorrentHash::SIZE);
    r.totalSize = static_cast<std::int64_t>(ts->m_totalLength);
    r.description = ts->m_comment;
    r.packageName = ts->m_packageName;
    r.userFile = ts->m_userFile.wstring();
    r.destination = ts->m_dstDir.wstring();
    for (const auto& f : ts->m_files) {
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
    r.expireAt = ts->m_expireAt > 0 ? static_cast<std::uint64_t>(ts->m_expireAt) : 0;
    r.downloadsToExpiry = ts->m_downToExp;
    r.playsToExpiry = ts->m_playToExp;
    r.zoneId = ts->getZoneId();
    r.liveStream = ts->liveStream();
    r.missingFiles = ts->missingFiles();
    record = std::move(r);
    return true;
}

int ZVCiAdapter::getTorrentVersion(unsigned torrentNumber)
{
    return static_cast<int>(m_ci->getTorrentVersion(torrentNumber));
}

std::string ZVCiAdapter::getTorrentKey(unsigned torrentNumber)
{
    // A stopped facade leaves both untouched.
    char* data = nullptr;
    int length = 0;
    m_ci->getTorrentKey(torrentNumber, &data, &length);
    return data == nullptr || length <= 0 ? std::string() : std::string(data, static_cast<size_t>(length));
}

int ZVCiAdapter::getPctAvailableOnPeers(unsigned torrentNumber, std::uint32_t& perMille)
{
    unsigned int p = 0;
    const ZVResult result = m_ci->getPctAvailableOnPeers(torrentNumber, &p);
    perMille = result == ZV_OK ? p : 0;
    return result;
}

int ZVCiAdapter::getNumberDownloads(unsigned torrentNumber, std::uint32_t& count)
{
    unsigned int c = 0;
    const ZVResult result = m_ci->getNumberDownloads(torrentNumber, &c);
    count = result == ZV_OK ? c : 0;
    return result;
}

int ZVCiAdapter::openTransfer(unsigned) { return unsupported("transfer open report"); }

int ZVCiAdapter::getPopupAdPercent()
{
    unsupported("pop-up share");
    return 0;
}

int ZVCiAdapter::createZelvoFile(const std::wstring& description, const std::wstring& packageFile,
                                 const std::wstring& packageName, unsigned& torrentNumber)
{
    uint32_t n = 0;
    const ZVResult result =
        m_ci->createZelvoFile(description, boost::filesystem::wpath(packageFile), packageName, &n, std::string());
    torrentNumber = result == ZV_OK ? n : 0;
    return result;
}

int ZVCiAdapter::addToZelvoFile(const std::wstring& fullPath, const std::wstring& pathInPackage,
                                unsigned torrentNumber)
{
    return m_ci->addToZelvoFile(boost::filesystem::wpath(fullPath), boost::filesystem::wpath(pathInPackage),
                                torrentNumber);
}

int ZVCiAdapter::setPublishToken(unsigned torrentNumber, const std::string& token)
{
    return m_ci->setPublishToken(torrentNumber, token);
}

int ZVCiAdapter::blockingHttpRequest_getUrl(const std::string&, std::string& body, unsigned)
{
    body.clear();
    return unsupported("blocking GET");
}

int ZVCiAdapter::setTorrentDirectory(unsigned, const std::wstring&) { return unsupported("transfer folder change"); }

void ZVCiAdapter::pauseAllTorrents(bool) { unsupported("global pause"); }

bool ZVCiAdapter::allTorrentsPaused() { return ZVCi_allTorrentsPaused(m_ci); }

bool ZVCiAdapter::rssAddFeed(const std::string&, int)
{
    unsupported("channels");
    return false;
}

void ZVCiAdapter::rssCancelFeed(const std::string&) { unsupported("channels"); }

int ZVCiAdapter::rssTestFeed(const std::string&, unsigned) { return unsupported("channels"); }

bool ZVCiAdapter::rssGetFeedInfo(const std::string&, ZVCiFeedRecord&)
{
    unsupported("channels");
    return false;
}

std::vector<ZVCiFeedRecord> ZVCiAdapter::getRssSystemInfo()
{
    unsupported("channels");
    return {};
}

void ZVCiAdapter::rssRemoveFeed(const std::string&) { unsupported("channels"); }

void ZVCiAdapter::rssSetSubscribed(const std::string&, bool) { unsupported("channels"); }

void ZVCiAdapter::rssSetUpdateInterval(const std::string&, unsigned) { unsupported("channels"); }

void ZVCiAdapter::rssSetFeedOptions(const std::string&, bool, int, const std::wstring&) { unsupported("channels"); }

// The facade writes its state file at shutdown and on its own schedule, and
// reads it while it starts; it offers no public "save now" or "load now".
void ZVCiAdapter::saveState() {}

void ZVCiAdapter::loadState() {}

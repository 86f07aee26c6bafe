/*
 * Keeps the record of one transfer, from opening its package to purging it. createFromFile copies
 * the package into the data folder under a random name, has ZVPackageListing rebuild hash,
 * attributes and file list from that copy, and notes which destination files were there before.
 * Later attribute changes go to memory first and then to the package on disk through a temporary
 * file. Engine runs, received bytes and percentages feed the average speed and the progress
 * reports sent to the service. Times are PR_Now() microseconds, percentages are per mille, and a
 * zero m_coreId means there is no engine transfer to ask or tell.
 */
#include "ZVTorrentStatus.h"

#include <cstdio>
#include <cstring>

#include <boost/filesystem/operations.hpp>
#include <boost/regex.hpp>

#include "ZVBase64.h"
#include "ZVByteRange.h"
#include "ZVCi.h"
#include "ZVCiText.h"
#include "ZVCiEngine.h"
#include "ZVCoreMsg.h"
#include "ZVFile.h"
#include "ZVLiveStreamTorrentStatus.h"
#include "ZVLog.h"
#include "ZVMetaInfo.h"
#include "ZVPackageListing.h"
#include "ZVPackagingJob.h"
#include "ZVRand.h"
#include "ZVResultException.h"
#include "ZVRuntime.h"
#include "ZVServices.h"
#include "ZVStreamEncrypter.h"
#include "ZVTorrentStatusFiles.h"
#include "ZVTorrentStatusService.h"
#include "ZVUtil.h"

namespace fs = boost::filesystem;

namespace {

// One day in microseconds, the unit of PR_Now(): 86,400,000,000, which is too large for 32 bits.
const int64_t kDay = 86400LL * 1000000LL;

// Text of an attribute up to its length or its first NUL byte.
std::string attrText(const ZVBuf* b)
{
    if (b == nullptr)
        return std::string();
    const char* p = b->data;
    const size_t n = b->length;
    // strnlen stops at n, so a value without a NUL byte is not read past its end.
    return std::string(p, strnlen(p, n));
}

// The package reader throws when the file cannot be opened: a code here.
ZVResult readPackage(const fs::wpath& path, boost::shared_ptr<ZVMetaInfo>* out, bool trusted = false)
{
    // Callers get one way of failing: a thrown result becomes the returned code, and its text goes
    // only to the debug log.
    try {
        return ZVMetaInfo::createFromFile(path, out, trusted);
    } catch (const ZVResultException& e) {
        ZVLOG_DEBUG("%s", e.toStr().c_str());
        return e.result;
    }
}

} // namespace

// Several start values are markers: -1 in m_lastDPct means no percentage was seen yet, and 0 in
// m_firstStream, m_runStart and m_coreId means never streamed, not running and no engine transfer.
// The first daily report falls due a day from now rather than at once.
ZVTorrentStatus::ZVTorrentStatus(ZVCi& facade)
    : ZVTorrentStatusCommon(&facade), m_ci(facade), m_isBitTorrent(false), m_torrentVersion(0),
      m_passwordCheck(-1), m_passwordCheckKnown(false), m_attrList(new ZVAttrList()), m_private(false), m_state(0),
      m_error(ZV_OK), m_packagingPercent(0), m_udpTrackerPort(0), m_lastTrackerError(0), m_seedsRequested(false),
      m_logLevel(0), m_pausedInEngine(false), m_firstStream(0), m_noP2P(false), m_ranNoP2P(false),
      m_gotToken(false), m_startedOnce(false), m_completed(false), m_completedAt(0), m_completionReported(false),
      m_lastDPct(-1), m_dInProgressRate(0), m_nextDailyReport(PR_Now() + kDay), m_skipNextReport(false),
      m_runningTime(0), m_runStart(0), m_emailCookie(nullptr), m_purgeOnExp(false), m_packagingCancel(false),
      m_bannerType(-1), m_torrentNo(facade.nextTorrentNo()), m_coreId(0), m_suspend(false)
{
}

ZVTorrentStatus::~ZVTorrentStatus()
{
    // A std::thread destroyed while still joinable ends the process, so the packager is joined
    // here. The cancel flag is raised before the join, since the wait would otherwise last until
    // the packaging has run to its end.
    if (m_packagingThread.joinable()) {
        m_packagingCancel = true;
        m_packagingThread.join();
    }
}

ZVResult ZVTorrentStatus::setEncryptOnDisk(ZV_Tristate v)
{
    m_encryptOnDisk = v;
    return ZV_OK;
}

ZVResult ZVTorrentStatus::setDonorMode(bool on)
{
    m_donorMode = on;
    return ZV_OK;
}

ZVResult ZVTorrentStatus::setShareable(bool on)
{
    m_shareable = on;
    return ZV_OK;
}

ZVResult ZVTorrentStatus::setPackageTimeouts(int64_t expireAt, int32_t downToExp, int32_t playToExp)
{
    m_expireAt = expireAt;
    m_downToExp = downToExp;
    m_playToExp = playToExp;
    return ZV_OK;
}

ZVResult ZVTorrentStatus::setNoP2PPermitted(ZV_Tristate v)
{
    m_noP2PPermitted = v;
    return ZV_OK;
}

ZVResult ZVTorrentStatus::setPubToken(const std::string& token)
{
    m_pubToken = token;
    return ZV_OK;
}

ZVResult ZVTorrentStatus::setSpToken(const std::string& token)
{
    m_spToken = token;
    return ZV_OK;
}

ZVResult ZVTorrentStatus::setHttpEncrypted(ZV_Tristate v, const fs::wpath& encryptedCopy)
{
    m_httpEncrypted = v;
    m_encryptedCopy = encryptedCopy;
    return ZV_OK;
}

// The rates are stored whether or not a transfer runs; the engine is told at once only when it
// already has one for this record. setMaxHttpConns works the same way.
ZVResult ZVTorrentStatus::setTargetRates(uint32_t streamRate, uint32_t idleRate)
{
    m_streamRate = streamRate;
    m_idleRate = idleRate;
    if (m_coreId != 0 && m_ci.engine() != nullptr)
        m_ci.engine()->setTargetRates(m_coreId, streamRate, idleRate);
    return ZV_OK;
}

ZVResult ZVTorrentStatus::setMaxHttpConns(uint32_t count)
{
    m_maxHttpConns = count;
    if (m_coreId != 0 && m_ci.engine() != nullptr)
        m_ci.engine()->setMaxHttpConns(m_coreId, count);
    return ZV_OK;
}

// Only the hash is kept. An empty m_passwordHash stands for no password, which passwordHash() and
// checkPassword rely on.
void ZVTorrentStatus::setPassword(const char* text) { m_passwordHash = ZVStreamEncrypter_hashPassword(text); }

// One spelling for the current folder lets setDirectory compare folders with a plain !=, without
// taking "" and "./" for two different ones.
fs::wpath ZVTorrentStatus_dirCanonicalForm(const fs::wpath& dir) { return dir.empty() ? fs::wpath(L"./") : dir; }

void ZVTorrentStatus::conditionDstDir(const fs::wpath& dir) { m_dstDir = ZVTorrentStatus_dirCanonicalForm(dir); }

void ZVTorrentStatus::bytesReceivedFrom(const ZVPeerTypeMap* bytes)
{
    if (bytes != nullptr)
        m_bytesReceived += *bytes;
}

uint64_t ZVTorrentStatus::getBytecount(ZVPeerType kind) const
{
    return m_validBytes.getVal(kind) + m_bytesReceived.getVal(kind);
}

uint64_t ZVTorrentStatus::getUnverifiedBytecount()
{
    // UINT64_MAX tells the caller that there is no engine transfer to ask, as opposed to a true
    // count of 0.
    if (m_coreId == 0)
        return UINT64_MAX;
    return m_ci.getUnverifiedBytecount(m_coreId);
}

// Bytes per second over the finished runs plus the current one. With 5,000,000 in m_runningTime, a
// run started 5,000,000 microseconds ago and 20,000,000 bytes counted, t gives 10 s and the result
// is 2,000,000. A running time of -1 means it is not known and gives 0.
int32_t ZVTorrentStatus::getAvgSpeed() const
{
    if (m_runningTime == -1)
        return 0;
    int64_t t = m_runningTime;
    if (m_runStart != 0)
        t += PR_Now() - m_runStart;
    const int64_t s = t / 1000000;
    // Less than one full second rounds down to 0 and would divide by zero below.
    if (s == 0)
        return 0;
    const uint64_t bytes = m_validBytes.total() + m_bytesReceived.total();
    return static_cast<int32_t>(bytes / static_cast<uint64_t>(s));
}

int64_t ZVTorrentStatus::updateStreamTime()
{
    // Only the first call sets the time. getPurgeTime counts the play allowance from it, so later
    // streams must not move it.
    if (m_firstStream == 0)
        m_firstStream = PR_Now();
    return m_firstStream;
}

void ZVTorrentStatus::sentCompletion()
{
    // Repeated calls keep the first completion time, because the download allowance in
    // getPurgeTime runs from it.
    if (m_completed)
        return;
    m_completed = true;
    m_completedAt = PR_Now();
}

// Returns the earliest deadline that applies, in microseconds, while the two allowances are in
// seconds. Say the first stream was at 10 s with a play allowance of 60, and completion at 20 s
// with a download allowance of 30: the candidates are 70 s and 50 s, so 50 s is kept, and an
// m_expireAt of 40 s would still win. A nonzero livePurgeTime overrides all of this.
uint64_t ZVTorrentStatus::getPurgeTime()
{
    const uint64_t live = livePurgeTime();
    if (live != 0)
        return live;
    if (m_expireAt == 0 && m_downToExp == ZV_ALLOWANCE_UNSET && m_playToExp == ZV_ALLOWANCE_UNSET)
        return 0;
    int64_t candidate = 0;
    // An allowance counts only once its clock has started: a package that was never streamed has
    // no play deadline yet, however short the allowance is.
    if (m_firstStream != 0 && m_playToExp != ZV_ALLOWANCE_UNSET)
        candidate = m_firstStream + static_cast<int64_t>(m_playToExp) * 1000000;
    if (m_completed && m_downToExp != ZV_ALLOWANCE_UNSET) {
        const int64_t c = m_completedAt + static_cast<int64_t>(m_downToExp) * 1000000;
        if (candidate == 0 || c < candidate)
            candidate = c;
    }
    // A candidate of 0 means no allowance is running, so the fixed expiry stands alone. Without
    // one either, the 0 returned below means never.
    if (m_expireAt != 0 && (candidate == 0 || candidate > m_expireAt))
        return static_cast<uint64_t>(m_expireAt);
    return static_cast<uint64_t>(candidate);
}

// The pointer is borrowed from the map's entry. Setting or erasing the attribute can free the
// buffer, so it should not be kept across such a call.
const ZVBuf* ZVTorrentStatus::getTorrentAttribute(const std::string& name) const
{
    const Attributes::const_iterator it = m_packageAttributes.find(name);
    return it == m_packageAttributes.end() ? nullptr : it->second.get();
}

std::string ZVTorrentStatus::getTorrentAttributeStr(const std::string& name) const
{
    const ZVBuf* b = getTorrentAttribute(name);
    if (b == nullptr || b->length == 0)
        return std::string();
    std::string s(b->data, b->length);
    // Drops one closing NUL, which forcePackageURL stores with its values. NUL bytes further
    // inside stay in the string, unlike in attrText, which cuts at the first.
    if (s.back() == '\0')
        s.pop_back();
    return s;
}

ZVResult ZVTorrentStatus::setTorrentAttribute(const std::string& name, const ZVByteRange& value)
{
    // Attributes can be set this way only while the package is being composed.
    // forcePackageAttribute is the way to change them afterwards, as it also rewrites the files.
    if (m_state != StateComposing)
        return ZV_ERR_PACKAGE_CLOSED;
    m_packageAttributes[name].reset(new ZVBuf(value));
    return ZV_OK;
}

// Gives -1 when the attribute is missing, is not a signed number as a whole, or is too large for
// std::stol, which then throws.
int32_t ZVTorrentStatus::getZoneId() const
{
    const ZVBuf* b = getTorrentAttribute("zoneId");
    if (b == nullptr)
        return -1;
    const std::string text = attrText(b);
    boost::smatch m;
    if (!boost::regex_match(text, m, ZV_signedRegEx))
        return -1;
    try {
        return static_cast<int32_t>(std::stol(m[1].str()));
    } catch (const std::exception&) {
        return -1;
    }
}

ZVResult ZVTorrentStatus::setLocalTorrentAttribute(const std::string& name, const char* data, int length)
{
    // A negative length is stored as an empty value instead of being converted into a huge
    // unsigned size.
    m_attrList->set(name, ZVBuf(data, length < 0 ? 0 : static_cast<uint32_t>(length)));
    return ZV_OK;
}

const ZVBuf* ZVTorrentStatus::getLocalTorrentAttribute(const std::string& name) const { return m_attrList->get(name); }

const ZVBuf* ZVTorrentStatus::getEitherAttribute(const std::string& name) const
{
    // A local attribute hides the package's attribute of the same name, even when the local value
    // is empty.
    const ZVBuf* local = getLocalTorrentAttribute(name);
    return local != nullptr ? local : getTorrentAttribute(name);
}

// Hands out a pointer into m_contentKey, not a copy, so it is good only while the record lives and
// that vector is unchanged. The outputs stay null and 0 for a record that is new, composing,
// packaging or canceled, and whenever no key can be had. A key once found is cached; a failure is
// not, so the next call tries again.
void ZVTorrentStatus::getTorrentKey(char** data, int* length)
{
    *data = nullptr;
    *length = 0;
    if (m_state < StateWaiting || m_state == StateCanceled)
        return;
    if (m_contentKey.empty()) {
        std::array<char, 32> key;
        // A transfer the engine is still making has no key there yet: its
        // package has it (a ".torrent" has none to read).
        if (m_coreId != 0 && m_ci.engine() != nullptr && m_ci.engine()->getTorrentKey(m_coreId, &key)) {
            m_contentKey.assign(key.begin(), key.end());
        } else if (m_coreId != 0 && m_isBitTorrent) {
            return;
        } else {
            boost::shared_ptr<ZVMetaInfo> mi;
            if (readPackage(m_relFile, &mi) != ZV_OK || !mi->m_encrypter)
                return;
            m_contentKey = mi->getKey();
            if (m_contentKey.empty())
                return;
        }
    }
    *data = m_contentKey.data();
    *length = static_cast<int>(m_contentKey.size());
}

// Sends an interval report when p enters a new one of m_dInProgressRate equal steps. With a rate
// of 4 the step is 250: going from 240 to 260 moves from step 0 to step 1 and reports, 260 to 300
// does not, and a jump from 240 to 760 sends a single report. At 1000 the step number is 4, not
// below the rate, so completion sends none.
void ZVTorrentStatus::downloadPercentMsg(int p)
{
    if (p <= 0 || m_isBitTorrent)
        return;
    if (m_dInProgressRate == 0) {
        m_lastDPct = p;
        return;
    }
    const int step = 1000 / static_cast<int>(m_dInProgressRate);
    // A rate above 1000 makes the integer division give 0, and p / step would then divide by zero.
    if (step == 0) {
        ZVLOG_OBJ_DEBUG(this, "Got a bad value for dInProgressRate: %u", m_dInProgressRate);
        m_lastDPct = p;
        return;
    }
    const int k = p / step;
    // The first percentage seen after the record is made (m_lastDPct still -1) is only remembered.
    // Without that test, a transfer picked up at 600 would report steps it had passed earlier.
    if (m_lastDPct >= 0 && m_lastDPct / step < k && k < static_cast<int>(m_dInProgressRate))
        sendDInProgress(p, ZV_DIP_INTERVAL);
    m_lastDPct = p;
}

void ZVTorrentStatus::dInProgressCheck(ZVDInProgressType kind)
{
    // The skip works once and is used up before the other tests, so it also swallows a call that
    // would have sent nothing anyway.
    if (m_skipNextReport) {
        m_skipNextReport = false;
        return;
    }
    // A nonempty m_absFile marks a package sent from here, which has no download to report.
    if (m_dInProgressRate == 0 || m_completed || m_isBitTorrent || m_completionReported || !m_absFile.empty() ||
        m_coreId == 0)
        return;
    // Only the daily kind waits for its time; pause, resume and the others go out as soon as they
    // are asked for.
    if (kind == ZV_DIP_DAILY && m_nextDailyReport > PR_Now())
        return;
    sendDInProgress(m_lastDPct, kind);
}

void ZVTorrentStatus::sendDInProgress(int p, ZVDInProgressType kind)
{
    if (p == 1000)
        return;
    if (m_coreId == 0) {
        ZVLOG_OBJ_ERROR(this, "sendDInProgress called with no coreId");
        return;
    }
    const int32_t speed = getAvgSpeed();
    // The engine's raw bytes for the current transfer are added to the snapshot alone. The
    // record's own counters stay as they were, so the next report does not count them twice.
    boost::shared_ptr<ZVTorrentStatusService> record(createForServices(8));
    if (m_ci.engine() != nullptr)
        record->m_rawBytes += m_ci.engine()->getRawStats(m_coreId);
    if (ZVServices* services = m_ci.getServices()) {
        const std::string pid = m_ci.getPid();
        services->downloadInProgress(m_torrentNo, record, std::vector<char>(pid.begin(), pid.end()), 0, speed, p,
                                     ZVCi_torrentCookie(m_torrentNo), kind);
    }
    // A report of whatever kind puts the daily one off by a full day, so a daily report follows
    // only after a day without others.
    m_nextDailyReport = PR_Now() + kDay;
}

void ZVTorrentStatus::onPackageProgress(uint32_t value)
{
    // The value is in hundredths of a percent: 5050 becomes 50. The cap at 99 keeps 100 free for
    // the thread's final event, which makes the facade apply the outcome. As this runs on the
    // packaging thread, it posts a message and leaves the record's fields alone.
    uint32_t percent = value / 100;
    if (percent >= 100)
        percent = 99;
    m_ci.addCoreMessage(ZVCoreMsg_createPkgPct(static_cast<int32_t>(percent), m_torrentNo));
}

void ZVTorrentStatus::engineRunStarted() { m_runStart = PR_Now(); }

void ZVTorrentStatus::engineRunStopped()
{
    // Adds the finished run to the total. An unknown total (-1) stays unknown, and clearing
    // m_runStart makes a second stop without a start add nothing.
    if (m_runStart != 0 && m_runningTime != -1)
        m_runningTime += PR_Now() - m_runStart;
    m_runStart = 0;
}

// ---------------------------------------------------------------------------
// Package files.

fs::wpath makeRelFilename(ZVCi& ci)
{
    // Each of the 32 characters is drawn from these 36. The name is not checked against the folder
    // here; createFromFile does that before it copies.
    static const char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::wstring name;
    for (int i = 0; i < 32; ++i)
        name += static_cast<wchar_t>(kChars[ZVRand_getRand(36)]);
    return ci.settings().dataDir / (name + L".zelvo");
}

bool isLiveStream(const ZVMetaInfo& mi)
{
    // Only the first byte counts, so "1" and "10" both mean a live stream, while a missing, null
    // or empty value does not.
    const ZVMetaInfo::Attributes::const_iterator it = mi.m_attributes.find("stream");
    return it != mi.m_attributes.end() && it->second && it->second->length > 0 && it->second->data[0] == '1';
}

void TorrentIDToJSrv(const ZVTorrentHash& hash, char* out)
{
    std::memset(out, '0', 24);
    // Every round writes two digits and a NUL that the next round overwrites. With a 20-byte hash,
    // byte 0 lands at offset 24 and byte 19 at 62, which leaves offset 64 for the final NUL.
    for (unsigned int i = 0; i < ZVTorrentHash::SIZE; ++i)
        std::snprintf(out + 24 + 2 * i, 3, "%02X", hash[i]);
    out[64] = '\0';
}

bool ZVTorrentStatus_isSafeRelativeName(const fs::wpath& name)
{
    if (name.empty() || name.has_root_directory() || name.has_root_name())
        return false;
    // Looks at each part, not just the first, since L"a/../../b" starts harmlessly and still
    // climbs out of the destination. Boost shows a trailing slash as a "." or an empty part,
    // depending on its version, and both are refused.
    for (const fs::wpath& part : name) {
        const std::wstring s = part.wstring();
        if (s.empty() || s == L"." || s == L".." || s == L"/")
            return false;
    }
    return true;
}

ZVResult ZVCi_isPasswordOnFile(const fs::wpath& packageFile)
{
    boost::shared_ptr<ZVMetaInfo> mi;
    const ZVResult r = readPackage(packageFile, &mi);
    if (r != ZV_OK)
        return r;
    // All three are needed, as in checkPassword: without an encrypter or a check value there is
    // nothing a password could be tested against.
    if (mi->m_version >= 3 && mi->m_encrypter && mi->m_attributes.count(ZV_PASSWORDCHECK_ATTRIBUTE) != 0)
        return ZV_ERR_PASSWORD;
    return ZV_OK;
}

// Fails in two ways that callers must both handle: null when the package cannot be read, and a
// thrown ZVResultException when it cannot be copied or its file list cannot be built.
boost::shared_ptr<ZVTorrentStatus> ZVTorrentStatus::createFromFile(ZVCi& ci, const fs::wpath& packageFile,
                                                                   const fs::wpath& dstDir, bool suspended,
                                                                   bool takeTracker,
                                                                   const boost::shared_ptr<ZVMetaInfo>& read)
{
    boost::shared_ptr<ZVMetaInfo> mi = read;
    if (!mi && readPackage(packageFile, &mi) != ZV_OK) {
        ZVLOG_ERROR("failed to parse MetaInfo");
        return boost::shared_ptr<ZVTorrentStatus>();
    }
    // The class cannot change once the record exists, so the package has to be read before the
    // record is made.
    boost::shared_ptr<ZVTorrentStatus> ts(isLiveStream(*mi) ? new ZVLiveStreamTorrentStatus(ci)
                                                            : new ZVTorrentStatus(ci));
    ts->m_relFile = makeRelFilename(ci);
    const std::string rel = ts->m_relFile.string();
    ZVLOG_DEBUG("self->m_relFile is %s", rel.c_str());
    boost::system::error_code ec;
    // If the random name is already taken, the open fails as a copy error, because the existing
    // file may be another record's package.
    if (fs::exists(ts->m_relFile, ec)) {
        ec = boost::system::errc::make_error_code(boost::system::errc::file_exists);
    } else {
        fs::copy_file(packageFile, ts->m_relFile, ec);
    }
    if (ec) {
        char* text = PR_smprintf("failed to copy file '%s' to '%s' : %s", packageFile.string().c_str(), rel.c_str(),
                                 ec.message().c_str());
        // The text is copied so that the PR_smprintf buffer can be freed before the throw.
        // PR_smprintf gives null when memory runs out, hence the fixed message.
        const std::string message = text != nullptr ? text : "failed to copy file";
        PR_smprintf_free(text);
        ZV_THROW(message.c_str(), ZV_ERR_IO_ERROR);
    }
    ts->m_suspend = suspended;
    ts->m_state = StateTransferring;
    // The folder has to be set before fileListFromFiles, which passes m_dstDir to the listing.
    ts->conditionDstDir(dstDir);
    ts->m_userFile = packageFile;
    // The copy holds the same bytes: what was read of the file is its reading.
    ts->m_openedPackage = mi;
    const ZVResult r = ts->fileListFromFiles(takeTracker);
    if (r != ZV_OK) {
        // The record is dropped by the throw, so its copy would otherwise stay in the data folder
        // with no owner.
        ZVTorrentStatusFiles::removeLogged(ts->m_relFile);
        ZV_THROW("ZVTorrentStatus::fileListFromFiles failed", r);
    }
    // Needs the finished file list, and has to come before the transfer can write anything, or its
    // own files would be taken for the user's.
    ts->noteFilesInTheWay();
    return ts;
}

boost::shared_ptr<ZVTorrentStatus> ZVTorrentStatus::createFromBittorrentFile(ZVCi& ci, const fs::wpath& metainfoFile,
                                                                             const fs::wpath& dstDir, bool suspended,
                                                                             const boost::shared_ptr<ZVMetaInfo>& read)
{
    boost::shared_ptr<ZVTorrentStatus> ts = createFromFile(ci, metainfoFile, dstDir, suspended, true, read);
    if (ts)
        ts->m_isBitTorrent = true;
    return ts;
}

ZVResult ZVTorrentStatus::fileListFromFiles(bool takeTracker)
{
    ZVPackageListing listing;
    const ZVResult r = listing.read(m_relFile, m_absFile, m_dstDir, m_passwordHash, m_torrentNo, m_openedPackage);
    // Applied even when the read failed: the listing's own flags tell how much of it can be used,
    // and the failure is still returned.
    applyListing(listing, takeTracker);
    return r;
}

void ZVTorrentStatus::applyListing(const ZVPackageListing& listing, bool takeTracker)
{
    // Works in two stages. A listing that was read but not taken can still supply the tracker,
    // while the remaining fields change together or not at all.
    if (!listing.m_read)
        return;
    if (takeTracker) {
        m_tracker = listing.m_announce;
        m_udpTrackerPort = 0;
    }
    if (!listing.m_taken)
        return;
    const ZVTorrentHash oldHash = m_hash;
    m_comment = listing.m_comment;
    m_infoName = listing.m_infoName;
    m_hash = listing.m_hash;
    m_totalLength = listing.m_totalLength;
    m_creationDate = listing.m_creationDate;
    m_packageAttributes = listing.m_attributes;
    m_torrentVersion = listing.m_version;
    m_files = listing.m_files;
    // The facade is told last, with the old hash saved beforehand, so that it meets a record whose
    // fields already belong to the new hash.
    if (oldHash != m_hash)
        m_ci.onTorrentHashChanged(*this, oldHash);
}

// Tests the password by decrypting the package's check value and comparing it with the known
// plaintext. When m_openedPackage is used, the password stays set in its encrypter and goes along
// when takeOpenedPackage hands it over.
ZVResult ZVTorrentStatus::checkPassword()
{
    const ZVBuf* check = getTorrentAttribute(ZV_PASSWORDCHECK_ATTRIBUTE);
    boost::shared_ptr<ZVMetaInfo> mi = m_openedPackage;
    if (!mi) {
        const ZVResult r = readPackage(m_relFile, &mi);
        if (r != ZV_OK)
            return r;
    }
    // A package that has no check value accepts only the absence of a password; one given
    // needlessly is an error too.
    if (mi->m_version < 3 || !mi->m_encrypter || check == nullptr || check->length == 0)
        return m_passwordHash.empty() ? ZV_OK : ZV_ERR_PASSWORD;
    if (m_passwordHash.empty())
        mi->m_encrypter->clearPassword();
    else
        mi->m_encrypter->setPasswordHash(m_passwordHash.data());
    // decrypt works in place, and the stored attribute has to stay encrypted for the next check.
    std::vector<char> copy(check->data, check->data + check->length);
    // Also keeps the memcmp below within the copy, since it compares a fixed number of bytes.
    if (copy.size() != ZV_PASSWORDCHECK_SIZE)
        return ZV_ERR_PASSWORD;
    if (mi->m_encrypter->decrypt(copy.data(), copy.size(), ZV_PASSWORDCHECK_OFFSET) != ZV_OK)
        return ZV_ERR_PASSWORD;
    return std::memcmp(copy.data(), ZV_PASSWORDCHECK_PLAINTEXT, ZV_PASSWORDCHECK_SIZE) == 0 ? ZV_OK
                                                                                            : ZV_ERR_PASSWORD;
}

boost::shared_ptr<ZVMetaInfo> ZVTorrentStatus::takeOpenedPackage()
{
    boost::shared_ptr<ZVMetaInfo> taken;
    // The swap leaves the member null, so later attribute changes read the package copy from disk
    // again.
    taken.swap(m_openedPackage);
    return taken;
}

ZVResult ZVTorrentStatus::setDirectory(const fs::wpath& dstDir)
{
    // The folder can change only while the transfer is suspended. The new folder stays set even if
    // rebuilding the list then fails, and the caller gets that failure.
    if (!m_suspend)
        return ZV_ERR_ALREADY_RUNNING;
    const fs::wpath dir = ZVTorrentStatus_dirCanonicalForm(dstDir);
    if (dir != m_dstDir) {
        m_dstDir = dir;
        // In a new folder the transfer has written nothing yet. Clearing this makes the check
        // below look for the user's files there; going back to the same folder keeps the earlier
        // finding.
        m_startedOnce = false;
    }
    const ZVResult r = fileListFromFiles(false);
    // Not yet started there: whatever lies under its names is not its own.
    if (!m_startedOnce)
        noteFilesInTheWay();
    return r;
}

void ZVTorrentStatus::noteFilesInTheWay()
{
    m_filesInTheWay.clear();
    // A sent package's files are its sender's originals, never deleted.
    if (!m_absFile.empty())
        return;
    for (const boost::shared_ptr<ZVPackageFile>& f : m_files) {
        boost::system::error_code ec;
        // symlink_status does not follow links, so even a link whose target is gone counts as a
        // file in the way.
        const fs::file_status st = fs::symlink_status(f->m_srcPath, ec);
        // Unreadable counts as there: better a file left than one lost.
        if (fs::exists(st) || st.type() == fs::status_error) {
            ZVLOG_OBJ_INFO(this, "tor# %u: %s is already in its folder and stays the user's", m_torrentNo,
                           f->m_srcPath.string().c_str());
            m_filesInTheWay.insert(f->m_srcPath);
        }
    }
}

namespace {

// Sets or (value null) erases an attribute in a package file on disk. The
// new content goes to a temporary file beside it that then takes its place,
// so a crash or a full disk leaves the old file whole.
// opened, when given, is the file as already read: it is changed with the
// file instead of the file being read again.
ZVResult rewritePackageAttribute(const fs::wpath& file, const std::string& name, const ZVBuf* value, bool trusted,
                                 const boost::shared_ptr<ZVMetaInfo>& opened = boost::shared_ptr<ZVMetaInfo>())
{
    boost::shared_ptr<ZVMetaInfo> mi = opened;
    const ZVResult read = mi ? ZV_OK : readPackage(file, &mi, trusted);
    if (read != ZV_OK || !mi) {
        // Left alone, and nothing was written: the caller hears it.
        ZVLOG_DEBUG("not rewriting %s: %s", file.string().c_str(), ZVResult_name(read));
        return read != ZV_OK ? read : ZV_ERR_IO_ERROR;
    }
    // This changes opened as well, before anything is on disk. After a failure the two no longer
    // match, which is why the callers then drop m_openedPackage.
    mi->setAttribute(name, value);
    ZVBuf encoded;
    mi->bencode(&encoded);
    const fs::wpath tmp(file.wstring() + L".tmp");
    try {
        {
            // The inner block closes the file before the rename, as Windows generally refuses to
            // rename a file that is still open.
            ZVFile out(tmp, ZVFile::ReadWrite | ZVFile::Create | ZVFile::Truncate);
            out.write(encoded.data, encoded.length);
        }
        boost::system::error_code ec;
        fs::rename(tmp, file, ec);
        if (ec) {
            ZVLOG_DEBUG("rewriting %s failed: %s", file.string().c_str(), ec.message().c_str());
            ZVTorrentStatusFiles::removeLogged(tmp);
            return ZV_ERR_IO_ERROR;
        }
    } catch (const ZVResultException& e) {
        ZVLOG_DEBUG("%s", e.toStr().c_str());
        ZVTorrentStatusFiles::removeLogged(tmp);
        return ZV_ERR_IO_ERROR;
    }
    return ZV_OK;
}

} // namespace

// Null data erases the attribute, while data with a length of 0 or less stores an empty value.
// Memory is changed first, then the record's copy, then the user's file. The second file is tried
// even if the first failed, and with two failures the later one is returned.
ZVResult ZVTorrentStatus::forcePackageAttribute(const std::string& name, const char* data, int length)
{
    if (m_isBitTorrent)
        return ZV_ERR_UNSUPPORTED_IN_BITTORRENT;
    boost::shared_ptr<ZVBuf> value;
    if (data != nullptr)
        value.reset(new ZVBuf(data, length < 0 ? 0 : static_cast<uint32_t>(length)));
    if (value)
        m_packageAttributes[name] = value;
    else
        m_packageAttributes.erase(name);
    ZVResult result = ZV_OK;
    if (!m_relFile.empty()) {
        const ZVResult r = rewritePackageAttribute(m_relFile, name, value.get(), false, m_openedPackage);
        // A copy left as it was, or half written, is read again by the engine.
        if (r != ZV_OK)
            m_openedPackage.reset();
        if (r != ZV_OK)
            result = r;
    }
    // The user's file may have been moved or deleted since: that is no
    // failure of ours. One that is there and could not be rewritten is.
    boost::system::error_code ec;
    // The comparison with m_relFile avoids rewriting the same file twice.
    if (!m_userFile.empty() && fs::exists(m_userFile, ec) && m_userFile != m_relFile) {
        const ZVResult r = rewritePackageAttribute(m_userFile, name, value.get(), false);
        if (r != ZV_OK)
            result = r;
    }
    return result;
}

void ZVTorrentStatus::forcePackageURL(const char* url, const char* id)
{
    if (m_isBitTorrent)
        return;
    // Only what the service sent, only into this node's own copy in the data
    // folder (the user's file is the user's), and only when it changed.
    const std::pair<const char*, const char*> values[] = {{"packageURL", url}, {"packageId", id}};
    for (const std::pair<const char*, const char*>& v : values) {
        if (v.second == nullptr)
            continue;
        // The null test matters for an empty value: a missing attribute also reads as "", and
        // would otherwise pass for unchanged and never be stored.
        const ZVBuf* old = getTorrentAttribute(v.first);
        if (old != nullptr && getTorrentAttributeStr(v.first) == v.second)
            continue;
        // The closing NUL is stored too, so "abc" takes 4 bytes. getTorrentAttributeStr strips it
        // again, which lets the comparison above recognise an unchanged value.
        boost::shared_ptr<ZVBuf> value(new ZVBuf(v.second, static_cast<uint32_t>(std::strlen(v.second) + 1)));
        m_packageAttributes[v.first] = value;
        if (!m_relFile.empty() &&
            rewritePackageAttribute(m_relFile, v.first, value.get(), false, m_openedPackage) != ZV_OK)
            m_openedPackage.reset();
    }
}

// ---------------------------------------------------------------------------
// Files on disk.

void ZVTorrentStatus::deleteZelvos() { ZVTorrentStatusFiles(*this).deleteZelvos(); }
// As in the calls around it, the helper is built over this record for one call and keeps nothing
// between calls.
void ZVTorrentStatus::deletePartialFiles() { ZVTorrentStatusFiles(*this).deletePartialFiles(); }
void ZVTorrentStatus::cleanupFiles() { ZVTorrentStatusFiles(*this).cleanup(m_ci.settings().dataDir); }
void ZVTorrentStatus::deleteAllFiles() { ZVTorrentStatusFiles(*this).deleteAll(); }
bool ZVTorrentStatus::missingFiles() const { return ZVTorrentStatusFiles(*this).missing(); }
bool ZVTorrentStatus::checkDiskSpace() const { return ZVTorrentStatusFiles(*this).diskSpaceFor(); }

bool ZVTorrentStatus::filesAreOurs() const
{
    // The error survives a restart in the saved state; the flag does not.
    return !m_filesNotOurs && m_error != ZV_ERR_DUPLICATE_FILE && m_error != ZV_ERR_FILE_CREATE;
}

// ---------------------------------------------------------------------------
// The service snapshot.

ZVTorrentStatusService* ZVTorrentStatus::createForServices(int subtype)
{
    // The caller owns the returned snapshot; sendDInProgress puts it straight into a shared_ptr.
    return ZVTorrentStatusService::fromRecord(*this, subtype);
}

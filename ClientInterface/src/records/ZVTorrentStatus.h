#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVAttrList.h"
#include "ZVBuf.h"
#include "ZVPackageFile.h"
#include "ZVResult.h"
#include "ZVTorrentStatusCommon.h"

class ZVByteRange;
class ZVCi;
class ZVEmailTransaction;
class ZVMetaInfo;
class ZVPackageListing;
struct ZVPackagingJob;
class ZVStanza;
class ZVTorrentStatusService;

// Kinds of download-in-progress report.
enum ZVDInProgressType {
    ZV_DIP_PAUSE = 1,  // "PAU"
    ZV_DIP_RESUME = 2, // "RES"
    ZV_DIP_DAILY = 3,  // "DAY"
    ZV_DIP_INTERVAL = 4, // "INT"
    ZV_DIP_STREAM_PAUSE = 5, // "SPA"
    ZV_DIP_STREAM_RESUME = 6 // "SRE"
};

// The facade's record of one transfer: identity, files, package fields, what
// the service said, state and flags, byte counters and the bookkeeping of
// progress reports. Owned by the facade's transfer table; every operation
// runs on the main thread, except the packaging progress and the cancel flag
// that a packaging thread uses.
class ZVTorrentStatus : public ZVTorrentStatusCommon {
public:
    typedef std::map<std::string, boost::shared_ptr<ZVBuf> > Attributes;
    typedef std::list<boost::shared_ptr<ZVPackageFile> > Files;

    // Record states.
    enum { StateNew = 0, StateComposing = 1, StatePackaging = 2, StateWaiting = 3, StateTransferring = 4,
           StateFailed = 5, StateCanceled = 6 };

    // Takes the facade's next torrent number.
    explicit ZVTorrentStatus(ZVCi& facade);
    virtual ~ZVTorrentStatus();

    virtual bool liveStream() const { return false; }
    virtual uint64_t livePurgeTime() { return 0; }

    uint32_t getTorrentNo() const { return m_torrentNo; }
    uint32_t getCoreId() const { return m_coreId; }
    uint32_t getTorrentVersion() const { return m_torrentVersion; }
    // The 64 bytes of the password hash, null without one.
    const char* passwordHash() const { return m_passwordHash.empty() ? nullptr : m_passwordHash.data(); }
    bool resumableState() const { return m_state == StateWaiting || m_state == StateTransferring || m_state == StateFailed; }
    bool isPrivate() const { return m_private; }
    void setPrivate(bool on) { m_private = on; }

    ZVResult setEncryptOnDisk(ZV_Tristate v);
    ZVResult setDonorMode(bool on);
    ZVResult setShareable(bool on);
    ZVResult setPackageTimeouts(int64_t expireAt, int32_t downToExp, int32_t playToExp);
    ZVResult setNoP2PPermitted(ZV_Tristate v);
    ZVResult setPubToken(const std::string& token);
    ZVResult setSpToken(const std::string& token);
    ZVResult setHttpEncrypted(ZV_Tristate v, const boost::filesystem::wpath& encryptedCopy);
    ZVResult setTargetRates(uint32_t streamRate, uint32_t idleRate);
    ZVResult setMaxHttpConns(uint32_t count);
    void setPassword(const char* text);
    void conditionDstDir(const boost::filesystem::wpath& dir);

    void bytesReceivedFrom(const ZVPeerTypeMap* bytes);
    uint64_t getBytecount(ZVPeerType kind) const;
    uint64_t getUnverifiedBytecount();
    int32_t getAvgSpeed() const;

    int64_t updateStreamTime();
    void sentCompletion();
    // Absolute time at which the record should be purged; 0 never.
    uint64_t getPurgeTime();

    const ZVBuf* getTorrentAttribute(const std::string& name) const;
    std::string getTorrentAttributeStr(const std::string& name) const;
    ZVResult setTorrentAttribute(const std::string& name, const ZVByteRange& value);
    std::string getPackageId() const { return getTorrentAttributeStr("packageId"); }
    int32_t getZoneId() const;
    ZVResult setLocalTorrentAttribute(const std::string& name, const char* data, int length);
    const ZVBuf* getLocalTorrentAttribute(const std::string& name) const;
    const ZVBuf* getEitherAttribute(const std::string& name) const;

    void getTorrentKey(char** data, int* length);

    void dInProgressCheck(ZVDInProgressType kind);
    void downloadPercentMsg(int perMille);
    void sendDInProgress(int perMille, ZVDInProgressType kind);
    // Packaging thread: progress in hundredths of a percent.
    void onPackageProgress(uint32_t value);

    // Package files (loading, rebuilding the file list, passwords). read,
    // when given, is packageFile as the opener already read it; the record
    // holds it until the engine takes it (takeOpenedPackage).
    static boost::shared_ptr<ZVTorrentStatus> createFromFile(
        ZVCi& ci, const boost::filesystem::wpath& packageFile, const boost::filesystem::wpath& dstDir,
        bool suspended, bool takeTracker, const boost::shared_ptr<ZVMetaInfo>& read = boost::shared_ptr<ZVMetaInfo>());
    // createFromFile with the tracker taken from the file, as a BitTorrent record.
    static boost::shared_ptr<ZVTorrentStatus> createFromBittorrentFile(
        ZVCi& ci, const boost::filesystem::wpath& metainfoFile, const boost::filesystem::wpath& dstDir,
        bool suspended, const boost::shared_ptr<ZVMetaInfo>& read = boost::shared_ptr<ZVMetaInfo>());
    // The package copy as its open read it, for the engine's creation (null
    // once taken, or when the copy was rewritten since in a way it cannot
    // follow); the record no longer touches what it hands over.
    boost::shared_ptr<ZVMetaInfo> takeOpenedPackage();
    ZVResult fileListFromFiles(bool takeTracker);
    ZVResult checkPassword();
    ZVResult setDirectory(const boost::filesystem::wpath& dstDir);
    ZVResult forcePackageAttribute(const std::string& name, const char* data, int length);
    void forcePackageURL(const char* url, const char* id);

    // Files on disk.
    void deleteZelvos();
    void deletePartialFiles();
    void cleanupFiles();
    void deleteAllFiles();
    bool missingFiles() const;
    // Free space of the destination's volume against what the content needs.
    bool checkDiskSpace() const;

    // The snapshot for one service message of the given subtype (0..9).
    ZVTorrentStatusService* createForServices(int subtype);

    // Package composition: a record made by createNew takes files while it
    // is composing; closePackage hands them to a packaging thread of its
    // own, whose outcome the facade applies with applyPackagingResult when
    // it takes the thread's final event (100, or -1 with the failure).
    static boost::shared_ptr<ZVTorrentStatus> createNew(ZVCi& ci, const std::wstring& comment,
                                                        const boost::filesystem::wpath& userFile,
                                                        const std::wstring& packageName);
    ZVResult addFile(const boost::filesystem::wpath& source, const boost::filesystem::wpath& relName);
    bool emptyPackage() const;
    ZVResult closePackage();
    static void packageThread(void* record);
    void applyPackagingResult();
    // Takes over what the package files say (the rebuild's second half).
    void applyListing(const ZVPackageListing& listing, bool takeTracker);
    // The e-mail that goes with the next publish or forward of the record,
    // and the requester's cookie; kept until the service took the message.
    void setEmailTransaction(const boost::shared_ptr<ZVEmailTransaction>& email, void* cookie);
    // The e-mail still to go with a publish, in the record's state-file
    // element and back (the requester's cookie does not outlive the run).
    void saveEmailTransaction(std::ostream& out, const char* indent) const;
    void loadEmailTransaction(const ZVStanza* element);
    // Tests: called on a packaging thread after each progress event it
    // posts (torrent number, percent). Set while no packaging runs.
    typedef std::function<void(uint32_t, int32_t)> PackagingHook;
    static void setPackagingHookForTest(const PackagingHook& hook);

    // Engine runs: the facade's binding calls these.
    void engineRunStarted();
    void engineRunStopped();

    // The record in the state file (ZVTorrentStatusSave.cpp).
    // Appends the record's "Torrent" element, or nothing for a record that
    // is not kept (new, composing, packaging, canceled, a failed duplicate).
    void save(std::stringstream& out);
    // The element whatever the state.
    void writeElement(std::stringstream& out) const;
    // Takes every field the element carries; the file's minor version
    // chooses the form of the paths. Nothing is read from disk.
    void readElement(const ZVStanza& element, unsigned int minor);
    // A record from a "Torrent" element, rebuilt from its package files;
    // null when the element is none or the package files do not give a
    // record. *keepElement (when given) is set when that failure may pass
    // (a package file that cannot be reached now rather than one that is
    // gone or damaged): the caller then keeps the element as it stands.
    static boost::shared_ptr<ZVTorrentStatus> loadFromXML(ZVStanza* element, ZVCi& facade,
                                                          bool* keepElement = nullptr);

    ZVCi& m_ci;
    bool m_isBitTorrent;
    boost::filesystem::wpath m_userFile;
    boost::filesystem::wpath m_relFile;
    boost::filesystem::wpath m_absFile;
    // m_relFile as read at the open, until the engine takes it.
    boost::shared_ptr<ZVMetaInfo> m_openedPackage;
    std::wstring m_comment;
    std::wstring m_infoName;
    Attributes m_packageAttributes;
    uint32_t m_torrentVersion;
    Files m_files;
    std::wstring m_packageName;
    int32_t m_passwordCheck;
    bool m_passwordCheckKnown;
    std::vector<char> m_passwordHash;
    boost::shared_ptr<ZVAttrList> m_attrList;
    bool m_private;
    std::string m_cdn;
    uint32_t m_state;
    ZVResult m_error;
    int32_t m_packagingPercent;
    std::string m_tracker;
    uint16_t m_udpTrackerPort;
    std::string m_token;
    uint64_t m_lastTrackerError;
    // Suspended because the disk refused a write (a full disk): the tick
    // resumes it once the destination has room again. Not saved: a new
    // start tries the disk anew anyway.
    bool m_diskFailed = false;
    // A sent package's transfer could not be made again at a resume, and
    // the sender was told. Not saved: each start tells it once.
    bool m_remakeFailureTold = false;
    bool m_seedsRequested;
    std::string m_spToken;
    uint32_t m_logLevel;
    bool m_pausedInEngine;
    int64_t m_firstStream;
    bool m_noP2P;
    bool m_ranNoP2P;
    bool m_gotToken;
    bool m_startedOnce;
    bool m_completed;
    int64_t m_completedAt;
    bool m_completionReported;
    // The engine found a file of this name in the folder before the
    // transfer wrote it (or could not create one): what lies there is the
    // user's, and no cancel of this transfer deletes it. A new folder
    // clears it.
    bool m_filesNotOurs = false;
    bool filesAreOurs() const;
    // The files already in the folder when the transfer was given it, before
    // it could write any: the user's, whatever the engine reports later (a
    // cancel can come before the engine met them). Not saved: after a
    // restart what lies there is the transfer's own or m_error says so.
    std::set<boost::filesystem::wpath> m_filesInTheWay;
    void noteFilesInTheWay();
    int32_t m_lastDPct;
    uint32_t m_dInProgressRate;
    int64_t m_nextDailyReport;
    bool m_skipNextReport;
    int64_t m_runningTime;
    int64_t m_runStart;
    void* m_emailCookie;
    bool m_purgeOnExp;
    ZVPeerTypeMap m_bytesReceived;
    // Written on the main thread, polled by the packager on its thread.
    std::atomic<bool> m_packagingCancel;
    boost::filesystem::wpath m_encryptedCopy;
    std::vector<char> m_contentKey;
    int32_t m_bannerType;
    std::string m_bannerUrl;
    ZVBuf m_logInfo;
    const uint32_t m_torrentNo;
    uint32_t m_coreId;
    bool m_suspend;
    boost::filesystem::wpath m_dstDir;
    std::thread m_packagingThread;
    boost::shared_ptr<ZVEmailTransaction> m_emailTransaction;
    // The requester's cookie of the last forward, for its EMAILSENDOK.
    void* m_forwardCookie = nullptr;
    // The packaging thread's own; see ZVPackagingJob.
    std::unique_ptr<ZVPackagingJob> m_packagingJob;

private:
    ZVTorrentStatus(const ZVTorrentStatus&) = delete;
    ZVTorrentStatus& operator=(const ZVTorrentStatus&) = delete;
};

// A fresh name for a record's own package copy in the facade's data folder.
boost::filesystem::wpath makeRelFilename(ZVCi& ci);
bool isLiveStream(const ZVMetaInfo& metaInfo);
// The named child's text decoded from Base64, up to its first NUL byte;
// empty when there is none or it does not decode.
std::string copyB64Stanza(const ZVStanza* element, const std::string& name);
// "" or "./" for an empty folder.
boost::filesystem::wpath ZVTorrentStatus_dirCanonicalForm(const boost::filesystem::wpath& dir);
// 24 "0" and the 40 upper-case hex digits of the hash, NUL-terminated (65 bytes).
void TorrentIDToJSrv(const ZVTorrentHash& hash, char* out);
// ZV_ERR_PASSWORD when the package file needs a password, ZV_OK when not, or
// the reader's failure.
ZVResult ZVCi_isPasswordOnFile(const boost::filesystem::wpath& packageFile);
// Whether a name from a received package may become a file under the
// destination: relative, without "." or ".." parts, not empty.
bool ZVTorrentStatus_isSafeRelativeName(const boost::filesystem::wpath& name);

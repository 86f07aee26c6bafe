#pragma once

// Receiving packages: the start of a download from a package file, the
// request for a tracker token, the service's answers to a transfer message
// (which create, wake or fail the engine transfer), the completion report
// and its retries, the opened reports and the password questions. Main
// thread only.

#include <cstdint>
#include <map>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVResult.h"

class ZVCi;
class ZVMetaInfo;
class ZVTorrentStatus;
class ZVTorrentStatusService;
struct ZVCoreMsg;

class ZVCiReceiving : private boost::noncopyable {
public:
    typedef boost::filesystem::wpath Path;

    explicit ZVCiReceiving(ZVCi& ci);

    ZVResult startDownload(const Path& packageFile, const Path& dstDir, uint32_t* torrent, bool startSuspended,
                           const std::string& transferType, bool p2pAllowed);
    ZVResult startDownloadInternal(const Path& packageFile, const Path& dstDir, uint32_t* torrent,
                                   bool startSuspended, bool isPrivate, const std::string& transferType,
                                   bool p2pAllowed, const boost::shared_ptr<ZVMetaInfo>& opened);
    // A new record whose content the table lists already (skip aside), or
    // whose folder has no room, settled: the duplicate dropped and the
    // listed one's number given, or the record listed as failed. True, with
    // what the start returns in *result, when it was one of those.
    bool settleUnstartable(const boost::shared_ptr<ZVTorrentStatus>& record, const ZVTorrentStatus* skip,
                           uint32_t* torrent, ZVResult* result);
    void sDStart(uint32_t torrent, const boost::shared_ptr<ZVTorrentStatusService>& record, void* cookie);
    // The service request of a record that waits: ReqToken for one that
    // had a token, SDStart or DStart otherwise.
    void sendStartRequest(ZVTorrentStatus* record);
    // The service's answer to a transfer message.
    void handleXmppTokenForTorrent(ZVCoreMsg* msg);
    // A download's progress; at its end the completion report.
    void handleMsgDownloadPercent(ZVCoreMsg* msg);
    void downloadPercent(uint32_t torrent, int perMille);
    // Sends the completion reports whose delivery failed again when due.
    void completionRetryTick();
    // A completion report just sent (the upload's, by the sending code):
    // not due again.
    void forgetCompletionRetry(uint32_t torrent) { m_completionRetries.erase(torrent); }
    ZVResult openTransfer(uint32_t torrent, void* cookie);
    void SendPackageOpened(ZVTorrentStatus* record, bool stream, void* cookie);
    ZVResult isPassword(uint32_t torrent);
    ZVResult setPassword(uint32_t torrent, const char* password);

    // Set when the engine finds no super peer to reach; a transfer then
    // takes the placeholder source unless the service gave one.
    void setNoSuperPeer() { m_noSuperPeer = true; }
    bool noSuperPeer() const { return m_noSuperPeer; }
    // The source a transfer takes when no super peer can be reached and the
    // service gave none (a setting; empty by default).
    void setPlaceholderSourceUrl(const std::string& url) { m_placeholderSourceUrl = url; }
    const std::string& placeholderSourceUrl() const { return m_placeholderSourceUrl; }

private:
    // The completion report (DComplete, or the BitTorrent one).
    void reportCompletion(ZVTorrentStatus* record);

    ZVCi& m_ci;
    bool m_noSuperPeer = false;
    std::string m_placeholderSourceUrl;
    // Torrent number to the service-clock time its completion report goes
    // again.
    std::map<uint32_t, int64_t> m_completionRetries;
};

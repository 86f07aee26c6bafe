#pragma once

// What the application model asks of the client-interface facade, and
// nothing more: the model talks to the facade only through this interface,
// so that its tests run against a recording fake as well as over the real
// facade (ZVAppCiForwarder). Main thread only, like the facade itself.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVResult.h"
#include "ZVTorrentHash.h"

struct ZVCoreMsg;
class ZVCoreMessage;
class ZVFileInfo;
class ZVRestHandler;

class ZVAppCi {
public:
    virtual ~ZVAppCi() {}

    // The event pump.
    virtual ZVResult peekCoreMessage(ZVCoreMsg** out) = 0;
    virtual ZVResult getCoreMessage(ZVCoreMsg** out) = 0;
    virtual ZVResult getCoreMessageTimeout(ZVCoreMsg** out, uint32_t milliseconds) = 0;
    // Frees a record taken from the queue, once.
    virtual void destroyCoreMessage(ZVCoreMsg* msg) = 0;

    // Session.
    virtual ZVResult login(const std::string& user, const std::string& password, void* cookie) = 0;
    virtual void logout(int reason, void* cookie) = 0;
    virtual void pauseAllTorrents(bool pause) = 0;
    virtual bool allTorrentsPaused() = 0;

    // Transfers.
    virtual ZVResult suspendTransfer(uint32_t torrent, bool suspend) = 0;
    virtual ZVResult requestSeeds(uint32_t torrent) = 0;
    virtual ZVResult resumeTransfer(uint32_t torrent, bool reportResume) = 0;
    // Removes the transfer; the reason, rate and progress go to the service
    // with the cancel notice.
    virtual ZVResult cancelTransfer(uint32_t torrent, bool deleteFiles, int32_t rate, const std::string& reason,
                                    int32_t progress) = 0;
    // Bytes per second; 0 when the transfer is unknown.
    virtual uint32_t getDownloadRate(uint32_t torrent) = 0;
    virtual uint32_t getUploadRate(uint32_t torrent) = 0;
    // Whether the service asked that the files go when the package expires.
    virtual bool getPurgeOnExpiry(uint32_t torrent) = 0;
    // Whether the transfer has a web (CDN) source besides its peers.
    virtual bool hasCdnSource(uint32_t torrent) = 0;
    // False when the transfer is unknown.
    virtual bool getTorrentHash(uint32_t torrent, ZVTorrentHash* hash) = 0;
    // False when the transfer or the attribute is unknown; out gets the bytes.
    virtual bool getTorrentAttribute(uint32_t torrent, const std::string& name, std::string* out) = 0;

    virtual ZVResult setTorrentDirectory(uint32_t torrent, const boost::filesystem::wpath& folder) = 0;
    virtual ZVResult setPassword(uint32_t torrent, const std::string& password) = 0;
    // The transfer's files in the facade's order; false when it is unknown.
    virtual bool getTorrentFiles(uint32_t torrent, std::vector<ZVFileInfo>* out) = 0;

    // Package attributes (travel with the package).
    virtual ZVResult setTorrentAttribute(uint32_t torrent, const std::string& name, const char* data,
                                         int length) = 0;

    // Mail notices. Fields are extra message attributes by name.
    typedef std::map<std::string, std::string> MailFields;
    // Publishes the package without a mail.
    virtual ZVResult uploadZelvoFile(uint32_t torrent, void* cookie) = 0;
    // Publishes the package and mails it as the attachment name; the
    // facade's own package file is attached.
    virtual ZVResult uploadZelvoFileAndEmail(uint32_t torrent, const std::wstring& from, const std::wstring& to,
                                             const std::wstring& subject, const std::wstring& body,
                                             const std::wstring& attachmentName, bool copyToSender,
                                             bool forwarded, const MailFields& fields, void* cookie) = 0;
    virtual ZVResult forwardAndEmailTorrent(uint32_t torrent, const std::wstring& from, const std::wstring& to,
                                            const std::wstring& subject, const std::wstring& body,
                                            bool copyToSender, const MailFields& fields, void* cookie) = 0;

    // Attributes kept in the facade's state file.
    virtual ZVResult setLocalTorrentAttribute(uint32_t torrent, const std::string& name, const char* data,
                                              int length) = 0;
    virtual bool getLocalTorrentAttribute(uint32_t torrent, const std::string& name, std::string* out) = 0;
    virtual ZVResult setLocalAttribute(const std::string& name, const char* data, int length) = 0;
    virtual void saveState() = 0;

    // ---- What the restore of saved records, the channel rotation and a
    // duplicate package read. Defaults: the facade knows no transfer and no
    // channel.
    struct TransferFacts {
        uint32_t facadeState = 0;  // the facade's state of the transfer (5 is failed)
        bool suspended = false;
        uint64_t totalBytes = 0;
        size_t fileCount = 0;
        boost::filesystem::wpath userFile;
        std::wstring packageName;
        std::wstring description;
        bool bitTorrent = false;
    };
    // False when the facade does not know the transfer.
    virtual bool getTransferFacts(uint32_t, TransferFacts*) { return false; }
    // A channel's download allowance per read; -1 when no channel has the URL.
    virtual int32_t rssGetFeedFifo(const std::string&) { return -1; }
    // Per mille of the content that the transfer's peers hold.
    virtual uint32_t getPctAvailableOnPeers(uint32_t) { return 0; }
    // A download's progress, per mille, as the engine last reported it, also
    // when those reports still wait in the queue; -1 when it reported none.
    virtual int32_t getReportedDownloadPerMille(uint32_t) { return -1; }

    // ---- The local REST API. The handler goes into the engine's local
    // server (a facade that is not running logs "Not a running ZVCi" and
    // installs none); corePoster hands a message, from any thread, to the
    // queue the main thread drains. Defaults: no engine, and a message
    // posted is dropped.
    virtual void registerRestHandler(const boost::shared_ptr<ZVRestHandler>& handler);
    virtual std::function<void(ZVCoreMessage*)> corePoster();
};

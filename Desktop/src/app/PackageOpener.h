#pragma once

// Turns a package file into a received (or managed, when streamed) download:
// the facade starts it, the record goes into the model and the received
// list, and it either starts into the download folder or waits for the
// user in its package information window. Duplicates show the transfer
// already there; failures end in one alert or, for a caller that asked for
// the result, in its result code. Main thread only.

#include <string>

class PackageStarter;
class ZVTransferState;
class libZelvoController;

class PackageOpener {
public:
    explicit PackageOpener(libZelvoController& bridge) : m_bridge(bridge) {}

    void setStarter(PackageStarter* starter) { m_starter = starter; }

    // The record opened, or null. resultCode, when given, receives the
    // ZVResult and means that the caller reports the outcome: no alert, no
    // window forward.
    ZVTransferState* openZelvoFile(const std::string& path, const std::string& transType,
                                   const std::string& password, bool setP2P, bool fromStream,
                                   const std::string& destination, int* resultCode, unsigned* torNo);
    // A package file a channel delivered: a channel download in the
    // channel's folder (made under kChannelPath from the channel's title
    // when it has none). The torrent number, or -1 as unsigned when
    // nothing was opened.
    unsigned openRSSZelvoFile(const std::string& path, const std::wstring& channelTitle,
                              const std::string& channelUrl, bool start);
    // Starts a waiting transfer, asking for the password first when the
    // package has one.
    void startTorrent(ZVTransferState* record, const std::string& folder);
    int startTorrentWithPassword(ZVTransferState* record, const std::string& folder, const std::string& password);

    // Opens a finished transfer's file (its only file, or the package's
    // "keyfile" when that is one of its files); programs, scripts and
    // launchers, and packages without a usable keyfile, are revealed
    // instead. suppressUI: no alert on failure. Whether something opened.
    bool openTransfer(ZVTransferState* record, bool suppressUI);
    bool revealTransfer(ZVTransferState* record, bool suppressUI);

    // The forwarder of a package as text: UTF-8 from format version 7 on,
    // ISO-8859-1 before.
    static std::wstring decodeForwarder(const std::string& bytes, int version);

private:
    bool openOneFile(ZVTransferState* record, const std::string& path, bool suppressUI);
    ZVTransferState* showDuplicate(unsigned torNo, bool fromStream, int* resultCode);

    libZelvoController& m_bridge;
    PackageStarter* m_starter = nullptr;
};

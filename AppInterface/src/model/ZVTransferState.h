#pragma once

// The application's own record of one transfer the user sees. One facade
// transfer (torrent number) may have several: each send of a package keeps
// its own sent record, told apart by the transfer id.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "ZVFileName.h"
#include "ZVResult.h"

// The platform's image; a host without images passes none.
class ZVAppImage {
public:
    virtual ~ZVAppImage() {}
};

class ZVTransferState {
public:
    enum ZVTransferDirection { ZV_SENT = 0, ZV_RECEIVED = 1, ZV_CHANNEL = 2, ZV_MANAGED = 3, ZV_DIRECTIONS = 4 };
    enum ZVTransferStates {
        ZV_PACKAGING = 0,
        ZV_ACTIVE = 1,
        ZV_WAITING = 2,
        ZV_PAUSED = 3,
        ZV_COMPLETE = 5,
        ZV_FAILED = 7
    };

    ZVTransferState(const std::wstring& counterpart, const std::wstring& packageName,
                    const boost::filesystem::wpath& path, const std::wstring& description, uint32_t downloadPerMille,
                    uint32_t uploadPerMille, uint32_t sizeKB, uint32_t packagingPercent,
                    ZVTransferDirection direction, ZVTransferStates state, bool downloadedOnce,
                    uint32_t torrentNumber, uint32_t transferId);
    ~ZVTransferState();
    ZVTransferState(const ZVTransferState&) = delete;
    ZVTransferState& operator=(const ZVTransferState&) = delete;

    void SetMessage(const std::wstring& subject, const std::wstring& message);
    // Shares the new image (none allowed) and lets the old one go.
    void SetImage(const std::shared_ptr<ZVAppImage>& image) { m_image = image; }
    const std::shared_ptr<ZVAppImage>& GetImage() const { return m_image; }

    uint32_t m_torrentNumber;
    uint32_t m_transferId;
    std::wstring m_counterpart;
    boost::filesystem::wpath m_path;
    std::wstring m_description;
    int32_t m_packagingPercent;
    uint32_t m_downloadProgress;
    uint32_t m_uploadProgress;
    uint32_t m_size;
    double m_created;
    double m_completed;
    ZVTransferDirection m_direction;
    ZVTransferStates m_state;
    // Paused by the user with the progress the engine held then: the progress
    // reports already on their way cannot move it until the resume.
    bool m_progressHeld = false;
    uint32_t m_sendType;
    bool m_downloadedOnce;
    bool m_forwarded;
    bool m_fromPlugin;
    bool m_sendToWeb;
    int32_t m_downloadCount;
    bool m_premium;
    std::shared_ptr<ZVAppImage> m_image;
    std::vector<ZVFileInfo> m_files;
    uint8_t m_waitingForData;
    int32_t m_mailRetries;
    std::string m_channelAddress;
    bool m_keep;
    bool m_bitTorrent;
    bool m_expired;
    bool m_queued;
    std::string m_publishToken;
    std::wstring m_subject;
    std::wstring m_message;
    std::wstring m_errorText;
    ZVResult m_errorCode;
    std::wstring m_packageName;
    // Started by a page through the local REST API (not by the user here).
    bool m_startedByRest;
    // The download met files of its names already in its folder: they are
    // the user's, and no removal of this transfer deletes them.
    bool m_fileConflict = false;
};

// Seconds since 1970 (UTC), with fractions.
double ZVGetCurrentDateTime();

/*
 * Sits between ZVApp and the engine so that the model's code depends only on the abstract ZVAppCi.
 * Transfer calls are keyed by torrent number, and results come back as a ZVResult, a plain value
 * or an out parameter. The pointer to the facade is the only state kept here.
 */
#pragma once

// The model's facade interface over the real facade: each call forwards to
// the ZVCi it was given (not owned).

#include "ZVAppCi.h"

// A forward declaration is enough because this header only stores a pointer.
class ZVCi;

class ZVAppCiForwarder : public ZVAppCi {
public:
    // Only stores the pointer, so ci must stay alive until the last call made through this object.
    explicit ZVAppCiForwarder(ZVCi* ci) : m_ci(ci) {}

    ZVResult peekCoreMessage(ZVCoreMsg** out) override;
    ZVResult getCoreMessage(ZVCoreMsg** out) override;
    ZVResult getCoreMessageTimeout(ZVCoreMsg** out, uint32_t milliseconds) override;
    void destroyCoreMessage(ZVCoreMsg* msg) override;
    ZVResult login(const std::string& user, const std::string& password, void* cookie) override;
    void logout(int reason, void* cookie) override;
    void pauseAllTorrents(bool pause) override;
    bool allTorrentsPaused() override;
    ZVResult suspendTransfer(uint32_t torrent, bool suspend) override;
    ZVResult requestSeeds(uint32_t torrent) override;
    ZVResult resumeTransfer(uint32_t torrent, bool reportResume) override;
    // ZVApp::DeleteTorrent reads rate and progress before this call; progress is per mille, so 500
    // means half.
    ZVResult cancelTransfer(uint32_t torrent, bool deleteFiles, int32_t rate, const std::string& reason,
                            int32_t progress) override;
    uint32_t getDownloadRate(uint32_t torrent) override;
    uint32_t getUploadRate(uint32_t torrent) override;
    bool getPurgeOnExpiry(uint32_t torrent) override;
    bool hasCdnSource(uint32_t torrent) override;
    ZVResult setTorrentDirectory(uint32_t torrent, const boost::filesystem::wpath& folder) override;
    ZVResult setPassword(uint32_t torrent, const std::string& password) override;
    bool getTorrentFiles(uint32_t torrent, std::vector<ZVFileInfo>* out) override;
    // The mail code counts the terminating zero in length: "P" is passed with 2.
    ZVResult setTorrentAttribute(uint32_t torrent, const std::string& name, const char* data, int length) override;
    ZVResult uploadZelvoFile(uint32_t torrent, void* cookie) override;
    ZVResult uploadZelvoFileAndEmail(uint32_t torrent, const std::wstring& from, const std::wstring& to,
                                     const std::wstring& subject, const std::wstring& body,
                                     const std::wstring& attachmentName, bool copyToSender, bool forwarded,
                                     const MailFields& fields, void* cookie) override;
    ZVResult forwardAndEmailTorrent(uint32_t torrent, const std::wstring& from, const std::wstring& to,
                                    const std::wstring& subject, const std::wstring& body, bool copyToSender,
                                    const MailFields& fields, void* cookie) override;
    bool getTorrentHash(uint32_t torrent, ZVTorrentHash* hash) override;
    bool getTorrentAttribute(uint32_t torrent, const std::string& name, std::string* out) override;
    ZVResult setLocalTorrentAttribute(uint32_t torrent, const std::string& name, const char* data,
                                      int length) override;
    bool getLocalTorrentAttribute(uint32_t torrent, const std::string& name, std::string* out) override;
    ZVResult setLocalAttribute(const std::string& name, const char* data, int length) override;
    void saveState() override;
    // ZVApp::DuplicateTorrent treats false as an unknown transfer and leaves its records
    // untouched.
    bool getTransferFacts(uint32_t torrent, TransferFacts* out) override;
    // ZVApp::CheckRssFifo trims nothing when this is below 1; with 3 and five complete items not
    // kept, the two oldest go.
    int32_t rssGetFeedFifo(const std::string& url) override;
    // Read as per mille despite the name: ZVApp::DuplicateTorrent completes a sent record at 1000.
    uint32_t getPctAvailableOnPeers(uint32_t torrent) override;
    // ZVApp::HoldPausedProgress uses only 1 to 999 and otherwise leaves the row's progress alone.
    int32_t getReportedDownloadPerMille(uint32_t torrent) override;

    void registerRestHandler(const boost::shared_ptr<ZVRestHandler>& handler) override;
    std::function<void(ZVCoreMessage*)> corePoster() override;

private:
    ZVCi* m_ci;
};

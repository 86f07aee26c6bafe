#pragma once

// The model's facade interface over the real facade: each call forwards to
// the ZVCi it was given (not owned).

#include "ZVAppCi.h"

class ZVCi;

class ZVAppCiForwarder : public ZVAppCi {
public:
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
    bool getTorrentHash(uint32_t torrent, ZVTorrentHash* hash) override;
    bool getTorrentAttribute(uint32_t torrent, const std::string& name, std::string* out) override;
    ZVResult setLocalTorrentAttribute(uint32_t torrent, const std::string& name, const char* data,
                                      int length) override;
    bool getLocalTorrentAttribute(uint32_t torrent, const std::string& name, std::string* out) override;
    ZVResult setLocalAttribute(const std::string& name, const char* data, int length) override;
    void saveState() override;

private:
    ZVCi* m_ci;
};

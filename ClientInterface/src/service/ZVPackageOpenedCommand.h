/*
 * Holds the arguments of one PackageOpened report until Execute builds the exchange from them.
 */
#pragma once

#include <cstdint>
#include <string>

#include "ZVCommand.h"

// Starts one PackageOpened (torrentId: the info hash in its 64-character form).
class ZVPackageOpenedCommand : public ZVCommand {
public:
    // The strings are copied into the command, so the caller's own may go away before Execute
    // runs. Nothing is checked or shortened here; the protocol does the encoding when it writes
    // the message body.
    ZVPackageOpenedCommand(const std::string& id, const std::string& torrentId, const std::string& packageId,
                           const std::string& rssUrl, const std::string& torrentInstanceId, int32_t timeOffset,
                           bool stream, void* cookie)
        : ZVCommand(cookie), m_id(id), m_torrentId(torrentId), m_packageId(packageId), m_rssUrl(rssUrl),
          m_torrentInstanceId(torrentInstanceId), m_timeOffset(timeOffset), m_stream(stream) {}
    void Execute(ZVProtocolThread& thread) override;

private:
    std::string m_id;
    std::string m_torrentId;
    std::string m_packageId;
    std::string m_rssUrl;
    std::string m_torrentInstanceId;
    int32_t m_timeOffset;
    bool m_stream;
};

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

class ZVCi;
class ZVTorrentStatusService;

// The client of the central service, owned by the facade: one method per
// service message, each queued to the service thread. The facade's life
// cycle and pump use only what is declared here; the messages themselves
// come with the service client.
class ZVServices : private boost::noncopyable {
public:
    explicit ZVServices(ZVCi& ci);
    virtual ~ZVServices();

    // Asks the bootstrap address for the service addresses.
    virtual void findClientServices(void* cookie);
    // A download-in-progress report (kind: ZVDInProgressType).
    virtual void downloadInProgress(uint32_t torrent, const boost::shared_ptr<ZVTorrentStatusService>& record,
                                    const std::vector<char>& peerId, int unused, int32_t speed, int perMille,
                                    void* cookie, int kind);
    virtual void sessionEnd(const std::string& sessionId, int reasonCode, const std::string& reasonText, int timeOffset,
                    const std::string& ussData, void* cookie);
    void setUseOldEmail(bool on) { m_useOldEmail = on; }
    bool useOldEmail() const { return m_useOldEmail; }

protected:
    ZVCi& m_ci;
    bool m_useOldEmail;
};

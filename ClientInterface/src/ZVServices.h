#pragma once

#include <string>

#include <boost/noncopyable.hpp>

class ZVCi;

// The client of the central service, owned by the facade: one method per
// service message, each queued to the service thread. The facade's life
// cycle and pump use only what is declared here; the messages themselves
// come with the service client.
class ZVServices : private boost::noncopyable {
public:
    explicit ZVServices(ZVCi& ci);
    ~ZVServices();

    // Asks the bootstrap address for the service addresses.
    void findClientServices(void* cookie);
    void sessionEnd(const std::string& sessionId, int reasonCode, const std::string& reasonText, int timeOffset,
                    const std::string& ussData, void* cookie);
    void setUseOldEmail(bool on) { m_useOldEmail = on; }
    bool useOldEmail() const { return m_useOldEmail; }

private:
    ZVCi& m_ci;
    bool m_useOldEmail;
};

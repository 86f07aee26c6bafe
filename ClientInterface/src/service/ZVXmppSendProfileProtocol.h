#pragma once

#include <boost/shared_ptr.hpp>

#include "ZVServiceMessageProtocol.h"

class ZVProfile;

// NodeProfile: the node profile, whose answer sets the seeding policy and the
// crash-report and pop-up rates and may carry an upgrade offer.
class ZVXmppSendProfileProtocol : public ZVServiceMessageProtocol {
public:
    ZVXmppSendProfileProtocol(const boost::shared_ptr<ZVProfile>& profile, void* cookie);

    // The NodeProfileResult's values (defaults when it is missing) and, when
    // it holds one, the upgrade offer; the offer is taken only from an
    // answer that came over HTTPS (whose server the transport verified).
    static void readResult(const ZVStanza* body, const std::string& url, void* cookie, ZVTSQueue& events);

protected:
    std::string body() const override;
    void logNoAddress() const override;
    void onResult(const ZVStanza* body, const std::string& url, const ZVStanza* zoneAuth, ZVTSQueue& events) override;
    void postFailure(ZVTSQueue& events, ZVResult code, const std::string& authUrl) override;

private:
    boost::shared_ptr<ZVProfile> m_profile;
};

#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVResult.h"

class ZVTrackerResponse;

// What the owner of one announce hears, on the connection's net core. The
// owner may release the connection from inside any of these calls.
class ZVTrackerConnListener {
public:
    virtual ~ZVTrackerConnListener();

    // A reply was parsed; rtt runs from sending the request to the reply.
    virtual void onResponse(const boost::shared_ptr<ZVTrackerResponse>& response,
                            const boost::posix_time::time_duration& rtt) = 0;
    // The tracker answered something that is not a valid reply.
    virtual void onError() = 0;
    // The tracker could not be reached (HTTP announces).
    virtual void onConnectFailure() = 0;
    // The local IPv4 address used towards the tracker, host byte order (HTTP).
    virtual void onIpDiscovered(unsigned int address) = 0;
    // The exchange ended without a reply.
    virtual void onClose() = 0;
    // The HTTP proxy refused (HTTP announces).
    virtual void onProxyHttpError(unsigned int status, ZVResult result) = 0;
};

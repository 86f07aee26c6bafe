#pragma once

#include <boost/shared_ptr.hpp>

#include "ZVResult.h"

class ZVHttpPacket;

// Hears how one request of a ZVHttpRequestStream ended; called on the
// stream's net core. Every queued request ends in exactly one of the two
// calls, unless its owner destroys the stream first.
class ZVHttpPacketListener {
public:
    virtual ~ZVHttpPacketListener() {}
    // code ZV_OK: the server answered with an error status (in response).
    // Any other code: no usable answer (the connection broke, the answer did
    // not parse, the redirects failed, the request could not be written);
    // response is then empty or the part of an answer that arrived.
    virtual void onFailure(ZVHttpPacket& request, const boost::shared_ptr<ZVHttpPacket>& response,
                           ZVResult code) = 0;
    virtual void onResponse(ZVHttpPacket& request, const boost::shared_ptr<ZVHttpPacket>& response) = 0;
};

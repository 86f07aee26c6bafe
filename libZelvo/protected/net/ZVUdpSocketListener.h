#pragma once

#include <boost/asio/ip/udp.hpp>

#include "ZVResult.h"

class ZVByteRange;

// Receiver of a UDP socket's datagrams from unregistered senders and of its
// close event; called on the socket's thread.
class ZVUdpSocketListener {
public:
    virtual ~ZVUdpSocketListener();

    // data is valid during the call only. The listener may destroy the socket here.
    virtual void onPacket(const ZVByteRange& data, const boost::asio::ip::udp::endpoint& from) = 0;
    // A send, receive, resolve or connect failed.
    virtual void onClose() = 0;
    virtual void onResolve(ZVResult, const boost::asio::ip::udp::endpoint&) {}
    // A datagram went out; queued are still waiting.
    virtual void onPacketSent(int) {}
};

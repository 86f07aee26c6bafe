#pragma once

class ZVByteRange;

// Receiver of the datagrams of one exact sender endpoint of a UDP socket.
class ZVUdpSocketPeerListener {
public:
    virtual ~ZVUdpSocketPeerListener();
    // data is valid during the call only. The listener may destroy the socket here.
    virtual void onPeerPacket(const ZVByteRange& data) = 0;
};

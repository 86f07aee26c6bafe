#pragma once

#include <string>

#include "ZVResult.h"
#include "ZVSocketStatus.h"

class ZVBufChain;

// Receiver of every event of one TCP socket, called on the socket's thread.
// A listener may destroy its socket inside onStartConnect, onClose, and
// inside onData / onBytesSent when it returns ZV_SOCKET_STOP; never inside
// onConnect.
class ZVTcpSockListener {
public:
    virtual ~ZVTcpSockListener();

    virtual void onStartConnect() {}
    virtual void onConnect() {}
    virtual ZVSocketStatus onBytesSent(unsigned long sent, unsigned long queued) = 0;
    // readChain is the socket's own read queue: consume what was handled, the
    // rest is offered again with later data.
    virtual ZVSocketStatus onData(ZVBufChain& readChain) = 0;
    // The socket's last event; readChain holds what was received and not consumed.
    virtual void onClose(ZVBufChain& readChain, ZVResult result, const std::string& text) = 0;
    // Owner tag under which the connection queue ranks this socket's attempt.
    virtual void* getWaitingId() { return nullptr; }
};

#pragma once

#include "ZVTcpSockListener.h"

// Listener of an accepted socket until its owner installs its own: swallows
// every event and stops the socket after its first read or write.
class ZVNullListener : public ZVTcpSockListener {
public:
    ZVSocketStatus onBytesSent(unsigned long sent, unsigned long queued) override;
    ZVSocketStatus onData(ZVBufChain& readChain) override;
    void onClose(ZVBufChain& readChain, ZVResult result, const std::string& text) override;
};

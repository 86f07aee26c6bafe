/*
 * Answers sent and data events with ZV_SOCKET_STOP, leaves the chain untouched, ignores closing.
 */
#include "ZVNullListener.h"

ZVSocketStatus ZVNullListener::onBytesSent(unsigned long, unsigned long)
{
    return ZV_SOCKET_STOP;
}

ZVSocketStatus ZVNullListener::onData(ZVBufChain&)
{
    return ZV_SOCKET_STOP;
}

void ZVNullListener::onClose(ZVBufChain&, ZVResult, const std::string&) {}

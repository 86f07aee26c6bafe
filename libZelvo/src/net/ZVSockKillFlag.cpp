/*
 * Shares ownership of both I/O buffers with pending socket operations.
 */
#include "ZVSockKillFlag.h"

ZVSockKillFlag::ZVSockKillFlag(const boost::shared_ptr<IoBuf>& r, const boost::shared_ptr<IoBuf>& w)
    : readBuf(r), writeBuf(w)
{
}

ZVSockKillFlag::~ZVSockKillFlag() {}

#pragma once

#include <boost/array.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVKillFlag.h"

// Kill flag of a TCP socket. It also owns the socket's two I/O buffers, so a
// read or write still in flight after the socket is gone fills or reads
// memory that is still alive.
class ZVSockKillFlag : public ZVKillFlag {
public:
    typedef boost::array<char, 8192> IoBuf;

    ZVSockKillFlag(const boost::shared_ptr<IoBuf>& readBuf, const boost::shared_ptr<IoBuf>& writeBuf);
    ~ZVSockKillFlag() override;

    boost::shared_ptr<IoBuf> readBuf;
    boost::shared_ptr<IoBuf> writeBuf;
};

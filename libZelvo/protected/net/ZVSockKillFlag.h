#pragma once

// GCC 12 warns that ThreadSanitizer cannot see the fences inside Boost.Asio,
// which -Werror turns into a failed sanitizer build; asio's own locking is
// what orders our handlers, so the warning is silenced for every user.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wtsan"
#endif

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

/*
 * Carries ZVSockBase's reads and writes over a Boost.Asio TCP socket, one asynchronous operation
 * per call. Each completion goes to a static thunk that receives a copy of the kill flag beside
 * the raw socket pointer, so a handler that runs after destruction can tell from the flag that the
 * pointer is dead.
 */
#include "ZVTcpSock.h"

#include <cstdint>

#include <boost/asio/placeholders.hpp>
#include <boost/bind/bind.hpp>

#include "ZVLog.h"
#include "ZVNetCore.h"

ZVTcpSock::ZVTcpSock(ZVNetCore& core, const boost::shared_ptr<ZVTcpSockListener>& l)
    : ZVSockBase(core, l), m_killFlag(new ZVSockKillFlag(readBuf, writeBuf)), socket(core.getIoContext())
{
    ZVLOG_DEBUG("creating socket %x", ZVLog_ptrId(this));
}

ZVTcpSock::~ZVTcpSock()
{
    unscheduleAll();
    m_killFlag->set();
    // Pending operations end as aborted; their handlers find the flag set.
    boost::system::error_code ignored;
    // The error_code overloads keep the destructor from throwing when the socket was never
    // connected.
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
    ZVLOG_DEBUG("closing socket %x", ZVLog_ptrId(this));
}

void ZVTcpSock::asyncRead()
{
    socket.async_read_some(boost::asio::buffer(readBuf->data(), readBuf->size()),
                           boost::bind(&ZVTcpSock::readThunk, static_cast<ZVSockBase*>(this), m_killFlag, boost::asio::placeholders::error,
                                       boost::asio::placeholders::bytes_transferred));
}

// One call may send fewer than n bytes; the thunk gets the real count.
void ZVTcpSock::asyncWrite(unsigned long n)
{
    socket.async_write_some(boost::asio::buffer(writeBuf->data(), n),
                            boost::bind(&ZVTcpSock::writeThunk, static_cast<ZVSockBase*>(this), m_killFlag, boost::asio::placeholders::error,
                                        boost::asio::placeholders::bytes_transferred));
}

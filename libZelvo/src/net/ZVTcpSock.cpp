#include "ZVTcpSock.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include <boost/asio/placeholders.hpp>
#include <boost/bind/bind.hpp>

#include "ZVBuf.h"
#include "ZVBufPool.h"
#include "ZVByteRange.h"
#include "ZVKillGuard.h"
#include "ZVLog.h"
#include "ZVNetCore.h"

ZVTcpSock::ZVTcpSock(ZVNetCore& core, const boost::shared_ptr<ZVTcpSockListener>& l)
    : ZVSockBase(core, l), m_killFlag(new ZVSockKillFlag(readBuf, writeBuf)), socket(core.getIoContext())
{
    ZVLOG_OBJ_DEBUG(this, "creating");
}

ZVTcpSock::~ZVTcpSock()
{
    unscheduleAll();
    m_killFlag->set();
    // Pending operations end as aborted; their handlers find the flag set.
    boost::system::error_code ignored;
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
    ZVLOG_OBJ_DEBUG(this, "closing");
}

namespace {

// A read that fills the socket's I/O buffer is followed at once by one of
// everything else the kernel holds, up to this much, into one buffer with the
// first bytes ahead of it: a bulk transfer then costs a few system calls and
// completions per megabyte and joins the chain in large buffers that are not
// copied again, and a message seldom spans two of them (the wire reader
// copies one that does). The wait for bytes itself uses the I/O buffer only,
// so a connection that waits holds no more however much its last read
// brought: a thousand of them held a quarter megabyte each before. Bulk
// buffers come from the shared pool, so that each read does not fault in
// fresh pages.
const size_t ZV_TCP_BULK_READ_BYTES = 256 * 1024;

}  // namespace

bool ZVTcpSock::setReadPlace(const boost::shared_ptr<ZVBuf>& buf, uint32_t begin, uint32_t n, uint32_t thenRead)
{
    if (reading || m_placeLeft > 0 || !buf || n == 0 || static_cast<uint64_t>(begin) + n > buf->length)
        return false;
    m_place = buf;
    m_placeBegin = begin;
    m_placeLeft = n;
    m_placeThen = thenRead;
    return true;
}

void ZVTcpSock::asyncRead()
{
    if (m_placeLeft > 0) {
        // The next message's head comes in the same read, into the I/O
        // buffer behind the place: one system call per block. The
        // completion holds the place: the bytes may land after the socket
        // and whoever asked for them are gone.
        m_placeRead = true;
        std::array<boost::asio::mutable_buffer, 2> into = {
            boost::asio::buffer(m_place->data + m_placeBegin, m_placeLeft),
            boost::asio::buffer(readBuf->data(), std::min<size_t>(m_placeThen, readBuf->size()))};
        socket.async_read_some(into,
                               ZVKillFlag_guard(m_killFlag, boost::bind(&ZVTcpSock::heldReadHandler, this, m_killFlag,
                                                                        boost::shared_ptr<void>(m_place),
                                                                        boost::asio::placeholders::error,
                                                                        boost::asio::placeholders::bytes_transferred)));
        return;
    }
    const size_t size = m_nextReadMax > 0 ? std::min<size_t>(m_nextReadMax, readBuf->size()) : readBuf->size();
    m_nextReadMax = 0;
    socket.async_read_some(boost::asio::buffer(readBuf->data(), size),
                           ZVKillFlag_guard(m_killFlag, boost::bind(&ZVTcpSock::readHandler, this, m_killFlag,
                                                                    boost::asio::placeholders::error,
                                                                    boost::asio::placeholders::bytes_transferred)));
}

void ZVTcpSock::takeRead(const boost::shared_ptr<ZVSockKillFlag>& flag, size_t n)
{
    takeBytes(flag, n);
#ifdef TCP_QUICKACK
    // After the reads, when the kernel's queue is empty: the acknowledgement
    // it was holding back goes out now. The kernel clears the mode again
    // whenever it sees an exchange of small writes, so it is set each time.
    if (quickAck && n > 0) {
        const int on = 1;
        ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof(on));
    }
#endif
}

void ZVTcpSock::takeBytes(const boost::shared_ptr<ZVSockKillFlag>& flag, size_t n)
{
    if (m_placeRead) {
        m_placeRead = false;
        if (n == 0)
            return;
        const uint32_t placed = static_cast<uint32_t>(std::min<size_t>(n, m_placeLeft));
        readChain.add(m_place, m_placeBegin, placed);
        m_placeBegin += placed;
        m_placeLeft -= placed;
        if (m_placeLeft > 0)
            return;
        m_place.reset();
        // What came behind the place, at most the head asked for; the next
        // read takes the rest of that head only.
        const uint32_t behind = static_cast<uint32_t>(n) - placed;
        if (behind > 0)
            readChain.put(ZVByteRange(flag->readBuf->data(), behind));
        m_nextReadMax = behind < m_placeThen ? m_placeThen - behind : 0;
        return;
    }
    if (n == 0)
        return;
    const char* first = flag->readBuf->data();
    boost::system::error_code ec;
    const size_t waiting = n < flag->readBuf->size() ? 0 : socket.available(ec);
    if (ec || waiting == 0) {
        readChain.put(ZVByteRange(first, static_cast<uint32_t>(n)));
        return;
    }
    const size_t more = std::min(waiting, ZV_TCP_BULK_READ_BYTES - n);
    boost::shared_ptr<ZVBuf> buf = ZVBufPool::get(static_cast<uint32_t>(n + more));
    std::memcpy(buf->data, first, n);
    // Never blocks: the bytes are there, and a socket that lost them
    // meanwhile (reset, end) says so to the next read.
    const ssize_t got = ::recv(socket.native_handle(), buf->data + n, more, MSG_DONTWAIT);
    const size_t total = n + (got > 0 ? static_cast<size_t>(got) : 0);
    if (got > 0)
        bytesReceived += static_cast<uint64_t>(got);
    buf->length = static_cast<uint32_t>(total);
    buf->data[total] = '\0';
    readChain.add(buf);
}

void ZVTcpSock::asyncWrite(unsigned long n)
{
    socket.async_write_some(boost::asio::buffer(writeBuf->data(), n),
                            ZVKillFlag_guard(m_killFlag, boost::bind(&ZVTcpSock::writeHandler, this, m_killFlag,
                                                                     boost::asio::placeholders::error,
                                                                     boost::asio::placeholders::bytes_transferred)));
}

namespace {

// As many buffers as one gathered send takes on every platform asio serves.
const size_t ZV_TCP_GATHER_BUFFERS = 64;

}  // namespace

void ZVTcpSock::doWrite()
{
    if (maxWriteSize <= IO_BUF_SIZE) {
        ZVSockBase::doWrite();
        return;
    }
    if (writing || bytesToSend == 0 || m_state == State::Closing)
        return;
    // The chain never writes into a buffer it holds, and whoever adds one
    // leaves it unchanged, so the bytes stay put while the write is under way;
    // `held` keeps them alive even if the chain drops them meanwhile.
    boost::shared_ptr<HeldBufs> held(new HeldBufs);
    std::vector<boost::asio::const_buffer> out;
    unsigned long left = bytesToSend < maxWriteSize ? bytesToSend : maxWriteSize;
    unsigned long n = 0;
    for (const ZVBufChain::Piece& p : writeChain.buffers()) {
        if (left == 0 || out.size() == ZV_TCP_GATHER_BUFFERS)
            break;
        const unsigned long k = p.length < left ? p.length : left;
        out.push_back(boost::asio::const_buffer(p.bytes(), k));
        held->push_back(p.buf);
        left -= k;
        n += k;
    }
    if (n == 0)
        return;
    ZVLOG_OBJ_DEBUG(this, "write with %u bytes to send", (unsigned int)n);
    socket.async_write_some(out, ZVKillFlag_guard(m_killFlag, boost::bind(&ZVTcpSock::heldWriteHandler, this, m_killFlag,
                                                                          boost::shared_ptr<void>(held),
                                                                          boost::asio::placeholders::error,
                                                                          boost::asio::placeholders::bytes_transferred)));
    writing = true;
    if (writeTimeout > boost::posix_time::time_duration(0, 0, 0))
        arm(writeTimeout);
}

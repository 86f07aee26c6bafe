#include "ZVTcpSock.h"

#include <cstdint>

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

// A read at least this long joins the read chain in its own buffer; a
// shorter one is copied, so that small messages do not each hold a whole
// read buffer while they wait in the chain.
const size_t ZV_TCP_KEEP_READ_BYTES = 2048;
// A stream that fills a whole read is read in larger steps until a read
// comes back short of one I/O buffer: a bulk transfer then costs a few
// system calls and completions per megabyte, and a message seldom spans
// two reads (the wire reader copies one that does), while a quiet socket
// keeps a read buffer of the usual size. Bulk buffers come from the shared
// pool, so that each read does not fault in fresh pages.
const size_t ZV_TCP_BULK_READ_BYTES = 256 * 1024;

}  // namespace

void ZVTcpSock::asyncRead()
{
    if (m_readInto && m_readInto->capacity < m_readSize)
        m_readInto.reset();
    if (!m_readInto)
        m_readInto = ZVBufPool::get(static_cast<uint32_t>(m_readSize));
    socket.async_read_some(boost::asio::buffer(m_readInto->data, m_readSize),
                           ZVKillFlag_guard(m_killFlag, boost::bind(&ZVTcpSock::heldReadHandler, this, m_killFlag,
                                                                    boost::shared_ptr<void>(m_readInto),
                                                                    boost::asio::placeholders::error,
                                                                    boost::asio::placeholders::bytes_transferred)));
}

void ZVTcpSock::takeRead(const boost::shared_ptr<ZVSockKillFlag>&, size_t n)
{
    if (n == 0 || !m_readInto)
        return;
    const size_t asked = m_readSize;
    if (n >= asked)
        m_readSize = ZV_TCP_BULK_READ_BYTES;
    else if (n < IO_BUF_SIZE)
        m_readSize = IO_BUF_SIZE;
    if (n < ZV_TCP_KEEP_READ_BYTES) {
        readChain.put(ZVByteRange(m_readInto->data, static_cast<uint32_t>(n)));
        // A bulk buffer is not kept for a stream gone quiet.
        if (m_readInto->capacity > m_readSize)
            m_readInto.reset();
        return;
    }
    m_readInto->length = static_cast<uint32_t>(n);
    m_readInto->data[n] = '\0';
    readChain.add(m_readInto);
    m_readInto.reset();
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

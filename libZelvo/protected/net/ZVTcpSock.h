#pragma once

#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVSockBase.h"

// The plain TCP socket.
class ZVTcpSock : public ZVSockBase {
public:
    ZVTcpSock(ZVNetCore& core, const boost::shared_ptr<ZVTcpSockListener>& listener);
    ~ZVTcpSock() override;

    void asyncRead() override;
    void asyncWrite(unsigned long n) override;
    // With maxWriteSize above one I/O buffer: one gathered write from
    // writeChain's buffers, which the completion holds until it has run.
    void doWrite() override;
    boost::asio::ip::tcp::socket& tcpSocket() override { return socket; }
    boost::shared_ptr<ZVSockKillFlag>& killFlag() override { return m_killFlag; }

    boost::shared_ptr<ZVSockKillFlag> m_killFlag;
    boost::asio::ip::tcp::socket socket;

protected:
    void takeRead(const boost::shared_ptr<ZVSockKillFlag>& flag, size_t n) override;

private:
    typedef std::vector<boost::shared_ptr<ZVBuf> > HeldBufs;
    // Reads land here, and a full enough one joins readChain as it is: bulk
    // data is not copied out of a read buffer into the chain. The pending
    // read's handler holds it too, so it outlives a socket destroyed first.
    boost::shared_ptr<ZVBuf> m_readInto;
    // Bytes the next read asks for: one I/O buffer, more while a stream keeps
    // filling its reads.
    size_t m_readSize = IO_BUF_SIZE;
};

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
};

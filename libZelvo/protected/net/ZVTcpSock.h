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
    // Between reads only: a read under way has its buffer already.
    bool setReadPlace(const boost::shared_ptr<ZVBuf>& buf, uint32_t begin, uint32_t n, uint32_t thenRead) override;
    bool canReadInPlace() const override { return !reading && m_placeLeft == 0 && state() != State::Closing; }
    boost::asio::ip::tcp::socket& tcpSocket() override { return socket; }
    boost::shared_ptr<ZVSockKillFlag>& killFlag() override { return m_killFlag; }

    boost::shared_ptr<ZVSockKillFlag> m_killFlag;
    boost::asio::ip::tcp::socket socket;
    // Each read acknowledges at once what it took (see ZVChannel::setQuickAck).
    bool quickAck = false;

protected:
    void takeRead(const boost::shared_ptr<ZVSockKillFlag>& flag, size_t n) override;

private:
    typedef std::vector<boost::shared_ptr<ZVBuf> > HeldBufs;

    void takeBytes(const boost::shared_ptr<ZVSockKillFlag>& flag, size_t n);

    // The place the next bytes go to: [m_placeBegin, m_placeBegin +
    // m_placeLeft) of m_place.
    boost::shared_ptr<ZVBuf> m_place;
    uint32_t m_placeBegin = 0;
    uint32_t m_placeLeft = 0;
    uint32_t m_placeThen = 0;
    // The read under way goes to the place.
    bool m_placeRead = false;
    // At most this much for the next read into the I/O buffer (0: all of it).
    uint32_t m_nextReadMax = 0;
};

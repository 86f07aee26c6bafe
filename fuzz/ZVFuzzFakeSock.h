// A socket of the engine's own kind with a fake transport under it, for
// fuzz targets that drive a connection's owner without a descriptor per
// input: reads are what the target feeds, writes land in a buffer and
// complete when the target says, from a step of their own as asio's
// completions would. Used on the core's thread only, like any socket.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVByteRange.h"
#include "ZVTcpSock.h"

namespace zvfuzz {

// What the fake sockets wrote, kept past their end.
struct Wire {
    std::string out;
};

class FakeSock : public ZVTcpSock {
public:
    FakeSock(ZVNetCore& core, const boost::shared_ptr<Wire>& w, unsigned short localPort)
        : ZVTcpSock(core, boost::shared_ptr<ZVTcpSockListener>()), wire(w)
    {
        localEndpoint = boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), localPort);
        remoteEndpoint = boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 40000);
    }
    // As a connected socket would be once its I/O has started.
    void start()
    {
        setState(State::Open);
        doRead();
    }
    void asyncRead() override {}
    void asyncWrite(unsigned long n) override
    {
        wire->out.append(writeBuf->data(), n);
        pending.push_back(n);
    }
    // The single-buffer path, which goes through asyncWrite.
    void doWrite() override { ZVSockBase::doWrite(); }
    // False when no read is pending: the connection has stopped reading.
    bool feed(const char* p, size_t n)
    {
        if (!reading || state() == State::Closing)
            return false;
        m_in = ZVByteRange(p, static_cast<uint32_t>(n));
        readHandler(killFlag(), boost::system::error_code(), n);
        return true;
    }
    // Runs the oldest write completion; false when none is due.
    bool complete()
    {
        if (pending.empty())
            return false;
        const size_t n = pending.front();
        pending.pop_front();
        writeHandler(killFlag(), boost::system::error_code(), n);
        return true;
    }

    boost::shared_ptr<Wire> wire;
    std::deque<size_t> pending;

protected:
    void takeRead(const boost::shared_ptr<ZVSockKillFlag>&, size_t) override { readChain.put(m_in); }

private:
    ZVByteRange m_in;
};

} // namespace zvfuzz

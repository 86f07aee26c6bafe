#pragma once

#include <boost/shared_ptr.hpp>

#include "ZVSockChannel.h"
#include "ZVTcpSock.h"

// A channel over a plain TCP socket: either an accepted socket handed in, or
// a socket of its own made when it connects.
class ZVTcpChannel : public ZVSockChannel {
public:
    // With a socket (an accepted connection) the channel takes over its
    // events at once; the channel listener is set later by its owner.
    ZVTcpChannel(ZVNetCore& core, const boost::shared_ptr<ZVTcpSock>& sock);
    ~ZVTcpChannel() override;

    void resolveConnect(const std::string& host, uint16_t port, const boost::posix_time::time_duration& timeout,
                        const boost::shared_ptr<ZVChannelListener>& listener) override;
    // A connect that cannot start reports its failure from a posted op.
    void connect(const ZVNetAddr& addr, const boost::posix_time::time_duration& timeout,
                 const boost::shared_ptr<ZVChannelListener>& listener) override;
    // Starts the socket's input and output if they have not started (an
    // accepted socket), then passes the flag on: true delivers what waits
    // and reads on, false pauses delivery.
    void setReadable(bool readable) override;
    bool localRatePossible() const override { return true; }
    // Kept for a socket the channel makes later (its connect).
    void setQuickAck(bool on) override;

    boost::shared_ptr<ZVTcpSock> getSock() const { return boost::static_pointer_cast<ZVTcpSock>(m_sock); }

private:
    void newSock();

    // The socket is ours and its connect may still be under way.
    bool m_outgoing;
    bool m_quickAck = false;
};

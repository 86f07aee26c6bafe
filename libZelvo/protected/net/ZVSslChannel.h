#pragma once

#include <boost/shared_ptr.hpp>

#include "ZVSockChannel.h"
#include "ZVSslSock.h"

// A channel over a TLS client socket that makes its handshake as soon as the
// TCP connection stands; the channel listener hears onConnect only after a
// successful handshake and sees plain bytes both ways.
class ZVSslChannel : public ZVSockChannel {
public:
    explicit ZVSslChannel(ZVNetCore& core);
    ~ZVSslChannel() override;

    // When the TLS socket cannot be made (no CA file), the listener gets
    // onClose(empty chain, ZV_FAILURE, "") before this returns.
    void resolveConnect(const std::string& host, uint16_t port, const boost::posix_time::time_duration& timeout,
                        const boost::shared_ptr<ZVChannelListener>& listener) override;
    // The server's certificate must then carry the address. A connect that
    // cannot start reports its failure from a posted op.
    void connect(const ZVNetAddr& addr, const boost::posix_time::time_duration& timeout,
                 const boost::shared_ptr<ZVChannelListener>& listener) override;

    ZVNetAddr getPeerAddr() override;
    ZVNetAddr getMyAddr() override;
    bool localRatePossible() const override { return false; }

    boost::shared_ptr<ZVSslSock> getSock() const { return boost::static_pointer_cast<ZVSslSock>(m_sock); }

private:
    // False (after telling the listener) when the socket cannot be made.
    bool newSock();
};

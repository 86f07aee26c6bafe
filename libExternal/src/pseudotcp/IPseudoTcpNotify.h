#pragma once

namespace cricket {

class PseudoTcp;

// Everything a pseudo-TCP engine hands to its owner: the datagrams it wants
// sent and its state changes. All calls come from inside the engine's own
// entry points (NotifyPacket, NotifyClock, Connect, Send, Recv), on the
// owner's thread; an owner must not destroy the engine from inside them.
class IPseudoTcpNotify {
public:
    enum WriteResult { WR_SUCCESS = 0, WR_TOO_LARGE = 1, WR_FAIL = 2 };

    virtual ~IPseudoTcpNotify() {}

    virtual void OnTcpOpen(PseudoTcp* tcp) = 0;
    virtual void OnTcpReadable(PseudoTcp* tcp) = 0;
    virtual void OnTcpWriteable(PseudoTcp* tcp) = 0;
    virtual void OnTcpClosed(PseudoTcp* tcp, unsigned int error) = 0;
    // acked bytes just left the send buffer; queued are still held there.
    virtual void OnBytesSent(unsigned int acked, unsigned int queued) = 0;
    virtual WriteResult TcpWritePacket(PseudoTcp* tcp, const char* data, unsigned long len) = 0;
    // Not called by the engine; lets an owner ask its transport.
    virtual bool IsFlushed() = 0;
};

} // namespace cricket

#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVBufChain.h"
#include "ZVConnQueue.h"
#include "ZVResult.h"
#include "ZVSockKillFlag.h"
#include "ZVSocketStatus.h"
#include "ZVTcpSockListener.h"

class ZVBuf;
class ZVByteRange;
class ZVNetCore;

// A TCP stream socket of the engine, plain (ZVTcpSock) or TLS; the I/O
// primitives are the subclass's, everything else lives here.
//
// A socket lives on one network core and is used only on that core's
// thread. Outgoing connects go through the core's connection queue when it
// has one. Bytes travel through readChain / writeChain and two fixed 8192-
// byte buffers; connect, read and write limits run as ops on the core. Every
// event goes to one listener, and the socket ends only by calling its
// onClose, once; the owner then lets go of it through release, never by
// freeing it inside one of its calls. Completions hold the kill flag, never
// the socket, so those that arrive after its destruction do nothing.
//
// The owner reads and writes the public fields directly (listener, chains,
// counters, endpoints, limits).
class ZVSockBase : private boost::noncopyable {
public:
    typedef ZVSockKillFlag::IoBuf IoBuf;
    static constexpr unsigned long IO_BUF_SIZE = 8192;

    // Where the socket is in its life. Reads and writes in flight, paused
    // delivery and a close asked for once the writes are out are flags of
    // an open socket, not states of their own.
    enum class State {
        Idle,         // made or accepted, or an attempt waiting in the connection queue
        Resolving,    // the host's addresses are being looked up
        Connecting,   // a connect to one address is under way
        Handshaking,  // connected; a TLS handshake runs before any I/O
        Open,         // reading and writing
        Closing       // the listener has had its onClose; nothing more is reported or started
    };

    ZVSockBase(ZVNetCore& core, const boost::shared_ptr<ZVTcpSockListener>& listener);

    virtual void asyncRead() = 0;
    virtual void asyncWrite(unsigned long n) = 0;
    virtual ~ZVSockBase();
    virtual boost::asio::ip::tcp::socket& tcpSocket() = 0;
    virtual void doRead();
    virtual void doWrite();
    virtual void connectHandler(boost::shared_ptr<ZVSockKillFlag> flag, const boost::system::error_code& error,
                                boost::asio::ip::tcp::resolver::results_type::iterator next);
    virtual boost::shared_ptr<ZVSockKillFlag>& killFlag() = 0;
    // Removes every op of this socket from its core.
    virtual void unscheduleAll();

    // Connects to an endpoint, through the connection queue unless type is
    // direct or the core has none. A local endpoint other than 0.0.0.0:0 is
    // bound first; a failed bind throws ZVResultException.
    void connect(const boost::asio::ip::tcp::endpoint& remote, const boost::posix_time::time_duration& timeout,
                 ZVConnQueue::Type type, const boost::asio::ip::tcp::endpoint& local);
    // Resolves host (IPv4) and connects to its addresses in turn. A zero
    // resolveConnectTimeout sets no limit on the whole.
    void resolveConnect(const std::string& host, uint16_t port, ZVConnQueue::Type type,
                        const boost::posix_time::time_duration& connectTimeout,
                        const boost::posix_time::time_duration& resolveConnectTimeout);
    // Starts reading and writing on a connected or accepted socket.
    void performIo();

    // Queue a copy of the bytes; nothing is sent until flush.
    void put(const boost::shared_ptr<ZVBuf>& buf);
    void putFlush(const ZVByteRange& bytes);
    // Makes every queued byte due for sending.
    void flush();
    // Close once every flushed byte has been written (ZV_OK); with nothing
    // queued the socket closes on the core's next turn with ZV_ERR_TIMEOUT.
    void markDisconnectOnFlush();
    // false pauses delivery: a read in flight still lands in readChain, no
    // new read starts. true resumes: what waits in readChain is offered to
    // onData at once, then reading goes on. true also resumes a socket whose
    // listener returned ZV_SOCKET_STOP from onData.
    void setReadable(bool readable);
    // See ZVChannel::setReadPlace; this socket cannot (false).
    virtual bool setReadPlace(const boost::shared_ptr<ZVBuf>& buf, uint32_t begin, uint32_t n, uint32_t thenRead);
    virtual bool canReadInPlace() const { return false; }
    // Offers readChain to onData again and returns its answer; starts no read.
    ZVSocketStatus pushData();
    // Ends the socket: the listener hears onClose(readChain, reason, text),
    // once in the socket's life, and nothing more is started. The descriptor
    // stays until the owner lets go of the socket, so what the peer sees
    // (FIN or RST) is still the destruction's.
    void close(ZVResult reason, const std::string& text = std::string());

    State state() const { return m_state; }
    static const char* stateName(State s);

    // How an owner lets go of its socket, from anywhere, even inside one of
    // the socket's own calls: the holder is emptied at once; when it held the
    // last reference, the socket stops reporting, ends quietly and is freed
    // by its core on the next turn, so no call of its own returns into freed
    // memory. Off the core's thread (a core already stopped) the last
    // reference drops where it is.
    template <class Sock>
    static void release(boost::shared_ptr<Sock>& holder)
    {
        boost::shared_ptr<ZVSockBase> sock(holder);
        holder.reset();
        releaseLast(sock);
    }

    // Synchronous IPv4 resolution; the end iterator on failure.
    static boost::asio::ip::tcp::resolver::results_type::iterator resolve(boost::asio::ip::tcp::resolver& resolver,
                                                           const std::string& host, uint16_t port);

    // Asked on the core's thread before each address is connected; an
    // address it refuses is skipped as if its connect had failed, so that
    // the address checked is the one connected, whatever a resolver says.
    typedef boost::function<bool(const boost::asio::ip::tcp::endpoint&)> EndpointCheck;
    EndpointCheck endpointCheck;

    ZVNetCore& netCore;
    boost::asio::ip::tcp::resolver& resolver;
    boost::shared_ptr<ZVTcpSockListener> listener;
    boost::posix_time::time_duration connectTimeout;
    boost::posix_time::time_duration resolveConnectTimeout;
    boost::posix_time::time_duration readTimeout;
    boost::posix_time::time_duration writeTimeout;
    boost::shared_ptr<IoBuf> readBuf;
    boost::shared_ptr<IoBuf> writeBuf;
    ZVBufChain readChain;
    ZVBufChain writeChain;
    uint64_t bytesSent;
    uint64_t bytesReceived;
    uint64_t connQueueId;
    uint32_t bytesToSend;
    // Largest single write. The default, one I/O buffer, is copied out of
    // writeChain; an owner that streams bulk data may raise it, and a plain
    // TCP socket then writes up to that many bytes at once, gathered straight
    // from writeChain's buffers (a TLS socket always copies one buffer).
    unsigned long maxWriteSize;
    bool readable;
    bool cancelPending;
    bool restartPending;
    bool reading;
    bool writing;
    bool closeWhenFlushed;
    bool startConnectReported;
    boost::asio::ip::tcp::endpoint remoteEndpoint;
    boost::asio::ip::tcp::endpoint localEndpoint;
    std::string host;
    uint16_t port;

protected:
    friend class ZVTcpSockConnectable;

    static void releaseLast(boost::shared_ptr<ZVSockBase>& sock);

    // Started by the connection queue through the connectable.
    void connectableConnect(const boost::shared_ptr<ZVSockKillFlag>& flag);
    void connectableCancel();

    void doResolve(const std::string& host, uint16_t port);
    void resolveHandler(boost::shared_ptr<ZVSockKillFlag> flag, const boost::system::error_code& error,
                        boost::asio::ip::tcp::resolver::results_type results);
    void doConnect(boost::shared_ptr<ZVSockKillFlag> flag, const boost::asio::ip::tcp::endpoint& endpoint,
                   boost::asio::ip::tcp::resolver::results_type::iterator next);
    void nonVirtualConnectHandler(boost::shared_ptr<ZVSockKillFlag> flag, const boost::system::error_code& error,
                                  boost::asio::ip::tcp::resolver::results_type::iterator next);
    // Tries the next resolved address after a failed one, or closes.
    void connectNextOrClose(const boost::shared_ptr<ZVSockKillFlag>& flag,
                            boost::asio::ip::tcp::resolver::results_type::iterator next);
    void readHandler(boost::shared_ptr<ZVSockKillFlag> flag, const boost::system::error_code& error, size_t n);
    // Puts the n bytes a read completed into readChain; by default a copy of
    // them from readBuf.
    virtual void takeRead(const boost::shared_ptr<ZVSockKillFlag>& flag, size_t n);
    void writeHandler(boost::shared_ptr<ZVSockKillFlag> flag, const boost::system::error_code& error, size_t n);
    void doNextRead();

    // Read and write completions whose bytes live outside the socket's own
    // buffers: the completion holds them, so they outlive a socket destroyed
    // while the operation is under way.
    void heldReadHandler(boost::shared_ptr<ZVSockKillFlag> flag, const boost::shared_ptr<void>& held,
                         const boost::system::error_code& error, size_t n);
    void heldWriteHandler(boost::shared_ptr<ZVSockKillFlag> flag, const boost::shared_ptr<void>& held,
                          const boost::system::error_code& error, size_t n);
    // A connect, read or write limit ran out.
    void onLimit();

    // Logs old -> new with the socket.
    void setState(State next);
    void arm(boost::posix_time::time_duration& limit);
    void disarm(boost::posix_time::time_duration& limit);
    // Logs (with what) and returns false when called off the core's thread.
    bool onCoreThread(const char* what = "connect called from the wrong thread") const;

    // The queued form of a connect registers one attempt with the core's queue.
    void queueAttempt(ZVConnQueue::Type type);

    State m_state;
    // The listener returned ZV_SOCKET_STOP from onData: delivery waits for setReadable(true).
    bool deliveryStopped;
    // connect() bound the socket to localEndpoint and no attempt has used it yet.
    bool freshlyBound;
};

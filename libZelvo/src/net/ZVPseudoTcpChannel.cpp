#include "ZVPseudoTcpChannel.h"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/asio/placeholders.hpp>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "ZVBuf.h"
#include "ZVByteRange.h"
#include "ZVKillGuard.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVUdpSocket.h"

using cricket::PseudoTcp;

template <class F> void ZVPseudoTcpChannel::post(F f)
{
    m_core.sched(ZVKillFlag_guard(m_killFlag, f), 0u, this);
}

// ---- engine events: they arrive inside engine calls, which the channel
// makes under its lock; anything that may call far out is posted.

void ZVPseudoTcpChannel::PseudoTcpNotify::OnTcpOpen(PseudoTcp*)
{
    m_channel->onTcpOpen();
}

void ZVPseudoTcpChannel::PseudoTcpNotify::OnTcpReadable(PseudoTcp*)
{
    // One pending read drains all that arrived meanwhile.
    if (m_channel->m_readablePending)
        return;
    m_channel->m_readablePending = true;
    m_channel->post(boost::bind(&ZVPseudoTcpChannel::handleReadableOp, m_channel));
}

void ZVPseudoTcpChannel::PseudoTcpNotify::OnTcpWriteable(PseudoTcp*)
{
    m_channel->post(boost::bind(&ZVPseudoTcpChannel::handleWriteable, m_channel));
}

void ZVPseudoTcpChannel::PseudoTcpNotify::OnTcpClosed(PseudoTcp*, unsigned int error)
{
    m_channel->onTcpClosed(error);
}

void ZVPseudoTcpChannel::PseudoTcpNotify::OnBytesSent(unsigned int acked, unsigned int queued)
{
    // Acks that come in while one report waits join it: the listener hears
    // their sum and the latest queue size.
    m_channel->m_ackedPending += acked;
    m_channel->m_queuedPending = queued;
    if (m_channel->m_bytesSentPending)
        return;
    m_channel->m_bytesSentPending = true;
    m_channel->post(boost::bind(&ZVPseudoTcpChannel::handleBytesSentOp, m_channel));
}

cricket::IPseudoTcpNotify::WriteResult ZVPseudoTcpChannel::PseudoTcpNotify::TcpWritePacket(PseudoTcp*,
                                                                                       const char* data,
                                                                                       unsigned long len)
{
    m_channel->m_socket->sendTo(ZVByteRange(data, static_cast<uint32_t>(len)), m_channel->m_peer.to_udp());
    return WR_SUCCESS;
}

bool ZVPseudoTcpChannel::PseudoTcpNotify::IsFlushed()
{
    return m_channel->m_socket->isFlushed(m_channel->m_peer.to_udp());
}

unsigned long ZVPseudoTcpSendFunc::operator()(const boost::shared_ptr<ZVBuf>& buf) const
{
    if (m_flag->killed) {
        *m_status = ZV_FAILURE;
        return 0;
    }
    if (*m_status != ZV_OK)
        return 0;
    PseudoTcp& tcp = *m_flag->tcp;
    unsigned long taken = 0;
    while (taken < buf->length) {
        const int n = tcp.Send(buf->data + taken, buf->length - taken);
        if (n <= 0)
            break;
        taken += static_cast<unsigned long>(n);
    }
    if (taken < buf->length) {
        const int err = tcp.GetError();
        if (err != PseudoTcp::ERR_WOULDBLOCK)
            ZVLOG_OBJ_ERROR(this, "errorStatus was not cricket::PseudoTcp::ERR_WOULDBLOCK but instead %d", err);
        *m_status = ZV_ERR_WOULD_BLOCK;
    }
    m_channel->m_bytesSent += taken;
    return taken;
}

// ---- life

ZVPseudoTcpChannel::ZVPseudoTcpChannel(ZVNetCore& core, const ZVNetAddr& peer,
                                       const boost::shared_ptr<ZVUdpSocket>& socket, bool ownsSocket,
                                       const boost::posix_time::time_duration& openTimeout,
                                       const boost::posix_time::time_duration& idleTimeout, bool registerPeer)
    : m_core(core),
      m_peer(peer),
      // The channel holds its socket, so the socket outlives every
      // operation that finds the channel alive.
      m_killFlag(boost::make_shared<PtcKillFlag>()),
      m_state(State::Idle),
      m_notify(new PseudoTcpNotify(this)),
      m_ownsSocket(ownsSocket),
      m_registeredPeer(!ownsSocket && registerPeer),
      m_writable(false),
      m_disconnectRequested(false),
      m_socket(socket),
      m_openTimeout(openTimeout),
      m_idleTimeout(idleTimeout),
      m_timer(core.getIoContext()),
      m_timerGeneration(0),
      m_clockGeneration(0),
      m_clockPending(false),
      m_clockDue(0),
      m_readStopped(false),
      m_readUnoffered(false),
      m_readablePending(false),
      m_bytesSentPending(false),
      m_ackedPending(0),
      m_queuedPending(0),
      m_bytesSent(0),
      m_bytesReceived(0)
{
    m_killFlag->tcp = boost::make_shared<PseudoTcp>(m_notify.get(), CONVERSATION);
    // Every segment and ack would otherwise wait a round of the socket's core,
    // or cross to it from this thread when the socket is shared.
    m_socket->setSendInline(true);
    if (m_ownsSocket)
        m_socket->listener = boost::make_shared<ZVPTCUdpSockListener>(*this);
    else if (m_registeredPeer)
        m_socket->addPeer(m_peer.to_udp(), boost::make_shared<ZVPTCUdpPeerListener>(*this));
    tcp()->NotifyMTU(MTU);
}

boost::shared_ptr<ZVPseudoTcpChannel> ZVPseudoTcpChannel::create(ZVNetCore& core, const ZVNetAddr& peer,
                                                                 const boost::posix_time::time_duration& openTimeout,
                                                                 const boost::posix_time::time_duration& idleTimeout)
{
    boost::shared_ptr<ZVUdpSocket> sock(new ZVUdpSocket(core, boost::shared_ptr<ZVUdpSocketListener>()));
    try {
        sock->init(0);
    } catch (const std::exception& e) {
        ZVLOG_ERROR("cannot open a UDP socket for %s: %s", peer.to_string().c_str(), e.what());
        return boost::shared_ptr<ZVPseudoTcpChannel>();
    }
    return own(new ZVPseudoTcpChannel(core, peer, sock, true, openTimeout, idleTimeout));
}

namespace {

// Frees a released channel, on the core's next turn or at its end.
struct ZVPseudoTcpChannelFree {
    boost::function<void()> afterFree;
    void operator()(ZVPseudoTcpChannel* channel) const
    {
        delete channel;
        if (afterFree)
            afterFree();
    }
};

} // namespace

// The deleter of the holder every owner keeps.
struct ZVPseudoTcpChannel::Releaser {
    boost::function<void()> afterFree;
    void operator()(ZVPseudoTcpChannel* channel) const { ZVPseudoTcpChannel::releaseLast(channel, afterFree); }
};

boost::shared_ptr<ZVPseudoTcpChannel> ZVPseudoTcpChannel::own(ZVPseudoTcpChannel* channel,
                                                            const boost::function<void()>& afterFree)
{
    Releaser releaser;
    releaser.afterFree = afterFree;
    return boost::shared_ptr<ZVPseudoTcpChannel>(channel, releaser);
}

void ZVPseudoTcpChannel::releaseLast(ZVPseudoTcpChannel* channel, const boost::function<void()>& afterFree)
{
    if (channel == nullptr)
        return;
    ZVPseudoTcpChannelFree free;
    free.afterFree = afterFree;
    ZVNetCore& core = channel->m_core;
    if (!core.isCurrentThread()) {
        free(channel);
        return;
    }
    ZVLOG_OBJ_DEBUG(channel, "released by its owner");
    {
        const boost::shared_ptr<PtcKillFlag> flag(channel->m_killFlag);
        boost::recursive_mutex::scoped_lock lock(flag->mutex);
        // The owner let go: it hears nothing more, not even the close.
        channel->listener.reset();
        channel->close(ZV_OK, "");
        channel->stopAll();
    }
    // Filed under the channel's own tag, which stopAll has just emptied and
    // only the destructor empties again.
    core.deleteLater(boost::shared_ptr<ZVPseudoTcpChannel>(channel, free), channel);
}

void ZVPseudoTcpChannel::stopAll()
{
    m_killFlag->set();
    boost::system::error_code ignored;
    m_timer.cancel(ignored);
    m_core.unschedule(this, false);
    m_core.unschedule(tcp().get(), false);
    if (m_registeredPeer) {
        m_registeredPeer = false;
        m_socket->removePeer(m_peer.to_udp());
    }
}

ZVPseudoTcpChannel::~ZVPseudoTcpChannel()
{
    stopAll();
    // The engine lives on in the kill flag until the last posted op that
    // holds it has run and found the flag set.
}

// ---- channel operations

void ZVPseudoTcpChannel::resolveConnect(const std::string&, uint16_t, const boost::posix_time::time_duration&,
                                        const boost::shared_ptr<ZVChannelListener>&)
{
}

void ZVPseudoTcpChannel::connect(const ZVNetAddr&, const boost::posix_time::time_duration& timeout,
                                 const boost::shared_ptr<ZVChannelListener>& l)
{
    listener = l;
    setState(State::Connecting);
    // The socket calls back under its own flag's lock: the engine work goes
    // to an op of its own, which takes the channel's lock, so that the
    // channel's lock is never taken under the socket's.
    m_socket->connect(m_peer.to_udp(), boost::bind(&ZVPseudoTcpChannel::postConnectOp, m_killFlag, this, &m_core));
    armTimer(timeout);
}

ZVResult ZVPseudoTcpChannel::putn(const char* p, unsigned long n)
{
    while (n > 0) {
        const uint32_t k = static_cast<uint32_t>(std::min<unsigned long>(n, WRITE_CHUNK));
        m_writeQueue.put(ZVByteRange(p, k));
        p += k;
        n -= k;
    }
    return ZV_OK;
}

ZVResult ZVPseudoTcpChannel::flush()
{
    // Before the first push (and while the engine is full) the queue moves
    // when the engine says it can take more.
    if (m_writable) {
        const boost::shared_ptr<PtcKillFlag> flag(m_killFlag);
        boost::recursive_mutex::scoped_lock lock(flag->mutex);
        handleWriteable();
    }
    return ZV_OK;
}

ZVResult ZVPseudoTcpChannel::putnFlush(const char* p, unsigned long n)
{
    putn(p, n);
    return flush();
}

void ZVPseudoTcpChannel::disconnectOnFlush()
{
    if (m_disconnectRequested)
        return;
    m_disconnectRequested = true;
    post(boost::bind(&ZVPseudoTcpChannel::checkDisconnect, this));
}

void ZVPseudoTcpChannel::setReadable(bool)
{
    m_readStopped = false;
    post(boost::bind(&ZVPseudoTcpChannel::handleReadable, this, true));
}

ZVNetAddr ZVPseudoTcpChannel::getMyAddr()
{
    boost::system::error_code ec;
    const boost::asio::ip::udp::endpoint ep = m_socket->getSocket().local_endpoint(ec);
    return ec ? ZVNetAddr() : ZVNetAddr(ep);
}

int ZVPseudoTcpChannel::notifyPacket(const ZVByteRange& data)
{
    // Called, not a completion: a channel its owners let go of (the last
    // of them perhaps inside this very call) finds the flag set.
    const boost::shared_ptr<PtcKillFlag> flag(m_killFlag);
    boost::recursive_mutex::scoped_lock lock(flag->mutex);
    if (flag->killed)
        return 2;
    PseudoTcp& engine = *flag->tcp;
    if (engine.NotifyPacket(data.data, data.length)) {
        // The posted read offers it to the listener.
        if (m_readablePending && !m_readStopped && engine.GetBytesReadable() >= EARLY_READ_AT)
            takeFromEngine(EARLY_READ_LIMIT);
        setPseudoTcpTimeout();
        return 1;
    }
    if (engine.State() == PseudoTcp::TCP_CLOSED && engine.GetError() == PseudoTcp::ERR_CONNRESET)
        close(ZV_FAILURE, "connection reset by the peer");
    else
        close(ZV_FAILURE, "rejected datagram");
    return 2;
}

void ZVPseudoTcpChannel::onSocketClose()
{
    // Called by the socket under its own flag's lock: close from a fresh op,
    // so that the owner's onClose runs without the socket's lock held.
    post(boost::bind(&ZVPseudoTcpChannel::closeOp, this, ZV_FAILURE, std::string("UDP socket failed")));
}

// ---- posted operations

const char* ZVPseudoTcpChannel::stateName(State s)
{
    switch (s) {
    case State::Idle:
        return "idle";
    case State::Connecting:
        return "connecting";
    case State::Open:
        return "open";
    case State::Closing:
        return "closing";
    }
    return "?";
}

void ZVPseudoTcpChannel::setState(State next)
{
    if (next == m_state)
        return;
    ZVLOG_OBJ_DEBUG(this, "%s -> %s", stateName(m_state), stateName(next));
    m_state = next;
}

void ZVPseudoTcpChannel::handleReadableOp()
{
    m_readablePending = false;
    handleReadable(false);
}

void ZVPseudoTcpChannel::handleBytesSentOp()
{
    const uint32_t acked = m_ackedPending;
    m_ackedPending = 0;
    m_bytesSentPending = false;
    handleBytesSent(acked, m_queuedPending);
}

void ZVPseudoTcpChannel::closeOp(ZVResult why, const std::string& text)
{
    close(why, text);
}

void ZVPseudoTcpChannel::notifyClockOp(uint32_t generation)
{
    if (generation != m_clockGeneration)
        return;
    m_clockPending = false;
    PseudoTcp& engine = *tcp();
    engine.NotifyClock(engine.CurrentTime());
    setPseudoTcpTimeout();
}

void ZVPseudoTcpChannel::postConnectOp(boost::shared_ptr<PtcKillFlag> flag, ZVPseudoTcpChannel* ch, ZVNetCore* core)
{
    core->sched(ZVKillFlag_guard(flag, boost::bind(&ZVPseudoTcpChannel::connectHandler, ch)), 0u, ch);
}

void ZVPseudoTcpChannel::timeoutOp(uint32_t generation, const boost::system::error_code&)
{
    if (generation != m_timerGeneration)
        return;
    m_timerArmedFor = boost::posix_time::ptime();
    if (boost::asio::deadline_timer::traits_type::now() < m_timerDeadline) {
        // The deadline moved on since this wait was armed.
        startTimer();
        return;
    }
    ZVLOG_OBJ_DEBUG(this, "timeout");
    close(ZV_ERR_TIMEOUT, "time-out");
}

// ---- the work, always under the lock

void ZVPseudoTcpChannel::handleReadable(bool resuming)
{
    if (m_readStopped)
        return;  // the engine holds the data, and its window tells the peer to wait
    takeFromEngine(UINT64_MAX);
    if (m_readUnoffered || (resuming && m_readQueue.size() > 0)) {
        m_readUnoffered = false;
        pushData();
    }
}

void ZVPseudoTcpChannel::takeFromEngine(uint64_t limit)
{
    PseudoTcp& engine = *tcp();
    while (m_readQueue.size() < limit) {
        boost::shared_ptr<ZVBuf> buf(new ZVBuf(READ_CHUNK, ZVBuf::RESERVE_ONLY));
        const int n = engine.Recv(buf->data, READ_CHUNK);
        if (n <= 0)
            break;
        buf->length = static_cast<uint32_t>(n);
        buf->data[n] = '\0';
        m_readQueue.add(buf);
        m_bytesReceived += static_cast<uint64_t>(n);
        m_readUnoffered = true;
    }
}

bool ZVPseudoTcpChannel::pushData()
{
    // A read posted before the close would otherwise reach an owner that
    // has already had the close and what was left with it.
    if (!listener || m_state == State::Closing)
        return true;
    // The listener may let go of us inside: we stay, closing and without a
    // listener, until this op has returned.
    const boost::shared_ptr<ZVChannelListener> l(listener);
    unsigned long hint = 0;
    const ZVResult r = l->onData(m_readQueue, &hint);
    if (r == ZV_FAILURE) {
        ZVLOG_OBJ_DEBUG(this, "onData destroyed socket");
        return false;
    }
    if (r == ZV_OK)
        armTimer(m_idleTimeout);
    else
        m_readStopped = true;
    return true;
}

void ZVPseudoTcpChannel::handleWriteable()
{
    PseudoTcp& engine = *tcp();
    if (engine.State() == PseudoTcp::TCP_CLOSED)
        return;
    ZVResult status = ZV_OK;
    m_writeQueue.consume(ZVPseudoTcpSendFunc(m_killFlag, this, &status));
    if (status != ZV_OK && status != ZV_ERR_WOULD_BLOCK) {
        close(status, "");
        return;
    }
    m_writable = m_writeQueue.size() == 0;
    setPseudoTcpTimeout();
}

void ZVPseudoTcpChannel::handleBytesSent(uint32_t acked, uint32_t queued)
{
    const uint32_t total = queued + m_writeQueue.size();
    if (listener && m_state != State::Closing) {
        const boost::shared_ptr<ZVChannelListener> l(listener);
        l->onBytesSent(acked, total);
    }
    // A listener that let go of us inside left us closing.
    if (total == 0 && m_disconnectRequested)
        close(ZV_OK, "");
}

void ZVPseudoTcpChannel::checkDisconnect()
{
    // What was put without a flush goes too: the owner asked for everything
    // queued to be sent.
    if (m_writable && m_writeQueue.size() > 0)
        handleWriteable();
    if (m_state == State::Closing)
        return;
    const PseudoTcp& engine = *tcp();
    // An open engine still holding bytes closes once the peer has them all
    // (handleBytesSent); one that never opened holds only its connect.
    const uint32_t held = engine.State() == PseudoTcp::TCP_ESTABLISHED ? engine.GetBytesBuffered() : 0;
    if (m_writeQueue.size() == 0 && held == 0)
        close(ZV_OK, "");
}

void ZVPseudoTcpChannel::connectHandler()
{
    ZVLOG_OBJ_DEBUG(this, "doing connect of PseudoTcp channel");
    if (tcp()->Connect() != 0) {
        close(ZV_FAILURE, "");
        return;
    }
    // Run the engine's clock from now on, so a lost connect is sent again.
    setPseudoTcpTimeout();
}

void ZVPseudoTcpChannel::close(ZVResult why, const std::string& text)
{
    if (m_state == State::Closing)
        return;
    setState(State::Closing);
    boost::system::error_code ignored;
    m_timer.cancel(ignored);
    m_timerArmedFor = boost::posix_time::ptime();
    const boost::shared_ptr<ZVChannelListener> l(listener);
    if (l)
        l->onClose(m_readQueue, why, text);
}

void ZVPseudoTcpChannel::setPseudoTcpTimeout()
{
    if (m_killFlag->killed)
        return;
    PseudoTcp& engine = *tcp();
    const uint32_t now = engine.CurrentTime();
    long timeout = 0;
    engine.GetNextClock(now, timeout);
    timeout = std::max(0L, timeout);
    const uint32_t due = now + static_cast<uint32_t>(timeout);
    if (m_clockPending) {
        if (talk_base::TimeDiff(due, m_clockDue) >= 0)
            return;
        m_core.unschedule(tcp().get(), true);
    }
    m_clockPending = true;
    m_clockDue = due;
    ++m_clockGeneration;
    m_core.sched(ZVKillFlag_guard(m_killFlag, boost::bind(&ZVPseudoTcpChannel::notifyClockOp, this, m_clockGeneration)),
                 static_cast<unsigned int>(timeout), tcp().get());
}

void ZVPseudoTcpChannel::armTimer(const boost::posix_time::time_duration& d)
{
    if (m_state == State::Closing)
        return;
    // Each delivery moves the idle deadline; re-arming the timer for every
    // one would cost a system call per datagram. A wait that ends no later
    // than the deadline stays, and finds out when it ends.
    m_timerDeadline = boost::asio::deadline_timer::traits_type::now() + d;
    if (!m_timerArmedFor.is_not_a_date_time() && m_timerArmedFor <= m_timerDeadline)
        return;
    startTimer();
}

void ZVPseudoTcpChannel::startTimer()
{
    ++m_timerGeneration;
    m_timerArmedFor = m_timerDeadline;
    boost::system::error_code ignored;
    m_timer.expires_at(m_timerDeadline, ignored);
    m_timer.async_wait(ZVKillFlag_guard(m_killFlag, boost::bind(&ZVPseudoTcpChannel::timeoutOp, this, m_timerGeneration,
                                                                boost::asio::placeholders::error)));
}

void ZVPseudoTcpChannel::onTcpOpen()
{
    ZVLOG_OBJ_INFO(this, "PseudoTCP connection established to %s", m_peer.to_string().c_str());
    // The peer's datagrams still reach the engine after a close; the owner
    // hears nothing more.
    if (m_state != State::Closing) {
        setState(State::Open);
        const boost::shared_ptr<ZVChannelListener> l(listener);
        if (l)
            l->onConnect();
    }
    armTimer(m_openTimeout);
    post(boost::bind(&ZVPseudoTcpChannel::handleWriteable, this));
}

void ZVPseudoTcpChannel::onTcpClosed(unsigned int error)
{
    ZVLOG_OBJ_INFO(this, "OnTcpClosed getting called");
    const std::string text = error == PseudoTcp::ERR_CONNRESET ? "connection reset by the peer"
                                                               : "connection aborted";
    post(boost::bind(&ZVPseudoTcpChannel::closeOp, this, ZV_FAILURE, text));
}

/*
 * Carries UDP datagrams between sending threads and listeners. An outgoing datagram goes straight
 * to the kernel, into a held batch, or into a queue that is drained by one asynchronous send at a
 * time. Incoming ones arrive through one asynchronous receive followed by non-blocking batch
 * reads, and go to the peer listener registered for the sender or else to the general listener.
 * The kill flag is shared with pending handlers and owns the buffers they use, so it can outlive
 * the socket. m_mutex guards the state, the queue and the held batch; code that needs both mutexes
 * takes the flag's first.
 */
#include "ZVUdpSocket.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <sys/socket.h>
#include <sys/types.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/placeholders.hpp>
#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>
#include <boost/lexical_cast.hpp>

#include "ZVByteRange.h"
#include "ZVCloseOnExec.h"
#include "ZVKillGuard.h"
#include "ZVLog.h"
#include "ZVNetCore.h"

using boost::asio::ip::udp;

namespace {

// Stands for "no address": send() passes it as the destination, and deliverWaiting() passes it on
// as the sender once the socket is marked resolved.
udp::endpoint unspecified()
{
    return udp::endpoint(boost::asio::ip::address_v4::any(), 0);
}

} // namespace

ZVUdpSocketListener::~ZVUdpSocketListener() {}
ZVUdpSocketPeerListener::~ZVUdpSocketPeerListener() {}

ZVUdpSocket::Datagram::Datagram(const ZVByteRange& bytes, const udp::endpoint& dest) : payload(bytes), to(dest) {}

// The receive buffer is handed to the kill flag as well, so a receive still pending when the
// socket dies keeps valid memory to write to. This needs m_receiveBuf declared before m_killFlag
// in the class.
ZVUdpSocket::ZVUdpSocket(ZVNetCore& core, const boost::shared_ptr<ZVUdpSocketListener>& l)
    : listener(l),
      m_core(core),
      m_resolver(core.getIoContext()),
      m_socket(core.getIoContext()),
      m_state(State::Unbound),
      m_resolved(false),
      m_sending(false),
      m_receiveRequested(false),
      m_receiving(false),
      m_sendInline(false),
      m_holding(false),
      m_receiveBuf(new ReceiveBuf()),
      m_sender(unspecified()),
      m_killFlag(new UdpKillFlag(m_receiveBuf))
{
}

ZVUdpSocket::~ZVUdpSocket()
{
    {
        // Taking the mutex waits for a handler or a foreign send that holds it; whoever locks it
        // afterwards finds killed set and leaves the socket alone. The mutex is recursive, so a
        // callback that destroys the socket on the thread already holding it does not deadlock.
        boost::recursive_mutex::scoped_lock lock(m_killFlag->mutex);
        m_killFlag->killed = true;
        m_resolver.cancel();
    }
    // Pending operations end as aborted; their handlers find the flag set.
    boost::system::error_code ignored;
    m_socket.close(ignored);
}

void ZVUdpSocket::init(uint16_t port)
{
    // open() and bind() throw on failure, while a refused buffer size is ignored. With port 0
    // nothing is bound and the state stays Unbound until a first send or a connect gives the
    // socket a port.
    m_socket.open(udp::v4());
    ZVSetCloseOnExec(m_socket.native_handle());
    boost::system::error_code ignored;
    m_socket.set_option(boost::asio::socket_base::receive_buffer_size(KERNEL_RECEIVE_BUFFER), ignored);
    if (port != 0) {
        m_socket.bind(udp::endpoint(boost::asio::ip::address_v4::any(), port));
        boost::recursive_mutex::scoped_lock lock(m_mutex);
        becomeReady();
    }
}

const char* ZVUdpSocket::stateName(State s)
{
    switch (s) {
    case State::Unbound:
        return "unbound";
    case State::Bound:
        return "bound";
    case State::ConnectingUnbound:
        return "connecting unbound";
    case State::ConnectingBound:
        return "connecting bound";
    }
    return "?";
}

void ZVUdpSocket::setState(State next)
{
    if (next == m_state)
        return;
    ZVLOG_OBJ_DEBUG(this, "%s -> %s", stateName(m_state), stateName(next));
    m_state = next;
}

// Records that the socket now has a port: Unbound becomes Bound, and ConnectingUnbound becomes
// ConnectingBound, so a connect under way is not forgotten. A repeated call does nothing. A
// receive asked for too early is started here; doReceive() locks m_mutex again, which works
// because it is recursive.
void ZVUdpSocket::becomeReady()
{
    if (hasPort())
        return;
    setState(m_state == State::ConnectingUnbound ? State::ConnectingBound : State::Bound);
    if (m_receiveRequested)
        doReceive();
}

// Whether the port exists is kept in the connecting state, so that stopConnecting() can go back to
// the right one after a failure.
void ZVUdpSocket::startConnecting()
{
    if (!connecting())
        setState(hasPort() ? State::ConnectingBound : State::ConnectingUnbound);
}

void ZVUdpSocket::stopConnecting(bool connected)
{
    // A failed connect leaves the socket as it was before; a connected one has its port.
    if (connected)
        setState(State::Bound);
    else if (connecting())
        setState(m_state == State::ConnectingBound ? State::Bound : State::Unbound);
}

// Without a port the request is only remembered. becomeReady() starts the receive after the first
// send, and a successful connect starts one in any case.
void ZVUdpSocket::receiveWhenReady()
{
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    if (hasPort())
        doReceive();
    else
        m_receiveRequested = true;
}

void ZVUdpSocket::send(const ZVByteRange& bytes)
{
    queue(bytes, unspecified());
}

void ZVUdpSocket::sendTo(const ZVByteRange& bytes, const udp::endpoint& to)
{
    queue(bytes, to);
}

void ZVUdpSocket::queue(const ZVByteRange& bytes, const udp::endpoint& to)
{
    // The local reference keeps the mutex alive for the whole call, even if the socket is
    // destroyed while this thread waits for the lock.
    boost::shared_ptr<UdpKillFlag> flag(m_killFlag);
    boost::recursive_mutex::scoped_lock flagLock(flag->mutex);
    if (flag->killed)
        return;
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    // Once something is held, the caller's next datagram is held too, although mayGoNow() then
    // says no: sent to the queue instead, it could overtake the earlier ones.
    if (holdsForCaller() && (!m_held.empty() || mayGoNow(to))) {
        // An offset is stored and not a pointer, since append() may move the buffer. With 100
        // bytes already held, a datagram of 40 gets offset 100 and length 40.
        m_held.push_back(Held{static_cast<uint32_t>(m_heldBytes.size()), bytes.length, to});
        m_heldBytes.append(bytes.data, bytes.length);
        // flushHeld() has room for RECEIVE_BATCH messages in one system call, so the batch must
        // not grow beyond that.
        if (m_held.size() >= RECEIVE_BATCH)
            flushHeld();
        return;
    }
    if (m_sendInline && trySendNow(bytes, to))
        return;
    m_queue.push_back(boost::shared_ptr<Datagram>(new Datagram(bytes, to)));
    // The socket's operations start on its own thread only.
    if (m_core.isCurrentThread())
        doSend();
    else
        m_core.sched(ZVKillFlag_guard(flag, boost::bind(&ZVUdpSocket::postedSend, this)), 0u, nullptr);
}

void ZVUdpSocket::setSendInline(bool on)
{
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    m_sendInline = on;
}

// Two kinds of hold exist. m_holding covers a receive round and counts only on the core's thread;
// m_foreignHolder names one other thread that called holdSends(), with a default id meaning
// nobody.
bool ZVUdpSocket::holdsForCaller() const
{
    if (m_holding && m_core.isCurrentThread())
        return true;
    return m_foreignHolder != boost::thread::id() && m_foreignHolder == boost::this_thread::get_id();
}

// The first foreign thread wins. A call from the core's thread, or while another thread holds,
// changes nothing, and the matching releaseSends() then finds a different id and returns. Holds do
// not nest: one release ends them.
void ZVUdpSocket::holdSends()
{
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    if (m_foreignHolder == boost::thread::id() && !m_core.isCurrentThread())
        m_foreignHolder = boost::this_thread::get_id();
}

void ZVUdpSocket::releaseSends()
{
    boost::shared_ptr<UdpKillFlag> flag(m_killFlag);
    boost::recursive_mutex::scoped_lock flagLock(flag->mutex);
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    if (m_foreignHolder != boost::this_thread::get_id())
        return;
    m_foreignHolder = boost::thread::id();
    if (!flag->killed)
        flushHeld();
}

bool ZVUdpSocket::mayGoNow(const udp::endpoint& to) const
{
    // Only behind nothing, so datagrams keep their order; only once the
    // socket has its port (the first send of an unbound socket starts its
    // receiving, on its own thread).
    if (!m_sendInline || m_state != State::Bound || m_sending || !m_queue.empty() || !m_held.empty() ||
        !m_socket.is_open())
        return false;
    // An unresolved socket needs a real destination, so the placeholder from send() is turned down
    // here. On a resolved socket the destination is not looked at.
    return m_resolved || !(to.address().is_unspecified() && to.port() == 0);
}

bool ZVUdpSocket::trySendNow(const ZVByteRange& bytes, const udp::endpoint& to)
{
    // A plain non-blocking system call: the descriptor stays open while the
    // kill flag's mutex is held, and no asio state of the socket is touched
    // from a foreign thread.
    if (!mayGoNow(to))
        return false;
    // MSG_DONTWAIT matters because queue() holds both mutexes here: a full send buffer must fail
    // at once and not block the other threads.
    ssize_t n;
    if (m_resolved) {
        n = ::send(m_socket.native_handle(), bytes.data, bytes.length, MSG_DONTWAIT);
    } else {
        n = ::sendto(m_socket.native_handle(), bytes.data, bytes.length, MSG_DONTWAIT, to.data(), to.size());
    }
    // Anything else (the kernel is full, or a failure the queued send will
    // report through onClose) takes the queue's way.
    return n >= 0 && static_cast<uint32_t>(n) == bytes.length;
}

// Hands the held batch to the kernel in one call and queues the remainder; the caller holds
// m_mutex. The system call is skipped while older datagrams are queued or in flight, to keep the
// order. If 5 are held and the kernel takes 3, sent is 3 and entries 3 and 4 are queued; if the
// call fails, sent stays 0 and all 5 are queued.
void ZVUdpSocket::flushHeld()
{
    if (m_held.empty())
        return;
    size_t sent = 0;
    if (!m_sending && m_queue.empty() && m_socket.is_open()) {
        // These arrays point into m_held and m_heldBytes, which must not change until sendmmsg()
        // has returned.
        mmsghdr msgs[RECEIVE_BATCH];
        iovec iov[RECEIVE_BATCH];
        const size_t count = std::min<size_t>(m_held.size(), RECEIVE_BATCH);
        for (size_t i = 0; i < count; ++i) {
            Held& h = m_held[i];
            iov[i].iov_base = &m_heldBytes[h.offset];
            iov[i].iov_len = h.length;
            msgs[i] = mmsghdr();
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            if (!m_resolved) {
                msgs[i].msg_hdr.msg_name = h.to.data();
                msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(h.to.size());
            }
        }
        const int n = ::sendmmsg(m_socket.native_handle(), msgs, static_cast<unsigned int>(count), MSG_DONTWAIT);
        if (n > 0)
            sent = static_cast<size_t>(n);
    }
    // What the kernel did not take (full, or a failure the queued send will
    // report through onClose) waits in the queue, in its order.
    for (size_t i = sent; i < m_held.size(); ++i) {
        const Held& h = m_held[i];
        m_queue.push_back(boost::shared_ptr<Datagram>(
            new Datagram(ZVByteRange(m_heldBytes.data() + h.offset, h.length), h.to)));
    }
    // Worked out before the clear, after which m_held.size() would be 0. The bytes can be cleared
    // only now because the loop above still reads them.
    const bool queued = sent < m_held.size();
    m_held.clear();
    m_heldBytes.clear();
    if (!queued)
        return;
    // The socket's operations start on its own thread only.
    if (m_core.isCurrentThread())
        doSend();
    else
        m_core.sched(ZVKillFlag_guard(m_killFlag, boost::bind(&ZVUdpSocket::postedSend, this)), 0u, nullptr);
}

void ZVUdpSocket::postedSend()
{
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    doSend();
}

// Starts at most one asynchronous send; the caller holds m_mutex. While a connect is under way it
// does nothing, and connectHandler() calls it again on success. While a send is running it does
// nothing either, and sendHandler() schedules the next attempt.
void ZVUdpSocket::doSend()
{
    if (connecting() || m_sending || m_queue.empty())
        return;
    // The datagram moves into the flag, which the handler holds on to, so its bytes stay valid
    // during the send even if the socket is destroyed.
    m_killFlag->inFlight = m_queue.front();
    m_queue.pop_front();
    m_sending = true;
    const Datagram& d = *m_killFlag->inFlight;
    const boost::asio::const_buffer buf(d.payload.data, d.payload.length);
    if (m_resolved)
        m_socket.async_send(buf, ZVKillFlag_guard(m_killFlag, boost::bind(&ZVUdpSocket::sendHandler, this, m_killFlag,
                                             boost::asio::placeholders::error,
                                             boost::asio::placeholders::bytes_transferred)));
    else
        m_socket.async_send_to(buf, d.to, ZVKillFlag_guard(m_killFlag, boost::bind(&ZVUdpSocket::sendHandler, this, m_killFlag,
                                                      boost::asio::placeholders::error,
                                                      boost::asio::placeholders::bytes_transferred)));
}

// Through the kill-flag guard: the socket lives and the send was not cancelled.
void ZVUdpSocket::sendHandler(boost::shared_ptr<UdpKillFlag> flag, const boost::system::error_code& error, size_t)
{
    int queued;
    {
        boost::recursive_mutex::scoped_lock lock(m_mutex);
        // A first send makes the kernel choose a port, so this is where an unbound socket gets its
        // state and any receive that was waiting for it.
        becomeReady();
        flag->inFlight.reset();
        m_sending = false;
        queued = static_cast<int>(m_queue.size());
    }
    // The local reference keeps the listener alive through the call, even if the call destroys the
    // socket. m_mutex is already released, so other threads can queue meanwhile.
    boost::shared_ptr<ZVUdpSocketListener> l(listener);
    if (error) {
        ZVLOG_OBJ_DEBUG(this, "got error %u: %s", (unsigned int)error.value(), error.message().c_str());
        if (l)
            l->onClose();
        return;
    }
    // m_sending is already false, so a listener that sends from here on the core's thread starts
    // the next send at once; the postedSend() scheduled below then finds it running and returns.
    if (l)
        l->onPacketSent(queued);
    // The callback may have destroyed the socket, so this tests the flag passed as a parameter and
    // not a member.
    if (flag->killed)
        return;
    // Through the core, so other work on this thread runs between datagrams.
    m_core.sched(ZVKillFlag_guard(flag, boost::bind(&ZVUdpSocket::postedSend, this)), 0u, nullptr);
}

// Keeps at most one receive pending, since a second one would write into the same buffer.
void ZVUdpSocket::doReceive()
{
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    m_receiveRequested = false;
    if (m_receiving)
        return;
    m_receiving = true;
    boost::asio::mutable_buffer buf(m_receiveBuf->data(), m_receiveBuf->size());
    if (m_resolved) {
        // receiveThunk() is bound directly and not through ZVKillFlag_guard(), because the handler
        // needs the lock object itself: deliver() has to release it while a listener runs.
        m_socket.async_receive(buf, boost::bind(&ZVUdpSocket::receiveThunk, this, m_killFlag,
                                                boost::asio::placeholders::error,
                                                boost::asio::placeholders::bytes_transferred));
    } else {
        m_sender = unspecified();
        m_socket.async_receive_from(buf, m_sender,
                                    boost::bind(&ZVUdpSocket::receiveThunk, this, m_killFlag,
                                                boost::asio::placeholders::error,
                                                boost::asio::placeholders::bytes_transferred));
    }
}

// Runs one receive round: the datagram asio brought, then what deliverWaiting() finds, then the
// flush of held answers and, if wanted, the next receive. It is entered with flagLock locked.
// deliver() opens that lock during listener calls, so after each of them killed must be tested
// before a member is touched.
void ZVUdpSocket::receiveHandler(boost::shared_ptr<UdpKillFlag> flag, boost::recursive_mutex::scoped_lock& flagLock,
                                 const boost::system::error_code& error, size_t n)
{
    {
        boost::recursive_mutex::scoped_lock lock(m_mutex);
        m_receiving = false;
    }
    if (error) {
        ZVLOG_OBJ_DEBUG(this, "got error %u: %s", (unsigned int)error.value(), error.message().c_str());
        boost::shared_ptr<ZVUdpSocketListener> l(listener);
        if (l)
            l->onClose();
        return;
    }
    {
        // Answers the listeners send while this round's datagrams are handed
        // on leave together when the round ends.
        boost::recursive_mutex::scoped_lock lock(m_mutex);
        m_holding = m_sendInline;
    }
    // False means a listener destroyed the socket, so not even m_holding may be reset.
    if (!deliver(flag, flagLock, m_sender, flag->receiveBuf->data(), n))
        return;
    const bool more = deliverWaiting(flag, flagLock);
    if (flag->killed)
        return;
    // Also reached when deliverWaiting() returned false because a listener had started a receive.
    // The hold has to end then too, or the answers would stay in the batch.
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    m_holding = false;
    flushHeld();
    if (more)
        doReceive();
}

// Returns true when the caller should start the next asynchronous receive. False means that the
// socket was destroyed, that a listener already started a receive, or that an error was reported
// through onClose().
bool ZVUdpSocket::deliverWaiting(const boost::shared_ptr<UdpKillFlag>& flag,
                                 boost::recursive_mutex::scoped_lock& flagLock)
{
    // What else the kernel holds is read at once, a batch at most before
    // other work of this thread gets its turn: a datagram per round of the
    // core is too slow for a busy port, whose receive buffer then overflows.
    if (flag->gulp.empty())
        flag->gulp.resize(RECEIVE_GULP);
    mmsghdr msgs[RECEIVE_GULP];
    iovec iov[RECEIVE_GULP];
    udp::endpoint from[RECEIVE_GULP];
    for (unsigned int done = 0; done < RECEIVE_BATCH;) {
        {
            // A listener that started a receive of its own keeps the order.
            boost::recursive_mutex::scoped_lock lock(m_mutex);
            if (m_receiving)
                return false;
        }
        // The last read is cut to what is left of the batch: with a gulp of, say, 32 and 10
        // datagrams left, 10 are asked for.
        const unsigned int want = std::min(RECEIVE_GULP, RECEIVE_BATCH - done);
        for (unsigned int i = 0; i < want; ++i) {
            iov[i].iov_base = flag->gulp[i].data();
            iov[i].iov_len = flag->gulp[i].size();
            // Reset on every pass because recvmmsg() writes lengths back into the headers.
            msgs[i] = mmsghdr();
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            if (!m_resolved) {
                from[i] = unspecified();
                msgs[i].msg_hdr.msg_name = from[i].data();
                // The kernel gets the full capacity to write the address into and returns its real
                // length, to which the endpoint is resized below.
                msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(from[i].capacity());
            }
        }
        const int got = ::recvmmsg(m_socket.native_handle(), msgs, want, MSG_DONTWAIT, nullptr);
        if (got < 0) {
            // Nothing waiting is the normal end of a round. An interrupted call ends it the same
            // way, and the asynchronous receive picks up whatever remains.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return true;
            const boost::system::error_code failed(errno, boost::system::system_category());
            ZVLOG_OBJ_DEBUG(this, "got error %u: %s", (unsigned int)failed.value(), failed.message().c_str());
            {
                // The hold ends before onClose(), since that call may destroy the socket.
                boost::recursive_mutex::scoped_lock lock(m_mutex);
                m_holding = false;
                flushHeld();
            }
            boost::shared_ptr<ZVUdpSocketListener> l(listener);
            if (l)
                l->onClose();
            return false;
        }
        // Everything read is handed on, also past a receive a listener
        // started meanwhile: it is older than anything that receive gets.
        for (int i = 0; i < got; ++i) {
            if (!m_resolved)
                from[i].resize(msgs[i].msg_hdr.msg_namelen);
            // A datagram longer than the buffer arrives cut, as an asynchronous receive gives it.
            const size_t n = std::min<size_t>(msgs[i].msg_len, flag->gulp[i].size());
            if (!deliver(flag, flagLock, m_resolved ? unspecified() : from[i], flag->gulp[i].data(), n))
                return false;
        }
        done += static_cast<unsigned int>(got);
        // A short count is taken to mean the kernel's buffer is drained, which saves a further
        // call that would only return EAGAIN.
        if (static_cast<unsigned int>(got) < want)
            return true;
    }
    return true;
}

// Hands one datagram to the peer registered for its sender, else to the general listener, and
// drops it if there is neither. Both are looked up and referenced before the lock is released,
// because the callee may remove its peer entry or destroy the socket. Releasing the lock lets
// other threads send while the listener works. Returns whether the socket still lives.
bool ZVUdpSocket::deliver(const boost::shared_ptr<UdpKillFlag>& flag, boost::recursive_mutex::scoped_lock& flagLock,
                          const udp::endpoint& from, const char* bytes, size_t n)
{
    boost::shared_ptr<ZVUdpSocketPeerListener> peer;
    std::map<udp::endpoint, boost::shared_ptr<ZVUdpSocketPeerListener>>::const_iterator it = m_peers.find(from);
    if (it != m_peers.end())
        peer = it->second;
    boost::shared_ptr<ZVUdpSocketListener> l(listener);
    // The buffers belong to the flag, so they outlive a socket that the
    // listener destroys during the call.
    const ZVByteRange data(bytes, static_cast<uint32_t>(n));
    flagLock.unlock();
    if (peer)
        peer->onPeerPacket(data);
    else if (l)
        l->onPacket(data, from);
    flagLock.lock();
    return !flag->killed;
}

// Takes the same path as a resolved name, with a list of one candidate. It leaves m_resolved
// alone, so explicit destinations and senders stay in use.
void ZVUdpSocket::connect(const udp::endpoint& to, const ConnectCallback& callback)
{
    boost::shared_ptr<Candidates> candidates(new Candidates(1, to));
    doConnect(m_killFlag, candidates, 0, callback);
}

void ZVUdpSocket::resolveConnect(const std::string& host, uint16_t port, const ConnectCallback& callback)
{
    m_resolved = true;
    {
        // Entering the connecting state before the name is resolved makes mayGoNow() and doSend()
        // keep datagrams back until there is a connection.
        boost::recursive_mutex::scoped_lock lock(m_mutex);
        startConnecting();
    }
    ZVLOG_OBJ_DEBUG(this, "resolving");
    // A dotted address is its own answer, without the resolver's thread, and
    // comes back later on this thread as a resolve's answer does.
    boost::system::error_code notDotted;
    const boost::asio::ip::address_v4 dotted = boost::asio::ip::make_address_v4(host, notDotted);
    if (!notDotted) {
        const udp::resolver::results_type found = udp::resolver::results_type::create(
            udp::endpoint(dotted, port), host, boost::lexical_cast<std::string>(port));
        boost::asio::post(m_resolver.get_executor(),
                          ZVKillFlag_guard(m_killFlag, boost::bind(&ZVUdpSocket::resolveHandler, this, m_killFlag,
                                                                   callback, boost::system::error_code(), found)));
        return;
    }
    m_resolver.async_resolve(udp::v4(), host, boost::lexical_cast<std::string>(port),
                             udp::resolver::address_configured,
                             ZVKillFlag_guard(m_killFlag, boost::bind(&ZVUdpSocket::resolveHandler, this, m_killFlag,
                                                                      callback, boost::asio::placeholders::error,
                                                                      boost::asio::placeholders::results)));
}

void ZVUdpSocket::resolveHandler(boost::shared_ptr<UdpKillFlag> flag, ConnectCallback callback,
                                 const boost::system::error_code& error, const udp::resolver::results_type& results)
{
    boost::shared_ptr<Candidates> candidates(new Candidates());
    if (!error)
        for (const udp::resolver::results_type::value_type& entry : results)
            candidates->push_back(entry.endpoint());
    // Covers a failed resolve as well as an answer without entries.
    if (candidates->empty()) {
        boost::shared_ptr<ZVUdpSocketListener> l(listener);
        if (l)
            l->onClose();
        return;
    }
    doConnect(flag, candidates, 0, callback);
}

// Tries the candidate at index; connectHandler() comes back here with index + 1 after a failure.
// With 3 candidates index runs 0, 1, 2, and onClose() is called only when the last has failed.
// startConnecting() has no effect on the later rounds, as the state is already a connecting one.
void ZVUdpSocket::doConnect(const boost::shared_ptr<UdpKillFlag>& flag, const boost::shared_ptr<Candidates>& candidates,
                            size_t index, const ConnectCallback& callback)
{
    ZVLOG_OBJ_DEBUG(this, "connecting");
    {
        boost::recursive_mutex::scoped_lock lock(m_mutex);
        startConnecting();
    }
    m_socket.async_connect((*candidates)[index],
                           ZVKillFlag_guard(flag, boost::bind(&ZVUdpSocket::connectHandler, this, flag, candidates,
                                                              index, callback, boost::asio::placeholders::error)));
    // After a failed candidate the socket is closed: the call above opened it
    // again before it returned.
    ZVSetCloseOnExec(m_socket.native_handle());
}

void ZVUdpSocket::connectHandler(boost::shared_ptr<UdpKillFlag> flag, boost::shared_ptr<Candidates> candidates,
                                 size_t index, ConnectCallback callback, const boost::system::error_code& error)
{
    if (error) {
        if (index + 1 < candidates->size()) {
            boost::system::error_code ignored;
            m_socket.close(ignored);
            doConnect(flag, candidates, index + 1, callback);
            return;
        }
        {
            boost::recursive_mutex::scoped_lock lock(m_mutex);
            stopConnecting(false);
        }
        boost::shared_ptr<ZVUdpSocketListener> l(listener);
        if (l)
            l->onClose();
        return;
    }
    {
        boost::recursive_mutex::scoped_lock lock(m_mutex);
        stopConnecting(true);
    }
    // Runs without m_mutex and with the state already Bound, so the callback may send at once. It
    // may also destroy the socket, hence the test that follows.
    if (callback)
        callback();
    if (flag->killed)
        return;
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    // Starts on the datagrams queued during the connect, then receives whether or not
    // receiveWhenReady() was called.
    doSend();
    doReceive();
}

// Gets the socket as a plain pointer that may already dangle, so the flag is tested under its
// mutex before sock is used. The lock is passed on by reference for deliver() to open and close.
void ZVUdpSocket::receiveThunk(ZVUdpSocket* sock, boost::shared_ptr<UdpKillFlag> flag,
                               const boost::system::error_code& error, size_t n)
{
    boost::recursive_mutex::scoped_lock lock(flag->mutex);
    if (error == boost::asio::error::operation_aborted || flag->killed)
        return;
    sock->receiveHandler(flag, lock, error, n);
}

// insert() does not overwrite: a peer already registered for the endpoint stays until removePeer()
// is called.
void ZVUdpSocket::addPeer(const udp::endpoint& from, const boost::shared_ptr<ZVUdpSocketPeerListener>& peer)
{
    m_peers.insert(std::make_pair(from, peer));
}

void ZVUdpSocket::removePeer(const udp::endpoint& from)
{
    m_peers.erase(from);
}

// Looks in the three places where a datagram can wait: in flight, queued and held. True means that
// none for this destination is left there, not that the peer received anything. A killed socket
// counts as flushed because it sends nothing more.
bool ZVUdpSocket::isFlushed(const udp::endpoint& to)
{
    boost::shared_ptr<UdpKillFlag> flag(m_killFlag);
    boost::recursive_mutex::scoped_lock flagLock(flag->mutex);
    if (flag->killed)
        return true;
    boost::recursive_mutex::scoped_lock lock(m_mutex);
    if (flag->inFlight && flag->inFlight->to == to)
        return false;
    for (SendQueue::const_iterator it = m_queue.begin(); it != m_queue.end(); ++it)
        if ((*it)->to == to)
            return false;
    for (const Held& h : m_held)
        if (h.to == to)
            return false;
    return true;
}

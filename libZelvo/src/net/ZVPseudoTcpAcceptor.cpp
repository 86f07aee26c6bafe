#include "ZVPseudoTcpAcceptor.h"

#include <algorithm>

#include <boost/bind/bind.hpp>

#include "ZVByteRange.h"
#include "ZVKillGuard.h"
#include "ZVLog.h"
#include "ZVNetAddr.h"
#include "ZVNetCore.h"
#include "ZVPseudoTcpChannel.h"
#include "ZVUdpSocket.h"

using boost::asio::ip::udp;

ZVPseudoTcpAcceptor::ZVPseudoTcpAcceptor(ZVNetCore& channelCore, const AcceptCallback& accept,
                                         const boost::posix_time::time_duration& openTimeout,
                                         const boost::posix_time::time_duration& idleTimeout)
    : m_channelCore(channelCore),
      m_accept(accept),
      m_openTimeout(openTimeout),
      m_idleTimeout(idleTimeout),
      m_drainPending(false),
      m_delivered(0),
      m_refused(0),
      m_killFlag(new ZVKillFlag())
{
}

ZVPseudoTcpAcceptor::~ZVPseudoTcpAcceptor()
{
    {
        boost::recursive_mutex::scoped_lock lock(m_killFlag->mutex);
        m_killFlag->set();
    }
    m_channelCore.unschedule(this, false);
}

ZVPseudoTcpAcceptor::DatagramHandler ZVPseudoTcpAcceptor::datagramHandler()
{
    return ZVKillFlag_guard(m_killFlag, boost::bind(&ZVPseudoTcpAcceptor::onDatagram, this, boost::placeholders::_1,
                                                    boost::placeholders::_2, boost::placeholders::_3));
}

unsigned int ZVPseudoTcpAcceptor::channelCount()
{
    boost::mutex::scoped_lock lock(m_mutex);
    return static_cast<unsigned int>(m_table.size());
}

void ZVPseudoTcpAcceptor::onDatagram(const std::vector<char>& data, const udp::endpoint& from,
                                     boost::shared_ptr<ZVUdpSocket>& socket)
{
    bool post;
    {
        boost::mutex::scoped_lock lock(m_mutex);
        const bool known = m_table.count(from) > 0;
        if (!known) {
            unsigned int& mine = m_perAddress[from.address()];
            if (m_table.size() >= MAX_CHANNELS || mine >= MAX_CHANNELS_PER_ADDRESS || !socket) {
                if (mine == 0)
                    m_perAddress.erase(from.address());
                lock.unlock();
                ++m_refused;
                ZVLOG_OBJ_DEBUG(this, "no room for a pseudo-TCP connection from %s",
                                ZVNetAddr(from).to_string().c_str());
                return;
            }
            ++mine;
            m_table[from].created = false;
        }
        m_arrivals.push_back(Arrival());
        Arrival& a = m_arrivals.back();
        a.from = from;
        a.data = data;
        a.socket = socket;
        a.fresh = !known;
        post = !m_drainPending;
        m_drainPending = true;
    }
    if (post)
        m_channelCore.sched(boost::bind(&ZVPseudoTcpAcceptor::drainOp, m_killFlag, this), 0u, this);
}

namespace {

// Holds the sends of this thread on each socket added, until it goes.
class HeldSends : private boost::noncopyable {
public:
    ~HeldSends()
    {
        for (const boost::shared_ptr<ZVUdpSocket>& socket : m_sockets)
            socket->releaseSends();
    }
    void add(const boost::shared_ptr<ZVUdpSocket>& socket)
    {
        if (!socket || std::find(m_sockets.begin(), m_sockets.end(), socket) != m_sockets.end())
            return;
        socket->holdSends();
        m_sockets.push_back(socket);
    }

private:
    std::vector<boost::shared_ptr<ZVUdpSocket>> m_sockets;
};

} // namespace

void ZVPseudoTcpAcceptor::drainOp(boost::shared_ptr<ZVKillFlag> flag, ZVPseudoTcpAcceptor* acceptor)
{
    // This thread is the one that destroys the acceptor, so the flag needs
    // no lock here. Holding it would stop the socket's thread at its next
    // datagram for as long as the whole batch takes, and the datagrams
    // behind it would wait in the kernel.
    if (flag->killed)
        return;
    std::vector<Arrival> batch;
    {
        boost::mutex::scoped_lock tableLock(acceptor->m_mutex);
        batch.swap(acceptor->m_arrivals);
        acceptor->m_drainPending = false;
    }
    // The channels' acks to the whole batch leave together, as they do from
    // the socket's own receive rounds.
    HeldSends held;
    for (const Arrival& a : batch)
        held.add(a.socket);
    // In arrival order, so a sender's channel exists before its next datagram.
    for (const Arrival& a : batch) {
        if (flag->killed)
            return;
        if (a.fresh)
            acceptor->create(a.from, a.socket, a.data);
        else
            acceptor->deliver(a.from, a.data);
    }
}

namespace {

// Once a channel is freed, tells the acceptor by an op that its sender's
// slot is free. A channel freed at once (its core stopped) goes where the
// owner drops it, perhaps under locks of its own, which the accept callback
// may take under the acceptor's flag: no lock is taken here.
struct ChannelGone {
    ZVNetCore* core;
    void* tag;
    boost::function<void()> forget;
    void operator()() const { core->sched(forget, 0u, tag); }
};

} // namespace

void ZVPseudoTcpAcceptor::create(const udp::endpoint& from, const boost::shared_ptr<ZVUdpSocket>& socket,
                                 const std::vector<char>& data)
{
    ChannelGone gone;
    gone.core = &m_channelCore;
    gone.tag = this;
    gone.forget = ZVKillFlag_guard(m_killFlag, boost::bind(&ZVPseudoTcpAcceptor::forget, this, from));
    boost::shared_ptr<ZVPseudoTcpChannel> channel;
    try {
        channel = ZVPseudoTcpChannel::own(
            new ZVPseudoTcpChannel(m_channelCore, ZVNetAddr(from), socket, false, m_openTimeout, m_idleTimeout, false),
            gone);
    } catch (const std::exception& e) {
        ZVLOG_OBJ_ERROR(this, "Failed to create a ZVPseudoTcpChannel");
        forget(from);
        return;
    }
    {
        boost::mutex::scoped_lock lock(m_mutex);
        Entry& e = m_table[from];
        e.channel = channel;
        e.created = true;
    }
    ZVLOG_OBJ_DEBUG(this, "receiving new PseudoTcp connection from %s", ZVNetAddr(from).to_string().c_str());
    if (m_accept)
        m_accept(channel);
    ++m_delivered;
    channel->notifyPacket(ZVByteRange(data));
}

void ZVPseudoTcpAcceptor::deliver(const udp::endpoint& from, const std::vector<char>& data)
{
    boost::shared_ptr<ZVPseudoTcpChannel> channel;
    {
        boost::mutex::scoped_lock lock(m_mutex);
        Table::iterator it = m_table.find(from);
        if (it == m_table.end())
            return;
        channel = it->second.channel.lock();
    }
    if (!channel)
        return;   // its owner let go; the deleter frees the slot
    ++m_delivered;
    channel->notifyPacket(ZVByteRange(data));
}

void ZVPseudoTcpAcceptor::forget(const udp::endpoint& from)
{
    boost::mutex::scoped_lock lock(m_mutex);
    if (!m_table.erase(from))
        return;
    std::map<boost::asio::ip::address, unsigned int>::iterator it = m_perAddress.find(from.address());
    if (it != m_perAddress.end() && --it->second == 0)
        m_perAddress.erase(it);
}

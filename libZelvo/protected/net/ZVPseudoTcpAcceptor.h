#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "ZVKillFlag.h"

class ZVNetCore;
class ZVPseudoTcpChannel;
class ZVUdpSocket;

// Accepts pseudo-TCP connections that arrive on the STUN tester's socket
// (datagrams under conversation 9). The socket lives on the tester's core;
// each accepted channel lives on the channel core and is fed its sender's
// datagrams by ops posted there, so no channel is ever touched from the
// socket's thread. Senders beyond the limits are ignored until a channel
// goes.
//
// onDatagram runs on the tester's core thread; the accept callback and the
// channels run on the channel core's thread; destroy the acceptor on the
// channel core's thread after the tester has stopped delivering to it.
class ZVPseudoTcpAcceptor : private boost::noncopyable {
public:
    static const unsigned int MAX_CHANNELS = 256;
    static const unsigned int MAX_CHANNELS_PER_ADDRESS = 8;

    // Gets each new channel before its first datagram; it shares ownership
    // with the acceptor's table only through a weak reference.
    typedef boost::function<void(const boost::shared_ptr<ZVPseudoTcpChannel>&)> AcceptCallback;

    ZVPseudoTcpAcceptor(ZVNetCore& channelCore, const AcceptCallback& accept,
                        const boost::posix_time::time_duration& openTimeout,
                        const boost::posix_time::time_duration& idleTimeout);
    ~ZVPseudoTcpAcceptor();

    // What the STUN tester's socket hands conversation 9's datagrams to: the
    // owner registers it with the tester before the tester's sockets exist.
    // It holds the acceptor's kill flag, not the acceptor.
    typedef boost::function<void(const std::vector<char>&, const boost::asio::ip::udp::endpoint&,
                                 boost::shared_ptr<ZVUdpSocket>&)>
        DatagramHandler;
    DatagramHandler datagramHandler();
    // The tester's handler; tester's core thread.
    void onDatagram(const std::vector<char>& data, const boost::asio::ip::udp::endpoint& from,
                    boost::shared_ptr<ZVUdpSocket>& socket);

    // Any thread.
    unsigned int channelCount();
    uint64_t datagramsDelivered() const { return m_delivered.load(); }
    uint64_t datagramsRefused() const { return m_refused.load(); }

private:
    struct Entry {
        boost::weak_ptr<ZVPseudoTcpChannel> channel;
        bool created;
    };
    // A datagram on its way to the channel core, with the socket it came
    // by (a new sender's channel is to share it); `fresh` marks a new
    // sender's first one.
    struct Arrival {
        boost::asio::ip::udp::endpoint from;
        std::vector<char> data;
        boost::shared_ptr<ZVUdpSocket> socket;
        bool fresh;
    };
    typedef std::map<boost::asio::ip::udp::endpoint, Entry> Table;

    static void drainOp(boost::shared_ptr<ZVKillFlag> flag, ZVPseudoTcpAcceptor* acceptor);
    void create(const boost::asio::ip::udp::endpoint& from, const boost::shared_ptr<ZVUdpSocket>& socket,
                const std::vector<char>& data);
    void deliver(const boost::asio::ip::udp::endpoint& from, const std::vector<char>& data);
    void forget(const boost::asio::ip::udp::endpoint& from);

    ZVNetCore& m_channelCore;
    AcceptCallback m_accept;
    boost::posix_time::time_duration m_openTimeout;
    boost::posix_time::time_duration m_idleTimeout;
    // Both threads read and change the table.
    boost::mutex m_mutex;
    Table m_table;
    std::map<boost::asio::ip::address, unsigned int> m_perAddress;
    // Datagrams go over in batches: one drain op waits at most, and takes
    // all that came meanwhile.
    std::vector<Arrival> m_arrivals;
    bool m_drainPending;
    std::atomic<uint64_t> m_delivered;
    std::atomic<uint64_t> m_refused;
    boost::shared_ptr<ZVKillFlag> m_killFlag;
};

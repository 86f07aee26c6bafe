#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

class ZVNetCore;
class ZVUdpSocket;

// The STUN tester, as far as the engine core uses it: the owner of the
// engine's UDP port, which hands datagrams starting with a registered 32-bit
// identifier to the handler registered for it.
class ZVStunTester : private boost::noncopyable {
public:
    typedef boost::function<void(const std::vector<char>&, const boost::asio::ip::udp::endpoint&,
                                 boost::shared_ptr<ZVUdpSocket>&)>
        Handler;

    ZVStunTester(ZVNetCore& core, uint16_t udpPort) : m_core(core), m_udpPort(udpPort) {}

    // An identifier that already has a handler keeps the first one.
    void registerListener(uint32_t id, const Handler& handler) { m_handlers.insert(std::make_pair(id, handler)); }
    bool hasListener(uint32_t id) const { return m_handlers.count(id) != 0; }

    ZVNetCore& m_core;
    // Takes effect only while no socket exists.
    uint16_t m_udpPort;

private:
    std::map<uint32_t, Handler> m_handlers;
};

#include "ZVStuntTest.h"

#include <boost/bind/bind.hpp>

#include "ZVBufChain.h"
#include "ZVByteRange.h"
#include "ZVDnsResolver.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVRand.h"
#include "ZVResultException.h"
#include "ZVTcpSock.h"
#include "ZVUdpSocket.h"
#include "ZVUtil.h"

ZVStuntTest::ZVStuntTest(ZVNetCore& core, const std::string& serverList, const std::string& externalAddress,
                         const boost::shared_ptr<ZVStuntTestListener>& listener, ZVDnsResolver& resolver)
    : m_port(0), m_externalAddress(externalAddress), m_listener(listener), m_core(&core), m_token(ZV_STUNT_TOKEN),
      m_case(0), m_passed(false), m_resolver(resolver), m_resolveId(0), m_resolved(false), m_sameAddress(false),
      m_bindSamePort(false), m_bindAttempts(0), m_caseMs(CASE_MS), m_reported(false)
{
    std::vector<std::string> entries;
    size_t start = 0;
    while (start <= serverList.size()) {
        size_t end = serverList.find(';', start);
        if (end == std::string::npos)
            end = serverList.size();
        if (end > start)
            entries.push_back(serverList.substr(start, end - start));
        start = end + 1;
    }
    if (entries.empty())
        ZV_THROW("Bad stunt check server list", ZV_FAILURE);
    const std::string& entry = entries[ZVRand_getRand(static_cast<unsigned int>(entries.size()))];
    const size_t colon = entry.find(':');
    if (colon == std::string::npos)
        ZV_THROW("Bad stunt check server list", ZV_FAILURE);
    m_host = entry.substr(0, colon);
    const std::string port = entry.substr(colon + 1);
    if (port.size() > 5 || !ZVUtil_parsePort(port, &m_port))
        ZV_THROW("Bad stunt check server port", ZV_FAILURE);
}

ZVStuntTest::~ZVStuntTest()
{
    // After cancel returns the resolver's callback has run or never will;
    // the op it posted, and every case's, is filed under us and goes here.
    if (m_resolveId != 0)
        m_resolver.cancel(m_resolveId);
    m_core->unschedule(this, false);
    m_core->unschedule(&m_accepted, false);
    // Our owner may drop us from inside an accepted socket's own report.
    std::vector<boost::shared_ptr<ZVTcpSock>> accepted(m_accepted.begin(), m_accepted.end());
    m_accepted.clear();
    for (std::size_t i = 0; i < accepted.size(); ++i)
        ZVSockBase::release(accepted[i]);
    m_hole.reset();
    m_udpSocket.reset();
}

std::string ZVStuntTest::checkRequest(uint16_t port, bool bindSamePort, const std::string& token)
{
    return "d12:bindSamePorti" + std::string(bindSamePort ? "1" : "0") + "e4:porti" + std::to_string(port) +
           "e5:token" + std::to_string(token.size()) + ":" + token + "7:versioni1ee";
}

void ZVStuntTest::scheduleRun(unsigned int delayMs)
{
    m_core->sched(boost::bind(&ZVStuntTest::run, this), delayMs, this);
}

void ZVStuntTest::run()
{
    if (m_reported)
        return;
    m_hole.reset();
    m_udpSocket.reset();
    try {
        boost::shared_ptr<ZVUdpSocket> s(
            new ZVUdpSocket(*m_core, boost::shared_ptr<ZVUdpSocketListener>(new ZVStuntTestUdpSockListener(*this))));
        s->init(0);
        m_udpSocket = s;
    } catch (const std::exception&) {
        ZVLOG_OBJ_DEBUG(this, "Failed to create UDP socket");
        reportFailure();
        return;
    }
    m_core->unschedule(this, true);

    if (!m_resolved) {
        // Once, before the first case: the cases then share the address.
        boost::system::error_code ec;
        const boost::asio::ip::address_v4 numeric = boost::asio::ip::make_address_v4(m_host, ec);
        if (!ec) {
            m_serverAddress = numeric;
            m_resolved = true;
        } else if (m_resolveId == 0) {
            ZVNetCore* core = m_core;
            ZVStuntTest* self = this;
            try {
                // Runs on the resolver's thread: back to ours, filed under us.
                m_resolveId = m_resolver.request(m_host, m_port, [core, self](ZVResult r, const std::vector<ZVNetAddr>& a) {
                    core->sched(boost::bind(&ZVStuntTest::onResolved, self, r, a), 0u, self);
                });
            } catch (const ZVException&) {
                ZVLOG_OBJ_ERROR(this, "ZVTcpSock::resolve failed");
                reportFailure();
            }
            return;
        } else {
            return;
        }
    }

    ZVResult r = ZV_FAILURE;
    switch (m_case) {
    case 0:
        m_case = 1;
        ZVLOG_OBJ_INFO(this, "doing STUNT test for Independent filter");
        r = testCase(false, false);
        break;
    case 1:
        if (m_passed) {
            reportSuccess(STUNT_INDEPENDENT);
            return;
        }
        ZVLOG_OBJ_INFO(this, "doing STUNT test for Address Dependent filter");
        m_case = 2;
        r = testCase(true, false);
        break;
    case 2:
        if (m_passed) {
            reportSuccess(STUNT_ADDRESS_DEPENDENT);
            return;
        }
        ZVLOG_OBJ_INFO(this, "doing STUNT test for Port Dependent filter");
        m_case = 3;
        r = testCase(true, true);
        break;
    default:
        reportSuccess(m_passed ? STUNT_PORT_DEPENDENT : STUNT_NONE);
        return;
    }
    if (r == ZV_OK)
        scheduleRun(m_caseMs);
}

void ZVStuntTest::onResolved(ZVResult result, const std::vector<ZVNetAddr>& addresses)
{
    m_resolveId = 0;
    if (result != ZV_OK || addresses.empty()) {
        ZVLOG_OBJ_ERROR(this, "ZVTcpSock::resolve failed");
        reportFailure();
        return;
    }
    m_serverAddress = addresses.front().address;
    m_resolved = true;
    run();
}

ZVResult ZVStuntTest::testCase(bool sameAddress, bool bindSamePort)
{
    m_sameAddress = sameAddress;
    m_bindSamePort = bindSamePort;
    m_bindAttempts = 0;
    const ZVResult r = openHole();
    if (r != ZV_OK) {
        ZVLOG_OBJ_ERROR(this, "Could not bind hole socket");
        reportFailure();
    }
    return r;
}

ZVResult ZVStuntTest::openHole()
{
    // A port some other socket holds is skipped for another.
    while (m_bindAttempts < BIND_ATTEMPTS) {
        ++m_bindAttempts;
        const uint16_t local = static_cast<uint16_t>(FIRST_PORT + ZVRand_getRand(PORTS));
        // The Independent case has no second server to send the hole to:
        // its hole goes where the Address Dependent case's goes.
        const uint16_t peerPort = m_bindSamePort ? local : static_cast<uint16_t>(local + 1000);
        const boost::asio::ip::tcp::endpoint peer(m_serverAddress, peerPort);
        const boost::asio::ip::tcp::endpoint localEp(boost::asio::ip::address_v4::any(), local);
        m_hole.reset(new ZVHoleSocket(*m_core, peer, localEp));
        boost::shared_ptr<ZVTcpServListener> serverListener(new ZVStuntTestTcpServerListener(*this));
        boost::shared_ptr<ZVHoleSocketListener> holeListener(new ZVStuntTestHoleSocketListener(
            *this, boost::asio::ip::udp::endpoint(m_serverAddress, m_port), local, m_bindSamePort));
        if (m_hole->bind(serverListener, holeListener) == ZV_OK)
            return ZV_OK;
    }
    m_hole.reset();
    return ZV_FAILURE;
}

void ZVStuntTest::onHoleBindFailed()
{
    // The port was free for the attempt but taken for listening: the case
    // goes on from another port within its time.
    ZVNetCore* core = m_core;
    boost::shared_ptr<ZVHoleSocket> old;
    old.swap(m_hole);
    core->deleteLater(old, &m_accepted);
    if (openHole() != ZV_OK)
        ZVLOG_OBJ_INFO(this, "no port to listen on in case %d", m_case);
}

void ZVStuntTest::finishTestCase(const boost::asio::ip::udp::endpoint& server, uint16_t port, bool bindSamePort)
{
    if (!m_udpSocket)
        return;
    const std::string request = checkRequest(port, bindSamePort, m_token);
    m_udpSocket->connect(server, &ZVUdpSocket::noop);
    m_udpSocket->sendTo(ZVByteRange(request), server);
}

void ZVStuntTest::onConn(const boost::shared_ptr<ZVTcpSock>& sock)
{
    boost::shared_ptr<ZVStuntTestSocketListener> l(new ZVStuntTestSocketListener(*this, m_case));
    l->setSocket(sock.get());
    sock->listener = l;
    m_accepted.insert(sock);
}

void ZVStuntTest::onConnData(int testCase, ZVBufChain& chain)
{
    // Every whole token's worth is looked at now and let go; only a token
    // begun waits for the rest. Bytes left for a next delivery that may
    // never come would hide a token behind a wrong one, and a connection
    // that sends on and on would pile them up in its socket.
    const uint32_t size = static_cast<uint32_t>(m_token.size());
    if (chain.size() < size)
        return;
    do {
        const bool match = chain.compare(0, size, m_token) == 0;
        chain.consume(size);
        if (match && testCase == m_case && !m_reported && !m_passed) {
            m_passed = true;
            scheduleRun(0);
        }
    } while (size > 0 && chain.size() >= size);
}

void ZVStuntTest::onConnClose(int testCase, ZVTcpSock* sock)
{
    for (std::set<boost::shared_ptr<ZVTcpSock>>::iterator i = m_accepted.begin(); i != m_accepted.end(); ++i) {
        if (i->get() == sock) {
            // Still inside the socket's own call: it goes once that returned.
            m_core->deleteLater(*i, &m_accepted);
            m_accepted.erase(i);
            break;
        }
    }
    if (testCase == m_case && !m_reported)
        run();
}

void ZVStuntTest::onUdpClose()
{
    reportFailure();
}

void ZVStuntTest::reportSuccess(ZVStuntType type)
{
    if (m_reported)
        return;
    m_reported = true;
    boost::shared_ptr<ZVStuntTestListener> l(m_listener);
    if (l)
        l->onSuccess(type);
}

void ZVStuntTest::reportFailure()
{
    if (m_reported)
        return;
    m_reported = true;
    boost::shared_ptr<ZVStuntTestListener> l(m_listener);
    if (l)
        l->onFailure();
}

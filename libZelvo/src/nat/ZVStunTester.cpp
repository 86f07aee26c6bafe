/*
 * Classifies the NAT in front of a UDP port by sending numbered STUN requests from two sockets and
 * judging which are answered. InitStunTests resets a run and opens the sockets, RunStunTests
 * resends what is unanswered and reschedules itself, RecvPacket matches packets to requests for
 * onAnswer, and DeliverResult turns the collected flags into a type. After an accessible result
 * keepAlive repeats test 1, and a changed mapping or missing answers start a new run. init has to
 * choose the server first, and InitStunTests has to precede RunStunTests, which sends the headers
 * it built.
 */
#include "ZVStunTester.h"

#include <cerrno>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/bind/bind.hpp>

#include "ZVByteRange.h"
#include "ZVCloseOnExec.h"
#include "ZVConnectivityPublisher.h"
#include "ZVKillGuard.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVRand.h"
#include "ZVStunTesterListener.h"
#include "ZVUdpSocket.h"
#include "ZVUtil.h"

using boost::asio::ip::udp;

namespace {

// A test's position here is its index in m_requests and m_answered, so m_answered[3] means test 10
// and m_answered[4] means test 11. Reordering this list would break those fixed indexes.
const int g_testNumbers[ZVStunTester::TESTS] = {1, 2, 3, 10, 11};

// Index of a test number in the per-test arrays; -1 for no test of ours.
int testIndex(int test)
{
    for (unsigned int i = 0; i < ZVStunTester::TESTS; ++i)
        if (g_testNumbers[i] == test)
            return static_cast<int>(i);
    return -1;
}

udp::endpoint unset()
{
    return udp::endpoint(boost::asio::ip::address_v4::any(), 0);
}

bool isSet(const udp::endpoint& ep)
{
    return !ep.address().is_unspecified() && ep.port() != 0;
}

udp::endpoint endpointOf(const StunAtrAddress4& a)
{
    return udp::endpoint(boost::asio::ip::address_v4(a.addr), a.port);
}

std::vector<std::string> splitServerList(const char* list)
{
    std::vector<std::string> parts;
    if (!list)
        return parts;
    const std::string text(list);
    size_t start = 0;
    // Empty pieces are dropped: "a;;b" yields "a" from 0 to 1, nothing at 2, then "b" from 3 to
    // the end. start becomes 5, past the size of 4, and the loop ends.
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The usable entries of a list, less those in skip.
std::vector<std::string> usableServers(const char* list, const std::set<std::string>& skip)
{
    std::vector<std::string> usable;
    for (const std::string& part : splitServerList(list)) {
        udp::endpoint ep;
        // Entries in skip are matched by their exact text, and before the parse, so a blocked
        // entry is not parsed again.
        if (!skip.count(part) && stunParseHostName(part, &ep, ZVStunTester::DEFAULT_PORT))
            usable.push_back(part);
    }
    return usable;
}

std::string pick(const std::vector<std::string>& entries)
{
    // An empty list has no valid index, so it gives an empty string, which callers take as "no
    // server".
    if (entries.empty())
        return std::string();
    return entries[ZVRand_getRand(static_cast<unsigned int>(entries.size()))];
}

} // namespace

// Listener of both sockets. The primary socket may outlive the tester (the
// pseudo-TCP channels share it), so the tester detaches it when it goes.
class ZVStunTester::StunUdpListener : public ZVUdpSocketListener {
public:
    explicit StunUdpListener(ZVStunTester* tester) : m_tester(tester) {}
    void onPacket(const ZVByteRange& data, const udp::endpoint& from) override
    {
        // After detach a packet still arriving on a shared socket is dropped here instead of
        // reaching a destroyed tester.
        if (m_tester)
            m_tester->RecvPacket(data.data, data.length, from);
    }
    void onClose() override {}
    void detach() { m_tester = nullptr; }

private:
    ZVStunTester* m_tester;
};

std::string chooseServer(const char* list)
{
    return pick(usableServers(list, std::set<std::string>()));
}

// Takes a numeric IPv4 address with an optional port; a DNS name fails, as nothing is resolved
// here. On false *endpoint is left untouched.
bool stunParseHostName(const std::string& text, udp::endpoint* endpoint, uint16_t defaultPort)
{
    std::string host = text;
    uint16_t port = defaultPort;
    const size_t colon = text.find(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        const std::string digits = text.substr(colon + 1);
        // The largest port, 65535, has five digits, so longer text is refused before it is parsed.
        if (digits.size() > 5 || !ZVUtil_parsePort(digits, &port)) {
            ZVLOG_ERROR("failed to parse stun host %s", text.c_str());
            return false;
        }
        // Only a port written in the entry is held to this limit; defaultPort is not checked.
        if (port < 1024)
            return false;
    }
    boost::system::error_code ec;
    const boost::asio::ip::address_v4 address = boost::asio::ip::make_address_v4(host, ec);
    if (ec) {
        ZVLOG_ERROR("failed to parse stun host %s", text.c_str());
        return false;
    }
    *endpoint = udp::endpoint(address, port);
    return true;
}

// The first id byte carries the test number, which is how RecvPacket tells the answers apart.
// knownId compares the whole id, so the stored header has to begin with that same number already.
void stunSendTest(ZVUdpSocket& socket, const udp::endpoint& destination, int test, const StunMsgHdr& request)
{
    StunMessage msg;
    memset(&msg, 0, sizeof(msg));
    msg.msgHdr = request;
    msg.msgHdr.id[0] = static_cast<uint8_t>(test);
    msg.hasChangeRequest = true;
    // Test 2 asks for the answer from the server's other address, test 3 from its other port; the
    // rest want a plain answer. expectedSender checks for exactly these senders.
    msg.changeRequest.value = test == 2 ? STUN_CHANGE_IP_FLAG : test == 3 ? STUN_CHANGE_PORT_FLAG : 0;
    StunAtrString password;
    memset(&password, 0, sizeof(password));
    char buf[STUN_HEADER_SIZE + 64];
    const unsigned int len = stunEncodeMessage(msg, buf, sizeof(buf), password);
    socket.sendTo(ZVByteRange(buf, len), destination);
}

// Opens no socket and sends nothing. m_firewalled starts true, so an accessible result starts
// keep-alives unless setIsFirewalled(false) came first.
ZVStunTester::ZVStunTester(ZVNetCore& core, uint16_t udpPort)
    : m_serverEndpoint(unset()),
      m_natType(ZV_NAT_NOT_TESTED),
      m_preservePort(false),
      m_hairpin(false),
      m_core(core),
      m_udpPort(udpPort),
      m_recordedMapping(unset()),
      m_firewalled(true),
      m_keepAliveInterval(0),
      m_unansweredKeepAlives(0),
      m_cycleCount(0),
      m_sameMapping(false),
      m_secondSocket(nullptr),
      m_mappedEndpoint(unset()),
      m_test10Destination(unset()),
      m_keepAliveSent(false),
      m_changedAddress(unset()),
      m_mappingLost(false),
      m_cycleMs(CYCLE_MS),
      m_keepAliveMs(KEEP_ALIVE_MS),
      m_addressProbe(&ZVStunTester::isOwnAddress),
      m_sockListener(new StunUdpListener(this)),
      m_killFlag(new ZVKillFlag())
{
    for (unsigned int i = 0; i < TESTS; ++i)
        m_answered[i] = false;
    memset(m_requests, 0, sizeof(m_requests));
    memset(&m_keepAliveRequest, 0, sizeof(m_keepAliveRequest));
}

ZVStunTester::~ZVStunTester()
{
    {
        // The mutex is recursive, so a thread that already holds it can destroy the tester without
        // deadlocking on itself.
        boost::recursive_mutex::scoped_lock lock(m_killFlag->mutex);
        m_killFlag->set();
    }
    m_core.unschedule(this, false);
    m_sockListener->detach();
    deleteSecondSocket();
}

// Lets the system decide whether the mapped address is local, by binding a throwaway socket to it.
// "In use" also means yes: with local port 40000 mapped to 40000 on our own address, the primary
// socket already holds that port. Any other error, a failed open included, means no.
bool ZVStunTester::isOwnAddress(const udp::endpoint& mapped)
{
    boost::asio::io_context io;
    boost::asio::ip::udp::socket probe(io);
    boost::system::error_code ec;
    probe.open(udp::v4(), ec);
    if (!ec) {
        // Short-lived, but a program another thread starts meanwhile would
        // still keep the mapped port.
        ZVSetCloseOnExec(probe.native_handle());
        probe.bind(mapped, ec);
    }
    return !ec || ec == boost::asio::error::address_in_use;
}

// A new cycle time applies from the next round scheduled. A running keep-alive goes on with the
// interval it was started with.
void ZVStunTester::setTimings(unsigned int cycleMs, unsigned int keepAliveMs)
{
    m_cycleMs = cycleMs;
    m_keepAliveMs = keepAliveMs;
}

// Once a server is chosen, further calls return ZV_OK and change neither server nor listener. A
// list without entries gives ZV_FAILURE, one with only unusable entries ZV_ERR_INVALID_IP.
ZVResult ZVStunTester::init(const char* serverList, const boost::shared_ptr<ZVStunTesterListener>& listener)
{
    if (!m_server.empty())
        return ZV_OK;
    m_serverList = serverList ? serverList : "";
    if (splitServerList(serverList).empty()) {
        ZVLOG_OBJ_ERROR(this, "Failed to get STUN server address");
        return ZV_FAILURE;
    }
    // Unusable entries are logged by the parse and never chosen, so a later
    // call may still find a server when the list was all bad.
    const std::string chosen = chooseServer(serverList);
    if (chosen.empty())
        return ZV_ERR_INVALID_IP;
    m_listener = listener;
    m_server = chosen;
    stunParseHostName(m_server, &m_serverEndpoint, DEFAULT_PORT);
    m_test10Destination = m_serverEndpoint;
    ZVLOG_OBJ_DEBUG(this, "STUN server %s", m_server.c_str());
    return ZV_OK;
}

// With A, B and C listed, A failing leaves B or C; if B fails next, C is left; if C fails too, the
// choice is A or B again. A sole entry stays in use, as both searches come up empty. Nothing is
// sent here: the new server is asked in the next run.
void ZVStunTester::chooseOtherServer()
{
    m_blockedServers.insert(m_server);
    std::vector<std::string> rest = usableServers(m_serverList.c_str(), m_blockedServers);
    if (rest.empty()) {
        // Every entry went unanswered once: start over among all but this one.
        m_blockedServers.clear();
        m_blockedServers.insert(m_server);
        rest = usableServers(m_serverList.c_str(), m_blockedServers);
        // The current server was barred for this one pick only; from now on it may be chosen
        // again.
        m_blockedServers.clear();
    }
    if (rest.empty())
        return;
    m_server = pick(rest);
    stunParseHostName(m_server, &m_serverEndpoint, DEFAULT_PORT);
    ZVLOG_OBJ_INFO(this, "no answer from the STUN server, next run asks %s", m_server.c_str());
}

void ZVStunTester::deleteSecondSocket()
{
    // The member is cleared before the delete, so code that runs during it finds no half-destroyed
    // socket.
    ZVUdpSocket* s = m_secondSocket;
    m_secondSocket = nullptr;
    delete s;
}

void ZVStunTester::InitStunTests()
{
    // Drops the pending round or keep-alive, so that two chains of timers never run side by side.
    m_core.unschedule(this, true);
    m_keepAliveInterval = 0;
    // A keep-alive's answer that comes in late tells nothing of this run:
    // only the run's own requests may be answered now.
    m_keepAliveSent = false;
    m_preservePort = false;
    m_hairpin = false;
    m_cycleCount = 0;
    for (unsigned int i = 0; i < TESTS; ++i)
        m_answered[i] = false;
    m_sameMapping = false;
    // m_recordedMapping is deliberately not reset: it holds the last known mapping, for publish
    // and the listener, until test 1 is answered again.
    m_mappedEndpoint = unset();
    m_changedAddress = unset();
    m_test10Destination = m_serverEndpoint;
    StunAtrString noUser;
    memset(&noUser, 0, sizeof(noUser));
    // The headers are built once a run and resent unchanged, so a slow answer to the first round
    // still matches in a later one.
    for (unsigned int i = 0; i < TESTS; ++i) {
        StunMessage msg;
        stunBuildReqSimple(&msg, noUser, false, false, static_cast<unsigned int>(g_testNumbers[i]));
        m_requests[i] = msg.msgHdr;
    }

    bool failed = false;
    // The primary socket is kept from run to run, because others may share it and the mapping
    // under test belongs to its port.
    if (!m_primarySocket) {
        try {
            boost::shared_ptr<ZVUdpSocket> s(new ZVUdpSocket(m_core, m_sockListener));
            s->init(m_udpPort);
            s->receiveWhenReady();
            m_primarySocket = s;
        } catch (const std::exception& e) {
            ZVLOG_OBJ_ERROR(this, "Failed to create UDP socket");
            ZVLOG_OBJ_DEBUG(this, "port %u: %s", unsigned(m_udpPort), e.what());
            failed = true;
        }
    }
    // The second socket is replaced in each run and bound to port 0, a free port of the system's
    // choosing, so no earlier traffic of ours has opened the NAT for it.
    deleteSecondSocket();
    if (m_primarySocket) {
        ZVUdpSocket* s = new ZVUdpSocket(m_core, m_sockListener);
        try {
            s->init(0);
            s->receiveWhenReady();
            // Owned through the raw pointer from here on; a throw before this point leaves it to
            // the catch block to delete.
            m_secondSocket = s;
        } catch (const std::exception& e) {
            delete s;
            ZVLOG_OBJ_ERROR(this, "Failed to create second UDP socket");
            failed = true;
        }
    }
    if (failed) {
        ZVLOG_OBJ_ERROR(this, "Failed to create UDP sockets, error %d", -1);
        // Another holder may keep the socket alive, so its link to our listener is cut before we
        // let go.
        if (m_primarySocket)
            m_primarySocket->listener.reset();
        m_primarySocket.reset();
        deleteSecondSocket();
        if (m_listener)
            m_listener->onResult(ZV_NAT_FAILURE, false, false, 0, 0);
    }
}

// Both sockets have to exist; RunStunTests checks that before it calls.
void ZVStunTester::sendTest(int test)
{
    const int i = testIndex(test);
    switch (test) {
    case 1:
        stunSendTest(*m_primarySocket, m_serverEndpoint, test, m_requests[i]);
        break;
    // These go out from the second socket because test 10 sends from the primary one to the very
    // address test 2 is answered from. That would open the primary socket's filter and let the
    // answer in on any NAT.
    case 2:
    case 3:
        stunSendTest(*m_secondSocket, m_serverEndpoint, test, m_requests[i]);
        break;
    case 10:
        stunSendTest(*m_primarySocket, m_test10Destination, test, m_requests[i]);
        break;
    // Sent to our own mapped address: it comes back only if the NAT loops such packets inside.
    case 11:
        stunSendTest(*m_primarySocket, m_mappedEndpoint, test, m_requests[i]);
        break;
    }
}

// The count goes up before the check, so a limit of 5 gives four rounds of sending, and the fifth
// call delivers. An answer to test 1 sets the count back to 0, which grants the other tests four
// full rounds. There is no early end when everything is answered.
void ZVStunTester::RunStunTests()
{
    ++m_cycleCount;
    if (m_cycleCount >= CYCLES || !m_primarySocket || !m_secondSocket) {
        DeliverResult();
        return;
    }
    if (!m_answered[0])
        sendTest(1);
    // Before test 1 is answered the destination is still the server itself, which would tell
    // nothing about a second destination.
    if (m_answered[0] && !m_answered[3] && isSet(m_test10Destination))
        sendTest(10);
    if (!m_answered[1])
        sendTest(2);
    if (!m_answered[2])
        sendTest(3);
    if (m_answered[0] && !m_answered[4] && isSet(m_mappedEndpoint))
        sendTest(11);
    // Filed under this, which is how InitStunTests and the destructor take it back.
    m_core.sched(ZVKillFlag_guard(m_killFlag, boost::bind(&ZVStunTester::RunStunTests, this)), m_cycleMs, this);
}

bool ZVStunTester::knownId(int test, const uint8_t* id) const
{
    const int i = testIndex(test);
    if (i < 0)
        return false;
    if (memcmp(m_requests[i].id, id, STUN_TRANSACTION_ID_SIZE) == 0)
        return true;
    // Test 1 has two valid ids: that of the run and that of the newest keep-alive.
    return test == 1 && m_keepAliveSent && memcmp(m_keepAliveRequest.id, id, STUN_TRANSACTION_ID_SIZE) == 0;
}

bool ZVStunTester::expectedSender(int test, const udp::endpoint& from) const
{
    const boost::asio::ip::address serverIp = m_serverEndpoint.address();
    switch (test) {
    case 1:
        return from == m_serverEndpoint;
    case 2:
        // From the server's other address; which one is known once test 1 said.
        if (from.address() == serverIp)
            return false;
        // Until test 1 has named the other address, any address but the server's own will do.
        return !isSet(m_changedAddress) || from.address() == m_changedAddress.address();
    case 3:
        // Same address, different port: with the server asked on port 5000, an answer from port
        // 5000 does not prove that the filter lets another port in.
        if (from.address() != serverIp || from.port() == m_serverEndpoint.port())
            return false;
        return !isSet(m_changedAddress) || from.port() == m_changedAddress.port();
    case 10:
        return from == m_test10Destination;
    // What arrives is our own request looped back, so its source has to be our mapping as
    // rewritten by the NAT.
    case 11:
        return from == m_mappedEndpoint;
    default:
        return false;
    }
}

void ZVStunTester::RecvPacket(const char* data, unsigned int length, const udp::endpoint& from)
{
    // Other protocols share the port. A packet whose first four bytes match a registered id goes
    // to that handler and is never tried as STUN.
    if (length >= 4) {
        const ZVByteRange key(data, 4);
        std::map<uint32_t, Handler>::const_iterator it = m_handlers.find(key.toUint32());
        if (it != m_handlers.end()) {
            const std::vector<char> copy(data, data + length);
            // This extra reference keeps the socket alive during the call, even if the handler
            // makes us drop ours. It is the primary socket whichever one received the packet.
            boost::shared_ptr<ZVUdpSocket> socket(m_primarySocket);
            it->second(copy, from, socket);
            return;
        }
    }
    StunMessage msg;
    if (!stunParseMessage(data, length, msg)) {
        ZVLOG_OBJ_ERROR(this, "Parse failure on stun message");
        return;
    }
    const int test = msg.msgHdr.id[0];
    if (testIndex(test) < 0) {
        ZVLOG_OBJ_DEBUG(this, "Unrecognized stun packet type: %u", unsigned(test));
        return;
    }
    // Only the server we asked, answering the request we sent, may move
    // the mapping we advertise.
    if (!knownId(test, msg.msgHdr.id) || !expectedSender(test, from)) {
        ZVLOG_OBJ_DEBUG(this, "answer to test %d from %s matches no request, dropped", test,
                        from.address().to_string().c_str());
        return;
    }
    onAnswer(test, msg, from);
}

// The first answer to test 1 in a run records the mapping, while later ones serve as keep-alive
// answers. For tests 2 and 3 the arrival alone is the result.
void ZVStunTester::onAnswer(int test, const StunMessage& msg, const udp::endpoint&)
{
    switch (test) {
    case 1: {
        // An error answer carries no mapping: it neither counts nor wipes one.
        if (!msg.hasMappedAddress)
            return;
        const udp::endpoint mapped = endpointOf(msg.mappedAddress);
        if (!m_answered[0]) {
            ZVLOG_OBJ_INFO(this, "Mapped UDP address is %s:%u", mapped.address().to_string().c_str(),
                           unsigned(mapped.port()));
            m_mappedEndpoint = mapped;
            m_recordedMapping = mapped;
            // Local port 40000 seen outside as 40000 is preserved; seen as 51000 it is not.
            m_preservePort = mapped.port() == m_udpPort;
            if (msg.hasChangedAddress) {
                m_changedAddress = endpointOf(msg.changedAddress);
                m_test10Destination = udp::endpoint(m_changedAddress.address(), m_serverEndpoint.port());
            } else {
                // The unspecified address makes isSet fail, so test 10 is never sent and
                // m_sameMapping stays false.
                m_test10Destination = udp::endpoint(boost::asio::ip::address_v4::any(), m_serverEndpoint.port());
            }
            // Tests 10 and 11 can only start now, so the rounds are counted afresh.
            m_cycleCount = 0;
            m_answered[0] = true;
            return;
        }
        // A zero interval means no keep-alive is running: this is a repeated answer to the run's
        // own request.
        if (m_keepAliveInterval == 0)
            return;
        m_unansweredKeepAlives = 0;
        // The recorded mapping is what was advertised, so any difference in address or port makes
        // the old result worthless.
        if (mapped != m_recordedMapping) {
            ZVLOG_OBJ_INFO(this, "UDP hole has different address, running new STUN test");
            InitStunTests();
            RunStunTests();
        }
        return;
    }
    case 2:
        m_answered[1] = true;
        return;
    case 3:
        m_answered[2] = true;
        return;
    case 10:
        if (!msg.hasMappedAddress || m_answered[3])
            return;
        // Test 10 reached a different address from the same socket. If test 1 saw port 40000 and
        // this one sees 40001, the NAT maps each destination separately.
        m_sameMapping = endpointOf(msg.mappedAddress) == m_mappedEndpoint;
        m_answered[3] = true;
        return;
    case 11:
        m_hairpin = true;
        m_answered[4] = true;
        return;
    }
}

void ZVStunTester::DeliverResult()
{
    const bool ownAddress = m_answered[0] && m_addressProbe(m_mappedEndpoint);
    deleteSecondSocket();

    // The order matters, as each step relies on the ones before. Without an answer to test 1
    // nothing else counts, and filtering is judged only once the mapping proved the same for both
    // destinations. With tests 1, 10 and 3 answered but not 2, the result is
    // ZV_NAT_DEPENDENT_FILTER.
    ZVNatType type;
    if (!m_answered[0])
        type = ZV_NAT_BLOCKED;
    else if (ownAddress)
        type = m_answered[1] ? ZV_NAT_OPEN : ZV_NAT_FAILURE;
    else if (!m_sameMapping)
        type = ZV_NAT_DEPENDENT_MAPPING;
    else if (m_answered[1])
        type = ZV_NAT_INDEPENDENT;
    else if (m_answered[2])
        type = ZV_NAT_DEPENDENT_FILTER;
    else
        type = ZV_NAT_PORT_DEPENDENT;
    // Both members are set before publish, which reads them through isAccessible.
    m_natType = type;
    m_mappingLost = false;
    ZVLOG_OBJ_INFO(this, "STUN result: %s", ZVNatType_toString(type));
    if (type == ZV_NAT_BLOCKED)
        chooseOtherServer();
    publish();

    if (ZVNatType_isAccessible(type) && m_firewalled)
        StartKeepAlive(m_keepAliveMs);
    // Last: the listener may let go of us.
    if (m_listener) {
        // The local copy keeps the listener alive through its own call, even if it destroys the
        // tester and with it m_listener.
        const boost::shared_ptr<ZVStunTesterListener> l(m_listener);
        l->onResult(type, m_preservePort, m_hairpin, m_recordedMapping.port(),
                    m_recordedMapping.address().to_v4().to_uint());
    }
}

void ZVStunTester::StartKeepAlive(unsigned int intervalMs)
{
    // A nonzero interval marks the keep-alive as running; setIsFirewalled relies on it to avoid
    // starting a second chain.
    m_keepAliveInterval = intervalMs;
    m_core.sched(ZVKillFlag_guard(m_killFlag, boost::bind(&ZVStunTester::keepAlive, this)), 0u, this);
}

void ZVStunTester::keepAlive()
{
    if (!m_firewalled || m_keepAliveInterval == 0) {
        m_keepAliveInterval = 0;
        return;
    }
    // With a limit of 3, three calls send and raise the count to 3, and the fourth gives up. Any
    // accepted test 1 answer in between sets it back to 0.
    if (m_unansweredKeepAlives == KEEP_ALIVES_MISSED) {
        // The mapping may be gone: stop advertising it and find out afresh.
        ZVLOG_OBJ_WARN(this, "UDP keepalives are failing");
        m_unansweredKeepAlives = 0;
        // Makes isAccessible false at once, although m_natType keeps the old type until
        // DeliverResult replaces it.
        m_mappingLost = true;
        publish();
        InitStunTests();
        RunStunTests();
        return;
    }
    if (!m_primarySocket) {
        m_keepAliveInterval = 0;
        return;
    }
    ZVLOG_OBJ_DEBUG(this, "Sending STUN keepalive message, %d unreturned so far", int(m_unansweredKeepAlives));
    ++m_unansweredKeepAlives;
    StunAtrString noUser;
    memset(&noUser, 0, sizeof(noUser));
    StunMessage msg;
    stunBuildReqSimple(&msg, noUser, false, false, 1);
    // Only the newest header is kept for knownId to compare with.
    m_keepAliveRequest = msg.msgHdr;
    m_keepAliveSent = true;
    stunSendTest(*m_primarySocket, m_serverEndpoint, 1, m_keepAliveRequest);
    m_core.sched(ZVKillFlag_guard(m_killFlag, boost::bind(&ZVStunTester::keepAlive, this)), m_keepAliveInterval, this);
}

// Clearing the flag cancels no timer: the pending keepAlive sees it and ends the chain. If the
// flag is set again before that, the interval is still nonzero and the old chain simply goes on.
void ZVStunTester::setIsFirewalled(bool firewalled)
{
    m_firewalled = firewalled;
    if (firewalled && ZVNatType_isAccessible(m_natType) && m_keepAliveInterval == 0)
        StartKeepAlive(m_keepAliveMs);
    publish();
}

bool ZVStunTester::isAccessible() const
{
    return m_firewalled && !m_mappingLost && ZVNatType_isAccessible(m_natType);
}

void ZVStunTester::registerListener(uint32_t id, const Handler& handler)
{
    // insert does not overwrite, so the first handler registered for an id stays and a second is
    // ignored.
    m_handlers.insert(std::make_pair(id, handler));
}

void ZVStunTester::publish()
{
    if (!m_publisher)
        return;
    m_publisher->publish(ZVConnectivitySnapshot(m_natType, isAccessible(), m_recordedMapping.address().to_v4(),
                                                m_recordedMapping.port()));
}

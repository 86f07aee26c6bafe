#include <gtest/gtest.h>

// Real BitTorrent clients against a small seeder built on the framing and
// the extension manager: each must complete the handshake, the extended
// handshake and the bitfield, then send interested and, once unchoked,
// requests. libtorrent dials us (connect_peer), aria2 finds us through a
// tracker fixture (and tries an encrypted handshake first), and we dial
// transmission, which never dials loopback peers.

#include <openssl/evp.h>
#include <signal.h>

#include <boost/make_shared.hpp>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ZVAria2TestPeer.h"
#include "ZVBencode.h"
#include "ZVExtensionConn.h"
#include "ZVExtensionListener.h"
#include "ZVExtensionManager.h"
#include "ZVExtensionParser.h"
#include "ZVHttpTestServers.h"
#include "ZVPeerSock.h"
#include "ZVPeerWireTestUtil.h"
#include "ZVPexListener.h"
#include "ZVSockTestUtil.h"
#include "ZVTcpChannel.h"
#include "ZVTcpServ.h"
#include "ZVTransmissionTestPeer.h"

namespace ZV_UNIT_ID {

using namespace zvtest;

namespace {

const unsigned PIECE_LENGTH = 16384;
const unsigned PIECES = 5;

struct TestTorrent {
    std::string file;
    std::string infoHash;
};

std::string sha1(const std::string& bytes)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<char*>(md), n);
}

// A single-file torrent of PIECES pieces whose content no one needs: the
// clients are leechers, and the test ends with their first requests.
TestTorrent makeTorrent(const std::string& announce)
{
    std::string pieces;
    for (unsigned i = 0; i < PIECES; ++i)
        pieces += sha1(std::string(PIECE_LENGTH, static_cast<char>('a' + i)));
    boost::shared_ptr<ZVBencode::Dict> info = boost::make_shared<ZVBencode::Dict>();
    info->add("length", static_cast<long long>(PIECE_LENGTH) * PIECES);
    info->add("name", ZVByteRange(std::string("payload.bin")));
    info->add("piece length", static_cast<long long>(PIECE_LENGTH));
    info->add("pieces", ZVByteRange(pieces));
    ZVBencode::Dict top;
    top.add("announce", ZVByteRange(announce));
    top.add("info", info);
    const std::vector<char> infoBytes = info->vec(), all = top.vec();
    TestTorrent t;
    t.file.assign(all.begin(), all.end());
    t.infoHash = sha1(std::string(infoBytes.begin(), infoBytes.end()));
    return t;
}

// The live-stream extension is announced like the engine does; nothing here uses it.
class IdleExtension : public ZVExtensionListener {
public:
    void enabled(ZVExtensionConn*) override {}
    void disabled(ZVExtensionConn*) override {}
    ZVResult receivedMsg(ZVExtensionConn*, const char*, unsigned) override { return ZV_OK; }
};

class Seeder;

// One peer of the seeder: answers the handshake, announces our extensions,
// sends a full bitfield after the peer id, unchokes on interested and notes
// everything it sees. Core thread only, apart from the log under the
// seeder's mutex.
class SeederConn : public ZVPeerSockListener, public ZVExtensionConn {
public:
    SeederConn(Seeder& seeder, int index, bool outgoing)
        : m_seeder(seeder), m_index(index), m_outgoing(outgoing), m_name("peer " + std::to_string(index)),
          m_ext(this), m_gotPid(false)
    {
    }

    void attach(const boost::shared_ptr<ZVChannel>& channel);
    void dial(const ZVNetAddr& addr);
    void drop() { m_sock.reset(); }

    void onClose() override;
    void onConnect() override { note("connected"); }
    ZVResult onInvalidMsg() override { return note("invalid"); }
    ZVResult onKeepAlive() override { return ZV_OK; }
    ZVResult onPartialHandshake(const ZVByteRange& protocol, const ZVByteRange& reserved, const ZVTorrentHash& hash,
                                const ZVNetAddr&, ZVNetCore**) override;
    ZVResult onHandover() override { return ZV_FAILURE; }
    ZVResult onPeerId(const char*) override;
    ZVResult onChoke() override { return note("choke"); }
    ZVResult onUnchoke() override { return note("unchoke"); }
    ZVResult onInterested() override
    {
        note("interested");
        return m_sock->sendUnchoke();
    }
    ZVResult onNotInterested() override { return note("notinterested"); }
    ZVResult onHave(unsigned index) override { return note("have " + std::to_string(index)); }
    ZVResult onBitField(const char* bytes, unsigned length) override
    {
        return note("bitfield " + ZVUtil_hexEncode(bytes, length));
    }
    ZVResult onRequest(unsigned piece, unsigned begin, unsigned length) override
    {
        return note("request " + std::to_string(piece) + " " + std::to_string(begin) + " " + std::to_string(length));
    }
    ZVResult onPiece(unsigned, unsigned, const char*, unsigned) override { return note("piece"); }
    ZVResult onCancel(unsigned, unsigned, unsigned) override { return note("cancel"); }
    ZVResult onMetaInfoRequest() override { return note("metainforequest"); }
    ZVResult onMetaInfoResponse(const char*, unsigned) override { return note("metainfo"); }
    ZVResult onPreferredBlockSize(unsigned) override { return note("blocksize"); }
    ZVResult onExtensionMessage(char id, const char* payload, unsigned length) override;
    void onBytesReceived(unsigned long) override {}
    void* getWaitingId() override { return nullptr; }
    void onBodyBytes(unsigned long) override {}
    ZVSocketStatus onBytesSent(unsigned long) override { return ZV_SOCKET_CONTINUE; }
    ZVResult onSpTokenRetry() override { return note("sptokenretry"); }

    ZVResult sendExtension(char id, const ZVByteRange& payload) override
    {
        return m_sock ? m_sock->sendExtension(id, payload) : ZV_ERR_SOCKET_IS_CLOSED;
    }
    const std::string& getName() override { return m_name; }
    ZVPexConnMan* getPexConnMan() override { return nullptr; }
    ZVExtensionManager& getExtensionManager() override { return m_ext; }

    bool outgoing() const { return m_outgoing; }
    bool gotPid() const { return m_gotPid; }

private:
    ZVResult note(const std::string& what);
    void sendOurHandshake();

    Seeder& m_seeder;
    int m_index;
    bool m_outgoing;
    std::string m_name;
    ZVExtensionManager m_ext;
    boost::shared_ptr<ZVPeerSock> m_sock;
    bool m_gotPid;
};

// Listens on 127.0.0.1 (and dials when asked); keeps every connection until
// the end of the test and a log of what each one saw.
class Seeder : public ZVTcpServListener {
public:
    explicit Seeder(const std::string& infoHash) : h(false), m_hash(infoHash), m_redial(false)
    {
        EXPECT_EQ(ZV_OK, ZVExtensionManager::initApp());
        ZVExtensionManager::registerCallback("ZV_pex", new ZVPexListener());
        ZVExtensionManager::registerCallback("ZV_livestream1", new IdleExtension());
        m_peerId = "-ZV2514-" + std::string("seederpeer12");
        h.run([this] {
            m_serv.reset(new ZVTcpServ(*h.core, loopback(0), boost::shared_ptr<ZVTcpServListener>(this, [](void*) {})));
        });
    }
    ~Seeder()
    {
        h.run([this] {
            m_redial = false;
            for (auto& c : m_conns)
                c->drop();
            ZVTcpServ::release(m_serv);
        });
        h.core->unschedule(this, false);
        h.run([this] { m_conns.clear(); });
        ZVExtensionManager::endApp();
    }

    unsigned short port()
    {
        unsigned short p = 0;
        h.run([&] { p = m_serv->getPort(); });
        return p;
    }

    void onConn(const boost::shared_ptr<ZVTcpSock>& s) override
    {
        SeederConn* c = newConn(false);
        c->attach(boost::shared_ptr<ZVChannel>(new ZVTcpChannel(*h.core, s)));
    }

    // Dials addr until one connection gets past the handshake.
    void dialUntilAccepted(const ZVNetAddr& addr)
    {
        h.run([this, addr] {
            m_redial = true;
            m_dialTo = addr;
            dialOnce();
        });
    }

    void connectionClosed(SeederConn* c)
    {
        // Dropped after the socket's call returns.
        h.core->schedImmediate([c] { c->drop(); }, this);
        if (m_redial && c->outgoing() && !c->gotPid())
            h.core->sched([this] { dialOnce(); }, 300u, this);
    }

    void record(int index, const std::string& what)
    {
        boost::mutex::scoped_lock lock(events.mutex);
        m_log.push_back(std::to_string(index) + " " + what);
        events.notify();
    }

    // The log so far, one "<connection> <event>" per line.
    std::vector<std::string> log()
    {
        boost::mutex::scoped_lock lock(events.mutex);
        return m_log;
    }
    std::string logText()
    {
        std::ostringstream out;
        for (const std::string& l : log())
            out << l.substr(0, 200) << "\n";
        return out.str();
    }

    // The first connection that got a request after an unchoke, or -1.
    int requestingConnection()
    {
        for (const std::string& l : log())
            if (l.find(" request ") != std::string::npos)
                return std::stoi(l);
        return -1;
    }
    bool waitForRequest(unsigned timeoutMs = 90000)
    {
        return events.waitUntil(
            [this] {
                for (const std::string& l : m_log)
                    if (l.find(" request ") != std::string::npos)
                        return true;
                return false;
            },
            timeoutMs);
    }
    // What one connection saw, in order, without its number.
    std::vector<std::string> of(int index)
    {
        std::vector<std::string> out;
        const std::string prefix = std::to_string(index) + " ";
        for (const std::string& l : log())
            if (l.compare(0, prefix.size(), prefix) == 0)
                out.push_back(l.substr(prefix.size()));
        return out;
    }

    CoreHolder h;
    Events events;
    std::string m_hash;
    std::string m_peerId;

private:
    SeederConn* newConn(bool outgoing)
    {
        m_conns.emplace_back(new SeederConn(*this, static_cast<int>(m_conns.size()), outgoing));
        return m_conns.back().get();
    }
    void dialOnce()
    {
        if (m_redial)
            newConn(true)->dial(m_dialTo);
    }

    boost::shared_ptr<ZVTcpServ> m_serv;
    std::vector<std::unique_ptr<SeederConn> > m_conns;
    std::vector<std::string> m_log;
    bool m_redial;
    ZVNetAddr m_dialTo;
};

ZVResult SeederConn::note(const std::string& what)
{
    m_seeder.record(m_index, what);
    return ZV_OK;
}

void SeederConn::attach(const boost::shared_ptr<ZVChannel>& channel)
{
    // Connections are closed by us or by the peer long before these limits.
    m_sock.reset(new ZVPeerSock(channel, ZVPeerSock::Timeouts(std::chrono::minutes(10), std::chrono::minutes(10))));
    m_sock->registerListener(boost::shared_ptr<ZVPeerSockListener>(this, [](void*) {}));
    note("accepted");
    m_sock->setReadable();
}

void SeederConn::dial(const ZVNetAddr& addr)
{
    boost::shared_ptr<ZVChannel> channel(new ZVTcpChannel(*m_seeder.h.core, boost::shared_ptr<ZVTcpSock>()));
    m_sock.reset(new ZVPeerSock(channel, ZVPeerSock::Timeouts(std::chrono::minutes(10), std::chrono::minutes(10))));
    m_sock->registerListener(boost::shared_ptr<ZVPeerSockListener>(this, [](void*) {}));
    note("dialing");
    m_sock->connect(addr);
    // Queued by the channel until the connect completes.
    sendOurHandshake();
}

void SeederConn::sendOurHandshake()
{
    const ZVTorrentHash hash(reinterpret_cast<const unsigned char*>(m_seeder.m_hash.data()));
    m_sock->sendHandShake(ZV_PROTOCOL_BITTORRENT, static_cast<char>(ZV_PROTOCOL_BITTORRENT_LEN), hash,
                          ZVUtil_makeVector(m_seeder.m_peerId));
    m_ext.sentMainHandshake();
}

void SeederConn::onClose()
{
    note("closed");
    m_seeder.connectionClosed(this);
}

ZVResult SeederConn::onPartialHandshake(const ZVByteRange& protocol, const ZVByteRange& reserved,
                                        const ZVTorrentHash& hash, const ZVNetAddr&, ZVNetCore**)
{
    // As the swarm connection does: a protocol string that is not one of
    // ours (such as the random bytes of an encrypted handshake) ends it.
    if (protocol.toStr() != ZV_PROTOCOL_BITTORRENT ||
        std::string(reinterpret_cast<const char*>(hash.data()), 20) != m_seeder.m_hash) {
        note("refused handshake " + ZVUtil_hexEncode(protocol));
        return ZV_FAILURE;
    }
    note("handshake reserved " + ZVUtil_hexEncode(reserved));
    m_ext.receivedFlags(reserved.data);
    if (!m_outgoing)
        sendOurHandshake();
    return ZV_OK;
}

ZVResult SeederConn::onPeerId(const char* pid)
{
    m_gotPid = true;
    note("pid " + ZVUtil_hexEncode(pid, 8));
    // Every piece: the last byte's spare bits stay clear.
    std::string bits((PIECES + 7) / 8, '\xff');
    if (PIECES % 8)
        bits.back() = static_cast<char>(0xFF << (8 - PIECES % 8));
    return m_sock->sendBitField(bits.data(), static_cast<unsigned>(bits.size()));
}

ZVResult SeederConn::onExtensionMessage(char id, const char* payload, unsigned length)
{
    if (id == 0)
        note("extended handshake " + std::string(payload, length));
    else
        note("extension " + std::to_string(static_cast<unsigned char>(id)));
    return m_ext.receivedMessage(id, payload, length);
}

// What every client must have shown on the connection that requested: our
// handshake, extended handshake and bitfield accepted, its own extended
// handshake (parsed and announcing extensions), interested, then requests.
void expectFullExchange(Seeder& seeder, const char* client)
{
    SCOPED_TRACE(client);
    const int c = seeder.requestingConnection();
    ASSERT_GE(c, 0) << seeder.logText();
    const std::vector<std::string> seen = seeder.of(c);
    auto at = [&seen](const std::string& prefix) {
        for (size_t i = 0; i < seen.size(); ++i)
            if (seen[i].compare(0, prefix.size(), prefix) == 0)
                return static_cast<int>(i);
        return -1;
    };
    const int hs = at("handshake reserved"), pid = at("pid"), ext = at("extended handshake "),
              interested = at("interested"), request = at("request ");
    ASSERT_GE(hs, 0) << seeder.logText();
    const std::string reserved = seen[hs].substr(std::string("handshake reserved ").size());
    EXPECT_TRUE(std::stoi(reserved.substr(10, 2), nullptr, 16) & 0x10) << "the client speaks extensions: " << reserved;
    ASSERT_GE(pid, 0) << seeder.logText();
    ASSERT_GE(ext, 0) << seeder.logText();
    ASSERT_GE(interested, 0) << seeder.logText();
    EXPECT_LT(hs, pid);
    EXPECT_LT(interested, request);
    EXPECT_EQ(-1, at("invalid"));
    const std::string payload = seen[ext].substr(std::string("extended handshake ").size());
    ZVExtensionParser parser;
    EXPECT_TRUE(parser.parse(payload.data(), static_cast<unsigned>(payload.size()))) << payload;
    EXPECT_FALSE(parser.extensions().empty()) << payload;
}

} // namespace

TEST(ZVPeerWireInteropTest, LibtorrentConnectsAndRequests)
{
    TempDir dir;
    const TestTorrent t = makeTorrent("http://127.0.0.1:1/announce");
    writeWholeFile(dir.file("t.torrent"), t.file);
    Seeder seeder(t.infoHash);
    ChildProcess lt;
    ASSERT_TRUE(lt.start({"/usr/bin/python3", ZV_TEST_DATA_DIR "/peerwire/lt_leech.py", dir.file("t.torrent"),
                          dir.path(), std::to_string(seeder.port())}));
    ASSERT_EQ("ready", lt.readLine(30000)) << "python3-libtorrent must be installed";
    ASSERT_TRUE(seeder.waitForRequest()) << seeder.logText();
    expectFullExchange(seeder, "libtorrent");
}

// aria2 opens with an encrypted handshake: those first bytes end the
// connection at once (the handshake limit here is minutes), and its plain
// retry goes through.
TEST(ZVPeerWireInteropTest, Aria2RetriesInPlainAndRequests)
{
    TempDir dir;
    Seeder seeder("");
    ChildProcess tracker;
    ASSERT_TRUE(tracker.start({"python3", ZV_TEST_DATA_DIR "/seeding/tracker.py", "--peers",
                               "127.0.0.1:" + std::to_string(seeder.port())}));
    const std::string trackerPort = tracker.readLine();
    ASSERT_FALSE(trackerPort.empty());
    const TestTorrent t = makeTorrent("http://127.0.0.1:" + trackerPort + "/announce");
    seeder.m_hash = t.infoHash;
    writeWholeFile(dir.file("t.torrent"), t.file);
    ChildProcess aria2;
    ASSERT_TRUE(aria2.start(zvtest::aria2Args({"--seed-time=0", "--dir=" + dir.path(),
                                               "--listen-port=" + std::to_string(freePort("127.0.0.1")),
                                               dir.file("t.torrent")})))
        << "aria2 must be installed";
    ASSERT_TRUE(seeder.waitForRequest()) << seeder.logText();
    expectFullExchange(seeder, "aria2");
    const int plain = seeder.requestingConnection();
    bool encryptedRefused = false;
    for (int c = 0; c < plain; ++c) {
        const std::vector<std::string> seen = seeder.of(c);
        bool handshook = false, closed = false;
        for (const std::string& e : seen) {
            handshook = handshook || e.compare(0, 18, "handshake reserved") == 0;
            closed = closed || e == "closed";
        }
        encryptedRefused = encryptedRefused || (closed && !handshook);
    }
    EXPECT_TRUE(encryptedRefused) << seeder.logText();
}

// transmission accepts a loopback peer only when the peer dials it.
TEST(ZVPeerWireInteropTest, TransmissionAcceptsOurDialAndRequests)
{
    TempDir dir;
    const TestTorrent t = makeTorrent("http://127.0.0.1:1/announce");
    writeWholeFile(dir.file("t.torrent"), t.file);
    const unsigned short port = freePort("127.0.0.1");
    runCommand("mkdir -p '" + dir.file("dl") + "'");
    Seeder seeder(t.infoHash);
    TransmissionPeer transmission;
    ASSERT_TRUE(transmission.start(dir.file("cfg"), port, dir.file("dl"), dir.file("t.torrent")))
        << "transmission-cli must be installed";
    seeder.dialUntilAccepted(ZVNetAddr(std::string("127.0.0.1:") + std::to_string(port)));
    ASSERT_TRUE(transmission.waitUntil([&] { return seeder.waitForRequest(200); }, 90000))
        << seeder.logText() << transmission.tail();
    expectFullExchange(seeder, "transmission");
}

}  // namespace ZV_UNIT_ID

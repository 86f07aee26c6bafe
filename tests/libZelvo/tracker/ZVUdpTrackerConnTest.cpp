/*
 * Checks the announce datagram and the exchange behind it. The builder tests call the static
 * request builder and compare bytes at fixed offsets, with no tracker running. The concurrency
 * tests send real announces over loopback to a scripted tracker process, and a recorder turns the
 * connection's callbacks into text lines that the test thread waits for and compares. The
 * connection is created and used through core.run and released there or by the recorder's hook, so
 * results reach the test thread through captured locals. Both kinds share one hash and peer id,
 * which lets a captured datagram be compared with a locally built one.
 */
#include "ZVUdpTrackerConn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>

#include "ZVByteRange.h"
#include "ZVResultException.h"
#include "ZVTrackerTestPeers.h"

namespace ZV_UNIT_ID {

using namespace zvtrackertest;
using zvtest::CoreHolder;

namespace {

// The bytes run from 0xA0 to 0xB3, so no two positions are equal and a shifted or reordered hash
// shows in the datagram.
ZVTorrentHash testHash()
{
    unsigned char b[ZVTorrentHash::SIZE];
    for (unsigned i = 0; i < ZVTorrentHash::SIZE; ++i)
        b[i] = static_cast<unsigned char>(0xA0 + i);
    return ZVTorrentHash(b);
}

// Exactly 20 characters, the width of the peer id field, so it goes out neither padded nor cut.
const std::string PEER_ID = "-ZV2514-abcdefghijkl";

std::vector<char> peerIdOf(const std::string& s)
{
    return std::vector<char>(s.begin(), s.end());
}

// The sequence number is fixed, so a comparison with a datagram from a real connection has to
// leave out bytes 5 to 8.
std::string build(const ZVAnnounceRequest& r, const std::string& peerId = PEER_ID,
                  const std::string& local = "192.168.1.20")
{
    const ZVBuf b = ZVUdpTrackerConn::buildRequest(0x01020304, testHash(), peerIdOf(peerId),
                                                   boost::asio::ip::make_address_v4(local), r);
    // The length is passed along because the datagram contains zero bytes, at which a plain C
    // string would end.
    return std::string(b.data, b.length);
}

boost::shared_ptr<const ZVConnectivitySnapshot> snapshot(ZVNatType t, bool accessible, const std::string& ip,
                                                         uint16_t port)
{
    return boost::make_shared<const ZVConnectivitySnapshot>(t, accessible, boost::asio::ip::make_address_v4(ip),
                                                            port);
}

} // namespace

TEST(ZVUdpTrackerConnTest, GoldenRequestDatagram)
{
    ZVAnnounceRequest r;
    // The byte counts differ in each byte, so a swapped field or a wrong byte order changes the
    // hex. On the wire downloaded comes before uploaded.
    r.uploaded = 0x1112131415161718ull;
    r.downloaded = 0x2122232425262728ull;
    r.left = -1;
    r.port = 0x1AE1;
    // The flags add up from here: bg is bit 0, fw -1 sets bits 1 and 2, and showSeeds is bit 4, so
    // 1 + 6 + 16 = 23, or 0x17.
    r.bg = true;
    r.fw = -1;
    r.showSeeds = true;
    r.tcpVersion = true;
    r.stuntType = STUNT_INDEPENDENT;
    r.connectivity = snapshot(ZV_NAT_INDEPENDENT, true, "203.0.113.7", 40000);
    // Four hex digits of mixed case become the two bytes 00 ff behind a length of 2. The leading
    // zero byte must survive as data.
    r.token = "00Ff";
    r.event = ZV_TRACKER_EVENT_STARTED;   // the UDP request carries no event,
    r.numwant = 50;                       // no numwant and no UDP byte counts
    r.udpUploaded = 7;
    r.udpDownloaded = 8;
    const std::string want = "55445041"                                  // "UDPA"
                             "02"                                        // version
                             "01020304"                                  // sequence number
                             "00000017"                                  // bg, fw unknown, show seeds
                             "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3"  // info hash
                             "2d5a56323531342d6162636465666768696a6b6c"  // peer id
                             "c0a80114"                                  // local address
                             "1ae1"                                      // port
                             "2122232425262728"                          // downloaded
                             "1112131415161718"                          // uploaded
                             "ffffffffffffffff"                          // left unknown
                             "01" "01" "01" "01"                         // udp, stun, tcp, stunt
                             "cb007107" "9c40"                           // mapped address and port
                             "0002" "00ff";                              // token
    EXPECT_EQ(want, hex(build(r)));
    // 95 bytes of header, which include the token's length field, plus 2 bytes of token.
    EXPECT_EQ(97u, build(r).size());
}

TEST(ZVUdpTrackerConnTest, RequestFieldsFollowTheirConditions)
{
    struct Case {
        const char* name;
        boost::function<void(ZVAnnounceRequest&)> set;
        // Offsets follow the golden datagram: 9 is the flags, 75 left, 83 the udp, stun, tcp and
        // stunt bytes, 87 the mapped address and port, 93 the token length. A new header field
        // would move those behind it.
        size_t offset;
        std::string want;   // hex of the bytes from offset on
    };
    const ZVProxySettings proxy("proxy.example", 3128, "", "");
    const ZVProxySettings noHost("", 3128, "u", "p");
    const Case cases[] = {
        {"all off: flags 0", [](ZVAnnounceRequest& r) { r.fw = 0; }, 9, "00000000"},
        {"fw 1: bit 1 only", [](ZVAnnounceRequest& r) { r.fw = 1; }, 9, "00000002"},
        {"fw -1: bits 1 and 2", [](ZVAnnounceRequest& r) { r.fw = -1; }, 9, "00000006"},
        {"empty token: 95 bytes ending 0000", [](ZVAnnounceRequest& r) { r.token = ""; }, 93, "0000"},
        {"four hex digits", [](ZVAnnounceRequest& r) { r.token = "beEF"; }, 93, "0002beef"},
        {"odd token not sent", [](ZVAnnounceRequest& r) { r.token = "abc"; }, 93, "0000"},
        {"non-hex token not sent", [](ZVAnnounceRequest& r) { r.token = "abzz"; }, 93, "0000"},
        {"left known", [](ZVAnnounceRequest& r) { r.left = 5; }, 75, "0000000000000005"},
        {"tcp and stunt need fw != 0",
         [](ZVAnnounceRequest& r) {
             // The next case has the same tcp and stunt settings with fw 1 and expects 0101, so fw
             // alone makes the difference.
             r.fw = 0;
             r.tcpVersion = true;
             r.stuntType = STUNT_PORT_DEPENDENT;
         },
         85, "0000"},
        {"tcp and stunt with fw 1",
         [](ZVAnnounceRequest& r) {
             r.fw = 1;
             r.tcpVersion = true;
             r.stuntType = STUNT_PORT_DEPENDENT;
         },
         85, "0101"},
        {"tcp without stunt",
         [](ZVAnnounceRequest& r) {
             // An unknown fw of -1 counts as not 0 here, so the tcp byte is still set.
             r.fw = -1;
             r.tcpVersion = true;
             r.stuntType = STUNT_NONE;
         },
         85, "0100"},
        {"a proxy silences tcp and stunt",
         [&](ZVAnnounceRequest& r) {
             // These settings would give 0101 without the proxy, as the case after this one shows
             // with a proxy that has no host.
             r.fw = 1;
             r.tcpVersion = true;
             r.stuntType = STUNT_INDEPENDENT;
             r.proxy = proxy;
         },
         85, "0000"},
        {"a proxy without host is none",
         [&](ZVAnnounceRequest& r) {
             r.fw = 1;
             r.tcpVersion = true;
             r.stuntType = STUNT_INDEPENDENT;
             r.proxy = noHost;
         },
         85, "0101"},
        {"no STUN tester", [](ZVAnnounceRequest&) {}, 83, "0000000000000000000000"},
        {"tester not accessible: only the udp version",
         [](ZVAnnounceRequest& r) { r.connectivity = snapshot(ZV_NAT_DEPENDENT_FILTER, false, "1.2.3.4", 9); }, 83,
         "01000000000000000000"},
        {"blocked NAT: udp version 0",
         [](ZVAnnounceRequest& r) { r.connectivity = snapshot(ZV_NAT_BLOCKED, false, "1.2.3.4", 9); }, 83, "00"},
        {"not yet tested counts as blocked",
         [](ZVAnnounceRequest& r) { r.connectivity = snapshot(ZV_NAT_NOT_TESTED, true, "1.2.3.4", 9); }, 83,
         "00010000010203040009"},
        {"accessible, mapping without address: port only",
         [](ZVAnnounceRequest& r) { r.connectivity = snapshot(ZV_NAT_OPEN, true, "0.0.0.0", 6881); }, 83,
         "01000000000000001ae1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZVAnnounceRequest r;
        // A common starting point: a case that leaves fw alone gets no fw bits and no tcp or stunt
        // byte.
        r.fw = 0;
        c.set(r);
        const std::string bytes = build(r);
        ASSERT_GE(bytes.size(), c.offset);
        // Two hex digits stand for one byte, so half the length of want is compared and the bytes
        // behind it are left open.
        EXPECT_EQ(c.want, hex(bytes.substr(c.offset, c.want.size() / 2)));
        // Only "beEF" is a token that gets sent, adding 2 bytes. The odd and non-hex ones must
        // leave the bare header, not a partly decoded token.
        EXPECT_EQ(ZVUdpTrackerConn::HEADER_SIZE + (r.token == "beEF" ? 2u : 0u), bytes.size());
    }
}

TEST(ZVUdpTrackerConnTest, PeerIdPaddedOrCutToTwentyBytes)
{
    const ZVAnnounceRequest r;
    // Three bytes of text and 17 zero bytes, written as 34 hex zeros, fill the field at offset 33.
    EXPECT_EQ(hex("-ZV") + std::string(34, '0'), hex(build(r, "-ZV").substr(33, 20)));
    EXPECT_EQ(hex(PEER_ID), hex(build(r, PEER_ID + "tail").substr(33, 20)));
    // An over-long id must not push the later fields back, so the total size stays the same.
    EXPECT_EQ(ZVUdpTrackerConn::HEADER_SIZE, build(r, PEER_ID + "tail").size());
}

TEST(ZVUdpTrackerConnTest, SequenceNumbersCountUpAcrossConnections)
{
    // The counter is shared by the process and may already have been used, so the test checks the
    // step between two draws and not a fixed start.
    const uint32_t a = ZVUdpTrackerConn::nextSeqNum();
    const uint32_t b = ZVUdpTrackerConn::nextSeqNum();
    EXPECT_NE(0u, a);
    EXPECT_EQ(a + 1, b);
}

TEST(ZVUdpTrackerConnTest, BadUrlThrowsFromTheConstructor)
{
    CoreHolder core(false);
    boost::shared_ptr<ConnRec> rec = boost::make_shared<ConnRec>();
    bool threw = false;
    core.run([&] {
        // "%zz" is an escape without hex digits. The exception is caught inside the closure, where
        // the constructor runs, and only a flag goes back to the test thread.
        try {
            ZVUdpTrackerConn conn(*core.core, "udp://tracker.example/%zz", 80, testHash(), peerIdOf(PEER_ID), rec);
        } catch (const ZVResultException&) {
            threw = true;
        }
    });
    EXPECT_TRUE(threw);
}

namespace {

// One announce against a tracker on 127.0.0.1, run on a core of its own.
// The recorder drops the connection at its first event, as the owners do.
struct UdpAnnounce {
    UdpAnnounce() : core(false), rec(boost::make_shared<ConnRec>()) {}
    // Releases the connection on the core even when a failed assertion leaves the test early;
    // after the hook has run this does nothing.
    ~UdpAnnounce()
    {
        core.run([&] { conn.reset(); });
    }

    ZVResult start(const std::string& url, uint16_t port, const ZVAnnounceRequest& r = ZVAnnounceRequest())
    {
        ZVResult result = ZV_FAILURE;
        core.run([&] {
            conn.reset(new ZVUdpTrackerConn(*core.core, url, port, testHash(), peerIdOf(PEER_ID), rec));
            // Set before sendRequest, so the first event that ends an exchange already finds it.
            // The connection is then released from within its own callback, which it has to
            // survive.
            rec->hook = [this] { conn.reset(); };
            result = conn->sendRequest(r);
        });
        return result;
    }

    // Declared first and therefore destroyed last, after conn and rec.
    CoreHolder core;
    boost::shared_ptr<ConnRec> rec;
    boost::shared_ptr<ZVUdpTrackerConn> conn;
};

// The sequence number is 0 because the tracker script fills in the request's own. The count is
// passed separately and has to match the tuples by hand.
std::string v1Reply(uint32_t interval, const std::string& tuples, uint32_t count)
{
    return udprHead(1, 0, interval, 2, 1, 1) + be32(count) + tuples;
}

} // namespace

TEST(ZVUdpTrackerConnConcurrencyTest, ExchangesWithAScriptedTracker)
{
    const std::string okV1 = v1Reply(1800, tcpTuple(0, "10.0.0.1", 6881) + tcpTuple(1, "10.0.0.2", 6882), 2);
    // The live fields follow the head in the order start, now, delay, highest piece and finished,
    // which the summary prints as 1000/2000/250/77/0. A timed tuple of type 3 ends up in the stunt
    // list.
    const std::string okV2 = udprHead(2, 0, 30, 0, 0, 1) + be64(1000) + be64(2000) + be32(250) + be64(77) + std::string(1, '\0') +
                             be32(1) + timedTuple(3, "10.0.0.3", 443, 5, 1);
    // An error reply has its sequence number at the same offset as a normal one, then the code 17,
    // a two-byte text length of 6 and the text.
    const std::string udpe = std::string("UDPE\x01", 5) + be32(0) + be32(17) + be16(6) + "banned";
    struct Case {
        const char* name;
        UdpStep step;   // how the tracker answers this case's request
        std::string want;
    };
    const Case cases[] = {
        {"version 1", {{okV1}},
         "response ok seq=S int=1800 dl=2 tot=2 s=1 l=1 tcp=[10.0.0.1:6881] udp=[10.0.0.2:6882] stunt=[] stun2=[]"},
        {"version 2", {{okV2}},
         "response ok seq=S int=30 dl=0 tot=1 s=0 l=1 live=1000/2000/250/77/0 tcp=[] udp=[] "
         "stunt=[10.0.0.3:443/5/1] stun2=[]"},
        {"error reply", {{udpe}}, "response fail seq=S code=17 text='banned'"},
        {"garbage", {{"HTTP/1.0 400 Bad Request\r\n\r\n"}, {"keep"}}, "error"},
        {"zero-length datagram ignored", {{"", okV1}},
         "response ok seq=S int=1800 dl=2 tot=2 s=1 l=1 tcp=[10.0.0.1:6881] udp=[10.0.0.2:6882] stunt=[] stun2=[]"},
        {"reply to another request dropped", {{v1Reply(1, "", 0), okV1}, {"wrong", "echo"}},
         "response ok seq=S int=1800 dl=2 tot=2 s=1 l=1 tcp=[10.0.0.1:6881] udp=[10.0.0.2:6882] stunt=[] stun2=[]"},
    };
    // One tracker answers the cases' requests in turn.
    std::vector<UdpStep> script;
    // Steps are used up in order, one per request, so each case must send exactly one announce to
    // stay in line with its own replies.
    for (const Case& c : cases)
        script.push_back(c.step);
    UdpTracker tracker(script);
    ASSERT_NE(0, tracker.port);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UdpAnnounce a;
        // The URL's own port is ignored.
        ASSERT_EQ(ZV_OK, a.start("udp://127.0.0.1:9/announce", tracker.port));
        const std::string req = tracker.nextRequest();
        ASSERT_EQ(ZVUdpTrackerConn::HEADER_SIZE, req.size());
        const uint32_t seq = ZVByteRange(req.data() + 5, 4).toUint32();
        // What went out is the datagram the builder makes, from the socket's own address.
        EXPECT_EQ(hex(build(ZVAnnounceRequest(), PEER_ID, "127.0.0.1").substr(9)), hex(req.substr(9)));
        ASSERT_TRUE(a.rec->waitEvents(1));
        std::string want = c.want;
        // The real number is known only once the request has been read. The garbage case has no
        // placeholder and is compared as it stands.
        const std::string::size_type at = want.find("seq=S");
        if (at != std::string::npos)
            want.replace(at, 5, "seq=" + std::to_string(seq));
        EXPECT_EQ(want, a.rec->all());
        // Set under the same lock as its event line, so it is visible after waitEvents. It stays
        // null when the only event is "error".
        if (a.rec->response) {
            EXPECT_LT(a.rec->rtt, boost::posix_time::seconds(10));
        }
    }
}

TEST(ZVUdpTrackerConnConcurrencyTest, TheFirstAnsweringReplyEndsTheExchange)
{
    // The owner keeps the connection after the reply here: a datagram that is
    // no reply does not end the exchange, the first reply does, and what the
    // tracker sends after it is heard by nobody.
    const std::string ok = v1Reply(1800, "", 0);
    const std::string udpe = std::string("UDPE\x01", 5) + be32(0) + be32(17) + be16(6) + "banned";
    UdpTracker tracker({UdpStep({"HTTP/1.0 400 Bad Request\r\n\r\n", ok, ok, udpe})});
    ASSERT_NE(0, tracker.port);
    CoreHolder core(false);
    const boost::shared_ptr<ConnRec> rec = boost::make_shared<ConnRec>();
    boost::shared_ptr<ZVUdpTrackerConn> conn;
    ZVResult sent = ZV_FAILURE, again = ZV_FAILURE;
    ZVUdpTrackerConn::State state = ZVUdpTrackerConn::State::Created;
    // Both calls share one closure on the core, so no reply can be handled between them and the
    // second must find the first still in progress.
    core.run([&] {
        conn.reset(new ZVUdpTrackerConn(*core.core, "udp://127.0.0.1/", tracker.port, testHash(), peerIdOf(PEER_ID),
                                        rec));
        sent = conn->sendRequest(ZVAnnounceRequest());
        again = conn->sendRequest(ZVAnnounceRequest());
    });
    ASSERT_EQ(ZV_OK, sent);
    EXPECT_EQ(ZV_ERR_IN_PROGRESS, again);
    const std::string req = tracker.nextRequest();
    ASSERT_EQ(ZVUdpTrackerConn::HEADER_SIZE, req.size());
    const uint32_t seq = ZVByteRange(req.data() + 5, 4).toUint32();
    // The two events are the error for the garbage and the response. No hook is set, so neither of
    // them releases the connection.
    ASSERT_TRUE(rec->waitEvents(2));
    core.run([&] {
        state = conn->state();
        again = conn->sendRequest(ZVAnnounceRequest());
    });
    EXPECT_EQ(ZVUdpTrackerConn::State::Closing, state);
    EXPECT_EQ(ZV_ERR_SOCKET_IS_CLOSED, again);
    core.run([&] { conn.reset(); });
    // Read after the core let the connection go: nothing is noted any more.
    ASSERT_EQ(2u, rec->lines.size()) << rec->all();
    EXPECT_EQ("error", rec->lines[0]);
    // Compares only the start of the line, up to the interval, which is enough to tie the response
    // to this request.
    EXPECT_EQ(0u, rec->lines[1].find("response ok seq=" + std::to_string(seq) + " int=1800 ")) << rec->lines[1];
}

TEST(ZVUdpTrackerConnConcurrencyTest, EndsWithCloseWhenTheTrackerCannotBeReached)
{
    // A port nobody listens on: the kernel's "port unreachable" ends the socket.
    uint16_t closedPort = 0;
    {
        boost::asio::io_context io;
        // Binding to port 0 lets the kernel pick a free port, and the socket closes at the end of
        // the block, leaving nobody listening there.
        boost::asio::ip::udp::socket s(io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        closedPort = s.local_endpoint().port();
    }
    const struct {
        const char* name;
        std::string url;
    } cases[] = {
        {"nobody at the port", "udp://127.0.0.1/announce"},
        {"no host to resolve", "udp:///announce"},
        {"an IPv6 host", "udp://::1/announce"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UdpAnnounce a;
        // Sending still reports ZV_OK for a missing host or an IPv6 one; the failure comes later,
        // as a close event.
        ASSERT_EQ(ZV_OK, a.start(c.url, closedPort));
        ASSERT_TRUE(a.rec->waitEvents(1));
        EXPECT_EQ("close", a.rec->all());
    }
}

TEST(ZVUdpTrackerConnConcurrencyTest, ReleasedWhileWaitingOrBeforeSending)
{
    // A step without replies, so the announce stays waiting until the test releases it.
    UdpTracker tracker({UdpStep()});
    ASSERT_NE(0, tracker.port);
    {
        UdpAnnounce a;
        ASSERT_EQ(ZV_OK, a.start("udp://127.0.0.1/", tracker.port));
        // Reading the request first proves that it went out, so the release below falls into the
        // wait for a reply.
        ASSERT_EQ(ZVUdpTrackerConn::HEADER_SIZE, tracker.nextRequest().size());
        a.core.run([&] { a.conn.reset(); });   // the owner's time-out
        // Releasing the connection is not an event of its own: not even a close is noted.
        EXPECT_EQ("", a.rec->all());
    }
    {
        // Released before the socket has even connected: the pending step finds it gone.
        UdpAnnounce a;
        // Creating, sending and releasing in one closure keeps the core from running the pending
        // connect step in between.
        a.core.run([&] {
            a.conn.reset(new ZVUdpTrackerConn(*a.core.core, "udp://localhost/", tracker.port, testHash(),
                                              peerIdOf(PEER_ID), a.rec));
            a.conn->sendRequest(ZVAnnounceRequest());
            a.conn.reset();
        });
        // A second announce on the same core still goes through whole.
        ASSERT_EQ(ZV_OK, a.start("udp://localhost/", tracker.port));
        const std::string req = tracker.nextRequest();
        ASSERT_EQ(ZVUdpTrackerConn::HEADER_SIZE, req.size());
        // Released before the recorder is read, so no late event can slip in after the check.
        a.core.run([&] { a.conn.reset(); });
        EXPECT_EQ("", a.rec->all());
    }
}

}  // namespace ZV_UNIT_ID

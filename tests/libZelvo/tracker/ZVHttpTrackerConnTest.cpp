#include "ZVHttpTrackerConn.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "ZVAnnounceRequest.h"
#include "ZVBencodeWriter.h"
#include "ZVTrackerTestPeers.h"

namespace ZV_UNIT_ID {

using namespace zvtrackertest;
using zvtest::bd;
using zvtest::bi;
using zvtest::bs;
using zvtest::CoreHolder;

namespace {

// The step of 13 gives 0, 13, 26, 39 and so on up to 19 * 13 = 247, so no product leaves a byte,
// and the hash mixes control bytes, letters and bytes above 0x7F. Byte 3 is 0x27 and byte 4 is the
// digit '4', which is why the expected query reads %274AN.
ZVTorrentHash testHash()
{
    unsigned char b[ZVTorrentHash::SIZE];
    for (unsigned i = 0; i < ZVTorrentHash::SIZE; ++i)
        b[i] = static_cast<unsigned char>(i * 13);
    return ZVTorrentHash(b);
}

// Twenty characters, with a space and a slash among them so that the URL tests see both escaped.
const std::string PEER_ID = "-ZV2514-abc def/ghij";

std::vector<char> peerIdOf(const std::string& s)
{
    return std::vector<char>(s.begin(), s.end());
}

boost::shared_ptr<const ZVConnectivitySnapshot> snapshot(ZVNatType t, bool accessible, const std::string& ip,
                                                         uint16_t port)
{
    return boost::make_shared<const ZVConnectivitySnapshot>(t, accessible, boost::asio::ip::make_address_v4(ip),
                                                            port);
}

// The counters differ from one another, so two swapped keys would show in the expected text. The
// case "extended, nothing known" relies on the fields left alone here meaning no event, no token
// and no connectivity.
ZVAnnounceRequest baseRequest()
{
    ZVAnnounceRequest r;
    r.port = 6881;
    r.uploaded = 1;
    r.downloaded = 2;
    r.left = 3;
    r.numwant = 50;
    r.fw = 0;
    return r;
}

} // namespace

// With extended set, numwant, fw, show_seeds and bg appear in each case. udpVersion needs a
// snapshot whose type is not ZV_NAT_BLOCKED; stun and the two UDP counters also need it to be
// accessible; udpIp and udpPort need a real mapping on top of that. The comparison is exact, so
// the order of the keys counts too.
TEST(ZVHttpTrackerConnTest, QueryKeysFollowTheirConditions)
{
    struct Case {
        const char* name;
        bool extended;
        boost::function<void(ZVAnnounceRequest&)> set;
        std::string want;
    };
    const std::string head = "&port=6881&uploaded=1&downloaded=2&left=3";
    const Case cases[] = {
        {"not our package: standard keys and the event only", false,
         [](ZVAnnounceRequest& r) {
             // Of the values set here only event and left may show, because extended is false; the
             // token, snapshot, fw and tcpVersion must leave no trace.
             r.event = ZV_TRACKER_EVENT_STARTED;
             r.token = "abcd";
             r.connectivity = snapshot(ZV_NAT_OPEN, true, "1.2.3.4", 5);
             r.fw = 1;
             r.tcpVersion = true;
             // left is signed and goes out as -1, not as a huge unsigned number.
             r.left = -1;
         },
         "&port=6881&uploaded=1&downloaded=2&left=-1&event=started"},
        {"extended, nothing known", true, [](ZVAnnounceRequest&) {},
         head + "&numwant=50&fw=0&show_seeds=0&bg=0"},
        {"every key", true,
         [](ZVAnnounceRequest& r) {
             r.event = ZV_TRACKER_EVENT_COMPLETED;
             r.connectivity = snapshot(ZV_NAT_INDEPENDENT, true, "203.0.113.9", 40001);
             r.udpDownloaded = 7;
             r.udpUploaded = 8;
             r.token = "00aFbe";
             r.showSeeds = true;
             r.bg = true;
             r.fw = 1;
             r.tcpVersion = true;
             r.stuntType = STUNT_ADDRESS_DEPENDENT;
         },
         head + "&numwant=50&fw=1&event=completed&udpVersion=1&stun=1&udpIp=203.0.113.9&udpPort=40001"
                "&udpDownloaded=7&udpUploaded=8&token=00aFbe&show_seeds=1&bg=1&tcpVersion=1&stunt=1"},
        {"fw unknown still allows tcpVersion", true,
         [](ZVAnnounceRequest& r) {
             r.event = ZV_TRACKER_EVENT_STOPPED;
             // The unknown value is itself sent, as fw=-1.
             r.fw = -1;
             r.tcpVersion = true;
         },
         head + "&numwant=50&fw=-1&event=stopped&show_seeds=0&bg=0&tcpVersion=1"},
        {"accessible without a mapping", true,
         [](ZVAnnounceRequest& r) { r.connectivity = snapshot(ZV_NAT_OPEN, true, "0.0.0.0", 0); },
         head + "&numwant=50&fw=0&udpVersion=1&stun=1&udpDownloaded=0&udpUploaded=0&show_seeds=0&bg=0"},
        {"not accessible, not blocked", true,
         [](ZVAnnounceRequest& r) { r.connectivity = snapshot(ZV_NAT_PORT_DEPENDENT, false, "1.2.3.4", 5); },
         head + "&numwant=50&fw=0&udpVersion=1&show_seeds=0&bg=0"},
        {"blocked", true,
         [](ZVAnnounceRequest& r) { r.connectivity = snapshot(ZV_NAT_BLOCKED, false, "1.2.3.4", 5); },
         head + "&numwant=50&fw=0&show_seeds=0&bg=0"},
        {"a token that is not hex is not sent", true,
         [](ZVAnnounceRequest& r) { r.token = "ab&ip=6.6.6.6"; }, head + "&numwant=50&fw=0&show_seeds=0&bg=0"},
        {"an odd token is not sent", true, [](ZVAnnounceRequest& r) { r.token = "abc"; },
         head + "&numwant=50&fw=0&show_seeds=0&bg=0"},
        {"a proxy silences tcpVersion and stunt", true,
         [](ZVAnnounceRequest& r) {
             // fw and tcpVersion are as in the next case, where tcpVersion is sent, so the proxy's
             // host makes the difference.
             r.fw = 1;
             r.tcpVersion = true;
             r.stuntType = STUNT_INDEPENDENT;
             r.proxy = ZVProxySettings("proxy.example", 8080, "", "");
         },
         head + "&numwant=50&fw=1&show_seeds=0&bg=0"},
        {"a proxy without host is none", true,
         [](ZVAnnounceRequest& r) {
             r.fw = 1;
             r.tcpVersion = true;
             r.proxy = ZVProxySettings();
         },
         head + "&numwant=50&fw=1&show_seeds=0&bg=0&tcpVersion=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new request per case keeps one case's settings out of the next.
        ZVAnnounceRequest r = baseRequest();
        c.set(r);
        EXPECT_EQ(c.want, ZVHttpTrackerConn::queryFor(r, c.extended));
    }
}

// The text is read without any sendRequest, so the identity keys come from construction alone. The
// announce's own keys follow them once a request goes out, as the server log in
// EveryWayAnExchangeEnds shows.
TEST(ZVHttpTrackerConnTest, AnnounceUrlGetsIdentityKeys)
{
    CoreHolder core(false);
    const boost::shared_ptr<ConnRec> rec = boost::make_shared<ConnRec>();
    // A space must become %20, not a plus sign; hyphens stay as they are.
    const std::string id = "info_hash=%00%0D%1A%274AN%5Bhu%82%8F%9C%A9%B6%C3%D0%DD%EA%F7"
                           "&peer_id=-ZV2514-abc%20def%2Fghij&compact=1";
    core.run([&] {
        ZVHttpTrackerConn plain(*core.core, "http://t.example/announce", testHash(), peerIdOf(PEER_ID), true, rec);
        EXPECT_EQ("http://t.example/announce?" + id, plain.getRequestText());
        // A second "?" would hide the info hash from the tracker.
        ZVHttpTrackerConn query(*core.core, "http://t.example/announce.php?passkey=1", testHash(), peerIdOf(PEER_ID),
                                false, rec);
        EXPECT_EQ("http://t.example/announce.php?passkey=1&" + id, query.getRequestText());
    });
}

namespace {

// One announce on a core of its own; the recorder drops the connection at
// its first event, as the owners do.
struct HttpAnnounce {
    HttpAnnounce() : core(true), rec(boost::make_shared<ConnRec>()) {}
    ~HttpAnnounce()
    {
        // The destructor body runs before the members are destroyed, so the connection is released
        // through core.run while its core still exists. If the hook has already emptied the
        // pointer, the reset does nothing.
        core.run([&] { conn.reset(); });
    }

    ZVResult start(const std::string& url, bool extended, const ZVAnnounceRequest& r = baseRequest(),
                   const std::string& peerId = PEER_ID)
    {
        ZVResult result = ZV_FAILURE;
        core.run([&] {
            conn.reset(new ZVHttpTrackerConn(*core.core, url, testHash(), peerIdOf(peerId), extended, rec));
            // Set before sendRequest, so that the first event finds it. It captures this, so the
            // object must stay in place while an exchange runs. Later events must still arrive
            // once this reference is gone: "connectFailure; close" has one after the drop.
            rec->hook = [this] { conn.reset(); };
            result = conn->sendRequest(r);
        });
        return result;
    }

    // Declared first and so destroyed last: the connection is built on a reference to what this
    // holds.
    CoreHolder core;
    boost::shared_ptr<ConnRec> rec;
    boost::shared_ptr<ZVHttpTrackerConn> conn;
};

// The extra headers are inserted as given, so each must bring its own line end. Content-Length is
// computed from the body and is therefore right for an empty one too.
std::string answer(const std::string& status, const std::string& body, const std::string& headers = "")
{
    return "HTTP/1.0 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

} // namespace

// A bencoded answer, even a refusal, ends in a response without a close. The other endings add a
// close: 407 is a proxyError with or without a proxy set, 502 is one only with a proxy, an empty
// body counts as connectFailure, and the rest are plain errors.
TEST(ZVHttpTrackerConnConcurrencyTest, EveryWayAnExchangeEnds)
{
    const std::string ok = bd({{"interval", bi(900)}, {"peers", bs(std::string("\x0a\x00\x00\x07\x1a\xe1", 6))}});
    struct Case {
        const char* name;
        std::string reply;
        bool viaProxy;
        std::string want;
    };
    const Case cases[] = {
        {"reply", answer("200 OK", ok), false,
         "ip 127.0.0.1; response ok seq=0 int=900 dl=-1 tot=-1 s=-1 l=-1 tcp=[10.0.0.7:6881] udp=[] stunt=[] stun2=[]"},
        {"failure reply: no close", answer("200 OK", bd({{"failure reason", bs("unregistered")}})), false,
         "ip 127.0.0.1; response fail seq=0 code=0 text='unregistered'"},
        {"not found", answer("404 Not Found", "nope"), false, "ip 127.0.0.1; error; close"},
        {"proxy wants credentials", answer("407 Proxy Authentication Required", ""), false,
         "ip 127.0.0.1; proxyError 407 1; close"},
        {"502 of the tracker itself", answer("502 Bad Gateway", "<html>"), false, "ip 127.0.0.1; error; close"},
        {"502 with a proxy set", answer("502 Bad Gateway", "<html>"), true, "ip 127.0.0.1; proxyError 502 1; close"},
        {"empty body", answer("200 OK", ""), false, "ip 127.0.0.1; connectFailure; close"},
        {"body that is no reply", answer("200 OK", "<html>tracker</html>"), false, "ip 127.0.0.1; error; close"},
        {"body too large", answer("200 OK", std::string(ZVHttpTrackerConn::MAX_BODY + 1, 'd')), false,
         "ip 127.0.0.1; error; close"},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, "ip 127.0.0.1; error; close"},
    };
    zvtest::ServerScript script;
    // The server's connections are scripted in the order of the cases, so the loop below must run
    // the cases in that same order, one connection each.
    for (const Case& c : cases)
        script.connection().expect(1).send(c.reply).close();
    zvtest::ScriptedServer server;
    ASSERT_TRUE(server.start(script, "127.0.0.1"));
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/announce";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpAnnounce a;
        ZVAnnounceRequest r = baseRequest();
        // The proxy is the scripted server itself, so the same 502 reply changes from error to
        // proxyError only because the request names a proxy.
        if (c.viaProxy)
            r.proxy = ZVProxySettings("127.0.0.1", server.port(), "", "");
        ASSERT_EQ(ZV_OK, a.start(url, true, r));
        // An ending with a close makes three events (ip, outcome, close), a response only two.
        // Waiting for too few could read the text before the close is in it.
        ASSERT_TRUE(a.rec->waitEvents(c.want.find("close") != std::string::npos ? 3 : 2));
        EXPECT_EQ(c.want, a.rec->all());
    }
    // What the tracker saw: the query, the private address at the end.
    const std::string log = server.finishedLog();
    // The pattern runs on to the HTTP version, so a further key after ip would make the search
    // fail.
    EXPECT_NE(std::string::npos,
              log.find("REQ GET /announce?info_hash=%00%0D%1A%274AN%5Bhu%82%8F%9C%A9%B6%C3%D0%DD%EA%F7"
                       "&peer_id=-ZV2514-abc%20def%2Fghij&compact=1&port=6881&uploaded=1&downloaded=2&left=3"
                       "&numwant=50&fw=0&show_seeds=0&bg=0&ip=127.0.0.1 HTTP/1.0|"))
        << log;
}

// The ip event is still reported when extended is false; only the ip key is missing from the
// query.
TEST(ZVHttpTrackerConnConcurrencyTest, PlainTransferSendsNoPrivateAddress)
{
    zvtest::ServerScript script;
    script.connection().expect(1).send(answer("200 OK", bd({{"interval", bi(60)}, {"peers", bs("")}}))).close();
    zvtest::ScriptedServer server;
    ASSERT_TRUE(server.start(script, "127.0.0.1"));
    HttpAnnounce a;
    ASSERT_EQ(ZV_OK, a.start("http://127.0.0.1:" + std::to_string(server.port()) + "/announce?k=v", false));
    ASSERT_TRUE(a.rec->waitEvents(2));
    EXPECT_EQ("ip 127.0.0.1; response ok seq=0 int=60 dl=-1 tot=-1 s=-1 l=-1 tcp=[] udp=[] stunt=[] stun2=[]",
              a.rec->all());
    const std::string log = server.finishedLog();
    // left=3 directly before the HTTP version shows that nothing was appended after the standard
    // keys.
    EXPECT_NE(std::string::npos, log.find("&compact=1&port=6881&uploaded=1&downloaded=2&left=3 HTTP/1.0|")) << log;
    EXPECT_NE(std::string::npos, log.find("REQ GET /announce?k=v&info_hash=")) << log;
}

TEST(ZVHttpTrackerConnConcurrencyTest, UnreachableOrUnusableTracker)
{
    {
        // Nobody listens: the client gives up with an empty body.
        HttpAnnounce a;
        // No connection comes about, so no ip event precedes the two that are awaited.
        ASSERT_EQ(ZV_OK, a.start("http://127.0.0.1:" + std::to_string(zvtest::freePort("127.0.0.1")) + "/announce",
                                 true));
        ASSERT_TRUE(a.rec->waitEvents(2));
        EXPECT_EQ("connectFailure; close", a.rec->all());
    }
    {
        // A URL the client cannot use is refused at once, with nothing reported.
        HttpAnnounce a;
        EXPECT_EQ(ZV_ERR_INVALID_URL, a.start("udp://127.0.0.1:6969", true));
        ZVHttpTrackerConn::State state = ZVHttpTrackerConn::State::Created;
        // The pointer is still set here: no event was reported, so the hook that drops the
        // connection never ran.
        a.core.run([&] { state = a.conn->state(); });
        EXPECT_EQ(ZVHttpTrackerConn::State::Closing, state);
        EXPECT_EQ("", a.rec->all());
    }
}

TEST(ZVHttpTrackerConnConcurrencyTest, OneExchangeAndOneEndPerConnection)
{
    // The owner keeps the connection after its end here: it hears the end
    // once, and a second request is refused rather than sent (while the
    // first is under way as after it).
    zvtest::ServerScript script;
    script.connection().expect(1).send(answer("404 Not Found", "nope")).close();
    zvtest::ScriptedServer server;
    ASSERT_TRUE(server.start(script, "127.0.0.1"));
    CoreHolder core(true);
    const boost::shared_ptr<ConnRec> rec = boost::make_shared<ConnRec>();
    boost::shared_ptr<ZVHttpTrackerConn> conn;
    ZVResult first = ZV_FAILURE, during = ZV_FAILURE, after = ZV_FAILURE;
    // Both start at a value the test does not expect, so a state that was never read fails the
    // checks below.
    ZVHttpTrackerConn::State started = ZVHttpTrackerConn::State::Closing, ended = ZVHttpTrackerConn::State::Created;
    core.run([&] {
        conn.reset(new ZVHttpTrackerConn(*core.core, "http://127.0.0.1:" + std::to_string(server.port()) + "/announce",
                                         testHash(), peerIdOf(PEER_ID), true, rec));
        // The second request follows within the same core.run call, after the state was read as
        // Connecting, so it meets the first one under way.
        first = conn->sendRequest(baseRequest());
        started = conn->state();
        during = conn->sendRequest(baseRequest());
    });
    EXPECT_EQ(ZV_OK, first);
    EXPECT_EQ(ZVHttpTrackerConn::State::Connecting, started);
    EXPECT_EQ(ZV_ERR_IN_PROGRESS, during);
    ASSERT_TRUE(rec->waitEvents(3));
    core.run([&] {
        ended = conn->state();
        after = conn->sendRequest(baseRequest());
    });
    EXPECT_EQ(ZVHttpTrackerConn::State::Closing, ended);
    EXPECT_EQ(ZV_ERR_SOCKET_IS_CLOSED, after);
    // Read after the third sendRequest, so it also shows that a refused request adds no event.
    EXPECT_EQ("ip 127.0.0.1; error; close", rec->all());
    // One request reached the tracker.
    const std::string log = server.finishedLog();
    // Equal first and last positions mean there is no second occurrence.
    EXPECT_EQ(log.find("REQ GET"), log.rfind("REQ GET")) << log;
    // No hook dropped this connection, so it is released through core.run before the locals go
    // away.
    core.run([&] { conn.reset(); });
}

TEST(ZVHttpTrackerConnConcurrencyTest, TwoEnginesLearnEachOtherThroughOpentracker)
{
    // The tracker's list takes the hash in lower-case hex. The cast to unsigned char is needed
    // because tolower is undefined for negative values other than EOF.
    std::string listed = testHash().shortHex();
    for (char& ch : listed)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    Opentracker tracker({listed});
    ASSERT_NE(0, tracker.port) << "opentracker did not start";
    // Two engines, each with a core of its own, announce one transfer. The
    // tracker lists the announcer itself too, so each looks for the other.
    HttpAnnounce first, second;
    ZVAnnounceRequest a = baseRequest();
    a.port = 7101;
    a.event = ZV_TRACKER_EVENT_STARTED;
    ASSERT_EQ(ZV_OK, first.start(tracker.announceUrl(), true, a));
    ASSERT_TRUE(first.rec->waitEvents(2)) << first.rec->all();
    ASSERT_TRUE(first.rec->response && first.rec->response->success) << first.rec->all();
    ZVAnnounceRequest b = baseRequest();
    b.port = 7102;
    b.left = 0;
    b.event = ZV_TRACKER_EVENT_COMPLETED;
    ASSERT_EQ(ZV_OK, second.start(tracker.announceUrl(), false, b, "-ZV2514-second-peer0"));
    ASSERT_TRUE(second.rec->waitEvents(2)) << second.rec->all();
    ASSERT_TRUE(second.rec->response && second.rec->response->success) << second.rec->all();
    EXPECT_NE(std::string::npos, addrs(second.rec->response->tcpPeers).find("127.0.0.1:7101")) << second.rec->all();
    // The tracker picks the interval itself, so only a lower bound can be checked.
    EXPECT_GE(second.rec->response->interval, 60u);

    // The first engine's next announce learns the second.
    HttpAnnounce again;
    // The port stays 7101 and the peer id is the default one again, so this repeats the first
    // engine's announce without an event. It needs a new connection because one carries a single
    // exchange.
    a.event = ZV_TRACKER_EVENT_NONE;
    ASSERT_EQ(ZV_OK, again.start(tracker.announceUrl(), true, a));
    ASSERT_TRUE(again.rec->waitEvents(2)) << again.rec->all();
    ASSERT_TRUE(again.rec->response && again.rec->response->success) << again.rec->all();
    EXPECT_NE(std::string::npos, addrs(again.rec->response->tcpPeers).find("127.0.0.1:7102")) << again.rec->all();

    // A transfer the tracker does not list gets its refusal as a reply.
    unsigned char other[ZVTorrentHash::SIZE] = {0xEE};
    HttpAnnounce stranger;
    // start() uses testHash(), which is on the list, so the connection and its hook are set up by
    // hand with another hash.
    stranger.core.run([&] {
        stranger.conn.reset(new ZVHttpTrackerConn(*stranger.core.core, tracker.announceUrl(), ZVTorrentHash(other),
                                                  peerIdOf(PEER_ID), true, stranger.rec));
        stranger.rec->hook = [&] { stranger.conn.reset(); };
        stranger.conn->sendRequest(baseRequest());
    });
    ASSERT_TRUE(stranger.rec->waitEvents(2));
    EXPECT_EQ("ip 127.0.0.1; response fail seq=0 code=0 text='Requested download is not authorized for use with this "
              "tracker.'",
              stranger.rec->all());
}

// Info hashes made of the bytes URLs allow as sub-delimiters: opentracker
// takes each announce only when they are escaped.
TEST(ZVHttpTrackerConnConcurrencyTest, OpentrackerTakesHashesOfEveryByte)
{
    const std::string bytes = "$!'()*,~+ ";
    std::vector<ZVTorrentHash> hashes;
    std::vector<std::string> listed;
    for (char c : bytes) {
        unsigned char b[ZVTorrentHash::SIZE];
        // The byte under test fills the odd places and letters the even ones: for '$' the hash
        // begins A$C$E$. The letters need no escaping, so a refusal points to the byte under test.
        for (unsigned i = 0; i < ZVTorrentHash::SIZE; ++i)
            b[i] = i % 2 ? static_cast<unsigned char>(c) : static_cast<unsigned char>(0x41 + i);
        hashes.push_back(ZVTorrentHash(b));
        std::string hex = hashes.back().shortHex();
        for (char& ch : hex)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        listed.push_back(hex);
    }
    // The hashes are listed as they really are, so an announce whose hash arrives altered is
    // answered with a refusal and fails the success check.
    Opentracker tracker(listed);
    ASSERT_NE(0, tracker.port) << "opentracker did not start";
    for (size_t k = 0; k < hashes.size(); ++k) {
        HttpAnnounce a;
        a.core.run([&] {
            a.conn.reset(new ZVHttpTrackerConn(*a.core.core, tracker.announceUrl(), hashes[k], peerIdOf(PEER_ID), true,
                                               a.rec));
            a.rec->hook = [&] { a.conn.reset(); };
            a.conn->sendRequest(baseRequest());
        });
        ASSERT_TRUE(a.rec->waitEvents(2)) << bytes[k];
        EXPECT_TRUE(a.rec->response && a.rec->response->success) << "byte '" << bytes[k] << "': " << a.rec->all();
    }
}

}  // namespace ZV_UNIT_ID

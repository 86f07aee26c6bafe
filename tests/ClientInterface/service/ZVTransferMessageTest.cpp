// The transfer messages of the service client: their bodies for every
// subtype, the answer reader against the tests' stand-in service, the
// e-mail transaction they carry, and the service client's refusals when an
// address is missing.

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "ZVBitTorrentMessageCommand.h"
#include "ZVBitTorrentMessageProtocol.h"
#include "ZVCertDb.h"
#include "ZVCi.h"
#include "ZVCiPump.h"
#include "ZVCiTestSupport.h"
#include "ZVConnectCommand.h"
#include "ZVCoreMsg.h"
#include "ZVEmailTransaction.h"
#include "ZVHttpThread.h"
#include "ZVMetaInfo.h"
#include "ZVProtocol.h"
#include "ZVServiceAddresses.h"
#include "ZVServiceTestSupport.h"
#include "ZVServices.h"
#include "ZVSessionBoundaryCommand.h"
#include "ZVTSQueue.h"
#include "ZVTestCommand.h"
#include "ZVTorrentMessageCommand.h"
#include "ZVTorrentStatus.h"
#include "ZVTorrentStatusService.h"
#include "ZVUtil.h"
#include "ZVXmppTorrentMessageProtocol.h"
#include "ZVCoreTestSupport.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;
using zvservicetest::field;

// The loopback namespace the expected bodies carry in their xmlns. It is the same text as
// ServiceSession::kNamespace, so a change of one calls for the same change in the other.
const char* const NS = "http://127.0.0.1/services/0.8.0";
// The hash of testHash() in two spellings: the transfer messages send it padded on the left with
// zeros to 64 digits, the BitTorrent messages send the bare 40 digits. Both use upper-case hex.
const char* const ID64 = "0000000000000000000000000102030405060708090A0B0C0D0E0F1011121314";
const char* const ID40 = "0102030405060708090A0B0C0D0E0F1011121314";

// The bytes 1 to 20 in order, so the hex runs 01 02 .. 13 14 and matches ID40. All bytes differ,
// which makes a swapped or dropped byte show in a comparison.
ZVTorrentHash testHash()
{
    unsigned char b[20];
    for (int i = 0; i < 20; ++i)
        b[i] = static_cast<unsigned char>(i + 1);
    return ZVTorrentHash(b);
}

// Every field a message may send set, texts holding markup and non-ASCII.
boost::shared_ptr<ZVTorrentStatusService> fullRecord()
{
    // A new record on each call, so a test may change its own copy without touching another's. The
    // values differ from one counter to the next, so that a field sent under the wrong element
    // name shows up.
    boost::shared_ptr<ZVTorrentStatusService> s(new ZVTorrentStatusService());
    s->m_hash = testHash();
    s->m_totalLength = 1234;
    s->m_fileCount = 2;
    s->m_guid = "G&1";
    s->m_transferType = "URI";
    // 45 characters on purpose: the expected bodies hold just the first 40, so the trailing ABCDE
    // must be cut off when the message is built.
    s->m_packageId = "0123456789012345678901234567890123456789ABCDE";
    s->m_rssUrl = "http://r/?a=1&b=2";
    // The two bytes are the UTF-8 form of U+00E9, which the bodies are expected to carry as the
    // single numeric reference &#xe9; and not as two.
    s->m_referUrl = "http://f/\xc3\xa9";
    s->m_logInfo = "TE9H";
    // The expected bytesFromPeers is the sum of the TCP and UDP peers, 100 + 20 = 120, while
    // bytesFromPeersUDP repeats the 20 on its own. The other three counters go out each under its
    // own element.
    s->m_validBytes[ZVPeerType::tcpOpen] = 100;
    s->m_validBytes[ZVPeerType::udpIndependent] = 20;
    s->m_validBytes[ZVPeerType::sp] = 5;
    s->m_validBytes[ZVPeerType::dsp] = 3;
    s->m_validBytes[ZVPeerType::peerHttp] = 7;
    s->m_latestPeers = 4;
    // Unlike the valid bytes, these are expected unsummed: actualBytesFromPeers is 110, the TCP
    // count alone, and the 22 of UDP stands in its own element.
    s->m_rawBytes[ZVPeerType::tcpOpen] = 110;
    s->m_rawBytes[ZVPeerType::udpIndependent] = 22;
    s->m_rawBytes[ZVPeerType::sp] = 6;
    s->m_rawBytes[ZVPeerType::peerHttp] = 8;
    s->m_zoneId = 7;
    s->m_zoneKey = "zk";
    s->m_pubToken = "pt";
    // Seen in the bodies as usedNoP2P, and there just for the completed and the cancelled
    // download.
    s->m_noP2P = true;
    s->m_sqdl = true;
    // The wire holds the opposite sense: false here becomes notSharable true in the publish.
    s->m_shareable = false;
    s->m_streamRate = 100;
    s->m_idleRate = 50;
    s->m_maxHttpConns = 3;
    s->m_donorMode = true;
    // Both settings of a tristate are covered: this one goes out as leaveEncrypted true, the next
    // as httpEncrypted false. A false value is thus sent, not left out.
    s->m_encryptOnDisk = ZV_TRISTATE_TRUE;
    s->m_httpEncrypted = ZV_TRISTATE_FALSE;
    // Kept a million times finer than it is sent: 5000000000 here becomes packageExpirationTime
    // 5000. The LL suffixes matter, because the product does not fit in 32 bits.
    s->m_expireAt = 5000LL * 1000000LL;
    s->m_downToExp = 60;
    // An unset allowance sends no element: the expected publish has timeDownloadToExpire with 60
    // but nothing for the play time.
    s->m_playToExp = ZV_ALLOWANCE_UNSET;
    s->m_noP2PPermitted = ZV_TRISTATE_TRUE;
    return s;
}

// Calls buildBody directly and compares the whole text, so the order of the elements counts as
// well as their values. Nothing is sent; the addresses on port 1 just have to exist for the lookup
// of each service.
TEST(TransferMessageBodies, EverySubtypeWithTheWrappersValues)
{
    // A process-wide setting, so the last line of the test puts the default back for the tests
    // that follow in the same process.
    ZVProtocol::setServiceNamespace(NS);
    // PStart is left out of the list at first, because its presence changes what subtype 0 builds.
    // It is added after the loop to test that other form.
    ZVServiceAddresses addresses;
    for (const char* n : {"Publish", "DStart", "DComplete", "ReqToken", "PComplete", "DCancel", "PCancel", "FStart",
                          "DInProgress", "SDStart"})
        addresses.setAddressOf(n, std::string("https://127.0.0.1:1/services/") + n, NS);

    // The elements each message begins with. The role comes from the argument after the peer id: 0
    // gives User here, 1 gives SPClient further down.
    const std::string head = std::string("<torrentId>") + ID64 +
                             "</torrentId><peerId>-ZV2514-A&amp;B</peerId><size>1234</size>"
                             "<numberOfFiles>2</numberOfFiles><role>User</role>"
                             "<torrentInstanceId>G&amp;1</torrentInstanceId>";
    const std::string ids = "<transferType>URI</transferType>"
                            "<packageId>0123456789012345678901234567890123456789</packageId>";
    const std::string urls = "<rssUrl>http://r/?a=1&amp;b=2</rssUrl><refererUrl>http://f/&#xe9;</refererUrl>"
                             "<logDetail>\nTE9H\n</logDetail>";
    // The counters go into the messages of a download under way or ended (subtypes 2, 5 and 8),
    // together with the actual bytes. The start, token and publisher messages go without them
    // although the record holds the same numbers.
    const std::string counted = "<bytesFromPeers>120</bytesFromPeers><bytesFromPeersUDP>20</bytesFromPeersUDP>"
                                "<bytesFromSPs>5</bytesFromSPs><bytesFromDSPs>3</bytesFromDSPs>"
                                "<bytesFromHttp>7</bytesFromHttp><totalPeers>4</totalPeers>";
    const std::string zone = "<zoneId>7</zoneId><zoneKey>zk</zoneKey><publisherUploadToken>pt</publisherUploadToken>";
    const std::string actual = "<actualBytesFromPeers>110</actualBytesFromPeers><actualBytesFromSPs>6</actualBytesFromSPs>"
                               "<actualBytesFromPeersUDP>22</actualBytesFromPeersUDP>"
                               "<actualBytesFromHttp>8</actualBytesFromHttp>";
    // Settings of the package that just the publish sends. Every one but the httpUrl comes from
    // the record; that URL is an argument of the message and has its ampersand escaped.
    const std::string publishOnly =
        "<httpUrl>http://h/?x&amp;y</httpUrl><sequentialDownload>true</sequentialDownload>"
        "<notSharable>true</notSharable><targetRate>100</targetRate><idleRate>50</idleRate>"
        "<maxHttpConns>3</maxHttpConns><donorMode>true</donorMode><leaveEncrypted>true</leaveEncrypted>"
        "<httpEncrypted>false</httpEncrypted><packageExpirationTime>5000</packageExpirationTime>"
        "<timeDownloadToExpire>60</timeDownloadToExpire><noP2PPermitted>true</noP2PPermitted>";
    const std::string nsAttr = std::string(" xmlns='") + NS + "'>";
    // A null stands for an element that is left out, which is what a rate or percentage of -1 must
    // lead to. The status is written in any case.
    const auto rate = [](const char* bps, const char* status, const char* pct) {
        return std::string(bps ? std::string("<transferBPS>") + bps + "</transferBPS>" : "") + "<transferStatus>" +
               status + "</transferStatus>" + (pct ? std::string("<percentComplete>") + pct + "</percentComplete>" : "");
    };

    // One message and the body expected of it. The kind selects the messageType text: 4 gives INT,
    // 9 gives UNRECOGNIZED, and with 0 the expected bodies have no such element.
    struct Case {
        int subtype;
        int32_t rate;
        const char* status;
        int32_t percent;
        const char* sp;
        const char* httpUrl;
        int kind;
        std::string expected;
    };
    // The index in each row is the subtype, and the row spells out which groups of elements it
    // carries. Subtype 0 stands apart: without a PStart address it is a Publish in the fixed
    // namespace zelvo:services, where the others use the service namespace. Subtype 3 has -1 for
    // rate and percentage, so neither transferBPS nor percentComplete appears.
    const Case cases[] = {
        {0, 0, "starting", 0, "sp\xc3\xa9", "http://h/?x&y", 0,
         "<Publish xmlns='zelvo:services'>" + head + rate("0", "starting", "0") + ids +
             "<preferedSPNodeId>sp&#xe9;</preferedSPNodeId>" + urls + publishOnly + zone + "</Publish>"},
        {1, 0, "starting", 0, "", "", 0, "<DStart" + nsAttr + head + rate("0", "starting", "0") + ids + urls + zone + "</DStart>"},
        {2, 321, "complete", 1000, "", "", 0,
         "<DComplete" + nsAttr + head + rate("321", "complete", "1000") + ids + urls + counted + zone + actual +
             "<usedNoP2P>true</usedNoP2P></DComplete>"},
        {3, -1, "active", -1, "", "", 0, "<ReqToken" + nsAttr + head + rate(nullptr, "active", nullptr) + ids + urls + zone + "</ReqToken>"},
        {4, 321, "complete", 1000, "", "", 0,
         "<PComplete" + nsAttr + head + rate("321", "complete", "1000") + ids + urls + zone + "</PComplete>"},
        {5, 8000, "user & cancel", 500, "", "", 0,
         "<DCancel" + nsAttr + head + rate("8000", "user &amp; cancel", "500") + ids + urls + counted + zone + actual +
             "<usedNoP2P>true</usedNoP2P></DCancel>"},
        {6, 8000, "user & cancel", 500, "", "", 0,
         "<PCancel" + nsAttr + head + rate("8000", "user &amp; cancel", "500") + ids + urls + zone + "</PCancel>"},
        {7, 0, "starting", 0, "", "", 0, "<FStart" + nsAttr + head + rate("0", "starting", "0") + ids + urls + zone + "</FStart>"},
        {8, 42, "complete", 400, "", "", 4,
         "<DInProgress" + nsAttr + head + rate("42", "complete", "400") + ids + urls + counted + zone + actual +
             "<messageType>INT</messageType></DInProgress>"},
        {9, 0, "starting", 0, "", "", 0, "<SDStart" + nsAttr + head + rate("0", "starting", "0") + ids + urls + zone + "</SDStart>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subtype);
        ZVXmppTorrentMessageProtocol m(c.subtype, 5, fullRecord(), "-ZV2514-A&B", 0, c.rate, c.status, c.percent,
                                       nullptr, boost::shared_ptr<ZVEmailTransaction>(), nullptr, c.sp, c.kind,
                                       c.httpUrl);
        // Starts as a failure, so the check for ZV_OK passes only if buildBody writes its result.
        ZVResult err = ZV_FAILURE;
        EXPECT_EQ(c.expected, m.buildBody(addresses, &err));
        EXPECT_EQ(ZV_OK, err);
    }

    // With a PStart address a publish is a PStart in the service namespace.
    addresses.setAddressOf("PStart", "https://127.0.0.1:1/services/PStart", NS);
    // Role 1 and kind 9 reach texts that the table does not: SPClient and UNRECOGNIZED. The record
    // is the same as for the Publish above.
    ZVXmppTorrentMessageProtocol p(0, 5, fullRecord(), "", 1, 0, "", -1, nullptr,
                                   boost::shared_ptr<ZVEmailTransaction>(), nullptr, "", 9, "");
    ZVResult err = ZV_FAILURE;
    const std::string body = p.buildBody(addresses, &err);
    // A find result of 0 means the body begins with this text, so the namespace is the only
    // attribute and torrentId is the first element.
    EXPECT_EQ(0u, body.find("<PStart" + nsAttr + "<torrentId>"));
    EXPECT_NE(std::string::npos, body.find("<role>SPClient</role>"));
    EXPECT_NE(std::string::npos, body.find("<messageType>UNRECOGNIZED</messageType></PStart>"));
    // The name of the expected answer and the address it is sent to must follow the switch to
    // PStart as well, otherwise the body, the destination and the reader of the answer would
    // disagree.
    EXPECT_EQ("PStartResult", p.response(addresses));
    EXPECT_EQ("https://127.0.0.1:1/services/PStart", p.jid(addresses));

    ZVProtocol::setServiceNamespace(ZVCi_getServiceNamespace());
}

// The BitTorrent messages have their own, shorter body: the 40-digit hash, no role and no status.
// Absent values leave their elements out.
TEST(TransferMessageBodies, BitTorrentSubtypes)
{
    ZVProtocol::setServiceNamespace(NS);
    // Stays empty: unlike the transfer messages above, these bodies are built without an address
    // for their service.
    ZVServiceAddresses addresses;
    // Two counters, of which the expected bytesTransferred takes the TCP one alone: 77, and not 86
    // with the 9 of the other added.
    boost::shared_ptr<ZVPeerTypeMap> counters(new ZVPeerTypeMap());
    (*counters)[ZVPeerType::tcpOpen] = 77;
    (*counters)[ZVPeerType::sp] = 9;
    const std::string nsAttr = std::string(" xmlns='") + NS + "'>";
    const std::string tracker = "http://t/announce?passkey=k&x=1";
    struct Case {
        int subtype;
        int32_t rate;
        int32_t percent;
        const char* type;
        bool withCounters;
        std::string trackerUrl;
        std::string expected;
    };
    const std::string head = std::string("<torrentId>") + ID40 +
                             "</torrentId><peerId>-ZV2514-A</peerId><torrentInstanceId>I&amp;1</torrentInstanceId>";
    // Values of -1 and empty texts send nothing. The second row has rate 99 and percentage -1, so
    // its body has transferBPS and no percentComplete. The 555 is handed to all three rows, yet
    // the start message does not show it.
    const Case cases[] = {
        {1, -1, -1, "BT", false, tracker,
         "<BTStart" + nsAttr + head +
             "<transferType>BT</transferType><trackerURL>http://t/announce?passkey=k&amp;x=1</trackerURL>"
             "<rssUrl>http://r/?a&amp;b</rssUrl></BTStart>"},
        {2, 99, -1, "", true, "",
         "<BTComplete" + nsAttr + head +
             "<transferBPS>99</transferBPS><rssUrl>http://r/?a&amp;b</rssUrl><bytesTransferred>77</bytesTransferred>"
             "<realBytesTransferred>555</realBytesTransferred></BTComplete>"},
        {5, 98, 300, "", true, "",
         "<BTCancel" + nsAttr + head +
             "<transferBPS>98</transferBPS><percentComplete>300</percentComplete><rssUrl>http://r/?a&amp;b</rssUrl>"
             "<bytesTransferred>77</bytesTransferred><realBytesTransferred>555</realBytesTransferred></BTCancel>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subtype);
        ZVBitTorrentMessageProtocol m(c.subtype, 5, ID40, "-ZV2514-A", -1, -1, "I&1", c.rate, c.percent, c.type,
                                      c.withCounters ? counters : boost::shared_ptr<ZVPeerTypeMap>(), nullptr,
                                      "http://r/?a&b", c.trackerUrl, 555);
        EXPECT_EQ(c.expected, m.buildBody(addresses));
    }
    // The escaped tracker URL reads back as it was.
    const std::string sent = cases[0].expected;
    // 12 is the length of the opening tag, so the cut begins at the first character of the URL and
    // ends before the closing tag.
    const size_t from = sent.find("<trackerURL>") + 12;
    // A passkey that came back altered would point at another account on a private tracker, so the
    // escaping has to be exactly reversible.
    EXPECT_EQ(tracker, ZVUtil_XMLEntityDecode(sent.substr(from, sent.find("</trackerURL>") - from)));
    ZVProtocol::setServiceNamespace(ZVCi_getServiceNamespace());
}

// An answer script: a result element with inner XML (JSON-quoted here).
std::string result(const std::string& name, const std::string& inner)
{
    // The inner text is pasted into a JSON string as it is. Callers must keep double quotes and
    // backslashes out of it, or escape them first.
    return "\"result\": \"" + name + "\", \"inner\": \"" + inner + "\"";
}

// The messages on a service thread of their own, within a session.
class TransferMessages : public ::testing::Test {
protected:
    // Set here and not in SetUp, so that the destructor undoes the settings even when an assertion
    // ends SetUp early. The members exist by now, which the path of the test CA needs.
    TransferMessages()
    {
        ZVProtocol::setServiceNamespace(NS);
        g_certFileName = service.pki.cert("ca");
    }
    ~TransferMessages() override
    {
        // The service thread goes first, while the certificate and the namespace it was started
        // with are still in place. Clearing them earlier would change the settings under a running
        // exchange.
        thread.reset();
        g_certFileName.clear();
        ZVProtocol::setServiceNamespace(ZVCi_getServiceNamespace());
    }
    // Brings the thread to an open session, so that each test starts with messages that can be
    // sent. The order matters: addresses, thread, credentials, the scripted answer, and then the
    // command that asks for it.
    void SetUp() override
    {
        ASSERT_TRUE(service.up());
        // Just the services that several tests use. Tests of the remaining subtypes add their own
        // addresses before they queue a message.
        for (const char* n : {"SessionStart", "Publish", "DStart", "DComplete", "ReqToken", "DInProgress", "FStart",
                              "BTStart"})
            addresses.setAddressOf(n, url(n), NS);
        thread.reset(new ZVHttpThread(events, addresses, nullptr, nullptr));
        // The credentials are queued ahead of the session start. They return later as user:pw in
        // the auth field of a request.
        thread->addCommand(new ZVConnectCommand("user", "pw", nullptr));
        // Scripted before the command is queued, because the thread may send the request at once.
        ASSERT_TRUE(service.script("/services/SessionStart",
                                   result("SessionStartResult", "<sessionId>sid</sessionId>") +
                                       ", \"session\": \"sid\""));
        thread->addCommand(new ZVSessionBoundaryCommand("NODE", "PEER", nullptr));
        // Takes the session's own event off the queue, so the first next() in a test gives the
        // answer to that test's message. Waiting for it also ensures the session is open before
        // anything else is sent.
        ZVCoreMsg* m = next();
        ASSERT_TRUE(m != nullptr);
        ASSERT_EQ(ZV_XMPP_SESSIONSTART, m->type);
        ASSERT_EQ(ZV_OK, m->result);
        ZVCoreMsg_destroy(m);
    }
    std::string url(const std::string& name) const { return service.https("/services/" + name); }
    // The body of the i-th request to a service, counted from 0. With too few requests at()
    // throws, which fails the test instead of reading past the end.
    std::string body(const std::string& name, size_t i) const
    {
        return field(service.received("/services/" + name).at(i), "body");
    }
    // Takes the next message off the queue, waiting up to ms for it. The caller owns the result
    // and destroys it; tests check it for null first.
    ZVCoreMsg* next(int ms = 15000) { return static_cast<ZVCoreMsg*>(zvservicetest::nextPayload(*events, ms)); }
    // Nothing further arrives within ms.
    bool quiet(int ms = 400)
    {
        // A message that does arrive is consumed and destroyed here, so a failed check does not
        // hand it to a later next().
        ZVCoreMsg* m = static_cast<ZVCoreMsg*>(events->dequeueWaitTimed(boost::posix_time::milliseconds(ms)));
        ZVCoreMsg_destroy(m);
        return m == nullptr;
    }
    // Queues a transfer message with fixed rate, status and percentage. The default record is made
    // anew at each call, as default arguments are evaluated per call, so no two messages share
    // one.
    void send(int subtype, void* cookie, const boost::shared_ptr<ZVEmailTransaction>& mail = {}, void* mailCookie = nullptr,
              const boost::shared_ptr<ZVTorrentStatusService>& record = fullRecord())
    {
        thread->addCommand(new ZVTorrentMessageCommand(subtype, 5, record, "PEER", 0, 0, "starting", 0, cookie, "",
                                                       mail, mailCookie, 0, ""));
    }

    zvservicetest::TestService service;
    // Time that moves when a test advances it. It lets the progress report test pass a time limit
    // without waiting for it.
    zvservicetest::ManualClock clock;
    // The way back from the service thread: the thread is given this queue, and next() and quiet()
    // take from it.
    boost::shared_ptr<ZVTSQueue> events{new ZVTSQueue(ZVCoreMsg_destroyPayload)};
    ZVServiceAddresses addresses;
    // Declared last, after the addresses and the queue it is built on. Empty until SetUp, and
    // released first by the destructor.
    boost::shared_ptr<ZVHttpThread> thread;
};

// Makes a null pointer comparable, since building a std::string from null is undefined. The tests
// rely on the difference: a missing element reads as <null>, an empty one as an empty text.
std::string s(const char* t) { return t ? t : "<null>"; }

// Three answers to the same message: the first with the bare minimum, to show each default; the
// second with odd spellings and extreme numbers, to show each conversion; the third for a port out
// of range.
TEST_F(TransferMessages, TheAnswerReadersDefaultsAndConversions)
{
    const std::string id = std::string("<torrentId>") + ID64 + "</torrentId>";
    // The same id with lower-case hex digits. The second answer uses it and is still accepted, so
    // the comparison with the transfer's own id must ignore case.
    const std::string lowerId = "<torrentId>0000000000000000000000000102030405060708090a0b0c0d0e0f1011121314</torrentId>";
    ASSERT_TRUE(service.script("/services/DStart", result("DStartResult", id + "<tracker>udp://t</tracker><token>k</token>"), "0"));
    ASSERT_TRUE(service.script(
        "/services/DStart",
        result("DStartResult",
               lowerId + "<tracker>udp://t?a=1&amp;b</tracker><token></token><trackerUdpPort> 6969 </trackerUdpPort>"
                         "<targetRate>5000</targetRate><idleRate>5x</idleRate><streamComplete>FALSE</streamComplete>"
                         "<leaveEncrypted>TRUE</leaveEncrypted><httpEncrypted>no</httpEncrypted>"
                         "<notSharable>True</notSharable><packageExpirationTime>-5</packageExpirationTime>"
                         "<maxHttpConns>0</maxHttpConns><bannerType>-3</bannerType><packageURL/>"
                         "<streamStartTime>-7</streamStartTime><highestPieceNum>4294967296</highestPieceNum>"
                         "<storageProxyExpired>true</storageProxyExpired><donorMode>TRUE</donorMode>"),
        "1"));
    ASSERT_TRUE(service.script("/services/DStart",
                               result("DStartResult", id + "<tracker>t</tracker><token>k</token><trackerUdpPort>70000</trackerUdpPort>"),
                               "2"));
    // One exchange at a time: the service hands its answers out in the order
    // the requests reach it, which for three at once is not the order sent.
    int cookie = 0;
    send(1, &cookie);
    ZVCoreMsg* m = next();
    ASSERT_TRUE(m != nullptr);
    EXPECT_EQ(ZV_XMPP_TOKENFORTORRENT, m->type);
    EXPECT_EQ(&cookie, m->cookie);
    EXPECT_EQ(0, m->value);
    // The parameters belong to the message, so p is read before the message is destroyed and
    // fetched again for the next one.
    const XMPPTokenForTorrentEventParams* p = ZVCoreMsg_params<XMPPTokenForTorrentEventParams>(m);
    ASSERT_TRUE(p != nullptr);
    EXPECT_EQ(1, p->type);
    EXPECT_EQ(ID64, s(p->torrentId));
    EXPECT_EQ("udp://t", s(p->tracker));
    EXPECT_EQ("k", s(p->token));
    // With no port in the answer the field is 0, which is also what an unusable port gives in the
    // third answer.
    EXPECT_EQ(0, p->udpTrackerPort);
    EXPECT_EQ("<null>", s(p->splitKey));
    EXPECT_FALSE(p->storage);
    EXPECT_EQ("<null>", s(p->packageURL));
    EXPECT_EQ("<null>", s(p->packageId));
    EXPECT_EQ(-1, p->bannerType);
    EXPECT_EQ("<null>", s(p->bannerUrl));
    EXPECT_FALSE(p->sequentialDownload);
    EXPECT_EQ("<null>", s(p->httpUrl));
    EXPECT_EQ(0u, p->dInProgressRate);
    // Sharing is allowed unless the answer says notSharable, so a missing element must not read as
    // false.
    EXPECT_TRUE(p->shareable);
    // The default is 2, not 0. The second answer sends an explicit 0 and gets 0, so a missing
    // element and a zero must stay distinct.
    EXPECT_EQ(2u, p->maxHttpConns);
    EXPECT_EQ(0u, p->targetRate);
    EXPECT_EQ(0u, p->idleRate);
    EXPECT_EQ("<null>", s(p->spToken));
    EXPECT_EQ(0u, p->logLevel);
    // A tristate keeps a missing element apart from a false one: unset here, false in the second
    // answer, where the text is there but is not true.
    EXPECT_EQ(ZV_TRISTATE_UNSET, p->leaveEncrypted);
    EXPECT_EQ(ZV_TRISTATE_UNSET, p->httpEncrypted);
    EXPECT_EQ(ZV_ALLOWANCE_UNSET, p->packageExpirationTime);
    EXPECT_EQ(ZV_ALLOWANCE_UNSET, p->timeDownloadToExpire);
    EXPECT_EQ(ZV_ALLOWANCE_UNSET, p->timePlayToExpire);
    EXPECT_FALSE(p->purgeOnExpire);
    EXPECT_EQ(ZV_TRISTATE_UNSET, p->noP2PPermitted);
    // The one text that defaults to an empty string; the other missing texts checked here are
    // null.
    EXPECT_EQ("", s(p->authUrl));
    EXPECT_EQ(10u, p->blockDivisor);
    EXPECT_EQ(1000u, p->pieceRate);
    EXPECT_EQ(10000u, p->serviceDelay);
    // A large positive value in a signed 64-bit field stands for a missing start time, so that 0
    // and negative times remain usable: the second answer's -7 is kept.
    EXPECT_EQ(0x7000000000000000LL, p->streamStartTime);
    // True unless the answer says otherwise. FALSE in capitals is what turns it off in the second
    // answer.
    EXPECT_TRUE(p->streamComplete);
    EXPECT_EQ(0xFFFFFFFFu, p->highestPieceNum);
    EXPECT_EQ(0u, p->pieceExpiration);
    EXPECT_FALSE(p->donorMode);
    ZVCoreMsg_destroy(m);

    send(1, &cookie);
    m = next();
    ASSERT_TRUE(m != nullptr);
    p = ZVCoreMsg_params<XMPPTokenForTorrentEventParams>(m);
    ASSERT_TRUE(p != nullptr);
    EXPECT_EQ(0, m->value);
    EXPECT_EQ("udp://t?a=1&b", s(p->tracker));
    // An empty token element is enough for a usable answer, while a missing one is an error, as
    // AnswersThatCannotBeUsedEndInAnError checks.
    EXPECT_EQ("", s(p->token));
    // The blanks around the number in the answer are skipped.
    EXPECT_EQ(6969, p->udpTrackerPort);
    EXPECT_EQ(5000u, p->targetRate);
    // The answer says 5x, which is not a number. The result is neither 5 nor 0 but 5000, the
    // target rate of the same answer.
    EXPECT_EQ(5000u, p->idleRate);
    EXPECT_FALSE(p->streamComplete);
    EXPECT_EQ(ZV_TRISTATE_TRUE, p->leaveEncrypted);
    // Any decision by the service counts: the text no is read as false and must not be dropped to
    // unset.
    EXPECT_EQ(ZV_TRISTATE_FALSE, p->httpEncrypted);
    EXPECT_FALSE(p->shareable);
    // Negative numbers pass through unchanged here and for the banner type; they are not replaced
    // by the defaults.
    EXPECT_EQ(-5, p->packageExpirationTime);
    EXPECT_EQ(0u, p->maxHttpConns);
    EXPECT_EQ(-3, p->bannerType);
    EXPECT_EQ("", s(p->packageURL));
    EXPECT_EQ(-7, p->streamStartTime);
    // The answer holds 4294967296, one more than 32 bits can hold. Cut to 32 bits it would be 0;
    // the expected value is the largest one instead, which is also the default.
    EXPECT_EQ(0xFFFFFFFFu, p->highestPieceNum);
    EXPECT_TRUE(p->storage);
    EXPECT_TRUE(p->donorMode);
    ZVCoreMsg_destroy(m);

    // A port beyond 16 bits is no port.
    send(1, &cookie);
    m = next();
    ASSERT_TRUE(m != nullptr);
    p = ZVCoreMsg_params<XMPPTokenForTorrentEventParams>(m);
    ASSERT_TRUE(p != nullptr);
    // Cut to 16 bits, 70000 would become 4464, a port that looks valid. The answer itself is still
    // used.
    EXPECT_EQ(0, p->udpTrackerPort);
    ZVCoreMsg_destroy(m);

    const std::string sent = body("DStart", 0);
    EXPECT_NE(std::string::npos, sent.find(std::string("<DStart xmlns='") + NS + "'><torrentId>" + ID64));
    // The request carries both the login and the id of the session that SetUp opened.
    EXPECT_EQ("user:pw", field(service.received("/services/DStart").at(0), "auth"));
    EXPECT_EQ("sid", field(service.received("/services/DStart").at(0), "session"));
}

// Every transfer message through the stand-in, with the texts the service
// handed out (zone key, upload token, instance id) and the channel and
// referrer URLs holding markup, quotes and non-ASCII: each envelope is
// well-formed and each field decodes back exactly.
TEST_F(TransferMessages, EverySubtypeCarriesTextsWithMarkupWellFormedAndExact)
{
    // The five characters XML reserves plus U+00E9 in UTF-8, with letters between them so that a
    // lost or doubled character shifts the text visibly.
    const std::string nasty = "a&b<c>d\"e'f\xc3\xa9g";
    // The subtypes the fixture has no address for. They are added to the object the thread was
    // built on, before the first message that needs them is queued.
    for (const char* n : {"PComplete", "DCancel", "PCancel", "SDStart"})
        addresses.setAddressOf(n, url(n), NS);
    boost::shared_ptr<ZVTorrentStatusService> record = fullRecord();
    record->m_guid = nasty;
    record->m_zoneKey = nasty;
    record->m_pubToken = nasty;
    record->m_rssUrl = "http://r/?" + nasty;
    record->m_referUrl = "http://f/?" + nasty;
    // The index is the subtype, so the order must stay that of the message numbers.
    const char* const names[] = {"Publish", "DStart", "DComplete", "ReqToken", "PComplete",
                                 "DCancel", "PCancel", "FStart", "DInProgress", "SDStart"};
    for (int subtype = 0; subtype < 10; ++subtype) {
        const std::string path = std::string("/services/") + names[subtype];
        SCOPED_TRACE(path);
        // Queued directly and not through send(), which has a fixed status: here the status text
        // holds the markup too.
        thread->addCommand(new ZVTorrentMessageCommand(subtype, 5, record, "PEER", 0, 0, nasty, 0, nullptr, "",
                                                       boost::shared_ptr<ZVEmailTransaction>(), nullptr, 0, ""));
        // Waits for the request and not for an event. The events these messages cause stay unread
        // in the queue, as this test looks at what was sent.
        ASSERT_TRUE(service.waitReceived(path, 1));
        const std::string line = service.received(path).at(0);
        EXPECT_EQ("[]", field(line, "checks")) << line;
        EXPECT_EQ("sid", field(line, "session"));
        // Cuts the line down to the decoded fields, so that field() cannot pick up an equal name
        // from an earlier part. Were the part missing, substr would throw and fail the test.
        const std::string fields = line.substr(line.find("\"fields\""));
        for (const char* f : {"torrentInstanceId", "zoneKey", "publisherUploadToken", "transferStatus"})
            EXPECT_EQ(nasty, field(fields, f)) << f << " in " << line;
        EXPECT_EQ("http://r/?" + nasty, field(fields, "rssUrl"));
        EXPECT_EQ("http://f/?" + nasty, field(fields, "refererUrl"));
    }
}

// The BitTorrent reports likewise: the instance id, the channel URL and a
// private tracker's URL (its passkey) hold markup, quotes and non-ASCII.
TEST_F(TransferMessages, BitTorrentReportsCarryTextsWithMarkupWellFormedAndExact)
{
    const std::string nasty = "a&b<c>d\"e'f\xc3\xa9g";
    for (const char* n : {"BTComplete", "BTCancel"})
        addresses.setAddressOf(n, url(n), NS);
    // Handed over by address, so it lives outside the loop and outlasts each exchange the loop
    // waits for.
    ZVPeerTypeMap counters;
    counters[ZVPeerType::tcpOpen] = 77;
    const std::pair<int, const char*> kinds[] = {{1, "BTStart"}, {2, "BTComplete"}, {5, "BTCancel"}};
    for (const auto& k : kinds) {
        const std::string path = std::string("/services/") + k.second;
        SCOPED_TRACE(path);
        thread->addCommand(new ZVBitTorrentMessageCommand(k.first, 5, testHash(), "PEER", 10, 1, nasty, 9, 100, "BT",
                                                          &counters, nullptr, "http://r/?" + nasty,
                                                          "http://t/announce?passkey=" + nasty, 5));
        ASSERT_TRUE(service.waitReceived(path, 1));
        const std::string line = service.received(path).at(0);
        EXPECT_EQ("[]", field(line, "checks")) << line;
        const std::string fields = line.substr(line.find("\"fields\""));
        EXPECT_EQ(nasty, field(fields, "torrentInstanceId"));
        EXPECT_EQ("http://r/?" + nasty, field(fields, "rssUrl"));
        // The tracker URL is given to all three messages but looked for just in the start, which
        // is the one that reports it.
        if (k.first == 1) {
            EXPECT_EQ("http://t/announce?passkey=" + nasty, field(fields, "trackerURL"));
        }
    }
}

// Each unusable answer must still end in one event with the sender's cookie and the id of the
// transfer asked about, so that the caller can tell which transfer failed.
TEST_F(TransferMessages, AnswersThatCannotBeUsedEndInAnError)
{
    const std::string id = std::string("<torrentId>") + ID64 + "</torrentId>";
    // An error of -1 means that any nonzero code will do, and a null text means that the detail is
    // not compared.
    struct Case {
        int subtype;
        const char* path;
        std::string answer;
        int32_t error;
        const char* text;
    };
    const Case cases[] = {
        // A completion answer may not carry a tracker.
        {2, "DComplete", result("DCompleteResult", id + "<tracker>t</tracker>"), ZV_ERR_BAD_DATA, nullptr},
        // Another transfer's answer.
        {1, "DStart", result("DStartResult", "<torrentId>0000000000000000000000000102030405060708090A0B0C0D0E0F1011121315</torrentId><tracker>t</tracker><token>k</token>"),
         ZV_ERR_BAD_DATA, nullptr},
        {1, "DStart", result("DStartResult", id + "<tracker>t</tracker>"), ZV_ERR_BAD_DATA, nullptr},
        // A progress report's answer must name the transfer.
        {8, "DInProgress", result("DInProgressResult", ""), ZV_ERR_BAD_DATA, nullptr},
        {3, "ReqToken", result("SomethingElse", id), ZV_ERR_BAD_DATA, nullptr},
        {3, "ReqToken", "\"status\": 404, \"body\": \"nope\"", -1, "(Missing error text)"},
        {7, "FStart", "\"fault\": \"ERROR_TORRENT_IS_BLACKLISTED\"", ZV_ERR_TORRENT_BLACKLISTED, "ERROR_TORRENT_IS_BLACKLISTED"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        // The last argument is the number of requests this service has had so far, which ties the
        // answer to the next one. DStart occurs twice in the table, so its answers go to requests
        // 0 and 1.
        ASSERT_TRUE(service.script(std::string("/services/") + c.path, c.answer, std::to_string(
            static_cast<int>(service.received(std::string("/services/") + c.path).size()))));
        int cookie = 0;
        send(c.subtype, &cookie);
        ZVCoreMsg* m = next();
        ASSERT_TRUE(m != nullptr);
        EXPECT_EQ(ZV_XMPP_TOKENFORTORRENT, m->type);
        EXPECT_EQ(&cookie, m->cookie);
        if (c.error != -1) {
            EXPECT_EQ(c.error, m->value);
        } else {
            EXPECT_NE(0, m->value);
        }
        if (c.text) {
            EXPECT_EQ(c.text, s(m->detail));
        }
        const XMPPTokenForTorrentEventParams* p = ZVCoreMsg_params<XMPPTokenForTorrentEventParams>(m);
        ASSERT_TRUE(p != nullptr);
        EXPECT_EQ(c.subtype, p->type);
        // Taken from the request and not from the answer: the row with the other transfer's answer
        // ends in ..1315, and the event still names ..1314.
        EXPECT_EQ(ID64, s(p->torrentId));
        ZVCoreMsg_destroy(m);
        // The failure is reported once; a second event for the same message would fail here.
        EXPECT_TRUE(quiet(100));
        ++n;
    }
}

TEST_F(TransferMessages, AProgressReportWaitsOneSecondAndIsNeverResent)
{
    ASSERT_TRUE(service.script("/services/DInProgress", "\"hold\": true"));
    int cookie = 0;
    send(8, &cookie);
    // The request has to be out before the clock moves, so that the advance counts against this
    // exchange.
    ASSERT_TRUE(service.waitReceived("/services/DInProgress", 1));
    // Real time passes while the manual clock stands still, so no timeout may be reported yet.
    EXPECT_TRUE(quiet(300));
    clock.advanceSeconds(1.5);
    ZVCoreMsg* m = next();
    ASSERT_TRUE(m != nullptr);
    EXPECT_EQ(ZV_ERR_IO_TIMEOUT, m->value);
    EXPECT_EQ("Timed out waiting for server response", s(m->detail));
    ZVCoreMsg_destroy(m);
    // Ample time for a retry on the manual clock. The real wait after it gives the thread the
    // chance to make one, were it going to.
    clock.advanceSeconds(300);
    EXPECT_TRUE(quiet(1500));
    service.release("/services/DInProgress");
    // One request in total, counted after the held answer was let go.
    EXPECT_EQ(1u, service.received("/services/DInProgress").size());
}

// A mail from me@x with an attribute to be written into the package. With no name for the user,
// the file name is left to the transaction.
boost::shared_ptr<ZVEmailTransaction> mailFor(const fs::path& package, const std::wstring& to,
                                              const fs::path& nameForUser = fs::path(),
                                              const std::wstring& subject = L"Hi")
{
    ZVEmailTransaction::Fields extra;
    // 13 counts the 12 characters of the text and its closing zero; the round trip test reads the
    // attribute back as a C string.
    extra["rssUrl"].reset(new ZVBuf("http://feed/", 13));
    return boost::shared_ptr<ZVEmailTransaction>(new ZVEmailTransaction(
        L"me@x", to, subject, L"Body", package.wstring(), nameForUser.wstring(), true, false, extra));
}

TEST(EmailTransaction, NamesTheRecipientSeesAndEscapes)
{
    zvtest::ScratchDir dir;
    struct Case {
        std::wstring packageName;
        fs::path nameForUser;
        std::string expected;
    };
    // The first name for the user ends in .zelvo and is taken, with its blank turned into an
    // underscore. The next three do not, so the package's own name is used with .zelvo added. The
    // extension is matched by case: Photos.ZELVO gets a second one. The result is already escaped
    // for XML.
    const Case cases[] = {
        {L"P1", "/any/My Package.zelvo", "My_Package.zelvo"},
        {L"Holiday", "/any/holiday file", "Holiday.zelvo"},
        {L"Photos.ZELVO", "/any/y", "Photos.ZELVO.zelvo"},
        {L"A&B\u00e9", "/any/y", "A&amp;B&#xe9;.zelvo"},
        // Without a name for the user, the package file's own name.
        {L"Trip", fs::path(), "Trip.zelvo"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        // Each case builds its package in a directory of its own, src0, src1 and so on; the
        // counter moves on here, after the trace has used it.
        const zvtest::MadePackage made =
            zvtest::makePackageOf(dir / ("src" + std::to_string(n++)), c.packageName, {{L"a.txt", "abc"}});
        ASSERT_FALSE(made.packageFile.empty());
        boost::shared_ptr<ZVEmailTransaction> mail = mailFor(made.packageFile, L"you@x", c.nameForUser);
        // The package is read before its name and hash are asked for.
        ASSERT_EQ(ZV_OK, mail->readFileNow(true));
        EXPECT_EQ(c.expected, mail->conditionPackageFileName());
        EXPECT_TRUE(mail->infoHash() == made.hash);
    }
    // Drops the directory, blank and all, and returns plain wide text: unlike the name above, this
    // one is not yet escaped.
    EXPECT_EQ(L"My_Package.zelvo", ZVEmailTransaction::conditionFilenameForUser("/a b/My Package.zelvo"));

    const zvtest::MadePackage made = zvtest::makePackageOf(dir / "s", L"Holiday", {{L"a.txt", "abc"}});
    boost::shared_ptr<ZVEmailTransaction> mail = mailFor(made.packageFile, L"you@x", fs::path(), L"\u00e9<");
    std::ostringstream full;
    // With -1 the elements end in CRLF and have no indent. No readFileNow comes first: the append
    // must find the package's name by itself.
    mail->fullStanzaAppend(full, -1);
    const std::string f = full.str();
    // Compares the beginning alone and stops at the opening zipped tag, so neither its value nor
    // the encoded package is fixed here.
    EXPECT_EQ(0u, f.find("<from>me@x</from>\r\n<to>you@x</to>\r\n<subject>&#xe9;&lt;</subject>\r\n<body>Body</body>\r\n"
                         "<sendCopyToSender>true</sendCopyToSender>\r\n<packageName>Holiday</packageName>\r\n"
                         "<packageFileName>Holiday.zelvo</packageFileName>\r\n<zipped>"));
    // Indented: the blanks before each element, no line ends.
    std::ostringstream indented;
    // An indent of 40 puts 32 blanks before each element. The CRLF after the opening packageFile
    // tag stays, since it frames the Base64 text.
    mail->minimalStanzaAppend(indented, 40);
    EXPECT_EQ(0u, indented.str().find(std::string(32, ' ') + "<packageFileZipped>false</packageFileZipped>" +
                                       std::string(32, ' ') + "<packageFile>\r\n"));
    EXPECT_FALSE(mail->zipped());
}

// The Base64 text of the packageFile element, decoded by python3 (and
// unpacked as the gzip member it is when zipped), read back as a package.
boost::shared_ptr<ZVMetaInfo> packageIn(const std::string& body, bool zipped)
{
    const size_t from = body.find("<packageFile>\r\n");
    const size_t to = body.find("\r\n</packageFile>");
    // An element that is missing gives a null pointer, which the callers assert on.
    if (from == std::string::npos || to == std::string::npos)
        return boost::shared_ptr<ZVMetaInfo>();
    // 15 is the opening tag of 13 characters and its CRLF, so neither line end gets into the
    // Base64 text.
    const std::string b64 = body.substr(from + 15, to - from - 15);
    const zvtest::CommandResult r = zvtest::runCommand(
        std::string("python3 -c 'import sys,base64,gzip; d=base64.b64decode(sys.stdin.read()); "
                    "sys.stdout.buffer.write(gzip.decompress(d) if sys.argv[1]==\"1\" else d)' ") +
            (zipped ? "1" : "0"),
        b64);
    boost::shared_ptr<ZVMetaInfo> mi;
    // The package is parsed only after python3 has succeeded; a decoding failure and an unreadable
    // package both give null.
    if (r.exitCode != 0 || ZVMetaInfo::createFromBuf(r.out.data(), static_cast<unsigned int>(r.out.size()), 100, &mi) != ZV_OK)
        return boost::shared_ptr<ZVMetaInfo>();
    return mi;
}

// Sends one package twice, as a publish with the full mail part and as a forward with the short
// one, then unpacks what arrived and compares the hash.
TEST_F(TransferMessages, AMailRoundTripZippedAndNot)
{
    zvtest::ScratchDir dir;
    // Compressible content, so that the zipped form is the smaller one.
    const zvtest::MadePackage made =
        zvtest::makePackageOf(dir / "src", L"Holiday", {{L"a.txt", std::string(5000, 'a')}, {L"b.txt", "b"}});
    ASSERT_FALSE(made.packageFile.empty());
    int cookie = 0;
    int mailCookie = 0;
    boost::shared_ptr<ZVTorrentStatusService> record = fullRecord();
    // The record must carry the hash of the real package, because the answer is matched against
    // the transfer it names.
    record->m_hash = made.hash;
    // 64 hex digits and the closing zero.
    char id[65];
    TorrentIDToJSrv(made.hash, id);
    ASSERT_TRUE(service.script("/services/Publish",
                               result("PublishResult", std::string("<torrentId>") + id + "</torrentId><tracker>t</tracker><token>k</token>")));
    // The forward's stand-in answer names no transfer: a failure for the mail too.
    for (int subtype : {0, 7}) {
        // The forward's mail has no recipient. The cookies for the transfer and the mail differ,
        // so that each event can be matched to its own.
        send(subtype, &cookie, mailFor(made.packageFile, subtype == 0 ? L"you@x" : L""), &mailCookie, record);
        const int32_t expected = subtype == 0 ? 0 : ZV_ERR_BAD_DATA;
        const int32_t mailExpected = subtype == 0 ? ZV_OK : ZV_ERR_BAD_DATA;
        // The order is part of the check: first the event of the transfer, then the result of the
        // mail.
        ZVCoreMsg* m = next();
        ASSERT_TRUE(m != nullptr);
        EXPECT_EQ(ZV_XMPP_TOKENFORTORRENT, m->type);
        EXPECT_EQ(expected, m->value);
        ZVCoreMsg_destroy(m);
        m = next();
        ASSERT_TRUE(m != nullptr);
        EXPECT_EQ(ZV_XMPP_PUBLISHMAILRESULT, m->type);
        EXPECT_EQ(&mailCookie, m->cookie);
        EXPECT_EQ(5u, m->torrent);
        EXPECT_EQ(mailExpected, m->value);
        ZVCoreMsg_destroy(m);
    }

    // The full form: inside emailInfo, which closes the message, and zipped, since the repeated
    // letters compress well.
    const std::string publish = body("Publish", 0);
    EXPECT_NE(std::string::npos, publish.find("<emailInfo><from>me@x</from>\r\n"));
    EXPECT_NE(std::string::npos, publish.find("<zipped>true</zipped>\r\n<packageFile>\r\n"));
    EXPECT_NE(std::string::npos, publish.find("\r\n</packageFile>\r\n</emailInfo></Publish>"));
    boost::shared_ptr<ZVMetaInfo> sent = packageIn(publish, true);
    ASSERT_TRUE(sent != nullptr);
    EXPECT_TRUE(sent->m_info.m_infoHash == made.hash);
    // Asserted before the lookup, because operator[] would add an empty entry for a missing name
    // and the test would then read through null.
    ASSERT_EQ(1u, sent->m_attributes.count("rssUrl"));
    EXPECT_EQ("http://feed/", std::string(sent->m_attributes["rssUrl"]->data));

    // The short form: the package elements stand directly in the message, without sender,
    // recipient or an emailInfo around them. The same compressible package goes unzipped here.
    const std::string forward = body("FStart", 0);
    EXPECT_EQ(std::string::npos, forward.find("emailInfo"));
    EXPECT_NE(std::string::npos, forward.find("<packageFileZipped>false</packageFileZipped>\r\n<packageFile>\r\n"));
    EXPECT_NE(std::string::npos, forward.find("\r\n</packageFile>\r\n<packageFileName>Holiday.zelvo</packageFileName>\r\n</FStart>"));
    sent = packageIn(forward, false);
    ASSERT_TRUE(sent != nullptr);
    EXPECT_TRUE(sent->m_info.m_infoHash == made.hash);
}

// A mail and a forward whose every text (addresses, subject, body, the
// package's name, the zone key and upload token the service handed out)
// holds markup, quotes and non-ASCII: the stand-in parses each envelope,
// decodes each field back as it was, and finds the package it carries whole.
TEST_F(TransferMessages, AMailWithMarkupInEveryFieldGoesOutWellFormedAndExact)
{
    const std::string nasty = "a&b<c>d\"e'f\xc3\xa9g";
    const std::wstring wideNasty = L"a&b<c>d\"e'f\u00e9g";
    zvtest::ScratchDir dir;
    // The package itself bears the difficult name, which therefore has to survive being written
    // into the package as well as into the XML.
    const zvtest::MadePackage made = zvtest::makePackageOf(dir / "src", wideNasty, {{L"a.txt", "abc"}});
    ASSERT_FALSE(made.packageFile.empty());
    boost::shared_ptr<ZVTorrentStatusService> record = fullRecord();
    record->m_hash = made.hash;
    record->m_zoneKey = nasty;
    record->m_pubToken = nasty;
    std::string hex = made.hash.shortHex();
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::pair<int, const char*> kinds[] = {{0, "/services/Publish"}, {7, "/services/FStart"}};
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.second);
        ZVEmailTransaction::Fields extra;
        // Built here and not by mailFor, because sender and body must hold the markup too. The
        // name /any/y lacks the .zelvo extension, so the file name comes from the package.
        const boost::shared_ptr<ZVEmailTransaction> mail(new ZVEmailTransaction(
            wideNasty, wideNasty, wideNasty, wideNasty, made.packageFile.wstring(), L"/any/y", true, false, extra));
        int mailCookie = 0;
        send(k.first, nullptr, mail, &mailCookie, record);
        ASSERT_TRUE(service.waitReceived(k.second, 1));
        const std::string line = service.received(k.second).at(0);
        EXPECT_EQ("[]", field(line, "checks")) << line;
        EXPECT_EQ("", field(line, "packageError")) << line;
        // What the stand-in read from the package itself.
        const std::string package = line.substr(std::min(line.size(), line.find("\"packageInfoHash\"")));
        // Found by decoding the package that was sent, so a match shows that it arrived whole and
        // not just that its elements are well-formed.
        EXPECT_EQ(hex, field(package, "packageInfoHash"));
        EXPECT_EQ(nasty, field(package, "packageName"));
        const std::string fields = line.substr(line.find("\"fields\""));
        EXPECT_EQ(nasty + ".zelvo", field(fields, "packageFileName"));
        for (const char* f : {"zoneKey", "publisherUploadToken"})
            EXPECT_EQ(nasty, field(fields, f)) << f;
        // A forward has the short form and sends none of these, so they are looked for in the
        // publish alone.
        if (k.first == 0) {
            for (const char* f : {"from", "to", "subject", "body", "packageName"})
                EXPECT_EQ(nasty, field(fields, f)) << f;
        }
        // Both events of the message, whatever the stand-in's bare answer made of them.
        ZVCoreMsg_destroy(next());
        ZVCoreMsg_destroy(next());
    }
}

TEST_F(TransferMessages, AMailWhosePackageCannotBeReadIsNotSent)
{
    zvtest::ScratchDir dir;
    int cookie = 0;
    int mailCookie = 0;
    // The scratch directory holds no such file, so the reading of the package fails before there
    // is a body to send.
    send(0, &cookie, mailFor(dir / "gone.zelvo", L"you@x"), &mailCookie);
    ZVCoreMsg* m = next();
    ASSERT_TRUE(m != nullptr);
    EXPECT_EQ(ZV_XMPP_TOKENFORTORRENT, m->type);
    EXPECT_EQ(&cookie, m->cookie);
    // The code itself is not fixed by the test, just that it is a failure and that the mail's
    // event repeats the same one.
    const int32_t code = m->value;
    EXPECT_NE(0, code);
    ZVCoreMsg_destroy(m);
    m = next();
    ASSERT_TRUE(m != nullptr);
    EXPECT_EQ(ZV_XMPP_PUBLISHMAILRESULT, m->type);
    EXPECT_EQ(&mailCookie, m->cookie);
    EXPECT_EQ(code, m->value);
    ZVCoreMsg_destroy(m);
    // A message that follows is sent: the first one never was.
    send(1, &cookie);
    ASSERT_TRUE(service.waitReceived("/services/DStart", 1));
    EXPECT_TRUE(service.received("/services/Publish").empty());
}

// No service address is set, so each call must be refused, and the refusal must bring back the
// caller's cookie. Otherwise a caller would wait for an answer that cannot come.
TEST(TransferMessageServices, EveryMessageWithoutAnAddressIsRefusedWithItsCookie)
{
    zvtest::RunningCi run;
    ASSERT_EQ(ZV_OK, run.result);
    ZVServices& sv = *run.ci->getServices();
    const boost::shared_ptr<ZVTorrentStatusService> r = fullRecord();
    const boost::shared_ptr<ZVEmailTransaction> none;
    const ZVTorrentHash h = testHash();
    // One cookie for each call, told apart by address. The index equals the subtype for the first
    // ten calls, which the checks at the end use.
    int c[16] = {};
    sv.publish(1, r, "p", 0, &c[0], "", none, nullptr, "");
    sv.downloadStarting(1, r, "p", 0, &c[1]);
    sv.downloadComplete(1, r, "p", 0, 5, &c[2]);
    sv.requestToken(1, r, "p", 0, &c[3]);
    sv.publishComplete(1, r, "p", 0, 5, &c[4]);
    sv.downloadCancel(1, r, "p", 0, 8000, "x", 1, &c[5]);
    sv.publishCancel(1, r, "p", 0, 8000, "x", 1, &c[6]);
    sv.forward(1, r, "p", 0, &c[7], none, nullptr);
    sv.downloadInProgress(1, r, std::vector<char>(), 0, 1, 1, &c[8], 4);
    sv.sDownloadStarting(1, r, "p", 0, &c[9]);
    sv.btDownloadStarting(1, h, "p", "i", "BT", &c[10], "", "");
    sv.btDownloadComplete(1, h, "p", "i", 1, nullptr, &c[11], "", 0);
    sv.btDownloadCancel(1, h, "p", "i", 1, 1, nullptr, &c[12], "", 0);
    // Reaches the general entry points with subtypes that the named calls above do not use: 12
    // here, and 3 for BitTorrent.
    sv.torrentMessage(12, 1, r, "p", 0, 0, "", 0, &c[13], "", none, nullptr, 0, "");
    sv.bitTorrentMessage(3, 1, h, "p", -1, -1, "", -1, -1, "", nullptr, &c[14], "", "", 0);
    // The transfer messages (subtypes 0 to 9) are refused for their
    // transfer, as a message that could not be sent; the others, and the
    // subtype that names no service, as a bare refusal.
    // The facade takes the transfer refusals itself, as it takes any answer
    // to a transfer message.
    std::vector<void*> cookies, transferCookies;
    std::vector<int> subtypes;
    // Watches the messages as the facade handles them, which happens while the loop below pumps.
    // The lambda holds references to locals, so it is taken out again before the test ends.
    run.ci->pump().setObserver([&](const char* handler, const ZVCoreMsg* m) {
        if (std::string(handler) != "handleXmppTokenForTorrent")
            return;
        EXPECT_EQ(ZV_ERR_NOSERVADDR, m->value);
        EXPECT_NE(std::string::npos, std::string(m->detail ? m->detail : "").find("Unknown service address"));
        transferCookies.push_back(m->cookie);
        subtypes.push_back(ZVCoreMsg_params<XMPPTokenForTorrentEventParams>(m)->type);
    });
    ZVCoreMsg* m = nullptr;
    // Ends once 200 ms pass without a message. A refusal outside the transfers has the error as
    // the type of its message, where a transfer refusal has it as the value.
    while (run.ci->getCoreMessageTimeout(&m, 200) != ZV_ERR_TIMEOUT && m) {
        if (m->type == ZV_ERR_NOSERVADDR)
            cookies.push_back(m->cookie);
        ZVCoreMsg_destroy(m);
    }
    run.ci->pump().setObserver(nullptr);
    // Asserted before the indexing below. The refusals must come in the order of the calls, each
    // with its own subtype.
    ASSERT_EQ(10u, transferCookies.size());
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(static_cast<void*>(&c[i]), transferCookies[i]) << i;
        EXPECT_EQ(i, subtypes[i]);
    }
    // The three named BitTorrent calls and the two general ones, cookies 10 to 14, again in the
    // order of the calls.
    ASSERT_EQ(5u, cookies.size());
    for (int i = 10; i < 15; ++i)
        EXPECT_EQ(static_cast<void*>(&c[i]), cookies[i - 10]) << i;
}

// A publish refused for want of its service's address reports the mail it
// carried as failed too, as a publish that could not be sent does: the
// sender's row fails instead of waiting at 0 % with nothing said.
TEST(TransferMessageServices, APublishWithoutAnAddressReportsItsMailFailed)
{
    zvtest::RunningCi run;
    ASSERT_EQ(ZV_OK, run.result);
    ZVServices& sv = *run.ci->getServices();
    zvtest::ScratchDir dir;
    int cookie = 0, mailCookie = 0;
    // The package file does not exist, yet the code expected below is that of the missing address:
    // the address is checked before the package matters.
    sv.publish(7, fullRecord(), "p", 0, &cookie, "", mailFor(dir / "a.zelvo", L"you@x"), &mailCookie, "");
    // Both start as false, so an event that does not come fails the test just as a wrong code
    // does.
    bool refused = false, mailFailed = false;
    run.ci->pump().setObserver([&](const char* handler, const ZVCoreMsg* m) {
        if (std::string(handler) == "handleXmppTokenForTorrent" && m->cookie == &cookie)
            refused = m->value == ZV_ERR_NOSERVADDR;
    });
    ZVCoreMsg* m = nullptr;
    while (run.ci->getCoreMessageTimeout(&m, 200) != ZV_ERR_TIMEOUT && m) {
        // The mail's event comes out of the loop, while the transfer's is seen by the observer. It
        // must name transfer 7, so that the right row is marked as failed.
        if (m->type == ZV_XMPP_PUBLISHMAILRESULT && m->cookie == &mailCookie)
            mailFailed = m->value == ZV_ERR_NOSERVADDR && m->torrent == 7;
        ZVCoreMsg_destroy(m);
    }
    // The observer refers to the locals of this test and must not outlive them.
    run.ci->pump().setObserver(nullptr);
    EXPECT_TRUE(refused);
    EXPECT_TRUE(mailFailed);
}

} // namespace ZV_UNIT_ID

#include <gtest/gtest.h>

#include "ZVExtensionManager.h"

#include <cstring>
#include <string>
#include <vector>

#include "ZVConnMan.h"
#include "ZVExtensionListener.h"
#include "ZVExtensionParser.h"
#include "ZVExtensionTestUtil.h"
#include "ZVPexListener.h"

namespace ZV_UNIT_ID {

using namespace zvtest;

namespace {

const char RESERVED_WITH_EXTENSIONS[8] = {0, 0, 0, 0, 0, 0x10, 0, 0};
const char RESERVED_WITHOUT[8] = {0, 0, 0, 0, 0, 0x0F, 0, 0x05};

// Records what the registry routes to one extension.
class RecordingExtension : public ZVExtensionListener {
public:
    explicit RecordingExtension(std::vector<std::string>* log) : m_log(log) {}
    void enabled(ZVExtensionConn*) override { m_log->push_back("enabled"); }
    void disabled(ZVExtensionConn*) override { m_log->push_back("disabled"); }
    ZVResult receivedMsg(ZVExtensionConn*, const char* payload, unsigned length) override
    {
        m_log->push_back("msg " + std::string(payload, length));
        return ZV_OK;
    }

private:
    std::vector<std::string>* m_log;
};

// The registry the engine builds: "ZV_pex" as 1 (the connection manager's
// start-up registers it), "ZV_livestream1" as 2.
struct Registry {
    Registry()
    {
        EXPECT_EQ(ZV_OK, ZVExtensionManager::initApp());
        EXPECT_EQ(ZV_OK, ZVConnMan::initApp());
        ZVExtensionManager::registerCallback("ZV_livestream1", new RecordingExtension(&live));
    }
    ~Registry() { ZVExtensionManager::endApp(); }
    std::vector<std::string> live;
};

ZVResult peerHandshake(RecordingExtensionConn& c, const std::string& bencoded)
{
    return c.manager.receivedMessage(0, bencoded.data(), static_cast<unsigned>(bencoded.size()));
}

} // namespace

// Our extended handshake is exactly these 69 bytes, sent once as
// extension id 0 when the second of the two triggers (the peer's reserved
// bit, our handshake out) arrives, in either order; a peer without the bit
// never gets one.
TEST(ZVExtensionManagerTest, ExtendedHandshakeIsTheDocumentedBytes)
{
    Registry reg;
    // "reqq" tells peers how many requests are queued before any is dropped:
    // transmission asks for at most that many a second.
    const std::string want = "d1:md14:ZV_livestream1i2e6:ZV_pexi1ee4:reqqi2048e1:v13:Zelvo 2.5.1.4e";
    ASSERT_EQ(69u, want.size());
    for (bool flagsFirst : {true, false}) {
        SCOPED_TRACE(flagsFirst ? "flags first" : "handshake first");
        RecordingExtensionConn c;
        if (flagsFirst)
            c.manager.receivedFlags(RESERVED_WITH_EXTENSIONS);
        else
            c.manager.sentMainHandshake();
        EXPECT_TRUE(c.sent.empty());
        if (flagsFirst)
            c.manager.sentMainHandshake();
        else
            c.manager.receivedFlags(RESERVED_WITH_EXTENSIONS);
        c.manager.sentMainHandshake();
        c.manager.receivedFlags(RESERVED_WITH_EXTENSIONS);
        ASSERT_EQ(1u, c.sent.size());
        EXPECT_EQ(0, c.sent[0].id);
        EXPECT_EQ(want, c.sent[0].payload);
    }
    RecordingExtensionConn plain;
    plain.manager.receivedFlags(RESERVED_WITHOUT);
    plain.manager.sentMainHandshake();
    EXPECT_TRUE(plain.sent.empty());
}

// The peer's "m" decides under which id our messages go: {"ZV_pex": 5} makes
// them go out as id 5 (and starts the first exchange); a later
// {"ZV_pex": 0} stops them and disables the extension. Names we do not know
// are still recorded.
TEST(ZVExtensionManagerTest, PeerIdsFrameOurMessages)
{
    Registry reg;
    RecordingPexConnMan connMan;
    RecordingExtensionConn c(&connMan);
    c.manager.receivedFlags(RESERVED_WITH_EXTENSIONS);
    EXPECT_FALSE(c.manager.sendExtension("ZV_pex", ZVByteRange(std::string("x"))));
    EXPECT_EQ(0u, c.manager.peerRequestQueue());

    ASSERT_EQ(ZV_OK, peerHandshake(c, "d1:md6:ZV_pexi5e14:ZV_livestream1i9e6:ut_pexi1ee4:reqqi250ee"));
    EXPECT_EQ(250u, c.manager.peerRequestQueue());
    EXPECT_EQ(1, connMan.firstExchanges);
    EXPECT_EQ(std::vector<std::string>({"enabled"}), reg.live);
    EXPECT_TRUE(c.manager.extensionAvailable("ut_pex"));
    EXPECT_FALSE(c.manager.extensionAvailable("lt_donthave"));
    EXPECT_TRUE(c.manager.sendExtension("ZV_pex", ZVByteRange(std::string("abc"))));
    ASSERT_EQ(1u, c.sent.size());
    EXPECT_EQ(5, c.sent[0].id);
    EXPECT_EQ("abc", c.sent[0].payload);
    const ZVBuf head = c.manager.header("ZV_livestream1", 10);
    EXPECT_EQ(std::string("\0\0\0\x0c\x14\x09", 6), std::string(head.data, head.length));

    // A later handshake applies on top; an id whose wire byte is 0 withdraws.
    ASSERT_EQ(ZV_OK, peerHandshake(c, "d1:md6:ZV_pexi0e14:ZV_livestream1i256eee"));
    EXPECT_EQ(std::vector<std::string>({"enabled", "disabled"}), reg.live);
    EXPECT_FALSE(c.manager.sendExtension("ZV_pex", ZVByteRange(std::string("abc"))));
    EXPECT_EQ(1u, c.sent.size());
    EXPECT_EQ(0u, c.manager.header("ZV_livestream1", 10).length);
    EXPECT_TRUE(c.manager.extensionAvailable("ut_pex"));
    EXPECT_EQ(250u, c.manager.peerRequestQueue()) << "a handshake without reqq keeps the one said before";

    // A failed send is reported to the caller.
    ASSERT_EQ(ZV_OK, peerHandshake(c, "d1:md6:ZV_pexi7eee"));
    c.sendResult = ZV_ERR_SOCKET_IS_CLOSED;
    EXPECT_FALSE(c.manager.sendExtension("ZV_pex", ZVByteRange(std::string("abc"))));
}

// A peer addresses us with our ids: ours reach their listeners, any other id
// closes the connection; so does a malformed handshake. Without a registry
// every message fails.
TEST(ZVExtensionManagerTest, RoutesMessagesByOurIds)
{
    {
        Registry reg;
        RecordingExtensionConn c;
        c.manager.receivedFlags(RESERVED_WITH_EXTENSIONS);
        EXPECT_EQ(ZV_OK, c.manager.receivedMessage(2, "live", 4));
        EXPECT_EQ(std::vector<std::string>({"msg live"}), reg.live);
        EXPECT_EQ(ZV_FAILURE, c.manager.receivedMessage(3, "x", 1));
        EXPECT_EQ(ZV_FAILURE, c.manager.receivedMessage(static_cast<char>(0x81), "x", 1));
        EXPECT_EQ(ZV_FAILURE, peerHandshake(c, "d1:md6:ZV_pex3:abcee"));
        // Without a connection manager an exchange is ignored.
        EXPECT_EQ(ZV_OK, c.manager.receivedMessage(1, "\0\0", 2));
        EXPECT_EQ(ZV_FAILURE, ZVExtensionManager::initApp());
    }
    RecordingExtensionConn c;
    c.manager.receivedFlags(RESERVED_WITH_EXTENSIONS);
    EXPECT_EQ(ZV_FAILURE, c.manager.receivedMessage(1, "\0\0", 2));
    c.manager.sentMainHandshake();
    EXPECT_TRUE(c.sent.empty());
    EXPECT_TRUE(ZVExtensionManager::extendedHandshake().empty());
}

// What the handshake parser takes and refuses: other top-level keys are
// skipped whatever their values; "m" must map names of 1 to 256 bytes to
// integers, and nothing may follow the dictionary.
TEST(ZVExtensionManagerTest, ParsesPeerHandshakes)
{
    const std::string name256(256, 'n'), name257(257, 'n');
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
        size_t entries;
    };
    const Case cases[] = {
        {"ours", "d1:md14:ZV_livestream1i2e6:ZV_pexi1ee1:v13:Zelvo 2.5.1.4e", true, 2},
        {"empty dictionary", "de", true, 0},
        {"no m, nested values skipped", "d1:ald1:ad1:bli1eeeee1:v3:abc6:yourip4:\x7f\x01\x01\x01" "e", true, 0},
        {"nested list of dictionaries before m", "d1:ald1:xi1eed1:yleee1:md6:ZV_pexi3eee", true, 1},
        {"empty m", "d1:mdee", true, 0},
        {"repeated name keeps the last", "d1:md6:ZV_pexi3e6:ZV_pexi4eee", true, 1},
        {"256-byte name", "d1:md256:" + name256 + "i1eee", true, 1},
        {"257-byte name", "d1:md257:" + name257 + "i1eee", false, 0},
        {"m entry with a string value", "d1:md6:ZV_pex1:5ee", false, 0},
        {"m entry with a dictionary value", "d1:md6:ZV_pexdeee", false, 0},
        {"m is a list", "d1:mli1eee", false, 0},
        {"m is an integer", "d1:mi1ee", false, 0},
        {"top level is a list", "li1ee", false, 0},
        {"top level is a string", "3:abc", false, 0},
        {"bytes after the dictionary", "d1:md6:ZV_pexi1eeex", false, 0},
        {"cut short", "d1:md6:ZV_pexi1e", false, 0},
        {"empty", "", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZVExtensionParser p;
        EXPECT_EQ(c.ok, p.parse(c.bytes.data(), static_cast<unsigned>(c.bytes.size())));
        if (c.ok) {
            EXPECT_EQ(c.entries, p.extensions().size());
        }
    }
    ZVExtensionParser p;
    const std::string last = "d1:md6:ZV_pexi3e6:ZV_pexi4294967300eee";
    ASSERT_TRUE(p.parse(last.data(), static_cast<unsigned>(last.size())));
    EXPECT_EQ(4u, p.extensions().at("ZV_pex")) << "low 32 bits of the last value";
}

// The peer's "reqq" caps the requests we keep at it: only a positive integer
// at the top level counts.
TEST(ZVExtensionManagerTest, ReadsThePeersRequestQueue)
{
    const struct {
        const char* bytes;
        uint32_t want;
    } cases[] = {
        {"d1:md6:ZV_pexi1ee4:reqqi2000e1:v3:abce", 2000},
        {"d4:reqqi1ee", 1},
        {"d4:reqqi0ee", 0},
        {"d4:reqqi-5ee", 0},
        {"d4:reqqi99999999999ee", 0xFFFFFFFFu},
        {"d4:reqq3:abce", 0},
        {"d4:reqqli1eee", 0},
        {"d1:ad4:reqqi7eee", 0},    // not at the top level
        {"d1:md4:reqqi5eee", 0},    // an extension of that name
        {"d4:reqqi3e4:reqqi9ee", 9},
        {"d4:reqr" "i3ee", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        ZVExtensionParser p;
        ASSERT_TRUE(p.parse(c.bytes, static_cast<unsigned>(strlen(c.bytes))));
        EXPECT_EQ(c.want, p.requestQueue());
    }
}

}  // namespace ZV_UNIT_ID

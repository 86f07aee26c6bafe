/*
 * Checks the JSON status document in two independent ways. reference() builds the expected text
 * from a value tree and is compared byte for byte with the output of ZVServerGoodies_render, for
 * random states; jq then parses the rendered text, so the same mistake in both builders would
 * still show. The proxy text that goes into such a document has a test of its own. A member added
 * to or moved in the document has to change in reference() and in the list of keys as well.
 */
#include "ZVServerGoodies.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ZVJsonResponse.h"
#include "ZVProxySettings.h"
#include "ZVTestCommand.h"

namespace ZV_UNIT_ID {

namespace {

// The document as the JSON builder lays it out from a tree of values: what
// the direct writer must match byte for byte.
std::string reference(const ZVGoodiesState& s, uint64_t timestamp)
{
    // Sums of many rates can pass 32 bits, so all totals are 64 bits wide.
    uint64_t totalUp = 0, totalDown = 0, totalCdn = 0, totalPending = 0;
    ZVJsonResponse::ArrayValue torrents("torrent");
    for (const ZVGoodiesTorrent& t : s.torrents) {
        ZVJsonResponse::ObjectValue o;
        o.addString("infohash", t.infohash);
        o.addInt("numPendingConns", t.numPendingConns);
        // Added outside the metainfo block, so a transfer still without metainfo counts here,
        // while the rate totals leave it out.
        totalPending += t.numPendingConns;
        o.addBool("hasMetaInfo", t.hasMetaInfo);
        // An empty error leaves the member out altogether instead of writing an empty string.
        if (!t.error.empty())
            o.addString("error", t.error);
        if (t.hasMetaInfo) {
            o.addString("name", t.name);
            o.addInt("downloaded", t.downloaded);
            o.addInt("size", t.size);
            // Pieces held are the share of bytes held, rounded up: 101 of 1000 bytes in 10 pieces
            // is (1010 + 999) / 1000 = 2. The product is taken in 128 bits because it can pass 64,
            // and a size of 0 must not reach the division.
            o.addInt("pieces", t.size == 0 ? 0
                                            : static_cast<uint64_t>(
                                                  (static_cast<unsigned __int128>(t.downloaded) * t.totalPieces +
                                                   t.size - 1) / t.size));
            o.addInt("totalPieces", t.totalPieces);
            o.addInt("availablePieces", t.availablePieces);
            o.addBool("noP2P", t.noP2P);
            o.addBool("background", t.background);
            ZVJsonResponse::ArrayValue peers("peer");
            uint64_t up = 0, down = 0;
            for (const ZVGoodiesPeer& p : t.peers) {
                ZVJsonResponse::ObjectValue q;
                q.addString("pid", p.pid);
                q.addString("ip", p.ip);
                q.addString("protocolType", std::string(p.protocolType));
                q.addInt("upRate", p.upRate);
                q.addInt("downRate", p.downRate);
                q.addInt("have", p.have);
                q.addBool("interested", p.interested);
                q.addBool("peerInterested", p.peerInterested);
                q.addBool("choked", p.choked);
                q.addBool("peerChoked", p.peerChoked);
                peers.addValue(q);
                up += p.upRate;
                down += p.downRate;
            }
            o.addArray("peers", peers);
            o.addInt("upRate", up);
            o.addInt("downRate", down);
            o.addInt("cdnRate", t.cdnRate);
            totalUp += up;
            totalDown += down;
            totalCdn += t.cdnRate;
        }
        torrents.addValue(o);
    }
    // The order of these calls is the order of the members in the text, so it matters as much as
    // the values.
    ZVJsonResponse::ObjectValue state;
    state.addArray("torrents", torrents);
    state.addInt("totalUp", totalUp);
    state.addInt("totalDown", totalDown);
    state.addInt("totalCdn", totalCdn);
    state.addInt("totalPendingConns", totalPending);
    state.addInt("timestamp", timestamp);
    state.addBool("noSp", s.noSp);
    state.addInt("announceRate", 0);
    state.addInt("totalAnnounces", 0);
    // Fixed text that has to equal what the renderer writes; a change there needs the same change
    // here.
    state.addString("version", std::string("2.5.1.4"));
    state.addString("buildID", std::string("MG 36944"));
    state.addString("proxySettings", s.proxySettings);
    state.addString("firewalled", s.firewalled);
    state.addString("stunStatus", s.stunStatus);
    state.addString("stuntStatus", s.stuntStatus);
    ZVJsonResponse doc("");
    doc.root.addObject("state", state);
    return doc.json();
}

// The default timestamp is a constant, so tests that do not care about the time get the same
// document on every run.
std::string render(const ZVGoodiesState& s, uint64_t timestamp = 1797496062194584ull)
{
    // The buffer is copied by its length, so nothing depends on a terminating zero.
    const std::vector<char> v = ZVServerGoodies_render(s, timestamp);
    return std::string(v.begin(), v.end());
}

std::string jq(const std::string& filter, const std::string& doc)
{
    // The filter stands in single quotes for the shell and so cannot contain one itself; the
    // double quotes of JSON are fine.
    const zvtest::CommandResult r = zvtest::runCommand("jq -c '" + filter + "'", doc);
    EXPECT_EQ(0, r.exitCode) << "jq must be installed; " << doc.substr(0, 300);
    // Drops the newline jq ends with, so "3\n" becomes "3". If the output is empty, npos + 1 wraps
    // to 0 and the result is an empty string.
    return r.out.substr(0, r.out.find_last_not_of('\n') + 1);
}

std::string randomText(std::mt19937& rng)
{
    // Markup, quotes, control bytes, UTF-8 and the two line separators.
    static const char* const parts[] = {"a", "Z", "<img src=x>", "\"", "\\", "\n", "\t", "\x01", "\x1f", "\xC3\xA9",
                                        "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x82\xAC", "/", " ", "'"};
    std::string out;
    // Joins 0 to 11 parts. Multi-byte characters are whole entries, so the text is always valid
    // UTF-8, and an empty result is possible for every text field.
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i)
        out += parts[rng() % (sizeof(parts) / sizeof(parts[0]))];
    return out;
}

ZVGoodiesState randomState(std::mt19937& rng)
{
    ZVGoodiesState s;
    s.torrents.resize(rng() % 5);
    for (ZVGoodiesTorrent& t : s.torrents) {
        t.infohash = randomText(rng);
        t.numPendingConns = rng() % 4;
        t.hasMetaInfo = rng() % 4 != 0;
        if (rng() % 3 == 0)
            t.error = randomText(rng);
        // Set even without metainfo, so the comparison also proves that the writer leaves the name
        // out in that case.
        t.name = randomText(rng);
        // The cast comes before the shift, or the upper bits of the 32-bit random number would be
        // lost. About a third of the sizes are 0, to reach the branch that avoids the division.
        t.size = rng() % 3 == 0 ? 0 : (static_cast<uint64_t>(rng()) << 20) + rng();
        // All, half, a third or a quarter of the size, so never more bytes than the transfer has.
        t.downloaded = t.size == 0 ? 0 : t.size / (1 + rng() % 4);
        t.totalPieces = rng() % 100000;
        t.availablePieces = rng() % 100000;
        t.noP2P = rng() % 2;
        t.background = rng() % 2;
        t.cdnRate = rng();
        t.peers.resize(rng() % 4);
        for (ZVGoodiesPeer& p : t.peers) {
            p.pid = randomText(rng);
            p.ip = randomText(rng);
            p.protocolType = rng() % 2 ? "TCP" : "PseudoTCP";
            p.upRate = rng();
            p.downRate = rng();
            p.have = rng();
            p.interested = rng() % 2;
            p.peerInterested = rng() % 2;
            p.choked = rng() % 2;
            p.peerChoked = rng() % 2;
        }
    }
    s.noSp = rng() % 2;
    s.proxySettings = randomText(rng);
    return s;
}

}  // namespace

// The document is written straight into one buffer for speed; it must be
// exactly what the JSON builder makes of the same values, and what jq reads
// back, for states with every kind of text in them.
TEST(ZVServerGoodiesTest, DocumentMatchesTheJsonBuilderByteForByte)
{
    std::mt19937 rng(20261217);
    ZVGoodiesState empty;
    // A state with no transfers checks the empty array and the plain members before random data
    // comes in.
    EXPECT_EQ(reference(empty, 5), render(empty, 5));
    for (int i = 0; i < 60; ++i) {
        const ZVGoodiesState s = randomState(rng);
        // Stops at the first difference; the seed is fixed, so the number in the message leads
        // back to the same state on the next run.
        ASSERT_EQ(reference(s, 77), render(s, 77)) << "state " << i;
        // Each jq call starts a process, so only the first eight states go through it.
        if (i < 8 && !s.torrents.empty()) {
            EXPECT_EQ(jq(".state.torrents | length", render(s)), std::to_string(s.torrents.size()));
        }
    }
}

// Totals that pass 32 bits, the held-pieces rounding, a transfer without
// metainfo and an empty array, read back through jq.
TEST(ZVServerGoodiesTest, CountsAndTotalsAsJqReadsThem)
{
    ZVGoodiesState s;
    s.torrents.resize(3);
    ZVGoodiesTorrent& a = s.torrents[0];
    a.hasMetaInfo = true;
    a.size = 1000;
    a.downloaded = 101;
    a.totalPieces = 10;
    a.peers.resize(3);
    for (ZVGoodiesPeer& p : a.peers) {
        // Three peers at 4294967295 add up to 12884901885, and three at 2147483648 to 6442450944.
        // Both would wrap in 32 bits.
        p.upRate = 0xFFFFFFFFu;
        p.downRate = 0x80000000u;
    }
    ZVGoodiesTorrent& b = s.torrents[1];
    b.hasMetaInfo = true;
    b.size = 1ull << 42;  // a piece count times the bytes held needs more than 64 bits
    b.downloaded = (1ull << 42) - 1;
    b.totalPieces = 1ull << 24;
    b.numPendingConns = 2;
    ZVGoodiesTorrent& c = s.torrents[2];
    c.infohash = "FF";
    c.numPendingConns = 1;
    c.hasMetaInfo = false;
    c.name = "never shown";
    const std::string doc = render(s);
    EXPECT_EQ("2", jq(".state.torrents[0].pieces", doc));
    EXPECT_EQ("12884901885", jq(".state.torrents[0].upRate", doc));
    EXPECT_EQ("12884901885", jq(".state.totalUp", doc));
    EXPECT_EQ("6442450944", jq(".state.totalDown", doc));
    // One byte is missing, yet rounding up gives all 2^24 pieces. The product on the way is close
    // to 2^66.
    EXPECT_EQ("16777216", jq(".state.torrents[1].pieces", doc));
    EXPECT_EQ("[]", jq(".state.torrents[1].peers", doc));
    // Uses keys_unsorted because keys would sort the names and hide their order. The three names
    // also show that neither the name set above nor an empty error is written.
    EXPECT_EQ("[\"infohash\",\"numPendingConns\",\"hasMetaInfo\"]", jq(".state.torrents[2] | keys_unsorted", doc));
    // 0 + 2 + 1, so the transfer without metainfo is included.
    EXPECT_EQ("3", jq(".state.totalPendingConns", doc));
    EXPECT_EQ("[\"torrents\",\"totalUp\",\"totalDown\",\"totalCdn\",\"totalPendingConns\",\"timestamp\",\"noSp\","
              "\"announceRate\",\"totalAnnounces\",\"version\",\"buildID\",\"proxySettings\",\"firewalled\","
              "\"stunStatus\",\"stuntStatus\"]",
              jq(".state | keys_unsorted", doc));
    ZVGoodiesState zero;
    zero.torrents.resize(1);
    zero.torrents[0].hasMetaInfo = true;
    zero.torrents[0].totalPieces = 4;
    // Four pieces but a size of 0: the count has to be 0 and not a division by zero.
    EXPECT_EQ("0", jq(".state.torrents[0].pieces", render(zero)));
}

// The proxy as the document names it: never its password.
TEST(ZVServerGoodiesTest, ProxyTextNeverShowsThePassword)
{
    struct Case {
        const char* host;
        uint16_t port;
        const char* user;
        const char* password;
        const char* text;
    };
    // The @ appears as soon as either a user or a password is set, so a password alone shows as a
    // bare @ in front of the host. Without a host the text is empty, whatever else is filled in.
    const Case cases[] = {
        {"proxy.example", 8080, "", "", "proxy.example:8080"},
        {"proxy.example", 8080, "ann", "s3cret", "ann@proxy.example:8080"},
        {"proxy.example", 3128, "", "s3cret", "@proxy.example:3128"},
        {"proxy.example", 3128, "ann", "", "ann@proxy.example:3128"},
        {"", 8080, "ann", "s3cret", ""},
    };
    for (const Case& c : cases) {
        const ZVProxySettings p(c.host, c.port, c.user, c.password);
        EXPECT_EQ(c.text, ZVServerGoodies_proxyText(&p)) << c.host << " " << c.user;
    }
    // A null pointer has its own text, distinct from the empty text of settings without a host.
    EXPECT_EQ("No proxy", ZVServerGoodies_proxyText(nullptr));
}

}  // namespace ZV_UNIT_ID

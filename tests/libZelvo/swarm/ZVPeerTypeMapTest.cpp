/*
 * Checks a map from peer kinds to 64-bit byte counters: sums over families of kinds, adding one
 * map to another, and the XML form it is saved in and loaded from. Reading is not always passive
 * here: the sums insert zero entries for kinds they look at, while getVal and hasType leave the
 * map alone. Saving writes bare entry elements with no root, so the tests wrap them in an element
 * before parsing and pass that element to loadXml, which replaces what the map held.
 */
#include <gtest/gtest.h>

#include <boost/shared_ptr.hpp>
#include <sstream>
#include <string>

#include "ZVPeerType.h"
#include "ZVPeerTypeMap.h"
#include "ZVStanza.h"

namespace ZV_UNIT_ID {

TEST(ZVPeerTypeMapTest, SumsByFamilyAndCreatesTheKindsItSums)
{
    ZVPeerTypeMap m;
    m[ZVPeerType::tcpOpen] = 10;
    m[ZVPeerType::peerHttpLive] = 5;
    EXPECT_EQ(15u, m.total());
    EXPECT_EQ(10u, m.tcpBytes());
    EXPECT_EQ(0u, m.udpBytes());
    EXPECT_EQ(5u, m.httpBytes());
    // After the sums the map holds nine kinds, though only two were set: the other seven are zeros
    // the sums inserted. Kinds 2 and 3 are in none of these sums and stay absent.
    const unsigned int want[] = {1, 4, 5, 6, 7, 8, 9, 10, 11};
    // Stops the test on a wrong size, so the loop cannot index past the nine values in want.
    ASSERT_EQ(9u, m.size());
    size_t i = 0;
    for (ZVPeerTypeMap::const_iterator it = m.begin(); it != m.end(); ++it, ++i)
        EXPECT_EQ(want[i], (unsigned int)it->first);
    EXPECT_FALSE(m.hasType(ZVPeerType::sp));
    EXPECT_EQ(0u, m.getVal(ZVPeerType::sp));
    EXPECT_FALSE(m.hasType(ZVPeerType::sp)); // getVal creates nothing
}

TEST(ZVPeerTypeMapTest, AddingMapsAddsCountersOfTheSameKind)
{
    ZVPeerTypeMap a, b;
    a[ZVPeerType::sp] = 100;
    a[ZVPeerType::udpTimed] = 1;
    b[ZVPeerType::sp] = 23;
    b[ZVPeerType::dsp] = 7;
    // Kind sp is in both maps and becomes 100 + 23 = 123; dsp is only in b and gets created in a;
    // udpTimed is only in a and keeps its 1.
    a += b;
    EXPECT_EQ(123u, a.getVal(ZVPeerType::sp));
    EXPECT_EQ(7u, a.getVal(ZVPeerType::dsp));
    EXPECT_EQ(1u, a.getVal(ZVPeerType::udpTimed));
}

TEST(ZVPeerTypeMapTest, SavesOneLinePerEntryInKindOrder)
{
    ZVPeerTypeMap m;
    std::stringstream empty;
    m.saveXml(empty, 8);
    EXPECT_EQ("", empty.str());

    m[ZVPeerType::peerHttp] = 1024;
    // Set second but saved first, since output follows the kind number, 1 before 5. The count is
    // the largest 64-bit value, so a signed conversion would show.
    m[ZVPeerType::tcpOpen] = 18446744073709551615ull;
    std::stringstream out;
    m.saveXml(out, 8);
    EXPECT_EQ("        <entry> <type>1</type> <count>18446744073709551615</count> </entry>\n"
              "        <entry> <type>5</type> <count>1024</count> </entry>\n",
              out.str());

    std::stringstream flat;
    // A negative indent drops both the leading blanks and the newlines.
    m.saveXml(flat, -1);
    EXPECT_EQ("<entry> <type>1</type> <count>18446744073709551615</count> </entry>"
              "<entry> <type>5</type> <count>1024</count> </entry>",
              flat.str());

    std::stringstream deep;
    ZVPeerTypeMap one;
    one[ZVPeerType::sp] = 2;
    // The indent is capped: 200 is asked for and 64 blanks come out.
    one.saveXml(deep, 200);
    EXPECT_EQ(std::string(64, ' ') + "<entry> <type>2</type> <count>2</count> </entry>\n", deep.str());
}

namespace {
boost::shared_ptr<ZVStanza> parse(const std::string& xml)
{
    boost::shared_ptr<ZVStanza> root = ZVStanza::loadXMLSingle(xml.c_str(), false);
    // EXPECT, because ASSERT cannot be used in a function that returns a value; a null root still
    // reaches the caller.
    EXPECT_TRUE(root) << xml;
    return root;
}
} // namespace

TEST(ZVPeerTypeMapTest, SavedFormReadsBack)
{
    ZVPeerTypeMap m;
    m[ZVPeerType::tcpDependent] = 99;
    m[(ZVPeerType)4000000000u] = 1; // unknown kinds survive too
    // A zero count is saved as well. Only hasType can tell it from a missing entry, as getVal
    // gives 0 for both.
    m[ZVPeerType::none] = 0;
    std::stringstream out;
    out << "<RawBytes>\n";
    m.saveXml(out, 8);
    out << "</RawBytes>\n";
    boost::shared_ptr<ZVStanza> root = parse(out.str());
    ASSERT_TRUE(root);
    ZVPeerTypeMap back;
    back.loadXml(root.get());
    EXPECT_EQ(m.size(), back.size());
    EXPECT_EQ(99u, back.getVal(ZVPeerType::tcpDependent));
    EXPECT_EQ(1u, back.getVal((ZVPeerType)4000000000u));
    EXPECT_TRUE(back.hasType(ZVPeerType::none));
}

TEST(ZVPeerTypeMapTest, LoadTakesWellFormedEntriesAndSkipsTheRest)
{
    struct Case {
        const char* name;
        const char* entries;
        unsigned int type; // kind expected to be set, or 999 for none
        uint64_t count;
    };
    // The type must be a number with nothing but blanks around it, while the count may have text
    // after its digits. Values one above the 32-bit type or 64-bit count limit drop the entry
    // instead of wrapping to 0.
    const Case cases[] = {
        {"blanks around the type, text after the count", "<entry><type> 7 </type><count>42 bytes</count></entry>", 7, 42},
        {"tag case ignored", "<ENTRY><Type>3</Type><COUNT>5</COUNT></ENTRY>", 3, 5},
        {"letter after the type digits", "<entry><type>7x</type><count>42</count></entry>", 999, 0},
        {"count starting with a letter", "<entry><type>7</type><count>x42</count></entry>", 999, 0},
        {"negative count", "<entry><type>7</type><count>-42</count></entry>", 999, 0},
        {"missing count", "<entry><type>7</type></entry>", 999, 0},
        {"empty type", "<entry><type></type><count>4</count></entry>", 999, 0},
        {"type too large", "<entry><type>4294967296</type><count>4</count></entry>", 999, 0},
        {"count too large", "<entry><type>1</type><count>18446744073709551616</count></entry>", 999, 0},
        {"largest values", "<entry><type>4294967295</type><count>18446744073709551615</count></entry>", 4294967295u,
         18446744073709551615ull},
        {"unrecognised child", "<item><type>1</type><count>4</count></item>", 999, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::shared_ptr<ZVStanza> root = parse(std::string("<ValidBytes>") + c.entries + "</ValidBytes>");
        ASSERT_TRUE(root);
        ZVPeerTypeMap m;
        m[ZVPeerType::sp] = 1; // loading empties the map first
        m.loadXml(root.get());
        if (c.type == 999) {
            EXPECT_EQ(0u, m.size());
        } else {
            ASSERT_EQ(1u, m.size());
            EXPECT_EQ(c.count, m.getVal((ZVPeerType)c.type));
        }
    }
}

TEST(ZVPeerTypeMapTest, LaterEntryOfAKindWinsAndEmptyOrAbsentElementEmpties)
{
    // Loading assigns, unlike +=: counts 1 and 9 for kind 2 give 9, not 10.
    boost::shared_ptr<ZVStanza> root = parse("<m><entry><type>2</type><count>1</count></entry>"
                                             "<entry><type>2</type><count>9</count></entry></m>");
    ZVPeerTypeMap m;
    m.loadXml(root.get());
    EXPECT_EQ(9u, m.getVal(ZVPeerType::sp));

    boost::shared_ptr<ZVStanza> bare = parse("<m/>");
    m.loadXml(bare.get());
    EXPECT_EQ(0u, m.size());
    // Refilled so that the null load has an entry to remove.
    m[ZVPeerType::sp] = 3;
    m.loadXml(nullptr);
    EXPECT_EQ(0u, m.size());
}

}  // namespace ZV_UNIT_ID

/*
 * Holds the result codes and ZVResult_name to each other from several sides. Hand-written tables
 * fix chosen numbers and names, a walk over the ZV_RESULT_CODES list covers each listed code, and
 * a last table covers numbers that have no name of their own. Adding or renumbering a code can
 * therefore fail here even when the enum and its names still agree.
 */
#include "ZVResult.h"

#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace ZV_UNIT_ID {

namespace {

// The code is a plain int32_t, so a row can also hold a number that no enumerator has; the tests
// cast it to ZVResult for the call.
struct ZVResultNameCase {
    int32_t code;
    const char* name;
};

} // namespace

TEST(ZVResultTest, NamedCodesGiveTheirNames)
{
    // The codes are written as numbers, not as enumerators, so a renumbered code fails here
    // instead of changing both sides together.
    const ZVResultNameCase cases[] = {
        {1, "ZV_OK"},
        {-1, "ZV_FAILURE"},
        {-2, "ZV_CANCELED"},
        {-10, "ZV_ERR_INVALID_IP"},
        {-275, "ZV_ERR_INVALID_BLOCK"},
        {-360, "ZV_ERR_TIMEOUT"},
        {-430, "ZV_ERR_TORRENT_EXPIRED"},
        {-431, "ZV_ERR_TORRENT_EXPIRED_2"},
        {-10110, "ZV_ERR_TRACKER"},
        {-10111, "ZV_WARN_TRACKER"},
        {-10330, "ZV_ERR_ZVCI_STOPPED"},
        {-10430, "ZV_FILE_INFO_MISSING"},
        {-10450, "ZV_RENAME_FAILURE"},
        {-10460, "ZV_CERT_FAILED"},
        {-10470, "ZV_ERR_CONTENT_LENGTH"},
        {-10480, "ZV_ERR_DUPLICATE_PATH"},
        {-10999, "ZV_MSG_NOMSG"},
        {10010, "ZV_MSG_DOWNLOAD_PERCENT"},
        {10135, "ZV_XMPP_PITRAIL"},
        {10350, "ZV_ERR_EXPIRED"},
        {10351, "ZV_ERR_EXPIREDONTIME"},
        {10370, "ZV_ERR_BAD_DATA"},
        {10410, "ZV_ERR_DUPLICATE_FILE"},
        {10430, "ZV_ERR_NETPROXY"},
        {10431, "ZV_PROXYERR_AUTHTYPE"},
        {10432, "ZV_PROXYERR_GENERIC"},
        {10433, "ZV_PROXYERR_MISCONFIGURED"},
        {10471, "ZV_XMPP_RSS_TEST_RESULT"},
        {10472, "ZV_XMPP_RSS_NEW_ZELVO"},
        {10610, "ZV_ERR_ZONE_INVALIDTOKEN"},
        {10670, "ZV_ERR_ZONE_NEEDSAUTH"},
        {10710, "ZV_ERR_INVALIDPUBLISHOPTION"},
        {10740, "ZV_MSG_SPSTART_RESULT"},
    };
    for (const ZVResultNameCase& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(c.name, ZVResult_name(static_cast<ZVResult>(c.code)));
    }
}

TEST(ZVResultTest, EnumeratorsHaveTheirFixedValues)
{
    // Values cross every boundary (events, stored records, service faults).
    EXPECT_EQ(1, ZV_OK);
    EXPECT_EQ(-1, ZV_FAILURE);
    EXPECT_EQ(-80, ZV_ERR_WOULD_BLOCK);
    EXPECT_EQ(-360, ZV_ERR_TIMEOUT);
    EXPECT_EQ(-10230, ZV_ERR_WRONG_KEY);
    EXPECT_EQ(-10999, ZV_MSG_NOMSG);
    EXPECT_EQ(10370, ZV_ERR_BAD_DATA);
    EXPECT_EQ(10590, ZV_MORE_DATA);
    EXPECT_EQ(10730, ZV_FILE_CREATED);
    EXPECT_EQ(4u, sizeof(ZVResult));
    EXPECT_LT(static_cast<ZVResult>(-1), 0) << "ZVResult must be signed";
}

TEST(ZVResultTest, EveryNameIsItsOwnEnumeratorAndUnique)
{
    // A table, not one assertion per code: hundreds of expanded assertions
    // in one function take minutes to compile under the sanitizers.
    struct Entry { const char* name; ZVResult code; };
// For ZV_OK this gives {"ZV_OK", ZV_OK}: the spelling and the enumerator come from the same word,
// so they cannot drift apart. The value argument is not used.
#define ZV_RESULT_CHECK_ENTRY(name, value) {#name, name},
    static const Entry entries[] = { ZV_RESULT_CODES(ZV_RESULT_CHECK_ENTRY) };
#undef ZV_RESULT_CHECK_ENTRY
    std::set<std::string> names;
    std::set<int32_t> values;
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.name);
        EXPECT_STREQ(e.name, ZVResult_name(e.code));
        // insert gives false in second when the element is already there, so a repeated name, or
        // below a repeated number, fails at its second entry.
        EXPECT_TRUE(names.insert(e.name).second);
        EXPECT_TRUE(values.insert(e.code).second) << e.code;
    }
    // The number of listed codes is fixed, so this must be changed along with the list when a code
    // is added or removed.
    EXPECT_EQ(173u, sizeof(entries) / sizeof(entries[0]));
    // 30000 to 40000, both ends included, is the range that ZVResult_name answers with the user
    // message, so no listed code may lie in it.
    for (int32_t v : values)
        EXPECT_FALSE(v >= 30000 && v <= 40000) << v;
    // Zero is no code either; success is 1, and the next test expects 0 to be unknown.
    EXPECT_EQ(0u, values.count(0));
}

TEST(ZVResultTest, UserRangeAndUnknownCodes)
{
    // The rows sit on both sides of each border: 30000 and 40000 are still user codes, 29999 and
    // 40001 are not. INT32_MIN and INT32_MAX check that the ends of the type also get the unknown
    // text.
    const ZVResultNameCase cases[] = {
        {30000, "<User defined message>"},
        {35000, "<User defined message>"},
        {40000, "<User defined message>"},
        {29999, "<Unknown ZVResult>"},
        {40001, "<Unknown ZVResult>"},
        {0, "<Unknown ZVResult>"},
        {-3, "<Unknown ZVResult>"},
        {2, "<Unknown ZVResult>"},
        {10001, "<Unknown ZVResult>"},
        // Gaps inside the runs are not codes.
        {-150, "<Unknown ZVResult>"},
        {-310, "<Unknown ZVResult>"},
        {-10400, "<Unknown ZVResult>"}, // the package key check returns it unnamed
        {10190, "<Unknown ZVResult>"},
        {10560, "<Unknown ZVResult>"},
        {INT32_MIN, "<Unknown ZVResult>"},
        {INT32_MAX, "<Unknown ZVResult>"},
    };
    for (const ZVResultNameCase& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(c.name, ZVResult_name(static_cast<ZVResult>(c.code)));
    }
}

}  // namespace ZV_UNIT_ID

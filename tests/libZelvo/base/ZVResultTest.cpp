/*
 * Pins the numeric values of the ZVResult codes and the text ZVResult_name returns for them. Tests
 * feed rows of number and expected text through the lookup, from a short sample, from a full
 * hand-written table and from a list of values that have no code. The full table is also compared
 * with the entries that ZV_RESULT_CODES expands to, so a code added, dropped, renamed or
 * renumbered on one side only makes a test fail. A new code therefore needs a header entry, a
 * table row and a higher count in both size checks.
 */
#include "ZVResult.h"

#include <cstring>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace ZV_UNIT_ID {

namespace {

// One lookup and its expected answer. The code is a plain int32_t, not a ZVResult, so rows can
// also hold numbers that no enumerator has, such as 29999 or INT32_MIN.
struct ZVResultNameCase {
    int32_t code;
    const char* name;
};

} // namespace

// Goes from number to text for a sample of codes. The sign belongs to the code: -10430 is
// ZV_FILE_INFO_MISSING while 10430 is ZV_ERR_NETPROXY. Nor does the sign separate errors from
// other results, as ZV_ERR_TIMEOUT is -360 and ZV_ERR_EXPIRED is 10350.
TEST(ZVResultTest, NamedCodesGiveTheirNames)
{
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

// Goes the other way from the lookup tests, from enumerator to number. Code that uses an
// enumerator still compiles after its value changes, but data that holds the old number would then
// be read as another result or as none.
TEST(ZVResultTest, EnumeratorsHaveTheirFixedValues)
{
    // Values cross every boundary (events, stored records, service faults).
    EXPECT_EQ(1, ZV_OK);
    // ZV_OK and ZV_FAILURE are both nonzero, so a bare truth test on a result cannot tell them
    // apart; it has to be compared with a code.
    EXPECT_EQ(-1, ZV_FAILURE);
    EXPECT_EQ(-80, ZV_ERR_WOULD_BLOCK);
    EXPECT_EQ(-360, ZV_ERR_TIMEOUT);
    EXPECT_EQ(-10230, ZV_ERR_WRONG_KEY);
    EXPECT_EQ(-10999, ZV_MSG_NOMSG);
    EXPECT_EQ(10370, ZV_ERR_BAD_DATA);
    EXPECT_EQ(10590, ZV_MORE_DATA);
    EXPECT_EQ(10730, ZV_FILE_CREATED);
    EXPECT_EQ(4u, sizeof(ZVResult));
    // With an unsigned underlying type the cast of -1 would compare as 4294967295 and this would
    // fail, as would a caller's test for a negative result.
    EXPECT_LT(static_cast<ZVResult>(-1), 0) << "ZVResult must be signed";
}

// The system's whole table of named codes, written out apart from the
// header's list (whose every entry the switch in ZVResult_name repeats, so
// checking one against the other proves nothing).
const ZVResultNameCase ALL_NAMED[] = {
    {1, "ZV_OK"}, {-1, "ZV_FAILURE"}, {-2, "ZV_CANCELED"}, {-10, "ZV_ERR_INVALID_IP"}, {-20, "ZV_ERR_IN_PROGRESS"},
    {-30, "ZV_ERR_CONNECT_TIMEOUT"}, {-40, "ZV_ERR_CONNECTION_FAILED"}, {-50, "ZV_ERR_BUFFER_TOO_SMALL"},
    {-60, "ZV_ERR_FLUSHING_BUFFER"}, {-70, "ZV_ERR_FLUSH_INCOMPLETE"}, {-80, "ZV_ERR_WOULD_BLOCK"},
    {-90, "ZV_ERR_IO_TIMEOUT"}, {-100, "ZV_ERR_NOT_CONNECTED"}, {-110, "ZV_ERR_ALREADY_CONNECTED"},
    {-120, "ZV_ERR_SOCKET_IS_CLOSED"}, {-130, "ZV_ERR_HOST_NOT_FOUND"}, {-140, "ZV_ERR_INVALID_URL"},
    {-170, "ZV_ERR_PARSING_CONTENT"}, {-180, "ZV_ERR_METAINFO_VERSION"}, {-190, "ZV_ERR_TRACKER_FAILURE"},
    {-200, "ZV_ERR_IO_ERROR"}, {-210, "ZV_ERR_EMPTY_FILE"}, {-240, "ZV_ERR_PIECE_HASH"},
    {-250, "ZV_ERR_EOF_EXCEEDED"}, {-260, "ZV_ERR_ALREADY_HAVE_BLOCK"}, {-270, "ZV_ERR_MISSING_BLOCK"},
    {-275, "ZV_ERR_INVALID_BLOCK"}, {-280, "ZV_ERR_PIECE_SIZE_TOO_SMALL"}, {-290, "ZV_ERR_ABORTED"},
    {-300, "ZV_ERR_NO_REQUESTS"}, {-320, "ZV_ERR_INVALID_CONTENT"}, {-330, "ZV_ERR_DUPLICATE_TORRENT"},
    {-335, "ZV_ERR_WRONG_DIR"}, {-340, "ZV_ERR_FILE_COLLISION"}, {-350, "ZV_ERR_PEER_IS_SEED"},
    {-360, "ZV_ERR_TIMEOUT"}, {-370, "ZV_ERR_NONE"}, {-380, "ZV_ERR_HANDING_OVER"}, {-390, "ZV_ERR_HTTP_FAILURE"},
    {-400, "ZV_ERR_REST_DENIED"}, {-410, "ZV_ERR_OFFLINE"}, {-420, "ZV_ERR_TORRENT_BLOCKED"},
    {-430, "ZV_ERR_TORRENT_EXPIRED"}, {-431, "ZV_ERR_TORRENT_EXPIRED_2"}, {-10010, "ZV_ERR_NO_DAEMON"},
    {-10020, "ZV_ERR_BAD_CONFIGURATION"}, {-10030, "ZV_ERR_CLIENT_UNINITIALIZED"}, {-10040, "ZV_ERR_NO_SERVER"},
    {-10050, "ZV_ERR_UNAUTHORIZED"}, {-10060, "ZV_ERR_NOT_LOGGED_IN"}, {-10070, "ZV_ERR_UNRECOGNIZED_TORRENT"},
    {-10090, "ZV_ERR_PACKAGE_CLOSED"}, {-10100, "ZV_ERR_NO_FILES"}, {-10110, "ZV_ERR_TRACKER"},
    {-10111, "ZV_WARN_TRACKER"}, {-10120, "ZV_ERR_FILE_MISMATCH"}, {-10130, "ZV_ERR_NO_TRACKERTOKEN"},
    {-10140, "ZV_ERR_NOSERVADDR"}, {-10150, "ZV_ERR_ALREADY_RUNNING"}, {-10160, "ZV_ERR_NOT_RUNNING"},
    {-10170, "ZV_ERR_NO_SUCH_TORRENT"}, {-10210, "ZV_ERR_TORRENT_CANCELLED"}, {-10220, "ZV_ERR_TOO_MANY_DOWNLOADS"},
    {-10230, "ZV_ERR_WRONG_KEY"}, {-10240, "ZV_ERR_TORRENT_BLACKLISTED"}, {-10245, "ZV_ERR_NODE_NOT_VERIFIED"},
    {-10250, "ZV_ERR_PASSWORD"}, {-10260, "ZV_ERR_RELOGIN"}, {-10270, "ZV_ERR_SPLISTENER_FAILED"},
    {-10280, "ZV_ERR_BAD_NODEID"}, {-10290, "ZV_ERR_FILE_CREATE"}, {-10300, "ZV_ERR_BAD_FILENAME"},
    {-10310, "ZV_ERR_REDIRECTS"}, {-10320, "ZV_ERR_UNSUPPORTED_IN_BITTORRENT"}, {-10330, "ZV_ERR_ZVCI_STOPPED"},
    {-10340, "ZV_ERR_NO_ANONYMOUS"}, {-10350, "ZV_ERR_DUP_DSTART"}, {-10360, "ZV_ERR_NOT_SHAREABLE"},
    {-10370, "ZV_ERR_INVALID_PUBTOKEN"}, {-10410, "ZV_ERR_INSUFFICIENT_SPACE"},
    {-10420, "ZV_ERR_PACKAGE_TOO_LARGE"}, {-10430, "ZV_FILE_INFO_MISSING"}, {-10440, "ZV_ERR_INVALID_CDN_INFO"},
    {-10450, "ZV_RENAME_FAILURE"}, {-10460, "ZV_CERT_FAILED"}, {-10470, "ZV_ERR_CONTENT_LENGTH"},
    {-10480, "ZV_ERR_DUPLICATE_PATH"},
    {-10999, "ZV_MSG_NOMSG"}, {10010, "ZV_MSG_DOWNLOAD_PERCENT"}, {10020, "ZV_MSG_UPLOAD_PERCENT"},
    {10030, "ZV_MSG_PACKAGING_PERCENT"}, {10040, "ZV_MSG_SHUTTING_DOWN"}, {10050, "ZV_MSG_CONFIG_CHANGED"},
    {10060, "ZV_MSG_ERROR"}, {10070, "ZV_XMPP_BUDDYUPDATE"}, {10080, "ZV_XMPP_CONNECTED"},
    {10090, "ZV_XMPP_CONNECTIONSTATUS"}, {10100, "ZV_XMPP_DISCONNECTED"}, {10110, "ZV_XMPP_ERROR"},
    {10120, "ZV_XMPP_IQ"}, {10130, "ZV_XMPP_MESSAGEIN"}, {10135, "ZV_XMPP_PITRAIL"}, {10140, "ZV_XMPP_PRESENCE"},
    {10150, "ZV_XMPP_SUBSCRIPTIONREQUEST"}, {10160, "ZV_XMPP_SYNC"}, {10170, "ZV_XMPP_ASYNCRETURN"},
    {10180, "ZV_XMPP_FILEARRIVED"}, {10210, "ZV_XMPP_TOKENFORTORRENT"}, {10220, "ZV_MSG_TORRENTRESTART"},
    {10221, "ZV_MSG_ALLTORRENTRESTART"}, {10230, "ZV_XMPP_MAILRESULT"}, {10231, "ZV_XMPP_MAILTOKENARRIVED"},
    {10232, "ZV_XMPP_PUBLISHMAILRESULT"}, {10240, "ZV_XMPP_SENDPROFILERESULT"}, {10250, "ZV_XMPP_UPGRADEAVAILABLE"},
    {10251, "ZV_XMPP_UPGRADEMSGARRIVED"}, {10260, "ZV_XMPP_FINDCLIENTSERVICES"}, {10270, "ZV_MSG_HTTP_RESULT"},
    {10280, "ZV_MSG_LOGIN_RESULT"}, {10281, "ZV_MSG_LOGIN_STATUS"}, {10290, "ZV_MSG_JABBER_LOGIN"},
    {10310, "ZV_MSG_TORRENTSTATUS"}, {10311, "ZV_MSG_TICK"}, {10320, "ZV_XMPP_CORELISTENER"},
    {10330, "ZV_XMPP_IPUPDATE"}, {10340, "ZV_MSG_SERVER_ERROR"}, {10350, "ZV_ERR_EXPIRED"},
    {10351, "ZV_ERR_EXPIREDONTIME"}, {10360, "ZV_XMPP_USERPROFILE"}, {10370, "ZV_ERR_BAD_DATA"},
    {10390, "ZV_XMPP_SESSIONSTART"}, {10400, "ZV_MSG_EMAILSENDOK"}, {10410, "ZV_ERR_DUPLICATE_FILE"},
    {10420, "ZV_ERR_UNRECOGNIZED_VERSION"}, {10430, "ZV_ERR_NETPROXY"}, {10431, "ZV_PROXYERR_AUTHTYPE"},
    {10432, "ZV_PROXYERR_GENERIC"}, {10433, "ZV_PROXYERR_MISCONFIGURED"}, {10440, "ZV_ERR_BADEMAILADDR"},
    {10450, "ZV_XMPP_SETKEEPALIVE"}, {10470, "ZV_XMPP_RSSUPDATE"}, {10471, "ZV_XMPP_RSS_TEST_RESULT"},
    {10472, "ZV_XMPP_RSS_NEW_ZELVO"}, {10473, "ZV_RSS_TEST_CONNECT_ERROR"}, {10474, "ZV_RSS_TEST_PARSE_ERROR"},
    {10475, "ZV_RSS_TEST_NO_ZELVOS"}, {10476, "ZV_RSS_TEST_HAS_ZELVOS"}, {10477, "ZV_XMPP_RSS_UNSUBSCRIBED"},
    {10478, "ZV_XMPP_RSS_GET_FAILED"}, {10490, "ZV_MSG_DIECOMMAND"}, {10500, "ZV_XMPP_CONNECTIVITYRESULT"},
    {10510, "ZV_XMPP_SUBSCRIPTIONRESULT"}, {10530, "ZV_XMPP_BUGREPORTRESULT"}, {10540, "ZV_XMPP_BANDWIDTH_TESTED"},
    {10550, "ZV_MSG_OPENTRANSFERRESULT"}, {10570, "ZV_MSG_RSS_SUBSCRIBE_RESULT"},
    {10580, "ZV_MSG_RSS_UNSUBSCRIBE_RESULT"}, {10590, "ZV_MORE_DATA"}, {10600, "ZV_MSG_ZONEMANAGER_RESULT"},
    {10610, "ZV_ERR_ZONE_INVALIDTOKEN"}, {10620, "ZV_ERR_ZONE_TOKENEXPIRED"}, {10630, "ZV_ERR_ZONE_BADUSERSTATE"},
    {10640, "ZV_ERR_ZONE_CANTGENERATEKEY"}, {10650, "ZV_ERR_ZONE_INVALIDZONE"}, {10660, "ZV_ERR_ZONE_INVALIDKEY"},
    {10670, "ZV_ERR_ZONE_NEEDSAUTH"}, {10680, "ZV_MSG_PURGE"}, {10690, "ZV_ERR_MUSTRUNP2P"},
    {10700, "ZV_ERR_TOOMANYTORRENTS"}, {10710, "ZV_ERR_INVALIDPUBLISHOPTION"},
    {10720, "ZV_MSG_REQUESTPACKAGE_RESULT"}, {10730, "ZV_FILE_CREATED"}, {10740, "ZV_MSG_SPSTART_RESULT"},
};

// Compares table and header in both directions. The first loop asks ZVResult_name for every row,
// which catches a row the lookup does not know. The second looks up every header entry in the map,
// which catches a header code that the table lacks or names differently.
TEST(ZVResultTest, TheWholeTableAndNothingElseIsNamed)
{
    // A table, not one assertion per code: hundreds of expanded assertions
    // in one function take minutes to compile under the sanitizers.
    std::map<int32_t, std::string> table;
    for (const ZVResultNameCase& c : ALL_NAMED) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(c.name, ZVResult_name(static_cast<ZVResult>(c.code)));
        // emplace leaves the map alone and returns false in second when the code is already a key,
        // so a row repeated with another name is reported and does not replace the first.
        EXPECT_TRUE(table.emplace(c.code, c.name).second) << "one value, one name";
    }
    EXPECT_EQ(173u, table.size());
    // And the header names no code the table lacks.
    struct Entry { const char* name; int32_t code; };
// Turns each pair in the ZV_RESULT_CODES list into one initializer. #name yields the enumerator's
// spelling as a string, so the pair ZV_OK and 1 becomes {"ZV_OK", 1}, and the trailing comma
// separates it from the next.
#define ZV_RESULT_CHECK_ENTRY(name, value) {#name, value},
    static const Entry entries[] = { ZV_RESULT_CODES(ZV_RESULT_CHECK_ENTRY) };
#undef ZV_RESULT_CHECK_ENTRY
    for (const Entry& e : entries) {
        const std::map<int32_t, std::string>::const_iterator it = table.find(e.code);
        // The end test must come first, because a missing code leaves nothing to dereference.
        // it->second is a std::string, so == compares characters and not pointers.
        EXPECT_TRUE(it != table.end() && it->second == e.name) << e.name << " " << e.code;
    }
    // Every entry was looked for in the table above, so equal counts leave no row without its
    // header entry, as long as no entry is listed twice.
    EXPECT_EQ(173u, sizeof(entries) / sizeof(entries[0]));
}

// Pins the two fallback texts. The user text covers 30000 to 40000 with both ends included, and
// the neighbours 29999 and 40001 fall outside it. Other numbers without a name give the unknown
// text; 0 is one of these, so a zeroed result is neither ZV_OK nor ZV_FAILURE.
TEST(ZVResultTest, UserRangeAndUnknownCodes)
{
    // Several rows sit between named neighbours: -150 lies between -140 and -170, and 10560
    // between 10550 and 10570. The lookup must match exactly and not settle for the nearest code.
    // INT32_MIN and INT32_MAX try the ends of the type.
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

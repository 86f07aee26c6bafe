// The envelope's bytes, the reading of answers, the fault table and what
// the service client's log lines keep of secrets.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "ZVSoapEnvelope.h"
#include "ZVServiceLog.h"
#include "ZVStanza.h"
#include "ZVUtil.h"

namespace ZV_UNIT_ID {

// Passed to build as the default namespace of the envelope and to parse as the one its header
// elements must belong to.
const std::string NS = "http://svc.test/services/0.8.0";

// Whole strings are compared, so a changed blank, attribute order or quote fails here even where
// an XML parser would see no difference.
TEST(ZVSoapEnvelope, GoldenEnvelopes)
{
    // An empty session id leaves the Session element out altogether instead of writing an empty
    // one.
    EXPECT_EQ("<?xml version=\"1.0\"?> <soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "xmlns=\"http://svc.test/services/0.8.0\"> <soapenv:Header> <Message retry=\"0\" "
              "timeStamp=\"1700000000123456\" id=\"zv7\"/> </soapenv:Header><soapenv:Body> <DStart/> "
              "</soapenv:Body></soapenv:Envelope>",
              ZVSoapEnvelope::build(NS, "", 0, 1700000000123456ULL, "zv7", "<DStart/>"));
    // With a session id, Session comes before Message inside the header; retry and timeStamp are
    // written as plain decimals.
    EXPECT_EQ("<?xml version=\"1.0\"?> <soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "xmlns=\"http://svc.test/services/0.8.0\"> <soapenv:Header> <Session id=\"S-1234\"/> <Message "
              "retry=\"2\" timeStamp=\"5\" id=\"zv12\"/> </soapenv:Header><soapenv:Body> <X>y</X> "
              "</soapenv:Body></soapenv:Envelope>",
              ZVSoapEnvelope::build(NS, "S-1234", 2, 5, "zv12", "<X>y</X>"));
    // The namespace is inserted as given and need not be a web address.
    EXPECT_EQ("<?xml version=\"1.0\"?> <soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "xmlns=\"zelvo:services\"> <soapenv:Header> <Message retry=\"1\" timeStamp=\"0\" id=\"zv3\"/> "
              "</soapenv:Header><soapenv:Body> <Publish/> </soapenv:Body></soapenv:Envelope>",
              ZVSoapEnvelope::build("zelvo:services", "", 1, 0, "zv3", "<Publish/>"));
}

TEST(ZVSoapEnvelope, InsertedTextsAreEscapedAndReadBack)
{
    const std::string session = "a\"b<c>&d'e";
    const std::string env = ZVSoapEnvelope::build(NS, session, 0, 1, "zv\"1", "<B/>");
    // A raw quote would end the id attribute early and let the rest of the session id become
    // markup.
    EXPECT_EQ(std::string::npos, env.find("a\"b"));
    // Reading the envelope back with the same namespace must undo the escaping: the session id
    // holds all five characters XML reserves, the message id a quote.
    ZVSoapEnvelope::Answer a;
    ZVSoapEnvelope::parse(env.data(), env.size(), NS, &a);
    ASSERT_TRUE(a.parsed);
    ASSERT_TRUE(a.body != nullptr);
    EXPECT_EQ(session, a.sessionId);
    EXPECT_EQ("zv\"1", a.messageId);
}

TEST(ZVSoapEnvelope, ReadsTheHeaderAndBodyOfAnswers)
{
    // parsed tells whether the text was read without an XML error, body whether a SOAP body was
    // found. The two differ, as a proxy's HTML page is readable XML but no answer.
    struct Case {
        const char* name;
        std::string text;
        bool parsed, body;
        const char* session;
        const char* message;
    };
    const std::string open = "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns=\"" + NS + "\">";
    // Edge cases the rows fix: a declaration in capitals is accepted; a body counts only when a
    // header was there too; ids under a header without the service namespace are ignored while the
    // body is still found; an unclosed element fails parsing; empty text counts as parsed with no
    // body.
    const Case cases[] = {
        {"full", "<?XML version=\"1.0\"?>" + open + "<soapenv:Header><Session id=\"S9\"/><Message id=\"ZV4\"/>"
                 "<ZoneAuth authUrl=\"u\"/></soapenv:Header><soapenv:Body><R/></soapenv:Body></soapenv:Envelope>",
         true, true, "S9", "ZV4"},
        {"body without header", open + "<soapenv:Body><R/></soapenv:Body></soapenv:Envelope>", true, false, "", ""},
        {"header of another namespace", "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                 "<soapenv:Header><Session id=\"S9\"/></soapenv:Header><soapenv:Body/></soapenv:Envelope>",
         true, true, "", ""},
        {"html", "<html><body>Bad gateway</body></html>", true, false, "", ""},
        {"bad xml", open + "<soapenv:Header>", false, false, "", ""},
        {"empty", "", true, false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZVSoapEnvelope::Answer a;
        ZVSoapEnvelope::parse(c.text.data(), c.text.size(), NS, &a);
        EXPECT_EQ(c.parsed, a.parsed);
        EXPECT_EQ(c.body, a.body != nullptr);
        // Ids that were not found stay empty strings, which is what the rows with "" expect.
        EXPECT_EQ(c.session, a.sessionId);
        EXPECT_EQ(c.message, a.messageId);
    }
    // The first row again, this time for its ZoneAuth element, which the table has no column for.
    // The assertion on the pointer must come before the attribute is read through it.
    ZVSoapEnvelope::Answer a;
    const std::string full = cases[0].text;
    ZVSoapEnvelope::parse(full.data(), full.size(), NS, &a);
    ASSERT_TRUE(a.zoneAuth != nullptr);
    EXPECT_EQ("u", a.zoneAuth->findAttrValue("authUrl"));
}

struct FaultRow {
    const char* name;
    ZVResult code;
};

TEST(ZVSoapEnvelope, EveryFaultStringInEitherCase)
{
    // Several strings share one code, for instance four session faults that all ask for a new
    // login. The names are matched exactly as spelt here, so PASSOWRD stands beside PASSWORD as a
    // row of its own and RECEIPIANTS must keep its letters.
    const FaultRow rows[] = {
        {"ERROR_NO_TRACKERS", ZV_ERR_TRACKER_FAILURE}, {"ERROR_TORRENT_IS_BLACKLISTED", ZV_ERR_TORRENT_BLACKLISTED},
        {"ERROR_NODE_NOT_VERIFIED", ZV_ERR_NODE_NOT_VERIFIED}, {"ERROR_NO_SUCH_TORRENT", ZV_ERR_UNRECOGNIZED_TORRENT},
        {"ERROR_NO_ASSOCIATED_TRACKER", ZV_ERR_TRACKER_FAILURE}, {"ERROR_TORRENT_CANCELLED", ZV_ERR_TORRENT_CANCELLED},
        {"ERROR_TORRENT_EXPIRED", ZV_ERR_EXPIRED}, {"ERROR_TOO_MANY_DOWNLOADS", ZV_ERR_TOO_MANY_DOWNLOADS},
        {"ERROR_BAD_INPUT", ZV_FAILURE}, {"ERROR_INVALID_MESSAGE_TYPE", ZV_FAILURE},
        {"ERROR_INVALID_PACKAGE_FILE_EXTENSION", ZV_FAILURE}, {"ERROR_INTERNAL", ZV_FAILURE},
        {"ERROR_NOT_AUTHORIZED", ZV_ERR_UNAUTHORIZED}, {"ERROR_INVALID_USER_OR_PASSOWRD", ZV_ERR_UNAUTHORIZED},
        {"ERROR_INVALID_USER_OR_PASSWORD", ZV_ERR_UNAUTHORIZED}, {"ERROR_ACCESS_DENIED", ZV_ERR_UNAUTHORIZED},
        {"ERROR_UNKNOWN_SESSION", ZV_ERR_RELOGIN}, {"ERROR_NO_MAILERS", ZV_FAILURE},
        {"ERROR_INVALID_FROM_FIELD", ZV_ERR_BADEMAILADDR}, {"ERROR_INVALID_TO_FIELD", ZV_ERR_BADEMAILADDR},
        {"ERROR_NUMBER_OF_RECEIPIANTS_EXCEEDS_MAXIMUM", ZV_ERR_BADEMAILADDR}, {"ERROR_INVALID_TORRENT", ZV_FAILURE},
        {"ERROR_UNEXPECTED_SERVER_ERROR", ZV_MSG_SERVER_ERROR}, {"ERROR_EMAIL_SENDING_FAILED", ZV_FAILURE},
        {"ERROR_PACKAGE_IS_CORRUPT", ZV_FAILURE}, {"ERROR_PACKAGE_TOO_LARGE", ZV_ERR_PACKAGE_TOO_LARGE},
        {"ERROR_SESSION_REQUIRED", ZV_ERR_RELOGIN}, {"ERROR_SESSION_CORRUPT", ZV_ERR_RELOGIN},
        {"ERROR_SESSION_INVALID", ZV_ERR_RELOGIN}, {"ERROR_SESSION_EXPIRED", ZV_ERR_RELOGIN},
        {"ERROR_DUPLICATE_DSTART", ZV_ERR_DUP_DSTART}, {"ERROR_TORRENT_NOT_SHARABLE", ZV_ERR_NOT_SHAREABLE},
        {"ERROR_INVALID_PUBLISHER_UPLOAD_TOKEN", ZV_ERR_INVALID_PUBTOKEN}, {"ERROR_PACKAGE_EXPIRED", ZV_ERR_EXPIREDONTIME},
        {"ERROR_INVALID_TOKEN", ZV_ERR_ZONE_INVALIDTOKEN}, {"ERROR_TOKEN_EXPIRED", ZV_ERR_ZONE_TOKENEXPIRED},
        {"ERROR_INVALID_USER_STATE", ZV_ERR_ZONE_BADUSERSTATE}, {"ERROR_COULD_NOT_GENERATE_KEY", ZV_ERR_ZONE_CANTGENERATEKEY},
        {"ERROR_INVALID_ZONE", ZV_ERR_ZONE_INVALIDZONE}, {"ERROR_INVALID_ZONE_KEY", ZV_ERR_ZONE_INVALIDKEY},
        {"ERROR_ZONE_NEEDS_AUTH", ZV_ERR_ZONE_NEEDSAUTH}, {"ERROR_TOO_MANY_TORRENTS", ZV_ERR_TOOMANYTORRENTS},
        {"ERROR_INVALID_EXTENDED_TORRENT_PROPERTIES", ZV_ERR_INVALIDPUBLISHOPTION},
        {"ERROR_INVALID_HTTP_URL", ZV_ERR_INVALID_URL}, {"ERROR_INVALID_CDN_INFO", ZV_ERR_INVALID_URL},
    };
    // Pins the number of rows, so one dropped by accident is noticed; adding a fault string means
    // raising it.
    EXPECT_EQ(45u, sizeof(rows) / sizeof(rows[0]));
    for (const FaultRow& r : rows) {
        std::string small = r.name;
        // The cast to unsigned char matters because tolower is undefined for negative values other
        // than EOF.
        for (char& c : small)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(r.code, ZVSoapEnvelope::interpretFaultString(r.name)) << r.name;
        EXPECT_EQ(r.code, ZVSoapEnvelope::interpretFaultString(small)) << small;
    }
    // Unknown and empty strings fall back to the general failure, so a fault a server adds later
    // still ends as an error.
    EXPECT_EQ(ZV_FAILURE, ZVSoapEnvelope::interpretFaultString("ERROR_FROM_THE_FUTURE"));
    EXPECT_EQ(ZV_FAILURE, ZVSoapEnvelope::interpretFaultString(""));
}

TEST(ZVServiceLog, SecretsAreElided)
{
    // Large and made of one letter, so any leftover piece is easy to find and the byte count in
    // the replacement is known.
    const std::string package(3000, 'Q');
    const std::string text = "<Session id=\"0123456789abcdef\"/> <Message id=\"zv1\"/> <Publish><emailInfo><from>a@x.test"
                             "</from><to>b@y.test</to><subject>hi</subject><body>secret words</body></emailInfo>"
                             "<zoneToken>ZT</zoneToken><zoneKey>ZK</zoneKey><ns:token>TT</ns:token>"
                             "<publisherUploadToken>PUT</publisherUploadToken><packageFile>\r\n" + package +
                             "\r\n</packageFile><name>visible</name></Publish>";
    const std::string out = ZVServiceLog::redactXml(text);
    // Short secrets are searched with their surrounding brackets, since two letters alone could
    // turn up elsewhere. The session id is searched by ten digits because its first four stay
    // visible.
    for (const char* secret : {"0123456789", "a@x.test", "b@y.test", "secret words", ">ZT<", ">ZK<", ">TT<", ">PUT<", "QQQQ"})
        EXPECT_EQ(std::string::npos, out.find(secret)) << secret << " in " << out;
    // A 16 character id keeps its first four characters and its length, enough to match log lines
    // of one session. The Message id is no secret and stays whole.
    EXPECT_NE(std::string::npos, out.find("<Session id=\"0123...(16)\"/>"));
    EXPECT_NE(std::string::npos, out.find("<Message id=\"zv1\"/>"));
    // The line breaks around the package stay in place and are not part of the 3000.
    EXPECT_NE(std::string::npos, out.find("<packageFile>\r\n ... 3000 bytes of package file ...\r\n</packageFile>"));
    EXPECT_NE(std::string::npos, out.find("<name>visible</name>"));
    // Text with nothing to hide must come back byte for byte, blanks included.
    EXPECT_EQ("<soapenv:Body> <X/> </soapenv:Body>", ZVServiceLog::redactXml("<soapenv:Body> <X/> </soapenv:Body>"));
    // The input is over 3000 bytes, so this bound holds only if the package was replaced and not
    // copied.
    EXPECT_LT(out.size(), 600u);
    // An element left open hides everything after it.
    EXPECT_EQ("<a/><zoneKey>[6 bytes elided]", ZVServiceLog::redactXml("<a/><zoneKey>KEY123"));
    // An id of three characters shows just its length; the usual four character prefix would give
    // all of it away.
    EXPECT_EQ("(3)", ZVServiceLog::sessionId("abc"));
    // User and password go, up to the @ before the host. The @ in the query is not taken for that
    // separator, as the next check shows for a URL without a login.
    EXPECT_EQ("https://***@h.test/p?q=a@b", ZVServiceLog::url("https://u:pw@h.test/p?q=a@b"));
    EXPECT_EQ("https://h.test/p?q=a@b", ZVServiceLog::url("https://h.test/p?q=a@b"));
    // Header names match in any case and come out in a fixed spelling: authorization becomes
    // Authorization. Only the value is replaced, so the log still shows that the header was sent.
    EXPECT_EQ("SOAPAction: \"\"\r\nAuthorization: [elided]\r\n",
              ZVServiceLog::headers("SOAPAction: \"\"\r\nauthorization: Basic eDp5\r\n"));
    // An answer's head: the cookies a server hands out go too.
    EXPECT_EQ("HTTP/1.0 200 OK\r\nSet-Cookie: [elided]\r\nContent-Length: 3\r\nCookie: [elided]\r\n"
              "Proxy-Authorization: [elided]\r\n",
              ZVServiceLog::headers("HTTP/1.0 200 OK\r\nset-cookie: JSESSIONID=s3cr3t; Path=/\r\nContent-Length: 3\r\n"
                                    "Cookie: a=b\r\nProxy-Authorization: Basic eDp5\r\n"));
}

// Secrets are known by their names, however the markup around them is spelt:
// each row's secret must not survive, and what stays must still be there.
TEST(ZVServiceLog, SecretsAreElidedInEverySpelling)
{
    // secret must be missing from the output and kept must be in it. The second check keeps a
    // redactor that simply drops everything from passing.
    struct Row {
        const char* name;
        std::string text;
        const char* secret;
        const char* kept;
    };
    const Row rows[] = {
        {"single quotes", "<Session id='SESSION-SECRET-1'/>", "SECRET-1", "<Session id='SESS...(16)'/>"},
        {"blanks around =", "<Session id = \"SESSION-SECRET-2\" />", "SECRET-2", "SESS...(16)"},
        {"sid before id", "<Session sid=\"x\" id=\"SESSION-SECRET-3\"/>", "SECRET-3", "SESS...(16)"},
        {"prefixed", "<s:Session xmlns:s=\"urn:x\" s:id=\"SESSION-SECRET-4\"/>", "SECRET-4", "SESS...(16)"},
        {"tracker passkey in the path", "<tracker>http://t.test:6969/PASSKEY123/announce</tracker>", "PASSKEY123",
         "<tracker>http://t.test:6969/[20 bytes elided]</tracker>"},
        {"tracker passkey in the query", "<ns:tracker>https://u:pw@t.test/announce?passkey=PK77</ns:tracker>", "PK77",
         "https://t.test/"},
        {"zone ticket", "<ZoneAuth authUrl=\"https://z.test/auth?ticket=TICKET99\"/>", "TICKET99",
         "authUrl=\"https://z.test/[21 bytes elided]\""},
        {"zone ticket, single quotes", "<ZoneAuth authUrl = 'https://z.test/a?t=TICKET98'/>", "TICKET98",
         "https://z.test/"},
        {"profile address", "<userProfile><emails><item>me@mail.test</item></emails><fullName>Ann Example</fullName>"
                            "<userId>42</userId></userProfile>", "me@mail.test", "<userId>42</userId>"},
        {"profile name", "<userProfile><fullName>Ann Example</fullName></userProfile>", "Ann Example", "<userProfile>"},
        {"closing tag with blanks", "<zoneKey>ZK-SECRET</zoneKey ><a/>", "ZK-SECRET", "<a/>"},
        {"closing tag in capitals", "<zonekey>ZK-SECRET2</ZONEKEY><a/>", "ZK-SECRET2", "<a/>"},
        {"usage data", "<ussData>USS-DATA-SECRET</ussData>", "USS-DATA-SECRET", "<ussData>"},
        {"token attribute", "<Item token=\"TOK-ATTR\" name=\"n\"/>", "TOK-ATTR", "name=\"n\""},
        // Found by the fuzz target: a secret attribute, then the text ends
        // inside its tag.
        {"tag cut short after a secret", "<a/><Item token=\"TOK-CUT\" name=\"n", "TOK-CUT", "<a/><Item"},
        // And a tag never closed before a secret's own element: a "<" in a
        // tag, bare or in an unquoted value, ends it.
        {"secret element inside an open tag", "<a/><Item b=c<zoneKey>ZK-OPEN</zoneKey>", "ZK-OPEN", "<a/><Item"},
        {"secret element after a bare <", "<Item x=\"1\" <zoneKey>ZK-OPEN2</zoneKey>", "ZK-OPEN2", "<Item"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string out = ZVServiceLog::redactXml(r.text);
        EXPECT_EQ(std::string::npos, out.find(r.secret)) << out;
        EXPECT_NE(std::string::npos, out.find(r.kept)) << out;
    }
    // The text of a send that failed, as the transfer messages log it.
    const std::string body = "<DStart xmlns='urn:x'><torrentId>00AB</torrentId><zoneKey>ZONE-KEY-1</zoneKey>"
                             "<publisherUploadToken>PUB-TOKEN-1</publisherUploadToken></DStart>";
    // The torrent id must survive between the elided elements, so a failed send can still be
    // traced to its torrent.
    const std::string out = ZVServiceLog::redactXml(body);
    EXPECT_EQ(std::string::npos, out.find("ZONE-KEY-1"));
    EXPECT_EQ(std::string::npos, out.find("PUB-TOKEN-1"));
    EXPECT_NE(std::string::npos, out.find("<torrentId>00AB</torrentId>"));
}

// Every text a server hands back goes into an envelope through one escaping
// path, and comes out of an XML parser as it went in.
TEST(ZVSoapEnvelope, EscapedTextsSurviveEveryPosition)
{
    // Holds the five reserved characters and an é as its two UTF-8 bytes. The letter after \xa9
    // must not be a hex digit, or the compiler would read it as part of the escape.
    const std::string nasty = "a&b<c>d\"e'f\xc3\xa9g";
    // The flag chooses how characters beyond ASCII are written: as they are, or as numeric
    // references.
    for (bool high : {false, true}) {
        const std::string e = ZVSoapEnvelope::escape(nasty, high);
        // The ampersand is left out of this search because each reference starts with one; the
        // next check covers it by looking for &amp; itself.
        EXPECT_EQ(std::string::npos, e.find_first_of("<>\"'")) << e;
        EXPECT_NE(std::string::npos, e.find("a&amp;b")) << e;
        // Decoding must restore the same bytes in both modes, so a numeric reference has to turn
        // back into the two bytes of the é.
        EXPECT_EQ(nasty, ZVUtil_XMLEntityDecode(e));
        // Puts the text in a single quoted attribute, a double quoted one and element content. One
        // escaping serves all three only because it covers both kinds of quote.
        const std::string doc = "<r a='" + e + "' b=\"" + e + "\">" + e + "</r>";
        ZVStanza s;
        s.loadXMLMultiple(ZVByteRange(doc), true);
        ASSERT_TRUE(s.ok) << doc;
    }
    // Bytes that are not UTF-8 would make the message malformed: each
    // becomes a reference of its own value.
    EXPECT_EQ("x&#xff;y", ZVSoapEnvelope::escape("x\xffy"));
    // Valid UTF-8 passes through by default, unlike the lone ff byte above.
    EXPECT_EQ("\xc3\xa9", ZVSoapEnvelope::escape("\xc3\xa9"));
    // The reference names the code point and not the bytes: c3 a9 gives 3 * 64 + 41 = 233, which
    // is e9. Two references, one per byte, would decode to two other characters.
    EXPECT_EQ("&#xe9;", ZVSoapEnvelope::escape("\xc3\xa9", true));
}

} // namespace ZV_UNIT_ID

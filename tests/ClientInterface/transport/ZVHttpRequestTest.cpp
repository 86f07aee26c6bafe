// The HTTP request object against the test service (and tinyproxy for the
// proxy rows): how it chooses GET, raw POST and multipart, its outcome per
// answer, exactly one outcome per request, and destruction mid-exchange.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "ZVCertDb.h"
#include "ZVCoreMsg.h"
#include "ZVHttpRequest.h"
#include "ZVHttpRequestTriggers.h"
#include "ZVHttpResultCommand.h"
#include "ZVMetaInfo.h"
#include "ZVNetAddr.h"
#include "ZVNetCore.h"
#include "ZVProtocolThread.h"
#include "ZVProxySettings.h"
#include "ZVScheduler.h"
#include "ZVServiceAddresses.h"
#include "ZVServiceTestSupport.h"
#include "ZVTSQueue.h"

namespace ZV_UNIT_ID {

using zvservicetest::TestService;
using zvservicetest::field;
using zvservicetest::nextPayload;

// Shared fixture: a live test service, a network core with its scheduler, and the queue that
// requests answer on. A test scripts a path, makes a request for it, sends it, and reads the
// answer back from the queue as a raw pointer it then has to free.
class RequestTest : public ::testing::Test {
protected:
    // The scheduler is built from the core, so `core` has to stay declared before `scheduler`;
    // members are initialised in declaration order, whatever this list says.
    RequestTest() : core(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>())), scheduler(*core) {}
    ~RequestTest() override
    {
        // The queue carries untyped pointers, so records a test left behind are freed here. The
        // cast holds only while nothing but ZVCoreMsg goes on this queue; the test that receives
        // commands uses a queue of its own.
        while (void* p = queue.dequeueNoWait())
            ZVCoreMsg_destroy(static_cast<ZVCoreMsg*>(p));
    }

    // The caller owns the request, while its answer goes to the fixture's queue. Nothing starts
    // until send() is called, so headers, body, parts, size cap and address check can still be set
    // on the result.
    std::unique_ptr<ZVHttpRequest> make(const std::string& url, const ZVProxySettings* proxy = nullptr)
    {
        return std::unique_ptr<ZVHttpRequest>(new ZVHttpRequest(nullptr, httpMail, url, queue, proxy, nullptr, 0));
    }

    // Sends and returns the outcome record (owned by the caller) or null.
    ZVCoreMsg* outcome(ZVHttpRequest& r)
    {
        r.send(&scheduler);
        return static_cast<ZVCoreMsg*>(nextPayload(queue));
    }

    // The outcome's code; the record is freed.
    ZVResult result(ZVHttpRequest& r)
    {
        ZVCoreMsg* m = outcome(r);
        // A missing record comes back as ZV_ERR_NONE, a code that no caller names as its
        // expectation.
        if (!m)
            return ZV_ERR_NONE;
        EXPECT_EQ(ZV_MSG_HTTP_RESULT, m->type);
        // The record identifies its request twice, by address and by serial. An address can be
        // used again by a later object, so the serial is what tells two requests apart.
        EXPECT_EQ(static_cast<void*>(&r), m->cookie);
        EXPECT_EQ(r.serial(), m->requestId);
        // The code is copied out first because the record is gone after the destroy call.
        const ZVResult code = m->result;
        ZVCoreMsg_destroy(m);
        return code;
    }

    TestService service;
    std::unique_ptr<ZVNetCore> core;
    ZVScheduler scheduler;
    ZVTSQueue queue;
};

// One row of the outcome table: what the service is told to answer, and what the request has to
// report and keep for it.
struct OutcomeCase {
    const char* name;
    std::string answer; // the service's script for the path
    ZVResult want;
    // For a row with a proxy error, a second record of type ZV_ERR_NETPROXY is expected after the
    // outcome, so such a request posts two records in a fixed order.
    ZVResult wantProxy;   // the proxy error event that follows, ZV_OK for none
    size_t bodyBytes;     // of the response body kept
};

// Runs each row as its own request: script the path, send, check the outcome, check the proxy
// event if one is due, then check the kept body and that the queue is empty again.
TEST_F(RequestTest, OutcomePerAnswer)
{
    ASSERT_TRUE(service.up());
    // The code and the kept body are independent: a 404 fails but keeps its 4 bytes, and a
    // declared length of 100 with 10 bytes sent fails yet keeps the 10. A length of "12 " still
    // counts as 12, while "4x" is treated as no length at all. The default cap is 4194304 bytes (4
    // x 1024 x 1024) and is inclusive: exactly that many pass, one more gives ZV_ERR_BAD_DATA and
    // keeps nothing.
    const OutcomeCase cases[] = {
        {"ok", "\"body\": \"hello\"", ZV_OK, ZV_OK, 5},
        {"404", "\"status\": 404, \"body\": \"gone\"", ZV_FAILURE, ZV_OK, 4},
        {"401", "\"status\": 401, \"body\": \"who\"", ZV_ERR_UNAUTHORIZED, ZV_OK, 3},
        {"503", "\"status\": 503, \"body\": \"busy\"", ZV_MSG_SERVER_ERROR, ZV_OK, 4},
        {"500", "\"status\": 500, \"body\": \"oops\"", ZV_MSG_SERVER_ERROR, ZV_OK, 4},
        {"502 names the proxy", "\"status\": 502, \"body\": \"bad gw\"", ZV_MSG_SERVER_ERROR,
         ZV_PROXYERR_MISCONFIGURED, 6},
        {"407 without its header", "\"status\": 407, \"body\": \"auth\"", ZV_FAILURE, ZV_PROXYERR_GENERIC, 4},
        {"407 with its header", "\"status\": 407, \"headers\": [[\"Proxy-Authenticate\", \"Basic realm=x\"]]",
         ZV_FAILURE, ZV_PROXYERR_AUTHTYPE, 0},
        {"no body", "\"body\": \"\"", ZV_ERR_IO_TIMEOUT, ZV_OK, 0},
        {"short body", "\"body\": \"0123456789\", \"length\": \"100\"", ZV_FAILURE, ZV_OK, 10},
        {"length with a trailing blank", "\"body\": \"0123456789ab\", \"length\": \"12 \"", ZV_OK, ZV_OK, 12},
        {"length with letters is ignored", "\"body\": \"0123\", \"length\": \"4x\"", ZV_OK, ZV_OK, 4},
        {"no length", "\"body\": \"abcdef\", \"nolength\": true", ZV_OK, ZV_OK, 6},
        {"body in pieces", "\"body\": \"abcdefghijklmnopqrstuvwxyz\", \"chunks\": 5", ZV_OK, ZV_OK, 26},
        {"closed without a byte", "\"close\": true", ZV_FAILURE, ZV_OK, 0},
        {"above the cap", "\"huge\": 4194305", ZV_ERR_BAD_DATA, ZV_OK, 0},
        {"at the cap", "\"huge\": 4194304", ZV_OK, ZV_OK, 4194304},
    };
    int n = 0;
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a path of its own (/r/case0, /r/case1 and so on), so the script of one row
        // can't answer another.
        const std::string path = "/r/case" + std::to_string(n++);
        ASSERT_TRUE(service.script(path, c.answer));
        std::unique_ptr<ZVHttpRequest> r = make(service.http(path));
        ZVCoreMsg* m = outcome(*r);
        ASSERT_TRUE(m != nullptr);
        EXPECT_EQ(ZV_MSG_HTTP_RESULT, m->type);
        EXPECT_EQ(c.want, m->result) << ZVResult_name(m->result);
        ZVCoreMsg_destroy(m);
        // The event has to be taken off the queue here, or the check for an empty queue at the end
        // of the row would find it.
        if (c.wantProxy != ZV_OK) {
            ZVCoreMsg* p = static_cast<ZVCoreMsg*>(nextPayload(queue));
            ASSERT_TRUE(p != nullptr);
            EXPECT_EQ(ZV_ERR_NETPROXY, p->type);
            EXPECT_EQ(c.wantProxy, p->result) << ZVResult_name(p->result);
            ZVCoreMsg_destroy(p);
        }
        // The return text may be null when nothing was kept; that counts as 0 bytes.
        EXPECT_EQ(c.bodyBytes, r->getReturnText() ? r->getReturnText()->length : 0u);
        // Exactly one outcome: nothing else follows.
        EXPECT_TRUE(queue.dequeueNoWait() == nullptr);
    }
}

// 5242880 bytes (5 MiB) would fail under the default cap of 4194304, and fits once the request
// raises its own cap to 8 << 20 = 8388608.
TEST_F(RequestTest, LargerCapWhenTheRequestSetsOne)
{
    ASSERT_TRUE(service.up());
    ASSERT_TRUE(service.script("/r/big", "\"huge\": 5242880"));
    std::unique_ptr<ZVHttpRequest> r = make(service.http("/r/big"));
    r->setMaxBodySize(8u << 20);
    EXPECT_EQ(ZV_OK, result(*r));
    EXPECT_EQ(5242880u, r->getReturnText()->length);
}

// The method follows from what was filled in: nothing gives a GET, a raw body gives a POST of
// exactly those bytes, and parts alone give a multipart POST. The answers hardly matter here; the
// test reads what the service recorded.
TEST_F(RequestTest, MethodFollowsBodyAndParts)
{
    ASSERT_TRUE(service.up());
    std::unique_ptr<ZVHttpRequest> get = make(service.http("/r/get"));
    get->addHeaderLine("X-Extra: 1");
    EXPECT_EQ(ZV_FAILURE, result(*get)); // unscripted: 404
    std::unique_ptr<ZVHttpRequest> raw = make(service.http("/r/raw"));
    raw->setBody(ZVByteRange(std::string("<raw/>")));
    // A raw body wins over parts: the checks below want the body to be just "<raw/>" with no
    // content type, so this section must not reach the wire.
    raw->addFieldSection("ignored", "part");
    raw->addHeaderLine("X-Extra: 2");
    // The code is ignored, but the call is still needed: it waits for the outcome, so the service
    // has the request on record before received() is read.
    result(*raw);
    std::unique_ptr<ZVHttpRequest> form = make(service.http("/r/form"));
    form->addFieldSection("f_email", "a@b.test");
    form->addFieldSectionBuf("empty", ZVByteRange());
    // The explicit length of 3 keeps the zero byte and the "y"; built from the bare literal, the
    // string would end after "x".
    form->addFieldSectionBuf("bin", ZVByteRange(std::string("x\0y", 3)));
    result(*form);

    const std::vector<std::string> g = service.received("/r/get");
    ASSERT_EQ(1u, g.size());
    EXPECT_EQ("GET", field(g[0], "method"));
    EXPECT_EQ(std::string::npos, g[0].find("X-Extra")); // a GET carries no extra headers
    const std::vector<std::string> p = service.received("/r/raw");
    ASSERT_EQ(1u, p.size());
    EXPECT_EQ("POST", field(p[0], "method"));
    EXPECT_EQ("<raw/>", field(p[0], "body"));
    EXPECT_EQ("", field(p[0], "contentType"));
    EXPECT_NE(std::string::npos, p[0].find("[\"X-Extra\", \"2\"]"));
    const std::vector<std::string> f = service.received("/r/form");
    ASSERT_EQ(1u, f.size());
    // The separator is predictable: it is the first candidate, used as it stands because no part
    // contains it.
    const std::string boundary = "---------------------------00000000000000000000047383274";
    EXPECT_EQ("multipart/form-data; boundary=" + boundary, field(f[0], "contentType"));
    // The expected text stops at the "x" just before the zero byte, and find() returning 0 makes
    // it a prefix check. The length check below covers the remainder.
    const std::string want = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f_email\"\r\n\r\na@b.test\r\n" +
                             "--" + boundary + "\r\nContent-Disposition: form-data; name=\"empty\"\r\n\r\n\r\n" +
                             "--" + boundary + "\r\nContent-Disposition: form-data; name=\"bin\"\r\n\r\nx";
    EXPECT_EQ(0u, field(f[0], "body").find(want.substr(0, want.size())));
    // After the prefix come 2 bytes of data (the zero byte and "y"), 2 for the line end after the
    // part, 2 for the leading dashes, the separator itself, and 4 for the closing "--" with its
    // line end. With a separator of 56 characters that is want.size() + 66.
    EXPECT_EQ(std::to_string(want.size() + 2 + 2 + 2 + boundary.size() + 4), field(f[0], "bodyLength"));
}

// Candidates count upwards from a fixed start, and the first one that occurs in none of the parts
// is taken. A separator found inside a part would make a reader end that part too early.
TEST(ZVHttpRequestSeparator, SkipsCandidatesThatAPartContains)
{
    auto part = [](const std::string& s) { return boost::shared_ptr<ZVBuf>(new ZVBuf(s.data(), s.size())); };
    const std::string first = "---------------------------00000000000000000000047383274";
    const std::string second = "---------------------------00000000000000000000047383275";
    std::vector<boost::shared_ptr<ZVBuf> > parts = {part("plain")};
    EXPECT_EQ(first, ZVHttpRequest::generateSeparator(parts));
    EXPECT_EQ(56u, first.size());
    // An empty part is searched as well, and a later part can hold it too.
    parts = {part(""), part("x" + first + "y")};
    EXPECT_EQ(second, ZVHttpRequest::generateSeparator(parts));
    // Both earlier candidates are taken, each by a different part, so the search has to move on
    // twice, from ...274 past ...275 to ...276.
    parts = {part(first), part(second)};
    EXPECT_EQ("---------------------------00000000000000000000047383276", ZVHttpRequest::generateSeparator(parts));
    // Zero-length parts leave no trace in the form body.
    parts = {part(""), part("A")};
    // Only a part with no bytes at all is dropped. A field with an empty value still has its
    // header lines, so it is not zero-length and does appear in the form, as the "empty" field of
    // the multipart test shows.
    EXPECT_EQ("--" + first + "\r\nA--" + first + "--\r\n", ZVHttpRequest::formBody(parts, first));
}

// The name sent comes from the third argument, not from the path on disk: "some dir/my pkg
// file.zelvo" loses its directory and its blanks become underscores, giving "my_pkg_file.zelvo".
TEST_F(RequestTest, AttachmentIsNamedByItsLastComponentWithoutBlanks)
{
    ASSERT_TRUE(service.up());
    const std::string file = service.dir.file("pkg file.zelvo");
    zvtest::writeWholeFile(file, "d4:name3:abce");
    std::unique_ptr<ZVHttpRequest> r = make(service.http("/r/att"));
    const std::map<std::string, boost::shared_ptr<ZVBuf> > none;
    EXPECT_EQ(ZV_OK, r->addAttachmentSection("f_file", boost::filesystem::wpath(file), "some dir/my pkg file.zelvo", none));
    // A file that can't be read is reported at once and adds no part, so the section count below
    // stays at 1 and the request can still be sent.
    EXPECT_NE(ZV_OK, r->addAttachmentSection("f_file", boost::filesystem::wpath(service.dir.file("missing")), "m", none));
    ASSERT_EQ(1u, r->sections.size());
    result(*r);
    const std::vector<std::string> f = service.received("/r/att");
    ASSERT_EQ(1u, f.size());
    const std::string body = field(f[0], "body");
    // With no extra attributes the file's bytes go out unchanged. The "\r\n--" at the end of the
    // expected text shows that the data is followed directly by the next separator.
    EXPECT_NE(std::string::npos, body.find("Content-Disposition: form-data; name=\"f_file\"; "
                                           "filename=\"my_pkg_file.zelvo\"\r\nContent-Type: application/x-zelvo"
                                           "\r\n\r\nd4:name3:abce\r\n--"));
}

// With attributes the package is read and written again with them; the
// file on disk stays as it was.
TEST_F(RequestTest, AttachmentCarriesExtraPackageAttributes)
{
    ASSERT_TRUE(service.up());
    ZVMetaInfo::Attributes own;
    // The package starts with an attribute of its own, to show that adding others keeps it.
    own["color"].reset(new ZVBuf("blue", 4));
    const ZVMetaInfo package("http://tracker.test/announce", "c", own, nullptr, L"pkg", 100, 262144,
                             ZVBuf(std::string(20, 'h').data(), 20), 7);
    ZVBuf encoded;
    package.bencode(&encoded);
    const std::string file = service.dir.file("p.zelvo");
    zvtest::writeWholeFile(file, encoded.str());
    std::map<std::string, boost::shared_ptr<ZVBuf> > extra;
    extra["mailId"].reset(new ZVBuf("m-42", 4));
    std::unique_ptr<ZVHttpRequest> r = make(service.http("/r/attr"));
    ASSERT_EQ(ZV_OK, r->addAttachmentSection("f_file", boost::filesystem::wpath(file), "p.zelvo", extra));
    ASSERT_EQ(1u, r->sections.size());
    const std::string part = r->sections[0]->str();
    // The part is header lines, a blank line, then the package, so the data starts 4 bytes after
    // the first "\r\n\r\n".
    const size_t start = part.find("\r\n\r\n") + 4;
    boost::shared_ptr<ZVMetaInfo> sent;
    // The 2 taken off the length are the line end that closes the part; it belongs to the form,
    // not to the package.
    ASSERT_EQ(ZV_OK, ZVMetaInfo::createFromBuf(part.data() + start, static_cast<unsigned int>(part.size() - start - 2),
                                              7, &sent));
    // Checked before the lookup because operator[] on a map inserts a null pointer for a missing
    // key, which the next line would then dereference.
    ASSERT_TRUE(sent->m_attributes.count("mailId") == 1);
    EXPECT_EQ("m-42", sent->m_attributes["mailId"]->str());
    EXPECT_EQ("blue", sent->m_attributes["color"]->str());
    EXPECT_EQ(encoded.str(), zvtest::readWholeFile(file));
    // Not a package: no part.
    zvtest::writeWholeFile(file + ".bad", "not bencode");
    // With attributes to add, the file has to be parsed, so content that is not a package is
    // refused. The part added earlier stays.
    EXPECT_NE(ZV_OK, r->addAttachmentSection("f_file", boost::filesystem::wpath(file + ".bad"), "b", extra));
    EXPECT_EQ(1u, r->sections.size());
}

TEST_F(RequestTest, UrlsAreNormalisedOrRefusedWithOneOutcome)
{
    ASSERT_TRUE(service.up());
    ASSERT_TRUE(service.script("/r/noscheme", "\"body\": \"ok\""));
    std::unique_ptr<ZVHttpRequest> bare = make("127.0.0.1:" + std::to_string(service.httpPort) + "/r/noscheme");
    EXPECT_EQ(0u, bare->getUrl().find("http://127.0.0.1:"));
    EXPECT_EQ(ZV_OK, result(*bare));

    // A bad escape makes the parser throw: the request still answers once.
    std::unique_ptr<ZVHttpRequest> bad = make("http://127.0.0.1/%zz");
    EXPECT_EQ(ZV_ERR_INVALID_URL, result(*bad));
    std::unique_ptr<ZVHttpRequest> empty = make("");
    EXPECT_EQ(ZV_ERR_INVALID_URL, result(*empty));
    // A second send is refused and posts nothing.
    bare->send(&scheduler);
    // The wait gives a wrongly posted record 200 ms to arrive; a look without waiting could miss
    // it.
    EXPECT_TRUE(queue.dequeueWaitTimed(boost::posix_time::milliseconds(200)) == nullptr);
}

// tinyproxy refuses the tunnel of an https request without credentials,
// with its Proxy-Authenticate header: one outcome, then the proxy's kind.
// (Plain http through a proxy is the engine's to mend: its client connects
// to the target itself.)
// The address check meets the address the request connects to, after the
// name is resolved there and after a redirect: a name for 127.0.0.1 is
// refused (and the server hears nothing) or reached as the check says.
TEST_F(RequestTest, AddressCheckJudgesEachAddressAsItIsConnected)
{
    ASSERT_TRUE(service.up());
    ASSERT_TRUE(service.script("/r/inner", "\"body\": \"inner\""));
    const std::string byName = "http://localhost:" + std::to_string(service.httpPort) + "/r/inner";
    ASSERT_TRUE(service.script("/r/bounce", "\"status\": 302, \"headers\": [[\"Location\", \"" + byName + "\"]]"));
    std::vector<std::string> seen;
    std::mutex seenMutex;
    // Refuses loopback, and notes what it was asked (on the network thread).
    auto publicOnly = [&](const ZVNetAddr& a) {
        std::lock_guard<std::mutex> lock(seenMutex);
        seen.push_back(a.address.to_string());
        return !a.address.is_loopback();
    };
    struct Case {
        const char* name;
        std::string url;
        bool loopbackAllowed;
        ZVResult want;
    };
    const Case cases[] = {
        {"a name for loopback, refused", byName, false, ZV_ERR_REST_DENIED},
        {"a name for loopback, allowed", byName, true, ZV_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        std::unique_ptr<ZVHttpRequest> r = make(c.url);
        // The permissive variant still calls publicOnly, but only to note the address; its verdict
        // is dropped and true returned.
        if (c.loopbackAllowed)
            r->setAddressCheck([&](const ZVNetAddr& a) { publicOnly(a); return true; });
        else
            r->setAddressCheck(publicOnly);
        const ZVResult got = result(*r);
        EXPECT_EQ(c.want, got) << ZVResult_name(got);
        // Declared after the request, so the lock is released before the request is destroyed at
        // the end of the round.
        std::lock_guard<std::mutex> lock(seenMutex);
        // One entry means the check ran exactly once for the connection, and with the resolved
        // address.
        EXPECT_EQ((std::vector<std::string>{"127.0.0.1"}), seen);
    }
    // Two requests were made and one arrived: the refused one never got as far as the service.
    EXPECT_EQ(1u, service.received("/r/inner").size());

    // A redirect's target is judged as well: here the first hop may connect
    // (to its literal address), the target's name may not.
    seen.clear();
    std::unique_ptr<ZVHttpRequest> r = make(service.http("/r/bounce"));
    bool first = true;
    r->setAddressCheck([&](const ZVNetAddr& a) {
        std::lock_guard<std::mutex> lock(seenMutex);
        seen.push_back(a.address.to_string());
        // True for the first call only, so the hop to /r/bounce may connect and the redirect to
        // the inner page may not.
        const bool allowed = first;
        first = false;
        return allowed;
    });
    EXPECT_EQ(ZV_ERR_REST_DENIED, result(*r));
    // Both hops show the same address: the first from the literal URL, the second from resolving
    // "localhost" in the Location header.
    EXPECT_EQ((std::vector<std::string>{"127.0.0.1", "127.0.0.1"}), seen);
    EXPECT_EQ(1u, service.received("/r/bounce").size());
    // Still the single request from the loop above, so the refused redirect target heard nothing.
    EXPECT_EQ(1u, service.received("/r/inner").size());
}

TEST_F(RequestTest, ProxyAskingForCredentials)
{
    ASSERT_TRUE(service.up());
    zvhttptest::Tinyproxy proxy(service.dir, "BasicAuth zvuser zvsecret\n");
    ASSERT_TRUE(proxy.up);
    // The two empty strings leave the settings without credentials, while the proxy is configured
    // to demand them.
    const ZVProxySettings settings("127.0.0.1", proxy.port, "", "");
    // This is a global that outlives the test, so it is cleared again at the end.
    g_certFileName = service.pki.cert("ca");
    std::unique_ptr<ZVHttpRequest> r = make(service.https("/r/proxied"), &settings);
    r->setBody(ZVByteRange(std::string("<x/>")));
    ZVCoreMsg* m = outcome(*r);
    ASSERT_TRUE(m != nullptr);
    EXPECT_EQ(ZV_FAILURE, m->result) << ZVResult_name(m->result);
    ZVCoreMsg_destroy(m);
    ZVCoreMsg* p = static_cast<ZVCoreMsg*>(nextPayload(queue));
    ASSERT_TRUE(p != nullptr);
    EXPECT_EQ(ZV_ERR_NETPROXY, p->type);
    EXPECT_EQ(ZV_PROXYERR_AUTHTYPE, p->result);
    ZVCoreMsg_destroy(p);
    // The status is the proxy's own answer to the tunnel request. The tunnel never opened, which
    // is why the service has nothing on record for this path below.
    EXPECT_EQ(407u, r->getHttpErrorCode());
    EXPECT_TRUE(queue.dequeueWaitTimed(boost::posix_time::milliseconds(200)) == nullptr);
    EXPECT_TRUE(service.received("/r/proxied").empty());
    g_certFileName.clear();
}

// The 407 carries no Proxy-Authenticate header, so the event is the generic kind, as in the
// outcome table. The request has to finish on the complete page and not on the end of the
// connection.
TEST_F(RequestTest, EarlyCloseAfterAProxyPageGivesOneOutcome)
{
    ASSERT_TRUE(service.up());
    // The page is complete while the line stays open: without the early close
    // the request would wait for the idle time-out.
    ASSERT_TRUE(service.script("/r/linger", "\"status\": 407, \"body\": \"need auth\", \"linger\": 20"));
    std::unique_ptr<ZVHttpRequest> r = make(service.http("/r/linger"));
    ZVCoreMsg* m = outcome(*r);
    ASSERT_TRUE(m != nullptr);
    EXPECT_EQ(ZV_FAILURE, m->result);
    ZVCoreMsg_destroy(m);
    ZVCoreMsg* p = static_cast<ZVCoreMsg*>(nextPayload(queue, 2000));
    ASSERT_TRUE(p != nullptr);
    EXPECT_EQ(ZV_PROXYERR_GENERIC, p->result);
    ZVCoreMsg_destroy(p);
    // When the connection is finally torn down, that must not be reported as a second outcome.
    EXPECT_TRUE(queue.dequeueWaitTimed(boost::posix_time::milliseconds(300)) == nullptr);
}

// Packs two counts into one number: destruction adds 1 and a close trigger adds 100. A value of 1
// therefore means destroyed once with no trigger run, while 101 would mean both happened. The
// counter is held by reference and has to outlive the object.
class CountingTriggers : public ZVHttpRequestTriggers {
public:
    explicit CountingTriggers(std::atomic<int>& closes) : m_closes(closes) {}
    ~CountingTriggers() override { ++m_closes; }
    void runCloseTrigger(ZVHttpRequest*, ZVResult) override { m_closes += 100; }

private:
    std::atomic<int>& m_closes;
};

// The request crosses threads: filled here, run on the network core,
// destroyed here while its exchange runs.
class ZVHttpRequestConcurrencyTest : public RequestTest {};

// Destroying a request is also how it is cancelled: after the destructor returns, nothing may be
// posted for it, whether the exchange was under way or had barely been queued.
TEST_F(ZVHttpRequestConcurrencyTest, DestroyedWhileRunningPostsNothing)
{
    ASSERT_TRUE(service.up());
    ASSERT_TRUE(service.script("/r/held", "\"hold\": true, \"body\": \"late\""));
    std::atomic<int> triggers(0);
    {
        // The request takes over the triggers object; the test never deletes it and checks through
        // the counter that it went with the request.
        ZVHttpRequest r(nullptr, httpUpgrade, service.http("/r/held"), queue, nullptr, new CountingTriggers(triggers), 0);
        r.send(&scheduler);
        // Waiting until the service has the request guarantees that the exchange is really open
        // when the scope ends. The script holds the answer back until release().
        ASSERT_TRUE(service.waitReceived("/r/held", 1));
    }
    // The triggers went with the request; no close trigger ran.
    EXPECT_EQ(1, triggers.load());
    // Lets the late answer go out now that its request is gone; the wait that follows shows that
    // it leads to no record.
    service.release("/r/held");
    EXPECT_TRUE(queue.dequeueWaitTimed(boost::posix_time::milliseconds(300)) == nullptr);
    // Destroyed before its send had even run.
    {
        ZVHttpRequest r(nullptr, httpMail, service.http("/r/never"), queue, nullptr, nullptr, 0);
        r.send(&scheduler);
    }
    EXPECT_TRUE(queue.dequeueWaitTimed(boost::posix_time::milliseconds(200)) == nullptr);
}

class Recorder : public ZVProtocolThread {
public:
    void finish() override {}
    void login(const std::string&, const std::string&, void*) override {}
    void disconnect() override {}
    void kickoffProtocol(const boost::shared_ptr<ZVProtocol>&) override {}
    void iqSuccessResult(const char*, int, void*) override {}
    void iqErrorResult(int, const char*, int, void*) override {}
    void httpResult(ZVHttpRequest* r, uint64_t s, ZVResult result, const std::string&, ZVResult) override
    {
        request = r;
        serial = s;
        code = result;
    }
    ZVServiceAddresses& serviceAddresses() override { return addresses; }
    void notifyProxyError(int status, ZVResult result) override
    {
        proxyStatus = status;
        proxyCode = result;
    }
    void relogin(const std::string&, const std::string&, void*) override {}

    ZVServiceAddresses addresses;
    ZVHttpRequest* request = nullptr;
    uint64_t serial = 0;
    ZVResult code = ZV_ERR_NONE;
    int proxyStatus = 0;
    ZVResult proxyCode = ZV_OK;
};

// A request made this way answers with ZVCommand objects instead of ZVCoreMsg records. The order
// stays the same: first the result, then the proxy error that a 502 brings.
TEST_F(ZVHttpRequestConcurrencyTest, ServiceRequestsAnswerWithCommands)
{
    ASSERT_TRUE(service.up());
    ASSERT_TRUE(service.script("/r/cmd", "\"status\": 502, \"body\": \"x\""));
    // A separate queue, because the fixture's destructor would free leftovers as ZVCoreMsg.
    ZVTSQueue commands;
    ZVHttpRequest r(nullptr, httpProtocol, service.http("/r/cmd"), commands, nullptr, nullptr, 1);
    r.setBody(ZVByteRange(std::string("<e/>")));
    r.send(&scheduler);
    Recorder rec;
    ZVCommand* c = static_cast<ZVCommand*>(nextPayload(commands));
    ASSERT_TRUE(c != nullptr);
    // Executing the command turns it into a call on the receiver; the command itself belongs to
    // whoever took it off the queue and is deleted here.
    c->Execute(rec);
    delete c;
    EXPECT_EQ(&r, rec.request);
    EXPECT_EQ(r.serial(), rec.serial);
    EXPECT_EQ(ZV_MSG_SERVER_ERROR, rec.code);
    c = static_cast<ZVCommand*>(nextPayload(commands));
    ASSERT_TRUE(c != nullptr);
    c->Execute(rec);
    delete c;
    EXPECT_EQ(502, rec.proxyStatus);
    EXPECT_EQ(ZV_PROXYERR_MISCONFIGURED, rec.proxyCode);
    // Serials are never reused, whatever the addresses.
    ZVHttpRequest other(nullptr, httpProtocol, "", commands, nullptr, nullptr, 1);
    EXPECT_GT(other.serial(), r.serial());
    // Leftovers are deleted as ZVCommand, the type this queue holds.
    while (void* p = commands.dequeueNoWait())
        delete static_cast<ZVCommand*>(p);
}

// The dump has to stay useful without giving away the password in the URL, the Authorization
// value, the session id or the zone key. The request is never sent, so its return text is empty.
TEST(ZVHttpRequestDump, ShowsNoSecrets)
{
    ZVTSQueue q;
    // The cast makes a type value that the dump has no name for; it has to print the number
    // instead.
    ZVHttpRequest r(nullptr, static_cast<ZVHttpRequestType>(4), "http://user:pw@127.0.0.1:1/x", q, nullptr, nullptr, 0);
    r.setBody(ZVByteRange(std::string("<Session id=\"abcdefghij\"/><zoneKey>K123</zoneKey>")));
    r.addHeaderLine("Authorization: Basic dXNlcjpwdw==");
    r.setMsgId("zv9");
    const std::string d = r.debugDump();
    EXPECT_NE(std::string::npos, d.find("type = **Unknown = 4**\n"));
    EXPECT_NE(std::string::npos, d.find("msgId = 'zv9'\n\n"));
    EXPECT_NE(std::string::npos, d.find("m_returnText is empty\n"));
    EXPECT_NE(std::string::npos, d.find("Section count = 0\n"));
    for (const char* secret : {"pw@", "dXNlcjpwdw", "abcdefghij", "K123"})
        EXPECT_EQ(std::string::npos, d.find(secret)) << secret;
    // The session id is shortened rather than dropped: its first four characters and its full
    // length of 10 remain, enough to match two log entries.
    EXPECT_NE(std::string::npos, d.find("abcd...(10)"));
}

} // namespace ZV_UNIT_ID

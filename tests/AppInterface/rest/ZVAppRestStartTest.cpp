// The transfer starts of the REST API over recording fakes: every way a
// start ends (refusal by token, by the package's flags or by the address a
// page names; a held package handed over by start type; a fetch; a live
// start answered at once; a duplicate through a new URL), the deadline and
// cap of requests that wait, "/package", and the expansion of destination
// folders.

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ZVAppTestSupport.h"
#include "ZVAppHttpRequestListener.h"
#include "ZVAppRest.h"
#include "ZVAppRestOut.h"
#include "ZVAppRestPackageRequest.h"
#include "ZVAppRestTokens.h"
#include "ZVBase64.h"
#include "ZVCiHttpRequestListener.h"

namespace ZV_UNIT_ID {

struct Sent {
    uint64_t id;
    uint32_t status;
    std::string type;
    std::string body;
};

class StartOut : public ZVAppRestOut {
public:
    void sendHttpResponse(uint64_t id, uint32_t status, const std::string& type,
                          const std::vector<char>& body) override
    {
        sent.push_back({id, status, type, std::string(body.begin(), body.end())});
    }
    void sendRtmpResponse(uint64_t id, ZVResult result, const ZVTorrentHash& hash) override
    {
        rtmp.push_back(std::to_string(id) + " " + ZVResult_name(result) + " " + hash.shortHex());
    }
    ZVResult fetchUrl(const std::string& url, int, uint32_t, ZVCiHttpRequestListener* l, bool publicOnly,
                      bool allowLoopback) override
    {
        // The rule the connect applies, after the URL.
        fetches.push_back(url + (publicOnly ? (allowLoopback ? " public+loopback" : " public") : ""));
        listeners.emplace_back(l);
        return ZV_OK;
    }
    unsigned zoneCount() override { return 0; }
    bool inZone(const std::string&) override { return false; }
    bool subscriptionParam(const std::string&, std::string*) override { return false; }
    void getNode(std::string*, uint64_t*) override {}
    bool transferCounters(uint32_t torrent, bool, ZVAppTransferCounters* out) override
    {
        if (held.count(torrent) == 0)
            return false;
        out->hash = held[torrent].hash;
        return true;
    }
    boost::filesystem::path dataDirectory() override { return folder; }
    bool heldTransfer(uint32_t torrent, HeldTransfer* out) override
    {
        auto it = held.find(torrent);
        if (it == held.end())
            return false;
        *out = it->second;
        return true;
    }
    void sendHttpStream(uint64_t id, const std::string& torrentId, const std::string& key) override
    {
        streams.push_back(std::to_string(id) + " " + torrentId + " " + key);
    }
    void proxyHttpStream(uint64_t id, const std::string& url) override
    {
        proxied.push_back(std::to_string(id) + " " + url);
    }
    bool requestPackage(const std::string& url, const std::string&, const std::string&,
                        ZVAppRequestPackageResultHandler* handler) override
    {
        if (!serviceUp)
            return false;
        packageRequests.push_back(url);
        handlers.emplace_back(handler);
        return true;
    }
    void sDStart(const ZVTorrentHash& hash, const std::string& packageId) override
    {
        sdStarts.push_back(hash.shortHex() + " " + packageId);
    }

    std::vector<Sent> sent;
    std::vector<std::string> rtmp, fetches, streams, proxied, packageRequests, sdStarts;
    std::vector<std::unique_ptr<ZVCiHttpRequestListener> > listeners;
    std::vector<std::unique_ptr<ZVAppRequestPackageResultHandler> > handlers;
    std::map<uint32_t, HeldTransfer> held;
    bool serviceUp = true;
    boost::filesystem::path folder;
};

// The shell's load: what the test says it gives, and what it was asked.
class LoadApp : public zvtest::ZVAppRecorder {
public:
    explicit LoadApp(std::vector<std::string>& log) : ZVAppRecorder(log), m_log(log) {}
    void OnRestLoadPackage(const std::vector<char>& package, const std::string& password, bool p2p,
                           const boost::filesystem::wpath& destination, const std::string& kind,
                           ZVTransferState** transfer, ZVResult* result, unsigned* number) override
    {
        m_log.push_back("load(" + std::string(package.begin(), package.end()) + "," + password + "," +
                        (p2p ? "p2p" : "nop2p") + "," + destination.string() + "," + kind + ")");
        *result = loadResult;
        *number = loadNumber;
        *transfer = loadTransfer;
    }
    boost::filesystem::wpath GetManagedPath(ZVTransferState*) override { return L"/managed"; }
    using ZVApp::GetManagedPath;

    ZVResult loadResult = ZV_OK;
    unsigned loadNumber = 0;
    ZVTransferState* loadTransfer = nullptr;

private:
    std::vector<std::string>& m_log;
};

ZVTorrentHash hashOf(char c)
{
    unsigned char b[ZVTorrentHash::SIZE];
    std::fill(b, b + sizeof b, static_cast<unsigned char>(c));
    return ZVTorrentHash(b);
}

class StartFixture : public ::testing::Test {
protected:
    StartFixture() : app(log), rest(app, out)
    {
        app.SetFacade(&fake);
        folder = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("zvstart-%%%%%%%%");
        boost::filesystem::create_directories(folder);
        out.folder = folder;
        auto alive = std::make_shared<std::atomic<bool> >(true);
        rest.SetMessagePoster(alive, [this](ZVCoreMessage* m) { queue.emplace_back(m); });
        app.LoginSuccessful(false);
    }
    ~StartFixture() override { boost::filesystem::remove_all(folder); }

    // A received record of torrent n whose package the facade holds.
    ZVTransferState* hold(uint32_t n, char hashByte, ZVTransferState::ZVTransferStates state,
                          const std::string& url = std::string())
    {
        auto* t = new ZVTransferState(L"a@b.c", L"", L"/in/own", L"", 0, 0, 1, 100, ZVTransferState::ZV_RECEIVED,
                                      state, false, n, 1);
        app.AddTransfer(t, false, false);
        fake.hashes[n] = hashOf(hashByte);
        ZVAppRestOut::HeldTransfer h;
        h.hash = hashOf(hashByte);
        out.held[n] = h;
        if (!url.empty())
            app.GetPackageUrlMap()[url].torrentNumber = n;
        return t;
    }
    std::string validatedToken()
    {
        ZVAppRestTokens::Issued t;
        EXPECT_TRUE(rest.Tokens().Issue(folder, &t));
        std::ofstream(t.filePath) << t.diskToken;
        EXPECT_TRUE(rest.Tokens().Validate(t.netToken));
        return t.netToken;
    }
    // The answer the last request got: its status id, or the 404 text, or
    // the stream or RTMP hand-over.
    void clear()
    {
        out.sent.clear();
        out.rtmp.clear();
        out.streams.clear();
        out.fetches.clear();
        log.clear();
        fake.log.clear();
    }
    std::string answer()
    {
        if (!out.streams.empty())
            return "stream " + out.streams.back();
        if (!out.rtmp.empty())
            return "rtmp " + out.rtmp.back();
        if (out.sent.empty())
            return "none";
        const Sent& s = out.sent.back();
        if (s.status != 200)
            return std::to_string(s.status) + " " + s.body;
        const size_t at = s.body.find("\"statusId\": ");
        return at == std::string::npos ? s.body : s.body.substr(at + 12, 3);
    }
    // In the model's callbacks or the facade's calls.
    bool logged(const std::string& entry) const
    {
        return std::find(log.begin(), log.end(), entry) != log.end() ||
               std::find(fake.log.begin(), fake.log.end(), entry) != fake.log.end();
    }
    // Runs what crossed back to the main thread.
    void pump()
    {
        for (auto& m : queue)
            (*m)();
        queue.clear();
    }

    std::vector<std::string> log;
    zvtest::ZVAppCiFake fake;
    LoadApp app;
    StartOut out;
    ZVAppRest rest;
    boost::filesystem::path folder;
    std::vector<std::unique_ptr<ZVCoreMessage> > queue;
};

const char* const PKG = "http://93.184.216.34/p.zvf";

TEST(ZVAppRestStartExpand, References)
{
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"%HOME%", L""},         {L"%%x", L"%x"},         {L"a%b", L"a%b"},
        {L"ab%", L"ab%"},         {L"/d/%USER%/x", L"/d//x"}, {L"%A%%B%", L""},
        {L"%%%%", L"%%"},         {L"a%%", L"a%"},         {L"plain", L"plain"},
        {L"%X%%", L"%"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::wstring(c.second), expandEnvironmentVariables(c.first)) << std::wstring(c.first).size();
}

// How each start ends, by its parameters: refused, declined, fetched (with
// the transfer kind the load is given), or a live start answered at once.
TEST_F(StartFixture, StartEndings)
{
    const std::string token = validatedToken();
    struct Case {
        const char* name;
        ZVAppRest::Params params;
        std::string answer;  // at once; "none" while it waits for its fetch
        std::string load;    // the load once the fetch ended, "" when none
    };
    const Case cases[] = {
        {"dest without token", {{"packageUrl", PKG}, {"destDir", "/tmp/x"}}, "902", ""},
        {"dest with a token unvalidated", {{"packageUrl", PKG}, {"destDir", "/tmp/x"}, {"netToken", "AB"}}, "902", ""},
        {"dest with token", {{"packageUrl", PKG}, {"destDir", "/tmp/x"}, {"netToken", token}, {"type", "stream"}},
         "none", "load(P,,p2p,/tmp/x,download)"},
        {"reference only", {{"packageUrl", PKG}, {"destDir", "%HOME%"}, {"type", "download"}, {"pwd", "pw"}},
         "none", "load(P,pw,p2p,,download)"},
        {"type in another case", {{"packageUrl", PKG}, {"type", "Download"}, {"setP2P", "off"}}, "none",
         "load(P,,nop2p,,stream)"},
        {"no package URL", {{"type", "download"}}, "404 ZVAppRestRequestMsg: URL not handled", ""},
        {"one live parameter", {{"liveTorrentId", std::string(40, 'A')}}, "404 ZVAppRestRequestMsg: URL not handled",
         ""},
        {"bad destination byte", {{"packageUrl", PKG}, {"destDir", "/tmp/\xff"}, {"netToken", token}}, "910", ""},
        {"loopback without token", {{"packageUrl", "http://127.0.0.1:60513/rest/shutdown"}}, "902", ""},
        {"localhost without token", {{"packageUrl", "http://localhost:60513/p"}}, "902", ""},
        {"private without token", {{"packageUrl", "http://192.168.1.1/p"}}, "902", ""},
        {"link-local without token", {{"packageUrl", "http://169.254.169.254/latest"}}, "902", ""},
        {"file scheme without token", {{"packageUrl", "file:///etc/passwd"}}, "902", ""},
        {"loopback with token", {{"packageUrl", "http://127.0.0.1:9/p"}, {"netToken", token}}, "none",
         "load(P,,p2p,,stream)"},
        // A name is not resolved here: the fetch judges the address it
        // connects to.
        {"a name without token", {{"packageUrl", "http://packages.example/p"}}, "none", "load(P,,p2p,,stream)"},
        {"loopback spelled as a number without token", {{"packageUrl", "http://2130706433:60513/p"}}, "902", ""},
    };
    uint64_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        rest.Dispatch(++id, "/rest/transfer.start", c.params);
        EXPECT_EQ(c.answer, answer());
        if (c.load.empty()) {
            EXPECT_TRUE(out.fetches.empty());
            continue;
        }
        ASSERT_EQ(1u, out.fetches.size());
        // Without a validated token only public addresses are connected.
        const std::string rule = c.params.count("netToken") != 0 ? "" : " public";
        EXPECT_EQ(rule, out.fetches[0].substr(out.fetches[0].find(' ') == std::string::npos
                                                  ? out.fetches[0].size()
                                                  : out.fetches[0].find(' ')));
        const std::string p = "P";
        out.listeners.back()->onResult(ZVByteRange(p.data(), 1), ZV_OK);
        pump();
        EXPECT_TRUE(logged(c.load)) << (log.empty() ? "" : log.back());
        EXPECT_EQ(1u, out.sent.size());
    }
    EXPECT_EQ(0u, rest.PendingCount());
}

TEST_F(StartFixture, LiveStartIsReportedAndAnsweredAtOnce)
{
    const std::string id40 = std::string(20, 'A') + std::string(20, 'b');
    rest.Dispatch(1, "/stream", {{"liveTorrentId", id40}, {"livePackageId", "pk"}, {"packageUrl", PKG}});
    rest.Dispatch(2, "/rest/transfer.start", {{"liveTorrentId", "xyz"}, {"livePackageId", "pk"}});
    rest.DispatchRtmpPackageUrl(3, {{"liveTorrentId", id40}, {"livePackageId", "pk"}});
    EXPECT_EQ((std::vector<std::string>{std::string(20, 'A') + std::string(20, 'B') + " pk",
                                        std::string(20, 'A') + std::string(20, 'B') + " pk"}),
              out.sdStarts);
    ASSERT_EQ(2u, out.sent.size());
    EXPECT_NE(std::string::npos, out.sent[0].body.find("\"statusId\": 200")) << out.sent[0].body;
    EXPECT_NE(std::string::npos, out.sent[0].body.find(std::string(24, '0') + std::string(20, 'A')));
    EXPECT_NE(std::string::npos, out.sent[1].body.find("\"statusId\": 910")) << out.sent[1].body;
    EXPECT_EQ((std::vector<std::string>{"3 ZV_FAILURE " + std::string(40, '0')}), out.rtmp);
    EXPECT_TRUE(out.fetches.empty());
    EXPECT_EQ(0u, rest.PendingCount());
}

// A package URL that loaded a package before: the package's flags refuse,
// a held package is handed over by start type, and what the user paused or
// the service failed is left as it is.
TEST_F(StartFixture, HeldPackages)
{
    const std::string url = "http://93.184.216.34/held.zvf";
    ZVTransferState* t = hold(4, 'c', ZVTransferState::ZV_PAUSED, url);
    const std::string longId = hashOf('c').longHex();

    // Blacklisted and expired: blacklisted wins; the record stays.
    app.GetRestTorrentData(hashOf('c'))->second.blacklisted = true;
    app.GetRestTorrentData(hashOf('c'))->second.expired = true;
    rest.Dispatch(1, "/rest/transfer.start", {{"packageUrl", url}});
    EXPECT_EQ("209", answer());
    rest.DispatchRtmpPackageUrl(2, {{"packageUrl", url}});
    EXPECT_EQ("rtmp 2 ZV_FAILURE " + std::string(40, '0'), answer());
    EXPECT_EQ(1u, app.GetRestTorrentMap().count(hashOf('c')));
    // Only purged: the record goes and the start goes on.
    app.GetRestTorrentMap()[hashOf('c')] = ZVApp::RestTorrentData();
    app.GetRestTorrentMap()[hashOf('c')].purged = true;
    clear();
    rest.Dispatch(3, "/stream", {{"packageUrl", url}, {"key", "K1"}});
    EXPECT_EQ("stream 3 " + longId + " K1", answer());
    EXPECT_TRUE(out.fetches.empty());
    // Paused by the user: handed over, not resumed.
    EXPECT_EQ(ZVTransferState::ZV_PAUSED, t->m_state);
    EXPECT_FALSE(logged("resumeTransfer(4,true)"));
    // A duplicate leaves no record behind.
    EXPECT_EQ(0u, app.GetRestTorrentMap().count(hashOf('c')));

    // Waiting: started into the managed folder for a stream, its own for a
    // download.
    t->m_state = ZVTransferState::ZV_WAITING;
    clear();
    rest.Dispatch(4, "/downloadStream", {{"packageUrl", url}});
    EXPECT_TRUE(logged("setTorrentDirectory(4,/managed)"));
    EXPECT_EQ(ZVTransferState::ZV_ACTIVE, t->m_state);
    EXPECT_EQ(L"/managed", t->m_path.wstring());
    t->m_state = ZVTransferState::ZV_WAITING;
    t->m_path = L"/in/own";
    clear();
    rest.Dispatch(5, "/rest/transfer.start", {{"packageUrl", url}, {"type", "download"}});
    EXPECT_TRUE(logged("setTorrentDirectory(4,/in/own)"));
    EXPECT_EQ("202", answer());

    // Failed by the service: stays failed; failed on the disk: resumed.
    t->m_state = ZVTransferState::ZV_FAILED;
    t->m_errorCode = ZV_ERR_EXPIRED;
    clear();
    rest.Dispatch(6, "/stream", {{"packageUrl", url}});
    EXPECT_EQ(ZVTransferState::ZV_FAILED, t->m_state);
    EXPECT_FALSE(logged("resumeTransfer(4,true)"));
    t->m_errorCode = ZV_ERR_IO_ERROR;
    rest.Dispatch(7, "/stream", {{"packageUrl", url}});
    EXPECT_TRUE(logged("resumeTransfer(4,true)"));
    EXPECT_EQ(ZVTransferState::ZV_ACTIVE, t->m_state);

    // Its files gone from the disk: deleted and fetched afresh.
    out.held[4].missingFiles = true;
    clear();
    rest.Dispatch(8, "/stream", {{"packageUrl", url}});
    EXPECT_TRUE(std::any_of(fake.log.begin(), fake.log.end(),
                            [](const std::string& s) { return s.compare(0, 23, "cancelTransfer(4,false,") == 0; }));
    EXPECT_EQ(nullptr, app.LookupTransferState(longId));
    EXPECT_EQ((std::vector<std::string>{url + " public"}), out.fetches);
}

// A fetched package: a new transfer is marked as started by a page and
// leaves a fresh record; a duplicate of a refused package through a URL
// never seen before is refused all the same and keeps the flags.
TEST_F(StartFixture, LoadsAndDuplicatesThroughANewUrl)
{
    const std::string p = "P";
    ZVTransferState* fresh = new ZVTransferState(L"", L"", L"/in/new", L"", 0, 0, 1, 100,
                                                 ZVTransferState::ZV_RECEIVED, ZVTransferState::ZV_ACTIVE, false, 9, 1);
    app.AddTransfer(fresh, false, false);
    fake.hashes[9] = hashOf('n');
    app.loadTransfer = fresh;
    app.loadNumber = 9;
    rest.Dispatch(1, "/stream", {{"packageUrl", PKG}, {"key", "K"}});
    out.listeners.back()->onResult(ZVByteRange(p.data(), 1), ZV_OK);
    pump();
    EXPECT_EQ("stream 1 " + hashOf('n').longHex() + " K", answer());
    EXPECT_TRUE(fresh->m_startedByRest);
    EXPECT_EQ(1u, app.GetRestTorrentMap().count(hashOf('n')));
    EXPECT_EQ(9u, app.GetPackageUrlMap().at(PKG).torrentNumber);

    // The same package through another URL: a duplicate of a paused,
    // blacklisted transfer.
    ZVTransferState* held = hold(4, 'c', ZVTransferState::ZV_PAUSED);
    app.GetRestTorrentData(hashOf('c'))->second.blacklisted = true;
    app.loadTransfer = nullptr;
    app.loadNumber = 4;
    app.loadResult = ZV_ERR_DUPLICATE_TORRENT;
    const std::string other = "http://93.184.216.34/copy.zvf";
    for (ZVApp::StartType type : {ZVApp::ZV_START_REST, ZVApp::ZV_START_RTMP}) {
        clear();
        if (type == ZVApp::ZV_START_REST)
            rest.Dispatch(2, "/rest/transfer.start", {{"packageUrl", other}});
        else
            rest.DispatchRtmpPackageUrl(3, {{"packageUrl", other}});
        out.listeners.back()->onResult(ZVByteRange(p.data(), 1), ZV_OK);
        pump();
        EXPECT_EQ(type == ZVApp::ZV_START_REST ? "209" : "rtmp 3 ZV_FAILURE " + std::string(40, '0'), answer());
    }
    EXPECT_TRUE(app.GetRestTorrentMap().at(hashOf('c')).blacklisted);
    EXPECT_EQ(0u, app.GetPackageUrlMap().count(other));
    EXPECT_FALSE(held->m_startedByRest);
    EXPECT_FALSE(logged("resumeTransfer(4,true)"));

    // Without flags the duplicate answers the held transfer's status.
    app.GetRestTorrentMap().erase(hashOf('c'));
    clear();
    rest.Dispatch(4, "/rest/transfer.start", {{"packageUrl", other}});
    out.listeners.back()->onResult(ZVByteRange(p.data(), 1), ZV_OK);
    pump();
    EXPECT_EQ("204", answer());
    EXPECT_EQ(4u, app.GetPackageUrlMap().at(other).torrentNumber);
    EXPECT_EQ(ZV_OK, ZVApp::RestTorrentResult(app.GetRestTorrentData(hashOf('c'))->second));
}

// Requests that wait for a fetch or the service are answered as failed at
// their deadline or when too many wait; an answer that comes later is
// dropped, and nothing is loaded for it.
TEST_F(StartFixture, WaitingRequestsHaveADeadlineAndACap)
{
    rest.SetPendingDeadlineMs(0);
    rest.Dispatch(1, "/rest/transfer.start", {{"packageUrl", PKG}});
    rest.DispatchRtmpPackageUrl(2, {{"packageUrl", PKG}});
    EXPECT_EQ(2u, rest.PendingCount());
    // Every dispatch first answers what waited too long.
    rest.Dispatch(3, "/rest/version", {});
    EXPECT_EQ(0u, rest.PendingCount());
    ASSERT_EQ(2u, out.sent.size());
    EXPECT_EQ(1u, out.sent[0].id);
    EXPECT_EQ("Failed to load zelvo file", out.sent[0].body);
    EXPECT_EQ(3u, out.sent[1].id);
    EXPECT_EQ((std::vector<std::string>{"2 ZV_FAILURE " + std::string(40, '0')}), out.rtmp);
    // And the host's tick.
    rest.Dispatch(4, "/stream", {{"packageUrl", PKG}});
    rest.ExpirePending();
    ASSERT_EQ(3u, out.sent.size());
    EXPECT_NE(std::string::npos, out.sent[2].body.find("\"statusId\": 903"));
    // The fetches end after their answers: nothing more is sent or loaded.
    for (auto& l : out.listeners)
        l->onResult(ZVByteRange("P", 1), ZV_OK);
    pump();
    EXPECT_EQ(3u, out.sent.size());
    EXPECT_EQ(1u, out.rtmp.size());
    EXPECT_FALSE(std::any_of(log.begin(), log.end(), [](const std::string& s) { return s.compare(0, 5, "load(") == 0; }));

    // Past the cap the oldest gives way, one for each newcomer.
    rest.SetPendingDeadlineMs(ZVAppRest::PENDING_DEADLINE_MS);
    clear();
    for (uint64_t id = 1000; id < 1000 + ZVAppRest::MAX_PENDING + 2; ++id)
        rest.Dispatch(id, "/rest/transfer.start", {{"packageUrl", PKG}});
    EXPECT_EQ(ZVAppRest::MAX_PENDING, rest.PendingCount());
    ASSERT_EQ(2u, out.sent.size());
    EXPECT_EQ(1000u, out.sent[0].id);
    EXPECT_EQ(1001u, out.sent[1].id);
}

// A host that gave the dispatcher no way back still hears of its fetch.
TEST(ZVAppRestStartNoPoster, AFetchThatCannotComeBackIsAnswered)
{
    std::vector<std::string> log;
    zvtest::ZVAppCiFake fake;
    LoadApp app(log);
    app.SetFacade(&fake);
    app.LoginSuccessful(false);
    StartOut out;
    ZVAppRest rest(app, out);
    rest.Dispatch(1, "/rest/transfer.start", {{"packageUrl", PKG}});
    ASSERT_EQ(1u, out.sent.size());
    EXPECT_EQ("Failed to load zelvo file", out.sent[0].body);
    EXPECT_EQ(0u, rest.PendingCount());
}

TEST_F(StartFixture, PackageRequests)
{
    out.serviceUp = false;
    rest.Dispatch(1, "/package", {{"url", "u"}});
    EXPECT_EQ("404 ZVAppRequestPackageResultHandler: Package URL not handled", answer());
    out.serviceUp = true;

    fake.hashes[6] = hashOf('p');
    app.loadNumber = 6;
    const std::string base64 = ZVBase64::Encode(ZVByteRange(std::string("PKG")), false);
    struct Case {
        const char* name;
        ZVResult result;
        const char* code;
        const char* file;
        const char* address;
        std::string answer;
    };
    const Case cases[] = {
        {"ready", ZV_OK, "PACKAGE_READY", base64.c_str(), nullptr, "stream 11 " + hashOf('p').longHex() + " "},
        {"ready without file", ZV_OK, "PACKAGE_READY", nullptr, nullptr,
         "404 ZVAppRequestPackageResultHandler: Package URL not handled"},
        {"job without address", ZV_OK, "JOB_ACTIVE", nullptr, nullptr,
         "404 ZVAppRequestPackageResultHandler: Package URL not handled"},
        {"job", ZV_OK, "JOB_ACTIVE", nullptr, "http://cdn/x", "proxy 14 http://cdn/x"},
        {"failed", ZV_FAILURE, "PACKAGE_READY", base64.c_str(), nullptr,
         "404 ZVAppRequestPackageResultHandler: Package URL not handled"},
        {"no code", ZV_OK, nullptr, nullptr, nullptr, "404 ZVAppRequestPackageResultHandler: Package URL not handled"},
    };
    uint64_t id = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        out.proxied.clear();
        rest.Dispatch(++id, "/package", {{"url", "http://svc/p"}});
        EXPECT_EQ("none", answer());
        ASSERT_FALSE(out.handlers.empty());
        out.handlers.back()->handleResult(c.result, c.code, c.file, c.address, nullptr);
        EXPECT_EQ(c.answer, out.proxied.empty() ? answer() : "proxy " + out.proxied.back());
        if (c.answer.compare(0, 6, "stream") == 0) {
            EXPECT_TRUE(logged("load(PKG,,p2p,,stream)"));
        }
    }
    EXPECT_EQ(0u, rest.PendingCount());
}

} // namespace ZV_UNIT_ID

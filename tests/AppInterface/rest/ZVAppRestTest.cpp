// The local REST API's dispatcher, tokens and status objects over the
// recording fake: routes by path, login state and parameters with their
// status, type and body; the token file's life; the status code tables.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ZVAppRestRecordingOut.h"
#include "ZVAppTestSupport.h"
#include "ZVAppRest.h"
#include "ZVAppHttpRequestListener.h"
#include "ZVAppRestHandler.h"
#include "ZVAppRestHandlerMaker.h"
#include "ZVAppRestOut.h"
#include "ZVAppRestStatus.h"
#include "ZVAppRestTokens.h"
#include "ZVUrlParser.h"

namespace ZV_UNIT_ID {

typedef zvtest::ZVAppRestSent Sent;
typedef zvtest::ZVAppRestRecordingOut RecordingOut;

class RestFixture : public ::testing::Test {
protected:
    RestFixture() : app(log), rest(app, out)
    {
        app.SetFacade(&fake);
        folder = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("zvrest-%%%%%%%%");
        boost::filesystem::create_directories(folder);
        out.folder = folder;
    }
    ~RestFixture() override { boost::filesystem::remove_all(folder); }

    Sent call(const std::string& path, const ZVAppRest::Params& params = {})
    {
        out.sent.clear();
        rest.Dispatch(++id, path, params);
        EXPECT_EQ(1u, out.sent.size()) << path;
        if (out.sent.empty())
            return Sent{0, 0, "", ""};
        EXPECT_EQ(id, out.sent[0].id);
        return out.sent[0];
    }
    // A validated net token, the way a page gets one.
    std::string validatedToken()
    {
        ZVAppRestTokens::Issued t;
        EXPECT_TRUE(rest.Tokens().Issue(folder, &t));
        std::ofstream(t.filePath) << t.diskToken;
        EXPECT_TRUE(rest.Tokens().Validate(t.netToken));
        return t.netToken;
    }

    std::vector<std::string> log;
    zvtest::ZVAppCiFake fake;
    zvtest::ZVAppRecorder app;
    RecordingOut out;
    ZVAppRest rest;
    boost::filesystem::path folder;
    uint64_t id = 0;
};

const std::string NOT_HANDLED = "ZVAppRestRequestMsg: URL not handled";
const std::string ID64 = std::string(24, '0') + "0123456789ABCDEF0123456789ABCDEF01234567";

TEST_F(RestFixture, GoldenBodiesInEveryFormat)
{
    Sent s = call("/rest/version");
    EXPECT_EQ(200u, s.status);
    EXPECT_EQ("text/javascript", s.type);
    EXPECT_EQ("{\n\t\"buildId\": \"" + app.GetBuildID() +
                  "\",\n\t\"version\": \"2.5.1.4\",\n\t\"exclusivity\": \"exclusive\",\n\t\"upgradeAvailable\": "
                  "false\n}\n",
              s.body);
    s = call("/rest/version", {{"jsonpCallback", "cb.x$1"}});
    EXPECT_EQ("/**/cb.x$1(", s.body.substr(0, 11));
    EXPECT_EQ("\n);\n", s.body.substr(s.body.size() - 4));
    // A callback that is no identifier would run as code: plain JSON.
    s = call("/rest/version", {{"jsonpCallback", "alert(1)//"}});
    EXPECT_EQ('{', s.body[0]);
    s = call("/rest/version", {{"format", "xml"}});
    EXPECT_EQ("text/xml", s.type);
    EXPECT_EQ(0u, s.body.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VersionResp>\n"));
    // Only lower-case "xml" is XML.
    EXPECT_EQ("text/javascript", call("/rest/version", {{"format", "XML"}}).type);
    out.zones = 2;
    EXPECT_NE(std::string::npos, call("/rest/version").body.find("\"shared\""));
}

TEST_F(RestFixture, RouteTable)
{
    const std::string token = validatedToken();
    struct Row {
        const char* path;
        ZVAppRest::Params params;
        uint32_t status;
        const char* bodyHas;
    };
    const Row rows[] = {
        {"/rest/nothing", {}, 404, nullptr},
        {"/rest/transfer.", {}, 404, nullptr},
        {"/rest/validateDiskToken", {}, 404, nullptr},
        {"/rest/getKeyValue", {{"netToken", token}}, 404, nullptr},
        {"/rest/getKeyValue", {{"key", "k"}}, 200, "\"statusId\": 902"},
        {"/rest/getKeyValue", {{"key", "k"}, {"netToken", token}}, 200, "\"value\": \"\""},
        {"/rest/setKeyValue", {{"key", "k"}, {"netToken", token}}, 200, "\"statusId\": 200"},
        {"/rest/setKeyValue", {{"key", "k"}, {"netToken", token.substr(1)}}, 200, "\"statusId\": 902"},
        {"/rest/listTorrents", {{"netToken", token}}, 200, "\"statusStr\": \"denied\""},
        {"/rest/loginStatus", {}, 200, "\"loginStatus\": \"LoggedOut\""},
        {"/rest/upgrade", {{"netToken", token}}, 200, "\"statusId\": 902"},
        {"/rest/shutdown", {}, 200, "\"statusId\": 902"},
        {"/rest/getNode", {}, 200, "\"timestamp\": 1700000000"},
        {"/rest/inZone", {{"zoneId", "12"}}, 200, "\"inZone\": \"yes\""},
        {"/rest/inZone", {}, 200, "\"inZone\": \"no\""},
        // Logged out: every transfer word but open and cancel is offline.
        {"/rest/transfer.status", {{"torrentId", ID64}}, 200, "\"statusId\": 905"},
        {"/rest/transfer.anything", {}, 200, "\"statusStr\": \"offline\""},
        {"/rest/transfer.cancel", {}, 200, "\"statusId\": 905"},
    };
    for (const Row& r : rows) {
        Sent s = call(r.path, r.params);
        EXPECT_EQ(r.status, s.status) << r.path;
        if (r.bodyHas == nullptr)
            EXPECT_EQ(NOT_HANDLED, s.body) << r.path;
        else
            EXPECT_NE(std::string::npos, s.body.find(r.bodyHas)) << r.path << ": " << s.body;
        EXPECT_EQ(r.status == 404 ? "text/plain" : "text/javascript", s.type) << r.path;
    }
    EXPECT_TRUE(std::find(log.begin(), log.end(), "OnRestShutdown()") == log.end());
    Sent s = call("/rest/shutdown", {{"netToken", token}});
    EXPECT_NE(std::string::npos, s.body.find("\"statusId\": 200"));
    EXPECT_EQ("OnRestShutdown()", log.back());
}

TEST_F(RestFixture, StateChangesOnlyFromOurSite)
{
    const std::string token = validatedToken();
    auto shutdownFrom = [&](const std::string& page) {
        out.sent.clear();
        rest.Dispatch(++id, "/rest/setKeyValue", {{"key", "k"}, {"netToken", token}}, page);
        return out.sent.at(0).body.find("\"statusId\": 200") != std::string::npos;
    };
    EXPECT_TRUE(shutdownFrom(""));  // no page: a local program
    EXPECT_FALSE(shutdownFrom("evil.example"));
    rest.SetWebSite("zelvo.example");
    EXPECT_TRUE(shutdownFrom("zelvo.example"));
    EXPECT_TRUE(shutdownFrom("www.zelvo.example"));
    EXPECT_FALSE(shutdownFrom("evilzelvo.example"));
    EXPECT_FALSE(shutdownFrom("zelvo.example.evil"));
    EXPECT_FALSE(shutdownFrom("null"));
    // What the token guards is not read by another site's page either.
    auto readFrom = [&](const std::string& page) {
        out.sent.clear();
        rest.Dispatch(++id, "/rest/getKeyValue", {{"key", "k"}, {"netToken", token}}, page);
        return out.sent.at(0).body.find("\"statusId\": 200") != std::string::npos;
    };
    EXPECT_FALSE(readFrom("evil.example"));
    EXPECT_FALSE(readFrom("null"));
    EXPECT_TRUE(readFrom("www.zelvo.example"));
    EXPECT_TRUE(readFrom(""));
}

// The model installs its own handler through its facade: a request the
// engine hands the handler reaches the dispatcher as a message on the
// facade's queue, and is answered once the queue runs it; with the host's
// flag down it is dropped. Without a dispatcher nothing is installed.
TEST(RestRegisterHandler, TheModelInstallsItsHandlerThroughItsFacade)
{
    struct Facade : zvtest::ZVAppCiFake {
        boost::shared_ptr<ZVRestHandler> handler;
        std::vector<std::unique_ptr<ZVCoreMessage> > queue;
        void registerRestHandler(const boost::shared_ptr<ZVRestHandler>& h) override { handler = h; }
        std::function<void(ZVCoreMessage*)> corePoster() override
        {
            return [this](ZVCoreMessage* m) { queue.emplace_back(m); };
        }
    } facade;
    std::vector<std::string> log;
    zvtest::ZVAppRecorder app(log);
    RecordingOut out;
    ZVAppRest rest(app, out);
    app.SetFacade(&facade);
    app.RegisterRestHandler();
    EXPECT_FALSE(facade.handler);  // no dispatcher yet

    auto alive = std::make_shared<std::atomic<bool> >(true);
    app.SetRestHandlerFactory(std::make_shared<ZVAppRestHandlerMaker>(rest, alive));
    app.RegisterRestHandler();
    ASSERT_TRUE(facade.handler);
    facade.handler->onRequestFrom(7, "/rest/version", {}, "");
    ASSERT_EQ(1u, facade.queue.size());
    EXPECT_TRUE(out.sent.empty());  // not before the main thread runs it
    (*facade.queue[0])();
    ASSERT_EQ(1u, out.sent.size());
    EXPECT_EQ(7u, out.sent[0].id);
    EXPECT_NE(std::string::npos, out.sent[0].body.find("\"version\": \"2.5.1.4\""));

    alive->store(false);
    facade.handler->onRequestFrom(8, "/rest/version", {}, "");
    EXPECT_EQ(1u, facade.queue.size());
}

TEST_F(RestFixture, LoggedInTransferRoutes)
{
    app.LoginSuccessful(false);
    // The account's edition, when the session named one.
    EXPECT_EQ("{\n\t\"loginStatus\": \"LoggedIn\"\n}\n", call("/rest/loginStatus").body);
    out.params["brandLevel"] = "300";
    EXPECT_EQ("{\n\t\"loginStatus\": \"LoggedIn\",\n\t\"subscriptionLevel\": \"300\"\n}\n",
              call("/rest/loginStatus").body);
    EXPECT_EQ(NOT_HANDLED, call("/rest/transfer.anything").body);
    EXPECT_EQ(404u, call("/rest/transfer.status", {{"torrentId", ID64.substr(1)}}).status);
    EXPECT_EQ(404u, call("/rest/transfer.info", {{"torrentId", ID64 + "0"}}).status);
    EXPECT_NE(std::string::npos, call("/rest/transfer.info", {{"torrentId", ID64}}).body.find("\"statusId\": 901"));
    // Unknown transfer: 901, whatever the id's digits say.
    EXPECT_NE(std::string::npos,
              call("/rest/transfer.status", {{"torrentId", std::string(64, 'z')}}).body.find("\"statusId\": 901"));

    // One 64-character id, one of 40 and a trailing comma: one item, which
    // names its transfer.
    Sent s = call("/rest/transfer.statusList", {{"torrentIds", ID64 + "," + ID64.substr(24) + ","}});
    EXPECT_EQ("[\n\t{\n\t\t\"status\": {\n\t\t\t\"statusStr\": \"unknown torrent\",\n\t\t\t\"statusId\": 901\n\t\t},"
              "\n\t\t\"torrentId\": \"" + ID64 + "\"\n\t}\n]\n",
              s.body);
    EXPECT_EQ("[\n]\n", call("/rest/transfer.statusList").body);

    // A record's package flag wins over the transfer's state.
    ZVTorrentHash h;
    ASSERT_TRUE(h.fromHex(ID64));
    app.GetRestTorrentData(h)->second.blacklisted = true;
    EXPECT_NE(std::string::npos, call("/rest/transfer.status", {{"torrentId", ID64}}).body.find("\"statusId\": 209"));
}

TEST_F(RestFixture, TokenFileLife)
{
    ZVAppRestTokens::Issued t;
    Sent s = call("/rest/getToken");
    ASSERT_EQ(200u, s.status);
    // Fields in order; the file lies in the data folder and does not exist.
    size_t f = s.body.find("\"filePath\": \""), n = s.body.find("\"netToken\": \""), d = s.body.find("\"diskToken\"");
    ASSERT_TRUE(f < n && n < d) << s.body;
    t.filePath = s.body.substr(f + 13, s.body.find('"', f + 13) - f - 13);
    t.netToken = s.body.substr(n + 13, 20);
    t.diskToken = s.body.substr(d + 14, 20);
    EXPECT_EQ(folder.string(), boost::filesystem::path(t.filePath).parent_path().string());
    EXPECT_EQ(".tok", t.filePath.substr(t.filePath.size() - 4));
    EXPECT_FALSE(boost::filesystem::exists(t.filePath));

    auto validate = [&](const std::string& net) { return call("/rest/validateDiskToken", {{"netToken", net}}).body; };
    const std::string no = "\"validated\": \"false\"", yes = "\"validated\": \"true\"";
    // No file yet: false, and writing it later still works.
    EXPECT_NE(std::string::npos, validate(t.netToken).find(no));
    // Lower case does not match; the file is used up either way.
    std::string lower = t.diskToken;
    for (char& c : lower)
        c = static_cast<char>(tolower(c));
    std::ofstream(t.filePath) << lower;
    EXPECT_NE(std::string::npos, validate(t.netToken).find(no));
    EXPECT_FALSE(boost::filesystem::exists(t.filePath));
    // A link at the name is refused and removed; its target is untouched.
    const boost::filesystem::path target = folder / "target";
    std::ofstream(target.string()) << t.diskToken;
    boost::filesystem::create_symlink(target, t.filePath);
    EXPECT_NE(std::string::npos, validate(t.netToken).find(no));
    EXPECT_FALSE(boost::filesystem::exists(boost::filesystem::symlink_status(t.filePath)));
    EXPECT_TRUE(boost::filesystem::exists(target));
    // A directory is no token file.
    boost::filesystem::create_directory(t.filePath);
    EXPECT_NE(std::string::npos, validate(t.netToken).find(no));
    boost::filesystem::remove(t.filePath);
    // The token followed by a line feed validates; the file is gone after.
    std::ofstream(t.filePath) << t.diskToken << "\n";
    EXPECT_NE(std::string::npos, validate(t.netToken).find(yes));
    EXPECT_FALSE(boost::filesystem::exists(t.filePath));
    EXPECT_TRUE(rest.CheckTokenValid(t.netToken));
    EXPECT_FALSE(rest.CheckTokenValid(t.diskToken));
    EXPECT_NE(std::string::npos, validate("0000").find(no));
    // A later failed attempt says false but withdraws nothing.
    EXPECT_NE(std::string::npos, validate(t.netToken).find(no));
    EXPECT_TRUE(rest.CheckTokenValid(t.netToken));
}

// The engine's thread asks whether a request's token may change its state
// (the "/nosp" switch): only a token validated on the main thread may, and
// none once shutdown began.
TEST_F(RestFixture, EngineThreadSeesValidatedTokensOnly)
{
    auto alive = std::make_shared<std::atomic<bool> >(true);
    ZVAppRestHandler handler(&rest, alive, [](ZVCoreMessage* m) { delete m; });
    ZVAppRestTokens::Issued pending;
    ASSERT_TRUE(rest.Tokens().Issue(folder, &pending));
    const std::string token = validatedToken();
    auto ask = [&](const std::string& t) {
        bool yes = false;
        std::thread core([&] { yes = handler.isNetTokenValidated(t); });
        core.join();
        return yes;
    };
    EXPECT_TRUE(ask(token));
    EXPECT_FALSE(ask(pending.netToken));
    EXPECT_FALSE(ask(token.substr(0, 19) + (token[19] == 'A' ? "B" : "A")));
    EXPECT_FALSE(ask(""));
    alive->store(false);
    EXPECT_FALSE(ask(token));
}

// The fetch of a package file: asked with the cap and the start type's
// priority; its end crosses back as a message, dropped once shutdown began;
// a body past the cap is refused even when the fetch let it through; a fetch
// that cannot start is answered as a failed one.
TEST_F(RestFixture, PackageFetchCrossesBackCappedAndAnswersFailures)
{
    std::vector<std::unique_ptr<ZVCoreMessage> > queue;
    auto alive = std::make_shared<std::atomic<bool> >(true);
    rest.SetMessagePoster(alive, [&queue](ZVCoreMessage* m) { queue.emplace_back(m); });
    ZVAppPackageFetch f;
    f.requestId = 41;
    f.packageUrl = "http://127.0.0.1:9/p.zvf";
    f.startType = ZVApp::ZV_START_REST;
    rest.FetchPackage(f);
    f.requestId = 42;
    f.startType = ZVApp::ZV_START_RTMP;
    rest.FetchPackage(f);
    ASSERT_EQ(2u, out.fetches.size());
    EXPECT_EQ(0, out.fetches[0].priority);
    EXPECT_EQ(1, out.fetches[1].priority);
    EXPECT_EQ(16u * 1024 * 1024, out.fetches[0].maxBody);
    EXPECT_EQ(f.packageUrl, out.fetches[0].url);

    // One byte past the cap, as a fetch without one would hand it over.
    const std::vector<char> big(ZVAppHttpRequestListener::MAX_PACKAGE_BYTES + 1, 'z');
    out.fetchListeners[0]->onResult(ZVByteRange(big.data(), static_cast<uint32_t>(big.size())), ZV_OK);
    out.fetchListeners[1]->onResult(ZVByteRange(), ZV_ERR_HTTP_FAILURE);
    ASSERT_EQ(2u, queue.size());
    EXPECT_TRUE(out.sent.empty());
    (*queue[0])();
    ASSERT_EQ(1u, out.sent.size());
    EXPECT_EQ(41u, out.sent[0].id);
    EXPECT_EQ(404u, out.sent[0].status);
    EXPECT_EQ("Failed to load zelvo file", out.sent[0].body);
    EXPECT_TRUE(std::find(log.begin(), log.end(), "OnRestLoadPackage()") == log.end());
    alive->store(false);
    (*queue[1])();
    EXPECT_TRUE(out.rtmp.empty());
    alive->store(true);

    // A fetch that never started: a stream's request hears the HTTP failure.
    out.sent.clear();
    out.fetchResult = ZV_ERR_ZVCI_STOPPED;
    f.requestId = 43;
    f.startType = ZVApp::ZV_START_STREAM;
    rest.FetchPackage(f);
    ASSERT_EQ(1u, out.sent.size());
    EXPECT_EQ(200u, out.sent[0].status);
    EXPECT_NE(std::string::npos, out.sent[0].body.find("\"statusStr\": \"http failure\"")) << out.sent[0].body;
}

TEST(ZVAppRestTokens, UnvalidatedAreCappedAndExpireValidatedStay)
{
    ZVAppRestTokens tokens;
    auto now = ZVAppRestTokens::Clock::now();
    tokens.SetClock([&now] { return now; });
    const boost::filesystem::path folder =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("zvtok-%%%%%%%%");
    boost::filesystem::create_directories(folder);

    ZVAppRestTokens::Issued kept;
    ASSERT_TRUE(tokens.Issue(folder, &kept));
    std::ofstream(kept.filePath) << kept.diskToken;
    ASSERT_TRUE(tokens.Validate(kept.netToken));

    ZVAppRestTokens::Issued first, t;
    ASSERT_TRUE(tokens.Issue(folder, &first));
    for (int i = 0; i < 10000; ++i)
        ASSERT_TRUE(tokens.Issue(folder, &t));
    EXPECT_EQ(256u, tokens.PendingCount());
    EXPECT_EQ(257u, tokens.Count());
    // The oldest went first: its file no longer validates it.
    std::ofstream(first.filePath) << first.diskToken;
    EXPECT_FALSE(tokens.Validate(first.netToken));

    now += std::chrono::minutes(10);
    ZVAppRestTokens::Issued late;
    ASSERT_TRUE(tokens.Issue(folder, &late));
    EXPECT_EQ(1u, tokens.PendingCount());
    std::ofstream(t.filePath) << t.diskToken;
    EXPECT_FALSE(tokens.Validate(t.netToken));
    EXPECT_TRUE(tokens.IsValid(kept.netToken));
    boost::filesystem::remove_all(folder);
}

// One page asking for tokens without end pushes out only its own: a local
// program's pending token (and another page's) stays and validates, and
// every token that goes takes the file written for it.
TEST(ZVAppRestTokens, OnePageCannotEvictAnothersTokens)
{
    ZVAppRestTokens tokens;
    const boost::filesystem::path folder =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("zvtok-%%%%%%%%");
    boost::filesystem::create_directories(folder);
    ZVAppRestTokens::Issued local, page, flood, firstFlood;
    ASSERT_TRUE(tokens.Issue(folder, &local));
    ASSERT_TRUE(tokens.Issue(folder, &page, "shop.example"));
    ASSERT_TRUE(tokens.Issue(folder, &firstFlood, "evil.example"));
    // Written but not yet validated when the flood comes.
    std::ofstream(local.filePath) << local.diskToken;
    std::ofstream(firstFlood.filePath) << firstFlood.diskToken;
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(tokens.Issue(folder, &flood, "evil.example"));
    EXPECT_EQ(ZVAppRestTokens::MAX_PENDING, tokens.PendingCountOf("evil.example"));
    EXPECT_EQ(1u, tokens.PendingCountOf(""));
    EXPECT_EQ(1u, tokens.PendingCountOf("shop.example"));
    EXPECT_FALSE(boost::filesystem::exists(firstFlood.filePath));
    EXPECT_TRUE(tokens.Validate(local.netToken));
    std::ofstream(page.filePath) << page.diskToken;
    EXPECT_TRUE(tokens.Validate(page.netToken));

    // Many requesters at once stay within the total, the oldest going.
    ZVAppRestTokens::Issued t;
    for (size_t i = 0; i < ZVAppRestTokens::MAX_PENDING_TOTAL + 10; ++i)
        ASSERT_TRUE(tokens.Issue(folder, &t, "p" + std::to_string(i) + ".example"));
    EXPECT_EQ(ZVAppRestTokens::MAX_PENDING_TOTAL, tokens.PendingCount());
    EXPECT_EQ(0u, tokens.PendingCountOf("evil.example"));
    EXPECT_TRUE(tokens.IsValid(local.netToken));
    boost::filesystem::remove_all(folder);
}

TEST(ZVAppRestStatus, CodeTables)
{
    ZVJsonResponse::ObjectValue o = CreateStatusObject(905, "");
    EXPECT_EQ("{\n\t\"statusStr\": \"offline\",\n\t\"statusId\": 905\n}", o.str(0));
    EXPECT_EQ("{\n\t\"statusStr\": \"unexpected\",\n\t\"statusId\": 913,\n\t\"errorStr\": \"x\"\n}",
              CreateStatusObject(913, "x").str(0));
    EXPECT_EQ("{\n\t\"statusStr\": \"unexpected\",\n\t\"statusId\": 999,\n\t\"errorStr\": \"ZoneTransferStatus: "
              "Unexpected: ZVResult: -1\"\n}",
              CreateZoneTransferStatusObject(ZV_FAILURE).str(0));
    EXPECT_EQ("zone needs auth", std::string(ZVAppRestStatusText(707)));
    // A control character in a text is escaped, never raw.
    EXPECT_NE(std::string::npos, CreateStatusObject(200, "a\x01" "b").str(0).find("a\\u0001b"));
}

TEST(ZVAppRestStatus, TransferStatusObjects)
{
    std::vector<std::string> log;
    zvtest::ZVAppCiFake fake;
    zvtest::ZVAppRecorder app(log);
    app.SetFacade(&fake);
    auto statusId = [](const ZVJsonResponse::ObjectValue& o) {
        const std::string s = o.str(0);
        size_t at = s.find("\"statusId\": ");
        return std::stoul(s.substr(at + 12));
    };
    EXPECT_EQ(901u, statusId(CreateJsonTransferStatusObject(app, nullptr, nullptr, false, ZV_OK)));
    EXPECT_EQ(902u, statusId(CreateJsonTransferStatusObject(app, nullptr, nullptr, false, ZV_ERR_REST_DENIED)));

    ZVTransferState t(L"a", L"", L"/x", L"", 999, 0, 1, 100, ZVTransferState::ZV_RECEIVED,
                      ZVTransferState::ZV_ACTIVE, true, 7, 1);
    ZVAppTransferCounters c;
    c.known = true;
    ASSERT_TRUE(c.hash.fromHex(ID64));
    c.totalSize = 1000001;
    c.unverifiedBytes = 18446744073709551615ull;
    c.bytesByPeerType[1] = 5000000000ull;  // past 32 bits
    c.bytesByPeerType[2] = 7;
    c.bytesByPeerType[3] = 1000;  // dsp: counted nowhere
    c.bytesByPeerType[5] = 3;
    c.bytesByPeerType[11] = 4;
    std::string s = CreateJsonTransferStatusObject(app, &t, &c, false, ZV_OK).str(0);
    EXPECT_NE(std::string::npos, s.find("\"statusId\": 202"));
    EXPECT_NE(std::string::npos, s.find("\"torrentId\": \"" + ID64 + "\",\n\t\"bytesFromTotal\": 5000000014,\n\t"
                                        "\"bytesFromCDN\": 7,\n\t\"bytesFromSPs\": 7,\n\t\"bytesFromPeers\": "
                                        "5000000000,\n\t\"unverifiedBytes\": -1,\n\t"
                                        "\"bytesDownloaded\": 999000,\n\t\"torrentSize\": 1000001\n}"))
        << s;
    t.m_downloadProgress = 1000;
    EXPECT_EQ(206u, statusId(CreateJsonTransferStatusObject(app, &t, &c, false, ZV_OK)));

    // A wrong folder counts as a duplicate: a waiting one is a file conflict
    // and its package record says so from then on.
    t.m_state = ZVTransferState::ZV_WAITING;
    EXPECT_EQ(906u, statusId(CreateJsonTransferStatusObject(app, &t, &c, false, ZV_ERR_WRONG_DIR)));
    EXPECT_TRUE(app.GetRestTorrentMap().at(c.hash).fileConflict);

    t.m_state = ZVTransferState::ZV_FAILED;
    t.m_errorCode = static_cast<ZVResult>(-10180);
    EXPECT_EQ(911u, statusId(CreateJsonTransferStatusObject(app, &t, &c, false, ZV_OK)));
    c.cdn = "http://cdn/";
    EXPECT_EQ(206u, statusId(CreateJsonTransferStatusObject(app, &t, &c, false, ZV_OK)));

    app.GetRestTorrentData(c.hash)->second.zoneAuthUrl = "https://z/<a>";
    s = CreateJsonTransferStatusObject(app, &t, &c, false, ZV_ERR_ZONE_NEEDSAUTH).str(0);
    EXPECT_EQ(0u, s.find("{\n\t\"zoneAuthUrl\": \"https://z/<a>\",\n\t\"status\""));
}

// A request posted before shutdown began but run after it touches nothing;
// one that throws inside a route is a 404, not the end of the program.
class ThrowingRest : public ZVAppRest {
public:
    using ZVAppRest::ZVAppRest;

protected:
    bool OtherRoute(uint64_t, const std::string&, const Params&, const std::string&, const std::string&) override
    {
        throw std::invalid_argument("stoul");
    }
};

// Records the transfer starts it is asked for and takes those it is told to.
class StartingRest : public ZVAppRest {
public:
    using ZVAppRest::ZVAppRest;
    struct Start {
        uint64_t id;
        std::string callback, format, packageUrl;
        ZVApp::StartType type;
    };
    std::vector<Start> starts;
    bool take = false;

protected:
    bool ProcessTransferStart(uint64_t id, const Params& params, const std::string& callback,
                              const std::string& format, ZVApp::StartType type) override
    {
        auto it = params.find("packageUrl");
        starts.push_back({id, callback, format, it == params.end() ? "" : it->second, type});
        return take;
    }
};

// Every way a transfer is started from a package URL reaches one start with
// its start type, the stream routes without callback or format and without
// the login gate; an RTMP package URL crosses to the main thread like a
// request, and the player hears of a start that declined it.
TEST(ZVAppRestHandler, TransferStartsByStartTypeAndTheRtmpPlayerHearsADecline)
{
    std::vector<std::string> log;
    zvtest::ZVAppCiFake fake;
    zvtest::ZVAppRecorder app(log);
    app.SetFacade(&fake);
    RecordingOut out;
    StartingRest rest(app, out);
    const ZVAppRest::Params withCallback = {{"packageUrl", "http://127.0.0.1:9/p"}, {"jsonpCallback", "cb"},
                                            {"format", "xml"}};
    rest.Dispatch(1, "/stream/x", withCallback);
    rest.Dispatch(2, "/downloadStream", withCallback);
    rest.Dispatch(3, "/rest/transfer.start", withCallback);  // logged out: the offline status
    app.LoginSuccessful(false);
    rest.Dispatch(4, "/rest/transfer.start", withCallback);
    ASSERT_EQ(3u, rest.starts.size());
    EXPECT_EQ(ZVApp::ZV_START_STREAM, rest.starts[0].type);
    EXPECT_EQ("", rest.starts[0].callback + rest.starts[0].format);
    EXPECT_EQ("http://127.0.0.1:9/p", rest.starts[0].packageUrl);
    EXPECT_EQ(2u, rest.starts[1].id);
    EXPECT_EQ(ZVApp::ZV_START_REST, rest.starts[2].type);
    EXPECT_EQ("cbxml", rest.starts[2].callback + rest.starts[2].format);
    // Declined, so far: 404 for each, the offline status for the logged-out one.
    ASSERT_EQ(4u, out.sent.size());
    EXPECT_EQ(404u, out.sent[0].status);
    EXPECT_EQ(404u, out.sent[1].status);
    EXPECT_NE(std::string::npos, out.sent[2].body.find("<statusId>905</statusId>")) << out.sent[2].body;
    EXPECT_EQ(404u, out.sent[3].status);

    auto alive = std::make_shared<std::atomic<bool> >(true);
    std::vector<std::unique_ptr<ZVCoreMessage> > queue;
    ZVAppRestHandler handler(&rest, alive, [&queue](ZVCoreMessage* m) { queue.emplace_back(m); });
    const std::string text = "rtmp://127.0.0.1/zelvo?mimeType=video/mp4&packageUrl=http://127.0.0.1:9/q";
    unsigned long consumed = 0;
    ZVUrlParser url(ZVByteRange(text), &consumed);
    handler.onRtmpPackageUrl(7, url);
    rest.take = true;
    handler.onRtmpPackageUrl(8, url);
    ASSERT_EQ(2u, queue.size());
    rest.take = false;
    (*queue[0])();
    rest.take = true;
    (*queue[1])();
    ASSERT_EQ(5u, rest.starts.size());
    EXPECT_EQ(ZVApp::ZV_START_RTMP, rest.starts[3].type);
    EXPECT_EQ("http://127.0.0.1:9/q", rest.starts[3].packageUrl);
    EXPECT_EQ((std::vector<std::pair<uint64_t, ZVResult> >{{7, ZV_FAILURE}}), out.rtmp);
    alive->store(false);
    handler.onRtmpPackageUrl(9, url);
    EXPECT_EQ(2u, queue.size());
}

TEST(ZVAppRestHandler, DroppedAfterShutdownAndFailuresAre404)
{
    std::vector<std::string> log;
    zvtest::ZVAppCiFake fake;
    zvtest::ZVAppRecorder app(log);
    app.SetFacade(&fake);
    RecordingOut out;
    ThrowingRest rest(app, out);
    auto alive = std::make_shared<std::atomic<bool> >(true);
    std::vector<std::unique_ptr<ZVCoreMessage> > queue;
    ZVAppRestHandler handler(&rest, alive, [&queue](ZVCoreMessage* m) { queue.emplace_back(m); });

    handler.onRequest(1, "/rest/version", {});
    handler.onRequest(2, "/rest/whatever", {{"torrentId", "x"}});
    handler.onRequest(3, "/rest/version", {});
    ASSERT_EQ(3u, queue.size());
    (*queue[0])();
    (*queue[1])();
    alive->store(false);
    (*queue[2])();
    ASSERT_EQ(2u, out.sent.size());
    EXPECT_EQ(200u, out.sent[0].status);
    EXPECT_EQ(404u, out.sent[1].status);
    EXPECT_EQ(NOT_HANDLED, out.sent[1].body);
    handler.onRequest(4, "/rest/version", {});
    EXPECT_EQ(3u, queue.size());
}

} // namespace ZV_UNIT_ID

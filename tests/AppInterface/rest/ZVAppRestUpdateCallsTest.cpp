// The REST calls that change transfers, channels and zones, over the
// recording fakes: peer-to-peer switches one by one and by list (failed
// before denied before unknown before ok), the cancel table by direction,
// state, "delete" and token, the subscription answers and their token gate,
// and the zone answers with their members in order, from the request
// through the model's zone result to the answer.

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ZVAppRestRecordingOut.h"
#include "ZVAppTestSupport.h"
#include "ZVAppRest.h"
#include "ZVAppRestTokens.h"
#include "ZVAppRestUpdate.h"
#include "ZVCoreMsg.h"

namespace ZV_UNIT_ID {

// Builds a 64-character id from 24 zeros and 40 copies of one hex digit, the length the calls take
// as well formed. idOf('A').substr(1) has 63 characters, which the list test uses as a malformed
// piece.
std::string idOf(char c) { return std::string(24, '0') + std::string(40, c); }

// Cancels and subscriptions reach the shell as a desktop would take them:
// the cancel deletes the transfer, the subscription is answered at once.
class ShellApp : public zvtest::ZVAppRecorder {
public:
    using ZVAppRecorder::ZVAppRecorder;
    // The engine's conflict event as the model itself takes it.
    void ConflictEvent(uint32_t torNo) { ZVApp::FileNameConflict(torNo, false); }
    // Set by the fixture once both objects exist, because ZVAppRest is constructed from this app.
    // It must be set before a subscribe request arrives, as OnRestSubscribe uses it unchecked.
    ZVAppRest* rest = nullptr;
    std::vector<std::string> shell;
    void OnCanceledTorrent(ZVTransferState* t, bool alert, bool deleteFiles, bool purged) override
    {
        // Recorded before the delete, while t can still be read. The text is the record name
        // followed by the flags, so torrent 1, transfer 1 taken with its files gives "cancel 1/1
        // files".
        shell.push_back("cancel " + zvtest::recordName(t) + (alert ? " alert" : "") +
                        (deleteFiles ? " files" : " keep") + (purged ? " purged" : ""));
        // Runs the real delete, so the tests can check both that the model no longer finds the
        // transfer and which files flag reached the facade's log.
        DeleteTorrent(t->m_torrentNumber, deleteFiles, purged, true);
    }
    void OnRestSubscribe(uint64_t requestId, const std::string& url, const std::string& callback,
                         const std::string& format) override
    {
        // Only the address is recorded. The callback and format go straight back with the answer,
        // which is sent inside this same call, so the fixture's call() finds it at once.
        shell.push_back("subscribe " + url);
        rest->RestSendSubscribeStatus(requestId, callback, format, true, url);
    }

protected:
    // The model's own zone handling, which hands the result to the request.
    void HandleJoinZoneResult(ZVResult r, ZVAppZoneRequest* q, const char* a, const char* k) override
    {
        // The qualified name goes directly to ZVApp, past whatever the recorder base would do with
        // the result. Without it the pending REST request might not get its answer.
        ZVApp::HandleJoinZoneResult(r, q, a, k);
    }
    void HandleLeaveZoneResult(ZVResult r, ZVAppZoneRequest* q) override { ZVApp::HandleLeaveZoneResult(r, q); }
};

// Each test gets a new fixture: a model on a fake facade, a REST front end writing to a recording
// output, and a private folder for token files. Tests put transfers in with add(), then send
// requests with call(), or with Dispatch directly when the answer comes later.
class UpdateFixture : public ::testing::Test {
protected:
    // The app gets its facade before the login, and its pointer to rest before any request is
    // sent. The folder name is random so that test runs in parallel do not share token files.
    UpdateFixture() : app(log), rest(app, out)
    {
        app.SetFacade(&fake);
        app.rest = &rest;
        folder = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("zvupdate-%%%%%%%%");
        boost::filesystem::create_directories(folder);
        app.LoginSuccessful(false);
    }
    ~UpdateFixture() override
    {
        // Zone requests still in the list belong to the fixture here. The model frees those it has
        // answered, so a test must take them out of the list itself or they would be deleted
        // twice.
        for (ZVAppZoneRequest* q : out.zoneCookies)
            delete q;
        boost::filesystem::remove_all(folder);
    }

    // Puts a torrent in the three places the tests rely on: its hash in the fake facade, a record
    // with transfer number 1 in the model, and its info in the recording output. Torrent 1 with
    // digit 'A' is then found as idOf('A').
    ZVTransferState* add(uint32_t torNo, char hashDigit, ZVTransferState::ZVTransferDirection dir,
                         ZVTransferState::ZVTransferStates state)
    {
        EXPECT_TRUE(fake.hashes[torNo].fromHex(idOf(hashDigit)));
        auto* t = new ZVTransferState(L"x", L"p", L"/in", L"", 0, 0, 1, 100, dir, state, true, torNo, 1);
        EXPECT_NE(-1, app.AddTransfer(t, false, false));
        // Resets the info to its defaults, also when a table adds the same torrent number again.
        // Settings such as transferType or zoneId must therefore be made after add(), or they are
        // lost.
        out.infos[torNo] = ZVAppTransferInfo();
        return t;
    }
    // For requests answered before Dispatch returns: exactly one answer is expected. A zone
    // request that waits for the service would fail here, so those tests dispatch by themselves.
    // Only out.sent is cleared; out.calls keeps growing until a test clears it.
    zvtest::ZVAppRestSent call(const std::string& path, const ZVAppRest::Params& params)
    {
        out.sent.clear();
        rest.Dispatch(++id, path, params);
        EXPECT_EQ(1u, out.sent.size()) << path;
        // With no answer the check above has already failed the test, and the blank value keeps
        // the caller from indexing an empty list.
        return out.sent.empty() ? zvtest::ZVAppRestSent{0, 0, "", ""} : out.sent[0];
    }
    // Plays the client's side of the token exchange: a token pair is issued, the disk half is
    // written to the file named by the issue, and validating the net half then succeeds. A request
    // has the right only if it sends the returned netToken.
    std::string validatedToken()
    {
        ZVAppRestTokens::Issued t;
        EXPECT_TRUE(rest.Tokens().Issue(folder, &t));
        // The stream is a temporary, closed at the end of this statement, so the disk token is in
        // the file before Validate runs on the next line.
        std::ofstream(t.filePath) << t.diskToken;
        EXPECT_TRUE(rest.Tokens().Validate(t.netToken));
        return t.netToken;
    }
    static std::string statusOf(const std::string& body)
    {
        // The searched text is 12 characters long, so the three digits of the code start at at +
        // 12. If it is missing, as in XML answers, the whole body is returned and shows up in the
        // failure message.
        const size_t at = body.find("\"statusId\": ");
        return at == std::string::npos ? body : body.substr(at + 12, 3);
    }
    bool facadeCancelled(const std::string& call) const
    {
        return std::find(fake.log.begin(), fake.log.end(), call) != fake.log.end();
    }

    // The order of these members matters. They are built from top to bottom, and app takes log
    // while rest takes app and out. They are destroyed in reverse, so rest goes before what it
    // refers to and the fake facade outlives the app.
    std::vector<std::string> log;
    zvtest::ZVAppCiFake fake;
    ShellApp app;
    zvtest::ZVAppRestRecordingOut out;
    ZVAppRest rest;
    boost::filesystem::path folder;
    uint64_t id = 0;
};

TEST_F(UpdateFixture, SetP2POfOneTransfer)
{
    add(1, 'A', ZVTransferState::ZV_RECEIVED, ZVTransferState::ZV_ACTIVE);
    add(2, 'B', ZVTransferState::ZV_RECEIVED, ZVTransferState::ZV_ACTIVE);
    // Marking torrent 2 as started by REST lets a page switch it without a token; torrent 1 keeps
    // the default type and needs one. The next line makes the facade refuse torrent 1, so that a
    // permitted call can still fail.
    out.infos[2].transferType = "REST";
    out.p2pResults[1] = ZV_ERR_MUSTRUNP2P;
    const std::string token = validatedToken();
    struct Row {
        const char* name;
        ZVAppRest::Params params;
        std::string body;
        std::vector<std::string> calls;
    };
    auto status = [](const std::string& inner) { return "{\n\t\"status\": {\n" + inner + "\t}\n}\n"; };
    const std::string unknown = status("\t\t\"statusStr\": \"unknown torrent\",\n\t\t\"statusId\": 901\n");
    // The first three rows expect no facade call, because a missing id, an unknown id and a
    // missing token are each settled earlier. The refused switch is listed as a call, since the
    // facade was asked before it returned its error.
    const Row rows[] = {
        {"no id", {{"setP2P", "on"}}, unknown, {}},
        {"unknown", {{"torrentId", idOf('C')}, {"setP2P", "on"}}, unknown, {}},
        {"the user's transfer without a token",
         {{"torrentId", idOf('A')}, {"setP2P", "on"}},
         status("\t\t\"statusStr\": \"denied\",\n\t\t\"statusId\": 902\n"),
         {}},
        {"refused by the facade",
         {{"torrentId", idOf('A')}, {"setP2P", "off"}, {"netToken", token}},
         status("\t\t\"statusStr\": \"unexpected\",\n\t\t\"statusId\": 999,\n\t\t\"errorStr\": \"setP2P returned "
                "ZVResult " + std::to_string(ZV_ERR_MUSTRUNP2P) + "\"\n"),
         {"setP2P(1,off)"}},
        {"started by REST, no token",
         {{"torrentId", idOf('B')}, {"setP2P", "off"}},
         status("\t\t\"statusStr\": \"ok\",\n\t\t\"statusId\": 200\n"),
         {"setP2P(2,off)"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // call() does not clear this list, so without this line a row would also see the switches
        // of the rows before it.
        out.calls.clear();
        EXPECT_EQ(r.body, call("/rest/transfer.update", r.params).body);
        EXPECT_EQ(r.calls, out.calls);
    }
    const ZVAppRest::Params xml{{"torrentId", idOf('B')}, {"setP2P", "on"}, {"format", "xml"}};
    EXPECT_NE(std::string::npos, call("/rest/transfer.update", xml).body.find("<Update>\n\t<status>"));
    // Only the exact lower-case words are taken. Torrent 2 needs no token, so the 404 comes from
    // the value alone, and it is the status of the answer itself rather than a statusId in a body.
    for (const char* bad : {"", "ON", "yes"}) {
        EXPECT_EQ(404u, call("/rest/transfer.update", {{"torrentId", idOf('B')}, {"setP2P", bad}}).status) << bad;
        EXPECT_EQ(404u, call("/rest/transfer.updateList", {{"torrentIds", idOf('B')}, {"setP2P", bad}}).status);
    }
}

TEST_F(UpdateFixture, UpdateListPrecedenceFailedDeniedUnknownOk)
{
    add(1, 'A', ZVTransferState::ZV_RECEIVED, ZVTransferState::ZV_ACTIVE);  // switches
    add(2, 'B', ZVTransferState::ZV_SENT, ZVTransferState::ZV_ACTIVE);      // refused by the facade
    add(3, 'D', ZVTransferState::ZV_RECEIVED, ZVTransferState::ZV_ACTIVE);  // the user's, not REST's
    // Torrents 1 and 2 may be switched without a token, torrent 3 may not, and the id of 'C' is
    // never added. Together with the refusal set for torrent 2, this gives one id for each
    // possible outcome.
    out.infos[1].transferType = out.infos[2].transferType = "REST";
    out.p2pResults[2] = ZV_ERR_UNRECOGNIZED_TORRENT;
    const std::string token = validatedToken();
    const std::string a = idOf('A'), b = idOf('B'), c = idOf('C'), d = idOf('D');
    struct Row {
        const char* name;
        std::string ids;
        bool token;
        std::string status;
        std::vector<std::string> calls;
    };
    // One status stands for the whole list: 999 wins over 902, 902 over 901, and 901 over 200. For
    // b,c,d,a without a token, b is refused by the facade, c is unknown, d is denied without a
    // call and a is switched, so the answer is 999 with calls for torrents 2 and 1. A status other
    // than 200 does not mean that nothing was switched.
    const Row rows[] = {
        {"empty", "", false, "200", {}},
        {"only malformed pieces", ",,x," + a.substr(1), false, "200", {}},
        {"a short piece is dropped", a.substr(1) + "," + a, false, "200", {"setP2P(1,on)"}},
        {"unknown", a + "," + c, false, "901", {"setP2P(1,on)"}},
        {"denied over unknown", c + "," + d, false, "902", {}},
        {"the token lets the user's own switch", c + "," + d, true, "901", {"setP2P(3,on)"}},
        {"failed over all, every id tried", b + "," + c + "," + d + "," + a, false, "999",
         {"setP2P(2,on)", "setP2P(1,on)"}},
        {"the same id twice is switched twice", a + "," + a, false, "200", {"setP2P(1,on)", "setP2P(1,on)"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        out.calls.clear();
        ZVAppRest::Params p{{"torrentIds", r.ids}, {"setP2P", "on"}};
        // Without a token the parameter is left out altogether, not sent empty.
        if (r.token)
            p["netToken"] = token;
        const std::string body = call("/rest/transfer.updateList", p).body;
        EXPECT_EQ(r.status, statusOf(body)) << body;
        EXPECT_EQ(r.calls, out.calls);
        // The list words its error differently from the single call: it starts with
        // "RestTransferUpdate:" and gives the bare number without "ZVResult" before it.
        if (r.status == "999") {
            EXPECT_NE(std::string::npos, body.find("\"errorStr\": \"RestTransferUpdate: setP2P returned " +
                                                   std::to_string(ZV_ERR_UNRECOGNIZED_TORRENT) + "\""))
                << body;
        }
    }
}

TEST_F(UpdateFixture, CancelByDirectionStateDeleteAndToken)
{
    // The token is validated before the first row, so the rows without one also show that a token
    // validated earlier does not help a request that fails to send it.
    const std::string token = validatedToken();
    struct Row {
        const char* name;
        ZVTransferState::ZVTransferDirection dir;
        ZVTransferState::ZVTransferStates state;
        const char* del;
        bool token;
        const char* status;
        const char* shell;  // null: the transfer stays
    };
    const ZVTransferState::ZVTransferDirection R = ZVTransferState::ZV_RECEIVED, S = ZVTransferState::ZV_SENT,
                                               C = ZVTransferState::ZV_CHANNEL;
    const ZVTransferState::ZVTransferStates active = ZVTransferState::ZV_ACTIVE,
                                            done = ZVTransferState::ZV_COMPLETE;
    // For downloads and channel items the state decides. An unfinished one goes with its files
    // even when delete is "0" or empty, and needs no token; a finished one loses its files only
    // with delete "1" and a token. For a send, the rows without a token get 902 and those with one
    // keep the files even with delete "1".
    const Row rows[] = {
        {"unfinished download, no token: goes with its files", R, active, "0", false, "205", "cancel 1/1 files"},
        {"unfinished channel item, no token", C, ZVTransferState::ZV_PAUSED, "", false, "205", "cancel 1/1 files"},
        {"finished download, delete, no token", R, done, "1", false, "902", nullptr},
        {"finished download, delete, token", R, done, "1", true, "205", "cancel 1/1 files"},
        {"finished download, keep, no token", R, done, "0", false, "205", "cancel 1/1 keep"},
        // The sender's originals: a page never deletes them, and without a
        // token it cannot even take the record away.
        {"unfinished send, no token", S, active, "0", false, "902", nullptr},
        {"finished send, keep, no token", S, done, "0", false, "902", nullptr},
        {"unfinished send, delete, token: kept files", S, active, "1", true, "205", "cancel 1/1 keep"},
        {"finished send, delete, token: kept files", S, done, "1", true, "205", "cancel 1/1 keep"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Every row uses torrent 1 again, so the row before must have left no record of it,
        // whether through the cancel or through the delete in the denied branch.
        add(1, 'A', r.dir, r.state);
        app.shell.clear();
        fake.log.clear();
        ZVAppRest::Params p{{"torrentId", idOf('A')}, {"delete", r.del}};
        if (r.token)
            p["netToken"] = token;
        const zvtest::ZVAppRestSent s = call("/rest/transfer.cancel", p);
        EXPECT_EQ(r.status, statusOf(s.body)) << s.body;
        EXPECT_NE(std::string::npos, s.body.find("{\n\t\"status\": {")) << s.body;
        if (r.shell == nullptr) {
            // A denied cancel must stop before the shell, the model and the facade, and each of
            // the three is checked.
            EXPECT_TRUE(app.shell.empty());
            EXPECT_NE(nullptr, app.LookupTransferState(idOf('A')));
            for (const std::string& l : fake.log)
                EXPECT_EQ(std::string::npos, l.find("cancelTransfer")) << l;
            // The denied transfer is still in the model, so it is removed by hand before the next
            // row adds the same torrent.
            app.DeleteTorrent(1, false, false, false);
        } else {
            EXPECT_EQ(std::vector<std::string>{r.shell}, app.shell);
            EXPECT_EQ(nullptr, app.LookupTransferState(idOf('A')));
            // The expected facade flag is read from the row's text: "cancel 1/1 files" must lead
            // to "cancelTransfer(1,true" and "cancel 1/1 keep" to "cancelTransfer(1,false". Only
            // the start of the log line is compared, so later arguments are left open.
            const bool files = std::string(r.shell).find("files") != std::string::npos;
            EXPECT_NE(fake.log.end(), std::find_if(fake.log.begin(), fake.log.end(), [&](const std::string& l) {
                          return l.find(std::string("cancelTransfer(1,") + (files ? "true" : "false")) == 0;
                      }));
        }
    }
    EXPECT_NE(std::string::npos, call("/rest/transfer.cancel", {{"format", "xml"}}).body.find("<CancelStatus>"));
}

// A download that met the user's files of its names: no cancel a page can
// send deletes them, whether the model heard of the conflict from the
// engine or only the package record holds it (which the cancel removes).
TEST_F(UpdateFixture, CancelAfterAFileConflictDeletesNoFile)
{
    const std::string token = validatedToken();
    ZVTorrentHash h;
    ASSERT_TRUE(h.fromHex(idOf('A')));
    // Twelve cases: two sources of the conflict, three delete values, with and without a token.
    // Without a conflict, the same unfinished download would be cancelled with its files, as the
    // cancel table shows.
    for (const bool byEvent : {true, false}) {
        for (const char* del : {"", "0", "1"}) {
            for (const bool withToken : {false, true}) {
                SCOPED_TRACE(std::string(byEvent ? "event" : "record") + " delete=" + del +
                             (withToken ? " token" : ""));
                add(1, 'A', ZVTransferState::ZV_RECEIVED, ZVTransferState::ZV_ACTIVE);
                if (byEvent)
                    app.ConflictEvent(1);
                else
                    app.GetRestTorrentData(h)->second.fileConflict = true;
                fake.log.clear();
                ZVAppRest::Params p{{"torrentId", idOf('A')}, {"delete", del}};
                if (withToken)
                    p["netToken"] = token;
                // The cancel itself succeeds in each case, even for delete "1" without a token.
                // The conflict only turns off the deleting of files.
                EXPECT_EQ("205", statusOf(call("/rest/transfer.cancel", p).body));
                EXPECT_EQ(nullptr, app.LookupTransferState(idOf('A')));
                // This check and the loop after it belong together: one proves that the facade was
                // told to cancel and keep the files, the other that no second call asked for them
                // to be deleted.
                EXPECT_NE(fake.log.end(), std::find_if(fake.log.begin(), fake.log.end(), [](const std::string& l) {
                              return l.find("cancelTransfer(1,false") == 0;
                          }));
                for (const std::string& l : fake.log)
                    EXPECT_EQ(std::string::npos, l.find("cancelTransfer(1,true")) << l;
            }
        }
    }
}

TEST_F(UpdateFixture, CancelOfNoTransferDropsThePackageRecordOfAWellFormedId)
{
    ZVTorrentHash h;
    ASSERT_TRUE(h.fromHex(idOf('E')));
    // Asking for the data of a hash creates its record if there is none, so this makes a package
    // record with no transfer behind it.
    app.GetRestTorrentData(h)->second.blacklisted = true;
    const std::string token = validatedToken();
    // Deleting files of nothing still needs the token: nothing is removed.
    EXPECT_EQ("902", statusOf(call("/rest/transfer.cancel", {{"torrentId", idOf('E')}, {"delete", "1"}}).body));
    EXPECT_EQ(1u, app.GetRestTorrentMap().count(h));
    // The answer is "unknown" and yet the call has an effect: with a well-formed id and no delete
    // asked for, the package record is dropped.
    EXPECT_EQ("901", statusOf(call("/rest/transfer.cancel", {{"torrentId", idOf('E')}}).body));
    EXPECT_EQ(0u, app.GetRestTorrentMap().count(h));
    // With a valid token the request passes the gate that gave 902 above, so the 901 here comes
    // from the id, which is not a hash. Leaving the id out gives the same answer.
    const ZVAppRest::Params badId{{"torrentId", "zz"}, {"delete", "1"}, {"netToken", token}};
    EXPECT_EQ("901", statusOf(call("/rest/transfer.cancel", badId).body));
    EXPECT_EQ("901", statusOf(call("/rest/transfer.cancel", {}).body));
}

TEST_F(UpdateFixture, SubscriptionsAnswerTheirUrlAndChangeOnlyWithAToken)
{
    // The address has a query, a percent escape, a two-byte UTF-8 character and a quote. It must
    // come back as sent, with only the quote escaped for JSON; decoding or re-encoding the rest
    // would break the comparison.
    const std::string url = "http://127.0.0.1:9/feed?a=1&b=%20\xc3\xa9\"";
    const std::string token = validatedToken();
    auto body = [&](const char* code, const char* text) {
        return std::string("{\n\t\"status\": {\n\t\t\"statusStr\": \"") + text + "\",\n\t\t\"statusId\": " + code +
               "\n\t},\n\t\"channelUrl\": \"http://127.0.0.1:9/feed?a=1&b=%20\xc3\xa9\\\"\"\n}\n";
    };
    // Asking for the status needs no token, while the two calls that change a subscription answer
    // 902 without one. Even the denied answer carries the address.
    EXPECT_EQ(body("602", "not subscribed"), call("/rest/subscription.status", {{"channelUrl", url}}).body);
    EXPECT_EQ(body("902", "denied"), call("/rest/subscription.subscribe", {{"channelUrl", url}}).body);
    EXPECT_TRUE(app.shell.empty());
    // This answer passes through the shell: OnRestSubscribe records the address and reports
    // success, which gives 601.
    EXPECT_EQ(body("601", "subscribed"),
              call("/rest/subscription.subscribe", {{"channelUrl", url}, {"netToken", token}}).body);
    EXPECT_EQ(std::vector<std::string>{"subscribe " + url}, app.shell);

    // The shell above only answers and does not enter the channel in the fake, so the subscribed
    // state is set by hand here.
    out.channels[url] = true;
    EXPECT_EQ(body("601", "subscribed"), call("/rest/subscription.status", {{"channelUrl", url}}).body);
    EXPECT_EQ(body("902", "denied"), call("/rest/subscription.unsubscribe", {{"channelUrl", url}}).body);
    EXPECT_TRUE(out.calls.empty());
    // A successful unsubscribe answers 602, the code for the state the channel is now in, and
    // cancels the channel exactly once.
    EXPECT_EQ(body("602", "not subscribed"),
              call("/rest/subscription.unsubscribe", {{"channelUrl", url}, {"netToken", token}}).body);
    EXPECT_EQ(std::vector<std::string>{"cancelChannel(" + url + ")"}, out.calls);
    // A missing channelUrl gives 404. The token is sent so that the refusal cannot come from the
    // token gate.
    for (const char* path :
         {"/rest/subscription.subscribe", "/rest/subscription.status", "/rest/subscription.unsubscribe"})
        EXPECT_EQ(404u, call(path, {{"netToken", token}}).status) << path;
    EXPECT_NE(std::string::npos, call("/rest/subscription.status", {{"channelUrl", url}, {"format", "xml"}})
                                     .body.find("<SubscribeStatus>"));
}

TEST_F(UpdateFixture, ZoneAnswersKeepTheirMemberOrder)
{
    struct Row {
        const char* name;
        ZVResult result;
        const char* authUrl;
        const char* zoneKey;
        std::string body;
    };
    // The shared end of the bodies for a successful join. The status comes last, after whichever
    // of authUrl and zoneKey are present.
    const std::string ok = "\t\"status\": {\n\t\t\"statusStr\": \"ok\",\n\t\t\"statusId\": 200\n\t}\n}\n";
    // A null text leaves its member out, while an empty one is written as an empty string. A
    // caller can thus tell "no address" from "an empty address".
    const Row rows[] = {
        {"joined with both texts", ZV_OK, "https://auth/", "K1",
         "{\n\t\"authUrl\": \"https://auth/\",\n\t\"zoneKey\": \"K1\",\n" + ok},
        {"needs auth, address only", ZV_ERR_ZONE_NEEDSAUTH, "https://auth/", nullptr,
         "{\n\t\"authUrl\": \"https://auth/\",\n\t\"status\": {\n\t\t\"statusStr\": \"zone needs auth\",\n"
         "\t\t\"statusId\": 707\n\t}\n}\n"},
        {"no texts", ZV_OK, nullptr, nullptr, "{\n" + ok},
        {"an empty address is still one", ZV_OK, "", nullptr, "{\n\t\"authUrl\": \"\",\n" + ok},
        {"key only", ZV_OK, nullptr, "K", "{\n\t\"zoneKey\": \"K\",\n" + ok},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // str(0) ends without a line break while the expected bodies have one, so it is added
        // here.
        EXPECT_EQ(r.body, ZVAppRestZoneAnswer::JoinObject(r.result, r.authUrl, r.zoneKey).str(0) + "\n");
    }
    // A result without a text of its own becomes 999 with the number in errorStr, here -1 for
    // ZV_FAILURE.
    EXPECT_EQ("{\n\t\"status\": {\n\t\t\"statusStr\": \"unexpected\",\n\t\t\"statusId\": 999,\n\t\t\"errorStr\": "
              "\"ZoneTransferStatus: Unexpected: ZVResult: -1\"\n\t}\n}",
              ZVAppRestZoneAnswer::LeaveObject(ZV_FAILURE).str(0));
}

TEST_F(UpdateFixture, ZoneRequestsAreAnsweredWhenTheirResultComes)
{
    const std::string token = validatedToken();
    out.sent.clear();
    // Joining works without a netToken, while the leave on the next line must send one. The
    // "token" parameter is something else: it is handed on to the facade, as "joinZone(ZT,8)"
    // shows.
    rest.Dispatch(70, "/rest/joinZone", {{"token", "ZT"}, {"zoneId", "8"}, {"jsonpCallback", "cb"}});
    rest.Dispatch(71, "/rest/leaveZone", {{"token", "ZT"}, {"zoneId", "8"}, {"netToken", token}, {"format", "xml"}});
    // Both requests were sent on but neither is answered yet. Their cookies stand in request
    // order, the join at 0 and the leave at 1.
    EXPECT_TRUE(out.sent.empty());
    EXPECT_EQ((std::vector<std::string>{"joinZone(ZT,8)", "leaveZone(ZT,8)"}), out.calls);
    ASSERT_EQ(2u, out.zoneCookies.size());

    // The results come back through the model's event pump, which answers
    // and then frees each pending request.
    fake.post(
        ZVCoreMsg_createZoneManagerResult(out.zoneCookies[1], ZV_ERR_ZONE_INVALIDZONE, false, 8, nullptr, nullptr));
    // The join's result is posted after the leave's, the reverse of the request order. The answers
    // below come as 71 and then 70, so each result finds its request by cookie and not by
    // position.
    fake.post(ZVCoreMsg_createZoneManagerResult(out.zoneCookies[0], ZV_OK, true, 8, "https://a/", "K8"));
    // Processing the messages frees both requests, so the list must let go of them or the
    // fixture's destructor would delete them again.
    out.zoneCookies.clear();
    app.ProcessCoreMessages();
    ASSERT_EQ(2u, out.sent.size());
    EXPECT_EQ(71u, out.sent[0].id);
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LeaveZone>\n\t<status>\n\t\t<statusStr>zone invalid"
              "</statusStr>\n\t\t<statusId>705</statusId>\n\t</status>\n</LeaveZone>\n",
              out.sent[0].body);
    EXPECT_EQ(70u, out.sent[1].id);
    // The JSONP form wraps the object in the callback's name and indents its members one level
    // deeper than the plain answer.
    EXPECT_EQ("/**/cb({\n\t\t\"authUrl\": \"https://a/\",\n\t\t\"zoneKey\": \"K8\",\n\t\t\"status\": {\n\t\t\t"
              "\"statusStr\": \"ok\",\n\t\t\t\"statusId\": 200\n\t\t}\n\t}\n);\n",
              out.sent[1].body);

    // A facade that cannot send: answered now, nothing held open.
    out.zoneResult = ZV_ERR_ZVCI_STOPPED;
    // call() fits here because the refusal is answered within Dispatch. Its check for exactly one
    // answer also shows that the request is not left waiting.
    const std::string s = call("/rest/joinZone", {{"zoneId", "8"}}).body;
    EXPECT_NE(std::string::npos, s.find("ZoneTransferStatus: Unexpected: ZVResult: " +
                                        std::to_string(ZV_ERR_ZVCI_STOPPED)))
        << s;
    out.zoneCookies.clear();  // already freed
}

TEST_F(UpdateFixture, LeavingAZoneNeedsATokenAndTakesTheZonesTransfersOnceLeft)
{
    // Torrent 1 in zone 8 with two records, started and unfinished; 2 in
    // zone 8, complete; 3 in zone 9; 4 has no facade record any more; 5 in
    // zone 8, a send in progress.
    add(1, 'A', ZVTransferState::ZV_RECEIVED, ZVTransferState::ZV_ACTIVE);
    // Built by hand because add() gives every record transfer number 1, and this is transfer 2 of
    // the same torrent. It shows that a torrent with two records is cancelled only once.
    auto* second = new ZVTransferState(L"y", L"p", L"/in", L"", 0, 0, 1, 100, ZVTransferState::ZV_MANAGED,
                                       ZVTransferState::ZV_ACTIVE, true, 1, 2);
    ASSERT_NE(-1, app.AddTransfer(second, false, false));
    add(2, 'B', ZVTransferState::ZV_RECEIVED, ZVTransferState::ZV_COMPLETE);
    add(3, 'C', ZVTransferState::ZV_RECEIVED, ZVTransferState::ZV_ACTIVE);
    add(4, 'D', ZVTransferState::ZV_RECEIVED, ZVTransferState::ZV_ACTIVE);
    add(5, 'E', ZVTransferState::ZV_SENT, ZVTransferState::ZV_ACTIVE);
    // The zone ids and flags are set after all the add() calls, since add() resets a torrent's
    // info.
    out.infos[1].zoneId = out.infos[2].zoneId = out.infos[5].zoneId = 8;
    out.infos[3].zoneId = 9;
    out.infos[1].startedOnce = out.infos[2].startedOnce = out.infos[5].startedOnce = true;
    out.infos[2].completed = true;
    // add() gave torrent 4 an info like the others, so it is taken away again here.
    out.infos.erase(4);

    // A page without a validated token is refused at once; nothing is asked
    // of the service and nothing deleted.
    const std::string refused = call("/rest/leaveZone", {{"token", "ZT"}, {"zoneId", "8"}}).body;
    EXPECT_EQ("902", statusOf(refused)) << refused;
    EXPECT_EQ(0u, refused.find("{\n\t\"status\": {"));
    EXPECT_TRUE(out.calls.empty());
    const std::string token = validatedToken();
    // A zone id the facade refuses deletes nothing either.
    out.zoneResult = ZV_ERR_ZONE_INVALIDZONE;
    out.sent.clear();
    rest.Dispatch(80, "/rest/leaveZone", {{"token", "ZT"}, {"zoneId", "-8"}, {"netToken", token}});
    // Six records: two for torrent 1 and one each for torrents 2 to 5.
    EXPECT_EQ(6u, app.GetTransferMap().size());
    out.zoneResult = ZV_OK;
    fake.log.clear();
    // Sent is not left: the transfers stay until the service says the zone
    // is left, and a leave it refuses takes none of them.
    auto leave = [&](uint64_t requestId, ZVResult result) {
        // The zone id is sent with blanks around it, and the request is still passed on and held
        // open like one for a plain 8.
        rest.Dispatch(requestId, "/rest/leaveZone", {{"token", "ZT"}, {"zoneId", " 8 "}, {"netToken", token}});
        EXPECT_TRUE(out.sent.empty());
        EXPECT_EQ(6u, app.GetTransferMap().size());
        // The pending request is taken off the list before its result is processed, because the
        // model frees it then and the fixture must not delete it again.
        ZVAppZoneRequest* pending = out.zoneCookies.back();
        out.zoneCookies.pop_back();
        fake.post(ZVCoreMsg_createZoneManagerResult(pending, result, false, 8, nullptr, nullptr));
        app.ProcessCoreMessages();
        // Inside a lambda, a failed ASSERT leaves only the lambda and not the test, so the steps
        // after this leave would still run.
        ASSERT_EQ(1u, out.sent.size());
        EXPECT_EQ(requestId, out.sent[0].id);
        out.sent.clear();
    };
    // Each refusal finds the six records untouched by the one before, so a single zone can be used
    // for all three and for the successful leave at the end.
    for (const ZVResult refusal : {ZV_FAILURE, ZV_ERR_ZONE_NEEDSAUTH, ZV_ERR_ZONE_INVALIDKEY}) {
        leave(81, refusal);
        EXPECT_EQ(6u, app.GetTransferMap().size());
    }
    for (const std::string& l : fake.log)
        EXPECT_EQ(std::string::npos, l.find("cancelTransfer")) << l;
    leave(82, ZV_OK);
    std::vector<std::string> cancels;
    // Keeps each call up to its files flag. In "cancelTransfer(1,true" the first comma is at index
    // 16, so a search from 17 finds the one after the flag. This holds only for one-digit torrent
    // numbers; with two digits the first comma would be at 17 and the flag would be cut off.
    for (const std::string& l : fake.log)
        if (l.find("cancelTransfer") == 0)
            cancels.push_back(l.substr(0, l.find(',', 17)));
    // Once per torrent; an unfinished download loses its files, a finished
    // one and a send keep theirs.
    EXPECT_EQ((std::vector<std::string>{"cancelTransfer(1,true", "cancelTransfer(2,false", "cancelTransfer(5,false"}),
              cancels);
    EXPECT_EQ(nullptr, app.LookupTransferState(idOf('A')));
    EXPECT_EQ(nullptr, app.LookupTransferState(idOf('B')));
    // Torrent 3 is in another zone, and torrent 4 has no info left that would place it in zone 8,
    // so both must stay.
    EXPECT_NE(nullptr, app.LookupTransferState(idOf('C')));
    EXPECT_NE(nullptr, app.LookupTransferState(idOf('D')));
}

} // namespace ZV_UNIT_ID

// The REST calls about one transfer over the recording fakes: the info
// object's members in order (the package key and the HTTP source only with
// a validated token), the files answer by names, token and transfer, the
// open answer and its shell call, the status after a pause or resume, and
// the dates as the user's locale and time zone write them.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ZVAppRestRecordingOut.h"
#include "ZVAppTestSupport.h"
#include "ZVAppRest.h"
#include "ZVAppRestQuery.h"
#include "ZVAppRestTokens.h"
#include "ZVTestCommand.h"

namespace ZV_UNIT_ID {

const std::string HASH40 = "0123456789ABCDEF0123456789ABCDEF01234567";
const std::string ID64 = std::string(24, '0') + HASH40;

// The shell's open call, with what it was handed.
class OpeningApp : public zvtest::ZVAppRecorder {
public:
    using ZVAppRecorder::ZVAppRecorder;
    void OnRestOpenPackage(uint64_t requestId, ZVTransferState* t, bool tokenValid, const std::string& callback,
                           const std::string& format) override
    {
        opens.push_back(std::to_string(requestId) + " " + zvtest::recordName(t) + (tokenValid ? " token " : " - ") +
                        callback + "/" + format);
    }
    std::vector<std::string> opens;
};

class QueryFixture : public ::testing::Test {
protected:
    QueryFixture() : app(log), rest(app, out)
    {
        app.SetFacade(&fake);
        folder = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("zvquery-%%%%%%%%");
        boost::filesystem::create_directories(folder);
        app.LoginSuccessful(false);
        EXPECT_TRUE(fake.hashes[7].fromHex(ID64));
        transfer = new ZVTransferState(L"a@b.c", L"Ferien \u00e9t\u00e9", L"/in", L"", 500, 0, 1, 100,
                                       ZVTransferState::ZV_RECEIVED, ZVTransferState::ZV_ACTIVE, true, 7, 1);
        EXPECT_NE(-1, app.AddTransfer(transfer, false, false));
    }
    ~QueryFixture() override { boost::filesystem::remove_all(folder); }

    // page: the host of the page that sent it, empty for a local program.
    zvtest::ZVAppRestSent call(const std::string& path, const ZVAppRest::Params& params,
                               const std::string& page = std::string())
    {
        out.sent.clear();
        rest.Dispatch(++id, path, params, page);
        EXPECT_EQ(1u, out.sent.size()) << path;
        return out.sent.empty() ? zvtest::ZVAppRestSent{0, 0, "", ""} : out.sent[0];
    }
    std::string validatedToken()
    {
        ZVAppRestTokens::Issued t;
        EXPECT_TRUE(rest.Tokens().Issue(folder, &t));
        std::ofstream(t.filePath) << t.diskToken;
        EXPECT_TRUE(rest.Tokens().Validate(t.netToken));
        return t.netToken;
    }
    // A transfer whose facade record holds every fact the info answer reads.
    ZVAppTransferInfo fullInfo()
    {
        ZVAppTransferInfo i;
        i.packageId = "P-1";
        i.key = std::string("\x00\xab\x10\xff", 4);
        i.packageUrl = "http://127.0.0.1/p.zvf";
        i.packager = "Zelvo";
        i.creationDate = 1000000000000000ull;
        i.files = {{"dir/a.mp4", "/in/dir/a.mp4", 5000000000ull}, {"b \xc3\xa9.txt", "/in/b \xc3\xa9.txt", 7}};
        i.sequential = true;
        i.streamRate = 300;
        i.idleRate = 20;
        i.cdn = "http://cdn.example/x";
        i.httpEncrypted = 1;
        i.encryptOnDisk = 0;
        i.noP2PPermitted = 2;
        i.zoneId = 42;
        i.expireAt = 1000000000000000ull;
        i.downloadsToExpire = 3;
        i.playsToExpire = 0;
        return i;
    }

    std::vector<std::string> log;
    zvtest::ZVAppCiFake fake;
    OpeningApp app;
    zvtest::ZVAppRestRecordingOut out;
    ZVAppRest rest;
    boost::filesystem::path folder;
    ZVTransferState* transfer = nullptr;
    uint64_t id = 0;
};

TEST_F(QueryFixture, InfoMembersInOrderKeyAndSourceOnlyWithAToken)
{
    // The dates depend on the zone: read them as the code does.
    const std::string date = ZVAppFormatTime(1000000000000000ull);
    out.infos[7] = fullInfo();
    const std::string token = validatedToken();
    zvtest::ZVAppRestSent s = call("/rest/transfer.info", {{"torrentId", ID64}, {"netToken", token}});
    EXPECT_EQ(200u, s.status);
    EXPECT_EQ("{\n\t\"packageId\": \"P-1\",\n\t\"key\": \"00AB10FF\",\n"
              "\t\"description\": \"Ferien \xc3\xa9t\xc3\xa9\",\n"
              "\t\"packageURL\": \"http://127.0.0.1/p.zvf\",\n\t\"packager\": \"Zelvo\",\n\t\"creationDate\": \"" +
                  date +
                  "\",\n\t\"files\": [\n\t\t{\n\t\t\t\"name\": \"dir/a.mp4\",\n\t\t\t\"size\": 5000000000\n\t\t},\n"
                  "\t\t{\n\t\t\t\"name\": \"b \xc3\xa9.txt\",\n\t\t\t\"size\": 7\n\t\t}\n\t],\n"
                  "\t\"packageSize\": 5000000007,\n\t\"Sequential\": true,\n\t\"targetRate\": 300,\n"
                  "\t\"idleRate\": 20,\n\t\"httpURL\": \"http://cdn.example/x\",\n\t\"httpEncrypted\": true,\n"
                  "\t\"LeaveEncrypted\": false,\n\t\"noP2PPermitted\": false,\n\t\"ZoneID\": 42,\n"
                  "\t\"ExpireAt\": \"" +
                  date + "\",\n\t\"DownloadToExpire\": 3,\n\t\"PlayToExpire\": 0\n}\n",
              s.body);

    // A page without a validated token learns neither the key (which would
    // undo the package's password) nor the source; a wrong token is none.
    for (const ZVAppRest::Params& p :
         {ZVAppRest::Params{{"torrentId", ID64}}, ZVAppRest::Params{{"torrentId", ID64}, {"netToken", "AB"}}}) {
        s = call("/rest/transfer.info", p);
        EXPECT_EQ(std::string::npos, s.body.find("\"key\"")) << s.body;
        EXPECT_EQ(std::string::npos, s.body.find("httpURL")) << s.body;
        EXPECT_NE(std::string::npos, s.body.find("\"packageId\": \"P-1\",\n\t\"description\"")) << s.body;
    }
    // Nor does another site's page that got hold of a validated token; the
    // site's own pages do.
    rest.SetWebSite("zelvo.example");
    for (const char* page : {"evil.example", "null", "zelvo.example.evil"}) {
        s = call("/rest/transfer.info", {{"torrentId", ID64}, {"netToken", token}}, page);
        EXPECT_EQ(std::string::npos, s.body.find("\"key\"")) << page << ": " << s.body;
        EXPECT_EQ(std::string::npos, s.body.find("httpURL")) << page << ": " << s.body;
    }
    s = call("/rest/transfer.info", {{"torrentId", ID64}, {"netToken", token}}, "www.zelvo.example");
    EXPECT_NE(std::string::npos, s.body.find("\"key\": \"00AB10FF\"")) << s.body;
    EXPECT_NE(std::string::npos, s.body.find("httpURL")) << s.body;
}

TEST_F(QueryFixture, InfoOfAFreshRecordAnswersItsUnsetValuesWithTheirSign)
{
    ZVAppTransferInfo fresh;  // what the facade holds before the service said anything
    fresh.zoneId = -5;
    out.infos[7] = fresh;
    zvtest::ZVAppRestSent s = call("/rest/transfer.info", {{"torrentId", ID64}, {"format", "xml"}});
    EXPECT_EQ("text/xml", s.type);
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TransferInfo>\n", s.body.substr(0, 54));
    for (const char* has : {"<httpEncrypted>false</httpEncrypted>", "<LeaveEncrypted>false</LeaveEncrypted>",
                            "<noP2PPermitted>false</noP2PPermitted>", "<ZoneID>-5</ZoneID>",
                            "<DownloadToExpire>-2147483648</DownloadToExpire>",
                            "<PlayToExpire>-2147483648</PlayToExpire>", "<packageSize>0</packageSize>"})
        EXPECT_NE(std::string::npos, s.body.find(has)) << has << "\n" << s.body;
    for (const char* hasNot : {"packageId", "key", "packageURL", "creationDate", "ExpireAt", "httpURL"})
        EXPECT_EQ(std::string::npos, s.body.find(std::string("<") + hasNot + ">")) << hasNot;
    // Items of the info's files are "file"; of the files answer "File".
    out.infos[7].files = {{"a", "/in/a", 1}};
    EXPECT_NE(std::string::npos, call("/rest/transfer.info", {{"torrentId", ID64}, {"format", "xml"}})
                                     .body.find("<files>\n\t\t<file>\n\t\t\t<name>a</name>"));
    EXPECT_NE(std::string::npos, call("/rest/transfer.files", {{"torrentId", ID64}, {"format", "xml"}})
                                     .body.find("<File>a</File>"));
}

TEST_F(QueryFixture, FilesByNamesTokenAndTransfer)
{
    out.infos[7] = fullInfo();
    const std::string token = validatedToken();
    const std::string names = "[\n\t\"dir/a.mp4\",\n\t\"b \xc3\xa9.txt\"\n]\n";
    const std::string denied = "{\n\t\"status\": {\n\t\t\"statusStr\": \"denied\",\n\t\t\"statusId\": 902\n\t}\n}\n";
    rest.SetWebSite("zelvo.example");
    struct Row {
        const char* name;
        ZVAppRest::Params params;
        std::string body;
        const char* page;
    };
    const std::string absolute = "[\n\t\"/in/dir/a.mp4\",\n\t\"/in/b \xc3\xa9.txt\"\n]\n";
    const Row rows[] = {
        {"package names", {{"torrentId", ID64}}, names, ""},
        {"other names value", {{"torrentId", ID64}, {"names", "ABS"}}, names, ""},
        {"absolute with token", {{"torrentId", ID64}, {"names", "abs"}, {"netToken", token}}, absolute, ""},
        {"absolute, the site's page", {{"torrentId", ID64}, {"names", "abs"}, {"netToken", token}}, absolute,
         "zelvo.example"},
        // Where the user keeps files is not another site's to learn, token
        // or none.
        {"absolute, another site's page", {{"torrentId", ID64}, {"names", "abs"}, {"netToken", token}}, denied,
         "evil.example"},
        {"absolute, a page of no site", {{"torrentId", ID64}, {"names", "abs"}, {"netToken", token}}, denied,
         "null"},
        {"absolute without token", {{"torrentId", ID64}, {"names", "abs"}}, denied, ""},
        {"absolute, token not validated", {{"torrentId", ID64}, {"names", "abs"}, {"netToken", token + "0"}}, denied,
         ""},
        {"unknown transfer",
         {{"torrentId", std::string(24, '0') + std::string(40, 'F')}},
         "{\n\t\"status\": {\n\t\t\"statusStr\": \"unknown torrent\",\n\t\t\"statusId\": 901\n\t}\n}\n", ""},
        {"callback",
         {{"torrentId", ID64}, {"jsonpCallback", "cb"}},
         "/**/cb([\n\t\t\"dir/a.mp4\",\n\t\t\"b \xc3\xa9.txt\"\n\t]\n);\n", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        zvtest::ZVAppRestSent s = call("/rest/transfer.files", r.params, r.page);
        EXPECT_EQ(200u, s.status);
        EXPECT_EQ("text/javascript", s.type);
        EXPECT_EQ(r.body, s.body);
    }
    EXPECT_EQ(404u, call("/rest/transfer.files", {}).status);
    // A facade that lost the record: the transfer is known, its names not.
    out.infos.clear();
    EXPECT_EQ("[\n]\n", call("/rest/transfer.files", {{"torrentId", ID64}}).body);
}

TEST_F(QueryFixture, OpenAsksTheShellAndAnswersItsOutcome)
{
    const std::string token = validatedToken();
    // Open needs no login; it tells the shell whether the token holds, so
    // that a page without one gets nothing opened in another program.
    app.Logout(0);
    out.sent.clear();
    rest.Dispatch(50, "/rest/transfer.open", {{"torrentId", ID64}, {"jsonpCallback", "cb"}});
    rest.Dispatch(51, "/rest/transfer.open", {{"torrentId", ID64}, {"netToken", token}, {"format", "xml"}});
    EXPECT_TRUE(out.sent.empty());
    EXPECT_EQ((std::vector<std::string>{"50 7/1 - cb/json", "51 7/1 token /xml"}), app.opens);

    EXPECT_EQ("{\n\t\"status\": {\n\t\t\"statusStr\": \"unknown torrent\",\n\t\t\"statusId\": 901\n\t},\n"
              "\t\"procid\": 0\n}\n",
              call("/rest/transfer.open", {{"torrentId", std::string(64, 'x')}}).body);
    EXPECT_EQ(404u, call("/rest/transfer.open", {}).status);

    struct Row {
        ZVTransferState* t;
        ZVResult result;
        const char* status;
    };
    const Row rows[] = {{transfer, ZV_OK, "<statusId>401</statusId>"},
                        {transfer, ZV_FAILURE, "<statusStr>openfailed</statusStr>"},
                        {nullptr, ZV_OK, "<statusId>901</statusId>"}};
    for (const Row& r : rows) {
        out.sent.clear();
        // XML is rooted at its own name even when a callback came along.
        rest.RestSendOpenStatus(r.t, 60, r.result, "cb", "xml", 0);
        ASSERT_EQ(1u, out.sent.size());
        EXPECT_EQ(60u, out.sent[0].id);
        const std::string& b = out.sent[0].body;
        EXPECT_NE(std::string::npos, b.find("<OpenStatus>\n\t<status>")) << b;
        EXPECT_NE(std::string::npos, b.find(r.status)) << b;
        EXPECT_NE(std::string::npos, b.find("</status>\n\t<procid>0</procid>\n</OpenStatus>")) << b;
    }
}

TEST_F(QueryFixture, PauseAndResumeAnswerTheStatusAfterward)
{
    ZVAppTransferCounters c;
    c.known = true;
    ASSERT_TRUE(c.hash.fromHex(ID64));
    c.totalSize = 2000;
    out.counters[7] = c;
    zvtest::ZVAppRestSent s = call("/rest/transfer.pause", {{"torrentId", ID64}, {"format", "xml"}});
    EXPECT_NE(std::string::npos, s.body.find("<TransferStatus>\n\t<status>\n\t\t<statusStr>paused</statusStr>"))
        << s.body;
    EXPECT_NE(std::string::npos, s.body.find("<bytesDownloaded>1000</bytesDownloaded>")) << s.body;
    EXPECT_EQ(ZVTransferState::ZV_PAUSED, transfer->m_state);
    EXPECT_NE(fake.log.end(), std::find(fake.log.begin(), fake.log.end(), "suspendTransfer(7,true)"));
    s = call("/rest/transfer.resume", {{"torrentId", ID64}});
    EXPECT_NE(std::string::npos, s.body.find("\"statusId\": 202")) << s.body;
    EXPECT_EQ(ZVTransferState::ZV_ACTIVE, transfer->m_state);
    EXPECT_NE(std::string::npos,
              call("/rest/transfer.pause", {{"torrentId", std::string(64, 'F')}}).body.find("\"statusId\": 901"));
    EXPECT_EQ(404u, call("/rest/transfer.resume", {}).status);
}

// A status list of many transfers asks the facade once per record, not once
// per record and id, and finds what the one-id look-up finds: the first
// list holding the hash (sent before received), the first record in it
// (a list holds the newest first).
TEST_F(QueryFixture, StatusListOfManyTransfersIsLinearWithTheSameAnswers)
{
    const unsigned n = 100;
    std::vector<std::string> ids;
    auto addRecord = [&](uint32_t number, ZVTransferState::ZVTransferDirection direction, const std::string& hex,
                         uint64_t size) {
        EXPECT_TRUE(fake.hashes[number].fromHex(hex));
        ZVAppTransferCounters c;
        c.known = true;
        c.hash = fake.hashes[number];
        c.totalSize = size;
        out.counters[number] = c;
        EXPECT_NE(-1, app.AddTransfer(new ZVTransferState(L"a@b.c", L"pkg", L"/in", L"", 500, 0, 1, 100, direction,
                                                          ZVTransferState::ZV_ACTIVE, true, number, number),
                                      false, false));
    };
    for (unsigned i = 0; i < n; ++i) {
        char hex[41];
        std::snprintf(hex, sizeof hex, "%040X", i + 1);
        addRecord(100 + i, ZVTransferState::ZV_RECEIVED, hex, 1000 + i);
        ids.push_back(std::string(24, '0') + hex);
    }
    // A second, newer record of hash 1 in the same list, and one of the
    // fixture's hash in the sent list, which is searched first.
    addRecord(300, ZVTransferState::ZV_RECEIVED, ids[0].substr(24), 9999);
    addRecord(301, ZVTransferState::ZV_SENT, HASH40, 7777);
    ids.push_back(ID64);
    ids.push_back(std::string(24, '0') + std::string(40, 'E'));  // no record

    std::string list;
    for (const std::string& id : ids)
        list += (list.empty() ? "" : ",") + id;
    fake.hashQueries = 0;
    const zvtest::ZVAppRestSent s = call("/rest/transfer.statusList", {{"torrentIds", list}, {"format", "xml"}});
    EXPECT_LE(fake.hashQueries, 2 * (n + 3)) << "look-ups for " << ids.size() << " ids";

    // Item by item, the size of the record the one-id call finds.
    std::vector<std::string> sizes;
    for (size_t at = s.body.find("<torrentSize>"); at != std::string::npos; at = s.body.find("<torrentSize>", at + 1))
        sizes.push_back(s.body.substr(at + 13, s.body.find('<', at + 13) - at - 13));
    std::vector<std::string> expected;
    for (unsigned i = 0; i < n; ++i)
        expected.push_back(std::to_string(i == 0 ? 9999 : 1000 + i));
    expected.push_back("7777");
    EXPECT_EQ(expected, sizes);
    for (size_t i = 0; i + 1 < ids.size(); ++i) {
        const zvtest::ZVAppRestSent one = call("/rest/transfer.status", {{"torrentId", ids[i]}, {"format", "xml"}});
        EXPECT_NE(std::string::npos, one.body.find("<torrentSize>" + expected[i] + "</torrentSize>")) << ids[i];
    }
    EXPECT_NE(std::string::npos, s.body.find("<statusId>901</statusId>")) << "the id without a record";
}

// A locale of the machine's locale sources, built where the test can reach
// it: the machine need not have it generated.
struct GermanLocale {
    GermanLocale()
        : dir(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("zvlocale-%%%%%%%%"))
    {
        boost::filesystem::create_directories(dir);
        const zvtest::CommandResult r =
            zvtest::runCommand("localedef -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8").string() + "' 2>&1");
        EXPECT_EQ(0, r.exitCode) << "localedef (package locales): " << r.out;
    }
    ~GermanLocale()
    {
        boost::system::error_code ec;
        boost::filesystem::remove_all(dir, ec);
    }
    boost::filesystem::path dir;
};

std::string germanLocaleFolder()
{
    static GermanLocale locale;
    return locale.dir.string();
}

// formatTime in a child process whose environment says locale and zone, as
// the user's session would.
std::string formatTimeUnder(const std::string& lang, const std::string& zone, uint64_t microseconds)
{
    const std::string locales = germanLocaleFolder();
    int fds[2];
    if (pipe(fds) != 0)
        return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        setenv("LOCPATH", locales.c_str(), 1);
        unsetenv("LC_ALL");
        unsetenv("LC_TIME");
        unsetenv("LC_CTYPE");
        setenv("LANG", lang.c_str(), 1);
        setenv("TZ", zone.c_str(), 1);
        const std::string text = ZVAppFormatTime(microseconds);
        ssize_t n = write(fds[1], text.data(), text.size());
        _exit(n == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return text;
}

// Pages parse the text: UTC, English names and "-0000", whatever locale
// and zone the user's session has.
TEST(ZVAppFormatTime, IsUtcInEnglishWhateverTheLocaleAndZone)
{
    struct Row {
        const char* lang;
        const char* zone;
        uint64_t microseconds;
        const char* text;
    };
    const Row rows[] = {
        {"C", "UTC", 1000000000000000ull, "Sun, 09 Sep 2001 01:46:40 -0000"},
        {"C", "UTC", 0, "Thu, 01 Jan 1970 00:00:00 -0000"},
        // Fractions of a second are dropped, not rounded.
        {"C", "UTC", 1999999, "Thu, 01 Jan 1970 00:00:01 -0000"},
        {"de_DE.UTF-8", "Europe/Berlin", 1000000000000000ull, "Sun, 09 Sep 2001 01:46:40 -0000"},
        {"de_DE.UTF-8", "Europe/Berlin", 1583020800000000ull, "Sun, 01 Mar 2020 00:00:00 -0000"},
        {"de_DE.UTF-8", "America/New_York", 0, "Thu, 01 Jan 1970 00:00:00 -0000"},
        {"xx_YY.UTF-8", "UTC", 253402300799000000ull, "Fri, 31 Dec 9999 23:59:59 -0000"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.lang) + " " + r.zone);
        EXPECT_EQ(r.text, formatTimeUnder(r.lang, r.zone, r.microseconds));
    }
}

} // namespace ZV_UNIT_ID

// Transfer records: purge times, progress reports to the service, the
// duplicate search, the service snapshot per message, records made from real
// packages, the engine binding's arguments (recorded, then on the real
// engine), attribute rewrites and the files a record may delete.

#include <openssl/sha.h>
#include <sys/mount.h>
// <sys/mount.h> defines BLOCK_SIZE, a name of the tests' port table
// (ZVTestPorts.h): compiled alone, this file read the macro first.
#undef BLOCK_SIZE
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ZVCi.h"
#include "ZVCiEngine.h"
#include "ZVCiRecordingEngine.h"
#include "ZVCiTestSupport.h"
#include "ZVCiTransfers.h"
#include "ZVLiveStreamTorrentStatus.h"
#include "ZVMetaInfo.h"
#include "ZVPackager.h"
#include "ZVResultException.h"
#include "ZVServices.h"
#include "ZVStreamEncrypter.h"
#include "ZVTestCommand.h"
#include "ZVTorrentStatus.h"
#include "ZVTorrentStatusService.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;

const int64_t S = 1000000; // microseconds per second
// Stands apart from 0 and negative values, which are real allowances: in the purge table 0 s gives
// T itself and -60 s gives a time one minute before completion.
const int32_t UNSET = ZV_ALLOWANCE_UNSET;

// The service calls a record makes, as (kind, per mille).
class RecordingServices : public ZVServices {
public:
    explicit RecordingServices(ZVCi& ci) : ZVServices(ci) {}
    // Stands in for the call to the service. It notes the kind and the per mille figure in call
    // order and keeps the snapshot, so a test can check both what was reported and how often.
    void downloadInProgress(uint32_t, const boost::shared_ptr<ZVTorrentStatusService>& record,
                            const std::vector<char>&, int, int32_t, int perMille, void*, int kind) override
    {
        reports.push_back(std::make_pair(kind, perMille));
        last = record;
    }
    // Grows over the whole life of the object; a test that counts reports clears it first.
    std::vector<std::pair<int, int> > reports;
    // Shared ownership keeps the snapshot readable after the reporting call has returned.
    boost::shared_ptr<ZVTorrentStatusService> last;
};

// The shared recorder, answering the figures these tests read back.
struct RecordingEngine : ZVCiRecordingEngine {
    // The figures differ from one another, so an accessor that reads the wrong one fails its
    // check: 4 seeds against 9 downloads, 500 per mille available, 60 s remaining.
    RecordingEngine()
    {
        rate = 1234;
        unverified = 3;
        timeRemaining = 60;
        pctAvailable = 500;
        seeds = 4;
        downloads = 9;
        // Raw and valid bytes differ so that a swap shows when a canceled record takes its final
        // counters from the engine.
        destroyRaw = 100;
        destroyValid = 90;
        destroyLog = "peer log";
    }
};

// A package made by our packager from the given files; with abs, also the
// sender's package file that names the source paths.
struct TestPackage {
    fs::path file;
    // Stays empty unless the package was made with abs.
    fs::path absFile;
    // In the order of the files given, so an index into this list also fits a list of checksums
    // taken from it.
    std::vector<fs::path> sources;
};

// Writes the files under dir/src, packages them and returns the paths. With a null password no
// password check goes into the package. A packaging failure is reported through EXPECT and the
// paths are still returned, because gtest's ASSERT macros need a function that returns void.
TestPackage makeTestPackage(const fs::path& dir, const std::wstring& name,
                            const std::vector<std::pair<std::wstring, std::string> >& files, const char* password,
                            bool abs)
{
    TestPackage p;
    fs::create_directories(dir / "src");
    ZVPackagerFileList sources, inPackage;
    for (const auto& f : files) {
        zvtest::writeFile(dir / "src" / f.first, f.second);
        p.sources.push_back(dir / "src" / f.first);
        sources.push_back((dir / "src" / f.first).wstring());
        // Several files go under a folder with the package's name, a single one keeps its bare
        // name: a.txt and b.bin in "Holiday" become Holiday/a.txt and Holiday/b.bin, while s.txt
        // alone in "Secret" stays s.txt.
        inPackage.push_back(files.size() > 1 ? name + L"/" + f.first : f.first);
    }
    p.file = dir / (name + L".zelvo");
    if (abs)
        p.absFile = dir / (name + L".zelvo.abs");
    ZVPackagerAttributes attributes;
    ZVBuf keyCheck(ZV_KEYCHECK_PLAINTEXT, ZV_KEYCHECK_SIZE);
    ZVBuf pwdCheck(ZV_PASSWORDCHECK_PLAINTEXT, ZV_PASSWORDCHECK_SIZE);
    // The map gets a heap copy of its own. The packager call below is handed a pointer to that
    // same buffer, so the attribute and the check it works on are one object.
    attributes[ZV_KEYCHECK_ATTRIBUTE] = boost::shared_ptr<ZVBuf>(new ZVBuf(keyCheck));
    // The packager encrypts the checks in place; the composer stores them.
    if (password)
        attributes[ZV_PASSWORDCHECK_ATTRIBUTE] = boost::shared_ptr<ZVBuf>(new ZVBuf(pwdCheck));
    // Kept in a named variable because the packager call takes a bare pointer into it; the bytes
    // must live until that call returns.
    const std::vector<char> hash = password ? ZVStreamEncrypter_hashPassword(password) : std::vector<char>();
    bool cancel = false;
    // The conditionals on password keep the password entry from being looked up at all for an open
    // package, and pass null for both the check and the hash. The tracker address names this
    // machine, so the package points at no outside host.
    const ZVResult r = ZVPackager_packageFileList(
        sources, inPackage, name, p.file.wstring(), "http://127.0.0.1:1/announce", L"comment",
        abs ? p.absFile.wstring() : std::wstring(), attributes, attributes[ZV_KEYCHECK_ATTRIBUTE].get(),
        password ? attributes[ZV_PASSWORDCHECK_ATTRIBUTE].get() : nullptr,
        password ? hash.data() : nullptr, &cancel, ZVPackagerProgress(), std::wstring(), false);
    EXPECT_EQ(ZV_OK, r);
    return p;
}

// createFromFile, with a thrown failure reported as the test's.
boost::shared_ptr<ZVTorrentStatus> load(ZVCi& ci, const fs::path& file, const fs::path& dest, bool suspended,
                                        bool takeTracker)
{
    try {
        return ZVTorrentStatus::createFromFile(ci, file.wstring(), dest.wstring(), suspended, takeTracker);
    } catch (const ZVResultException& e) {
        // A throw marks the test as failed even where the caller expects an empty pointer. The
        // junk package check therefore also demands that createFromFile returns empty for it and
        // does not throw.
        ADD_FAILURE() << e.toStr();
        // Callers assert on the pointer before they use it, which ends the test here instead of at
        // a null dereference.
        return boost::shared_ptr<ZVTorrentStatus>();
    }
}

// Returns the 32 raw digest bytes, not hex text; good for comparing, not for printing. The whole
// file is read into memory first.
std::string sha256Of(const fs::path& file)
{
    const std::string bytes = zvtest::readWholeFile(file.string());
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    // The explicit length matters: a digest may contain zero bytes, and a string built from the
    // pointer alone would stop at the first.
    return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

// The purge time is the earliest of the limits that apply: the absolute expiry, completion plus
// the download allowance, and first play plus the play allowance. An allowance whose starting
// event has not happened does not count, and 0 as the answer means the record does not expire.
TEST(ZVTorrentStatusTest, PurgeTimeTable)
{
    ZVCi* ci = zvtest::makeTestCi();
    // A fixed moment in microseconds, so the expected values are plain sums and do not depend on
    // the clock.
    const int64_t T = 1700000000LL * S;
    struct Case {
        const char* name;
        int64_t expireAt;
        // Seconds, unlike the times around them, which are microseconds; hence the factor S in the
        // expected values.
        int32_t downToExp, playToExp;
        bool completed;
        // A firstStream of 0 stands for not played yet.
        int64_t completedAt, firstStream;
        uint64_t want;
    };
    // In "earliest of play and download" the package was completed and played at T, so the
    // candidates are T + 10 s and T + 30 s and the first wins. Moving the absolute expiry to T + 2
    // s makes it the earliest; at T + 99 s it changes nothing.
    const Case cases[] = {
        {"nothing set never expires", 0, UNSET, UNSET, true, T, T, 0},
        {"only the absolute expiry", T + 50 * S, UNSET, UNSET, false, 0, 0, uint64_t(T + 50 * S)},
        {"completed, 0 s allowance", 0, 0, UNSET, true, T, 0, uint64_t(T)},
        {"completed, -60 s allowance", 0, -60, UNSET, true, T, 0, uint64_t(T - 60 * S)},
        {"download allowance before completion", 0, 100, UNSET, false, 0, 0, 0},
        {"play allowance never played", 0, UNSET, 30, false, 0, 0, 0},
        {"played", 0, UNSET, 30, false, 0, T, uint64_t(T + 30 * S)},
        {"earliest of play and download", 0, 10, 30, true, T, T, uint64_t(T + 10 * S)},
        {"play earlier than download", 0, 100, 5, true, T, T, uint64_t(T + 5 * S)},
        {"absolute expiry earlier", T + 2 * S, 10, 30, true, T, T, uint64_t(T + 2 * S)},
        {"absolute expiry later", T + 99 * S, 10, 30, true, T, T, uint64_t(T + 10 * S)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new record for each row, so no time or flag carries over from the row before.
        ZVTorrentStatus ts(*ci);
        ts.setPackageTimeouts(c.expireAt, c.downToExp, c.playToExp);
        ts.m_completed = c.completed;
        ts.m_completedAt = c.completedAt;
        ts.m_firstStream = c.firstStream;
        EXPECT_EQ(c.want, ts.getPurgeTime());
    }

    // A live stream that is not played goes 30 s after it was last seen,
    // even before an earlier absolute expiry; while played (as the engine's
    // figures, read once a tick, say), the usual rules.
    RecordingEngine engine;
    ci->setEngineForTest(&engine);
    ZVLiveStreamTorrentStatus live(*ci);
    live.setPackageTimeouts(T, UNSET, UNSET);
    EXPECT_EQ(uint64_t(live.m_lastWatched + 30 * S), live.getPurgeTime());
    // Set by hand, since no creation ran. The figures can reach this record only through an engine
    // id that the transfer table knows.
    live.m_coreId = 3;
    engine.streamed = true;
    // Played, but no figures read yet: not streamed so far.
    EXPECT_EQ(uint64_t(live.m_lastWatched + 30 * S), live.getPurgeTime());
    // Enters the record under id 3, which lets the next request for figures find it and store that
    // the engine is streaming it.
    ci->transfers().addByCoreId(&live);
    ci->transfers().requestFigures();
    // Now counted as played, so the 30 s rule no longer applies. Both allowances are unset, which
    // leaves the absolute expiry T.
    EXPECT_EQ(uint64_t(T), live.getPurgeTime());
    // The record lives on this test's stack, so the table must give up its pointer before the
    // record goes.
    ci->transfers().removeByCoreId(&live);
    ci->setEngineForTest(nullptr);
    ZVCi_destroy(ci);
}

// Average speed is valid bytes plus received bytes, summed over the peer types, divided by the
// running time in whole seconds or more. The two amounts sit in different maps under different
// peer types, so leaving out either one changes the result.
TEST(ZVTorrentStatusTest, AverageSpeed)
{
    ZVCi* ci = zvtest::makeTestCi();
    ZVTorrentStatus ts(*ci);
    ts.m_validBytes[ZVPeerType::tcpOpen] = 6000;
    ts.m_bytesReceived[ZVPeerType::peerHttp] = 4000;
    ts.m_runningTime = -1;
    EXPECT_EQ(0, ts.getAvgSpeed());
    // Half a second would give 20000 bytes per second by plain division; a running time below one
    // second is answered with 0.
    ts.m_runningTime = S / 2;
    EXPECT_EQ(0, ts.getAvgSpeed());
    // 6000 + 4000 bytes over 4 s make 2500 bytes per second.
    ts.m_runningTime = 4 * S;
    EXPECT_EQ(2500, ts.getAvgSpeed());
    ZVCi_destroy(ci);
}

// Percentages are per mille here. A record compares each new figure with the last one it noted and
// reports when a step has been passed; the first half feeds figures in, the second half drives the
// checked reports by kind.
TEST(ZVTorrentStatusTest, ProgressReportSequences)
{
    ZVCi* ci = zvtest::makeTestCi();
    // The facade takes ownership on the next line. This plain pointer stays usable for reading the
    // reports until ZVCi_destroy.
    RecordingServices* services = new RecordingServices(*ci);
    ci->setServicesForTest(std::unique_ptr<ZVServices>(services));
    RecordingEngine engine;
    ci->setEngineForTest(&engine);
    struct Case {
        const char* name;
        uint32_t rate;
        std::vector<int> percents;
        std::vector<int> want;
    };
    // At rate 4 the expected reports fit steps of 250 per mille: 100 is noted, 300 passes 250, 600
    // passes 500, 900 passes 750, and the final 1000 brings no interval report. At rate 1 the step
    // would be the full 1000, which 999 does not reach.
    const Case cases[] = {
        {"rate 4", 4, {100, 300, 600, 900, 1000}, {300, 600, 900}},
        {"rate 1", 1, {100, 300, 600, 900, 999}, {}},
        {"rate 0", 0, {100, 300, 600, 900}, {}},
        {"the first percentage only notes", 4, {600, 700}, {}},
        {"a rate above 1000", 2000, {100, 300, 600}, {}},
        {"bitTorrent transfers never report", 4, {100, 300}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        services->reports.clear();
        ZVTorrentStatus ts(*ci);
        // A record without an engine id sends no reports, as the end of this test checks, so the
        // rows that expect some need an id.
        ts.m_coreId = 5;
        ts.m_dInProgressRate = c.rate;
        // The row's name sets the flag: a name that starts with "bitTorrent" makes such a
        // transfer. Renaming that row would turn it into an ordinary one, and its 300 would then
        // be reported.
        ts.m_isBitTorrent = std::string(c.name).find("bitTorrent") == 0;
        for (int p : c.percents)
            ts.downloadPercentMsg(p);
        std::vector<int> got;
        for (const auto& r : services->reports) {
            EXPECT_EQ(ZV_DIP_INTERVAL, r.first);
            got.push_back(r.second);
        }
        // Compares the whole sequence, so an extra, a missing or a misplaced report fails the row.
        EXPECT_EQ(c.want, got);
    }

    // Checked reports: the skip flag eats one; a daily one waits 24 hours
    // after any report; a sent package or one without engine never reports.
    services->reports.clear();
    ZVTorrentStatus ts(*ci);
    ts.m_coreId = 5;
    ts.m_dInProgressRate = 4;
    // The figure that a checked report carries; no new percentage comes in during this part.
    ts.m_lastDPct = 420;
    ts.m_skipNextReport = true;
    ts.dInProgressCheck(ZV_DIP_PAUSE);
    EXPECT_TRUE(services->reports.empty());
    // The flag is cleared by the report it suppresses, so the same call right after this one goes
    // through.
    EXPECT_FALSE(ts.m_skipNextReport);
    ts.dInProgressCheck(ZV_DIP_PAUSE);
    ASSERT_EQ(1u, services->reports.size());
    // The kind is cast to int because the recorded pair holds two ints.
    EXPECT_EQ(std::make_pair(int(ZV_DIP_PAUSE), 420), services->reports[0]);
    // The snapshot is the DInProgress form with the engine's counters added.
    ASSERT_TRUE(services->last);
    EXPECT_EQ(7u, services->last->m_rawBytes.getVal(ZVPeerType::udpTimed) + 0 * 0);
    // The pause report just sent has moved the next daily one a day ahead, so this call adds
    // nothing.
    ts.dInProgressCheck(ZV_DIP_DAILY);
    EXPECT_EQ(1u, services->reports.size());
    // Puts the due time one microsecond into the past instead of waiting a day; PR_Now counts in
    // microseconds.
    ts.m_nextDailyReport = PR_Now() - 1;
    ts.dInProgressCheck(ZV_DIP_DAILY);
    EXPECT_EQ(2u, services->reports.size());
    // A non-empty path to the sender's package file is what marks the record as sent from here.
    ts.m_absFile = L"/sent.zelvo.abs";
    ts.dInProgressCheck(ZV_DIP_RESUME);
    EXPECT_EQ(2u, services->reports.size());
    // Undone so that the next two calls are held back by the missing engine id and by nothing
    // else.
    ts.m_absFile.clear();
    ts.m_coreId = 0;
    ts.dInProgressCheck(ZV_DIP_RESUME);
    // The direct call is held back by the missing id too, not just the checked one.
    ts.sendDInProgress(10, ZV_DIP_RESUME);
    EXPECT_EQ(2u, services->reports.size());
    ci->setEngineForTest(nullptr);
    ZVCi_destroy(ci);
}

TEST(ZVTorrentStatusTest, AttributesZoneIdAndTransferIdText)
{
    ZVCi* ci = zvtest::makeTestCi();
    ZVTorrentStatus ts(*ci);
    // Writes straight into the record's map. setTorrentAttribute would refuse outside the
    // composing state, as shown further down.
    const auto set = [&ts](const std::string& name, const std::string& bytes) {
        ts.m_packageAttributes[name].reset(new ZVBuf(bytes.data(), static_cast<uint32_t>(bytes.size())));
    };
    set("abc", std::string("abc\0\0", 5));
    // One trailing zero byte is dropped and no more: of the 5 bytes 4 remain. The explicit lengths
    // are needed because a string made from the bare literal would end at the first zero.
    EXPECT_EQ(std::string("abc\0", 4), ts.getTorrentAttributeStr("abc"));
    // A missing attribute reads as empty text, so this call cannot tell it from one that is
    // present but empty.
    EXPECT_EQ("", ts.getTorrentAttributeStr("missing"));
    struct Zone {
        std::string bytes;
        int32_t want;
    };
    // Blanks around the number are accepted and a zero byte ends the text, so "7", zero, "x" reads
    // as 7. Other trailing characters spoil the whole value: "12a" gives -1, not 12, and so does
    // empty text.
    for (const Zone& z : {Zone{" 12 ", 12}, Zone{"-3", -3}, Zone{"12a", -1}, Zone{std::string("7\0x", 3), 7},
                          Zone{"", -1}}) {
        SCOPED_TRACE(z.bytes);
        set("zoneId", z.bytes);
        EXPECT_EQ(z.want, ts.getZoneId());
    }
    // Package attributes change only while composing.
    ts.m_state = ZVTorrentStatus::StatePackaging;
    EXPECT_EQ(ZV_ERR_PACKAGE_CLOSED, ts.setTorrentAttribute("x", ZVByteRange("1", 1)));
    ts.m_state = ZVTorrentStatus::StateComposing;
    EXPECT_EQ(ZV_OK, ts.setTorrentAttribute("x", ZVByteRange("1", 1)));
    // A made-up pointer and length that are not used for access; they show that getTorrentKey
    // overwrites both outputs, with null and 0, when the record has no key.
    char* key = reinterpret_cast<char*>(1);
    int len = 1;
    ts.getTorrentKey(&key, &len);
    EXPECT_EQ(nullptr, key);
    EXPECT_EQ(0, len);
    // The local attribute wins over the package's.
    ts.setLocalTorrentAttribute("x", "2", 1);
    // The package attribute "x" was set to "1" above and is still there, so both sources hold a
    // value at this point.
    EXPECT_EQ('2', ts.getEitherAttribute("x")->data[0]);

    ZVTorrentHash h;
    std::string hex;
    // Builds 40 digits: bytes 00 to 12 in hex, then AB in place of the twentieth. The letters in
    // the last byte make the case of the digits visible.
    for (int i = 0; i < 20; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02X", i == 19 ? 0xab : i);
        hex += b;
    }
    ASSERT_EQ(1, h.fromHex(hex));
    // 64 digits and the terminating zero.
    char text[65];
    TorrentIDToJSrv(h, text);
    // A 20-byte hash gives 40 digits, so 24 zeros in front fill the text up to 64. The hash sits
    // at the right end.
    EXPECT_EQ(std::string(24, '0') + hex, std::string(text));
    EXPECT_EQ("AB", std::string(text + 62));
    ZVCi_destroy(ci);
}

// Looks for the record that should stand for a package among those with the same hash. The rows
// show the order of preference: another record before the reference itself, a running one before
// an idle one, an unsuspended one before a suspended one, then the lower number.
TEST(ZVTorrentStatusTest, DuplicateScoreTable)
{
    ZVCi* ci = zvtest::makeTestCi();
    ZVTorrentHash h1, h2;
    h1.fromHex(std::string(40, '1'));
    h2.fromHex(std::string(40, '2'));
    struct Rec {
        ZVTorrentHash hash;
        uint32_t coreId;
        bool suspend;
    };
    // Table: records 1..n; the reference is record ref; want = the winner.
    struct Case {
        const char* name;
        std::vector<Rec> records;
        // An index from 0 into records, while want is a torrent number from 1. In "two idle
        // others" ref 2 is record 3, and the answer is record 1.
        size_t ref;
        uint32_t want;
    };
    // In "another is preferred to the reference" the reference is running and the other is idle
    // and suspended, yet record 2 wins: the reference is the answer only when no other record
    // shares its hash, as in the first and last rows.
    const Case cases[] = {
        {"alone: itself", {{h1, 0, false}}, 0, 1},
        {"a running other wins", {{h1, 0, false}, {h1, 7, false}}, 0, 2},
        {"another is preferred to the reference", {{h1, 7, false}, {h1, 0, true}}, 0, 2},
        {"two idle others: lower number", {{h1, 0, false}, {h1, 0, false}, {h1, 0, false}}, 2, 1},
        {"unsuspended beats suspended", {{h1, 0, true}, {h1, 0, false}, {h1, 0, false}}, 2, 2},
        {"other hashes do not count", {{h2, 9, false}, {h1, 0, false}}, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A facade for each row makes the numbers start at 1 again, which the want column relies
        // on.
        ZVCi* t = zvtest::makeTestCi();
        std::vector<boost::shared_ptr<ZVTorrentStatus> > made;
        for (const Rec& r : c.records) {
            boost::shared_ptr<ZVTorrentStatus> ts(new ZVTorrentStatus(*t));
            ts->m_hash = r.hash;
            // Running is expressed by a nonzero engine id alone; no engine takes part.
            ts->m_coreId = r.coreId;
            ts->m_suspend = r.suspend;
            t->addTorrent(ts);
            made.push_back(ts);
        }
        EXPECT_EQ(c.want, t->findActiveDuplicateNo(made[c.ref].get()));
        // The plain search by hash has a simpler rule, worked out here on its own: the first
        // record added with that hash, whether or not it runs.
        ZVTorrentStatus* firstOfH1 = nullptr;
        for (const auto& m : made)
            if (firstOfH1 == nullptr && m->m_hash == h1)
                firstOfH1 = m.get();
        EXPECT_EQ(firstOfH1, t->torrentByHash(h1, nullptr));
        ZVCi_destroy(t);
    }
    // Numbers are never reused and start at 1 in a new facade.
    ZVTorrentStatus a(*ci), b(*ci);
    EXPECT_EQ(1u, a.getTorrentNo());
    EXPECT_EQ(2u, b.getTorrentNo());
    ZVCi_destroy(ci);
}

// One filled record is turned into a service snapshot for each message subtype, and the table says
// which fields that subtype carries. A field left out must hold its empty value, so data that does
// not belong to a message is caught as well as data that is missing.
TEST(ZVTorrentStatusTest, ServiceRecordFieldsBySubtype)
{
    zvtest::RunningCi r;
    ASSERT_EQ(ZV_OK, r.result);
    boost::shared_ptr<ZVTorrentStatus> ts(new ZVTorrentStatus(*r.ci));
    r.ci->addTorrent(ts);
    ts->m_totalLength = 5000;
    ts->m_transferType = "URI";
    ts->m_pubToken = "pub";
    ts->m_noP2P = true;
    ts->m_files.push_back(boost::shared_ptr<ZVPackageFile>(new ZVPackageFile()));
    ts->m_files.push_back(boost::shared_ptr<ZVPackageFile>(new ZVPackageFile()));
    // Valid and received bytes are added in the snapshot, 10 + 5 = 15 under tcpOpen; raw bytes
    // travel in a map of their own.
    ts->m_validBytes[ZVPeerType::tcpOpen] = 10;
    ts->m_bytesReceived[ZVPeerType::tcpOpen] = 5;
    ts->m_rawBytes[ZVPeerType::udpTimed] = 20;
    ts->m_latestPeers = 3;
    ts->m_logInfo.assign("log", 3);
    const auto attr = [&ts](const std::string& name, const std::string& bytes) {
        ts->m_packageAttributes[name].reset(new ZVBuf(bytes.data(), static_cast<uint32_t>(bytes.size())));
    };
    attr("packageId", std::string("pid\0", 4));
    // 11 characters and two zero bytes make the 13. The snapshot is expected to hold the address
    // with neither zero.
    attr("rssUrl", std::string("http://feed\0\0", 13));
    attr("refererUrl", "http://ref");
    attr("zoneId", " 7 ");
    // The zone attribute " 7 " reads as 7, and that number picks this key from the facade's table.
    r.ci->zoneKeys()[7] = "key7";

    struct Case {
        int subtype;
        // One flag per field or group of fields; zone covers the id and its key, counters covers
        // both byte maps and the peer count.
        bool total, type, pub, files, pkg, rss, refer, zone, counters, noP2P, log;
    };
    // Subtype 10 carries none of the listed fields, which leaves the guid. The byte counters
    // belong to 2, 5 and 8, but the peer log and the noP2P flag go with 2 and 5 alone.
    const Case cases[] = {
        {0, true, true, true, true, false, false, false, true, false, false, false},
        {1, false, true, false, false, true, true, true, true, false, false, false},
        {2, false, true, false, false, true, true, false, false, true, true, true},
        {3, false, false, false, false, true, false, false, true, false, false, false},
        {4, false, false, true, false, true, false, false, false, false, false, false},
        {5, false, false, false, false, true, true, false, false, true, true, true},
        {6, false, false, true, false, true, false, false, false, false, false, false},
        {7, true, true, true, true, false, true, false, false, false, false, false},
        {8, false, false, false, false, true, true, false, false, true, false, false},
        {9, false, true, false, false, true, true, true, true, false, false, false},
        {10, false, false, false, false, false, false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subtype);
        // createForServices hands over a plain pointer, and the caller owns the snapshot.
        std::unique_ptr<ZVTorrentStatusService> s(ts->createForServices(c.subtype));
        EXPECT_EQ(ts->m_guid, s->m_guid);
        // An absent length is the largest 64-bit value and not 0, so it cannot be confused with an
        // empty package. The file count, zone id and peer count use -1 in the same way.
        EXPECT_EQ(c.total ? 5000u : UINT64_MAX, s->m_totalLength);
        EXPECT_EQ(c.type ? "URI" : "", s->m_transferType);
        EXPECT_EQ(c.pub ? "pub" : "", s->m_pubToken);
        EXPECT_EQ(c.files ? 2 : -1, s->m_fileCount);
        EXPECT_EQ(c.pkg ? "pid" : "", s->m_packageId);
        EXPECT_EQ(c.rss ? "http://feed" : "", s->m_rssUrl);
        EXPECT_EQ(c.refer ? "http://ref" : "", s->m_referUrl);
        EXPECT_EQ(c.zone ? 7 : -1, s->m_zoneId);
        EXPECT_EQ(c.zone ? "key7" : "", s->m_zoneKey);
        EXPECT_EQ(c.counters ? 15u : 0u, s->m_validBytes.getVal(ZVPeerType::tcpOpen));
        EXPECT_EQ(c.counters ? 20u : 0u, s->m_rawBytes.getVal(ZVPeerType::udpTimed));
        EXPECT_EQ(c.counters ? 3 : -1, s->m_latestPeers);
        EXPECT_EQ(c.noP2P, s->m_noP2P);
        EXPECT_EQ(c.log, !s->m_logInfo.empty());
    }
    // The breakdown text has an order of its own: tcpOpen is put in first here but comes out after
    // udpIndependent. The sp entry has a count and is still left out.
    ZVPeerTypeMap m;
    EXPECT_EQ("<DataSources></DataSources>", makeBreakdownStr(m));
    m[ZVPeerType::tcpOpen] = 5;
    m[ZVPeerType::udpIndependent] = 2;
    m[ZVPeerType::sp] = 9;
    EXPECT_EQ("<DataSources><UDPIndependent>2</UDPIndependent><TCPOpen>5</TCPOpen></DataSources>",
              makeBreakdownStr(m));
}

TEST(ZVTorrentStatusTest, RecordsFromRealPackagesWithAndWithoutPassword)
{
    zvtest::RunningCi r;
    ASSERT_EQ(ZV_OK, r.result);
    // "alpha" and "beta!" have 5 bytes each, which is the total length of 10 expected below.
    const TestPackage plain = makeTestPackage(r.dir / "plain", L"Holiday", {{L"a.txt", "alpha"}, {L"b.bin", "beta!"}},
                                              nullptr, false);
    const TestPackage locked = makeTestPackage(r.dir / "locked", L"Secret", {{L"s.txt", "secret bytes"}}, "pw", false);
    // ZV_OK is the answer for a package made without a password, ZV_ERR_PASSWORD for one that
    // needs it. A file that is not there gives an error and does not pass as open.
    EXPECT_EQ(ZV_OK, ZVCi_isPasswordOnFile(plain.file.wstring()));
    EXPECT_EQ(ZV_ERR_PASSWORD, ZVCi_isPasswordOnFile(locked.file.wstring()));
    EXPECT_NE(ZV_OK, ZVCi_isPasswordOnFile((r.dir / "none.zelvo").wstring()));

    const fs::path dest = r.dir / "dest";
    boost::shared_ptr<ZVTorrentStatus> a =
        load(*r.ci, plain.file, dest, true, true);
    ASSERT_TRUE(a);
    EXPECT_EQ(ZVTorrentStatus::StateTransferring, static_cast<int>(a->m_state));
    EXPECT_TRUE(a->m_suspend);
    // Taken from the package because the last argument of load was true; the second load passes
    // false and its tracker stays empty.
    EXPECT_EQ("http://127.0.0.1:1/announce", a->m_tracker);
    EXPECT_EQ(10u, a->m_totalLength);
    ASSERT_EQ(2u, a->m_files.size());
    // With several files each path is the destination, the package's name and the file's own name.
    EXPECT_EQ((dest / "Holiday" / "a.txt").wstring(), a->m_files.front()->m_srcPath.wstring());
    // The record works from a copy in the data folder, not from the file that was opened.
    EXPECT_EQ(r.ci->settings().dataDir.wstring(), a->m_relFile.parent_path().wstring());
    EXPECT_EQ(38u, a->m_relFile.filename().wstring().size());
    EXPECT_TRUE(fs::exists(a->m_relFile));
    EXPECT_EQ(ZV_OK, a->checkPassword());
    // Loaded twice: two copies, one hash.
    boost::shared_ptr<ZVTorrentStatus> again =
        load(*r.ci, plain.file, fs::path(), true, false);
    ASSERT_TRUE(again);
    EXPECT_NE(a->m_relFile, again->m_relFile);
    EXPECT_EQ(a->m_hash, again->m_hash);
    // An empty destination is turned into the current folder.
    EXPECT_EQ(L"./", again->m_dstDir.wstring());
    EXPECT_TRUE(again->m_tracker.empty());

    boost::shared_ptr<ZVTorrentStatus> s =
        load(*r.ci, locked.file, dest, true, false);
    ASSERT_TRUE(s);
    // No password, a wrong one and the right one in turn: the check can be repeated on one record,
    // and a failed try does not spoil the next.
    EXPECT_EQ(ZV_ERR_PASSWORD, s->checkPassword());
    s->setPassword("wrong");
    EXPECT_EQ(ZV_ERR_PASSWORD, s->checkPassword());
    s->setPassword("pw");
    EXPECT_EQ(ZV_OK, s->checkPassword());
    ASSERT_EQ(1u, s->m_files.size());
    // A lone file is stored under the package's name: the path ends in Secret, not in s.txt.
    EXPECT_EQ((dest / "Secret").wstring(), s->m_files.front()->m_srcPath.wstring());

    // Not a package: no record, nothing copied.
    zvtest::writeFile(r.dir / "junk.zelvo", "d4:junk");
    // Counts the entries of the data folder before the attempt; the same count afterwards shows
    // that no copy was left behind.
    const size_t before = std::distance(fs::directory_iterator(r.ci->settings().dataDir), fs::directory_iterator());
    EXPECT_FALSE(load(*r.ci, (r.dir / "junk.zelvo"), dest, true, false));
    EXPECT_EQ(before, size_t(std::distance(fs::directory_iterator(r.ci->settings().dataDir), fs::directory_iterator())));

    // Moving a suspended record rebuilds its paths; a running one refuses.
    EXPECT_EQ(ZV_OK, a->setDirectory((r.dir / "elsewhere").wstring()));
    EXPECT_EQ((r.dir / "elsewhere" / "Holiday" / "a.txt").wstring(), a->m_files.front()->m_srcPath.wstring());
    // The flag alone is changed; the record was not given to an engine, and setDirectory goes by
    // the flag.
    a->m_suspend = false;
    EXPECT_EQ(ZV_ERR_ALREADY_RUNNING, a->setDirectory(dest.wstring()));
}

// Attributes are forced into packages that already exist. The hash identifies the transfer and
// must survive this, and the copy on disk must be either the old one or the new one in full, with
// an error returned when the rewrite did not happen.
TEST(ZVTorrentStatusTest, ForcedAttributesKeepTheHashAndAFailedRewriteSaysSo)
{
    zvtest::RunningCi r;
    ASSERT_EQ(ZV_OK, r.result);
    const TestPackage p = makeTestPackage(r.dir / "p", L"One", {{L"one.txt", "one"}}, nullptr, false);
    boost::shared_ptr<ZVTorrentStatus> ts =
        load(*r.ci, p.file, (r.dir / "dest"), true, false);
    ASSERT_TRUE(ts);
    const ZVTorrentHash hash = ts->m_hash;
    const std::string userBefore = zvtest::readWholeFile(p.file.string());
    ts->forcePackageURL("http://pkg/url", "id42");
    {
        boost::shared_ptr<ZVMetaInfo> mi;
        // Reads the copy back from disk, so the checks see what was written and not what the
        // record remembers.
        ASSERT_EQ(ZV_OK, ZVMetaInfo::createFromFile(ts->m_relFile, &mi));
        EXPECT_EQ(hash, mi->m_info.m_infoHash);
        ASSERT_TRUE(mi->m_attributes["packageId"]);
        // The value is stored with its terminating zero, 4 + 1 bytes for "id42" and 14 + 1 for the
        // URL. getPackageId returns it without the zero.
        EXPECT_EQ(std::string("id42\0", 5), mi->m_attributes["packageId"]->str());
        ASSERT_TRUE(mi->m_attributes["packageURL"]);
        EXPECT_EQ(std::string("http://pkg/url\0", 15), mi->m_attributes["packageURL"]->str());
    }
    EXPECT_EQ("id42", ts->getPackageId());
    // The service's address goes into this node's copy only: the user's own
    // file stays as it came.
    EXPECT_EQ(userBefore, zvtest::readWholeFile(p.file.string()));
    // Only the values that came, and only when they changed: the copy is
    // not written again for the same address, and a lone id keeps the URL.
    // A rewrite puts a new file in the copy's place: its inode tells.
    const auto inode = [&] {
        struct stat st;
        // A failed stat gives 0 instead of ending the test inside the lambda.
        return ::stat(fs::path(ts->m_relFile).c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const auto inodeBefore = inode();
    // A null id means that none came: the stored one is left alone and does not count as a change.
    ts->forcePackageURL("http://pkg/url", nullptr);
    ts->forcePackageURL("http://pkg/url", "id42");
    EXPECT_EQ(inodeBefore, inode());
    // The one call here that brings a new value, so the copy is replaced once.
    ts->forcePackageURL(nullptr, "id43");
    {
        boost::shared_ptr<ZVMetaInfo> mi;
        ASSERT_EQ(ZV_OK, ZVMetaInfo::createFromFile(ts->m_relFile, &mi));
        EXPECT_EQ(std::string("id43\0", 5), mi->m_attributes["packageId"]->str());
        EXPECT_EQ(std::string("http://pkg/url\0", 15), mi->m_attributes["packageURL"]->str());
    }
    // The new file is made beside the old one, and two files that exist at the same time have
    // different inodes.
    EXPECT_NE(inodeBefore, inode());
    EXPECT_FALSE(fs::exists(fs::path(ts->m_relFile.wstring() + L".tmp")));

    // The temporary file cannot be made: an error, and the copy is whole.
    fs::create_directories(fs::path(ts->m_relFile.wstring() + L".tmp"));
    const std::string before = zvtest::readWholeFile(fs::path(ts->m_relFile).string());
    // A folder sits where the temporary file should go, so that file cannot be opened for writing.
    EXPECT_EQ(ZV_ERR_IO_ERROR, ts->forcePackageAttribute("x", "1", 1));
    EXPECT_EQ(before, zvtest::readWholeFile(fs::path(ts->m_relFile).string()));
    ts->m_isBitTorrent = true;
    // The folder is still in the way, yet the answer is another error: the kind of transfer is
    // checked before the temporary file is tried.
    EXPECT_EQ(ZV_ERR_UNSUPPORTED_IN_BITTORRENT, ts->forcePackageAttribute("x", "1", 1));

    // The copy is damaged, then gone: nothing is written, and the caller
    // hears it.
    ts->m_isBitTorrent = false;
    fs::remove_all(fs::path(ts->m_relFile.wstring() + L".tmp"));
    const fs::path copy = fs::path(ts->m_relFile);
    // Kept to put the copy back after the next checks damage and delete it.
    const std::string whole = zvtest::readWholeFile(copy.string());
    // Complete bencoding, a dictionary whose info holds just a length of 5, but not a package. The
    // rewrite must not replace it with something built from such content.
    zvtest::writeFile(copy, "d4:infod6:lengthi5eee");
    EXPECT_NE(ZV_OK, ts->forcePackageAttribute("x", "1", 1));
    EXPECT_EQ("d4:infod6:lengthi5eee", zvtest::readWholeFile(copy.string()));
    fs::remove(copy);
    EXPECT_NE(ZV_OK, ts->forcePackageAttribute("x", "1", 1));
    // A missing copy is not created from the attribute alone.
    EXPECT_FALSE(fs::exists(copy));
    zvtest::writeFile(copy, whole);

    // The "stream" attribute decides the kind of record a package makes.
    fs::remove_all(fs::path(ts->m_relFile.wstring() + L".tmp"));
    struct Kind {
        const char* value;
        bool live;
    };
    // "10" makes a live stream as "1" does, so the value is not compared with "1" as text; "0" and
    // an empty value make an ordinary record.
    for (const Kind& k : {Kind{"1", true}, Kind{"0", false}, Kind{"", false}, Kind{"10", true}}) {
        SCOPED_TRACE(k.value);
        ts->m_isBitTorrent = false;
        // The load below reads p.file and not this record's copy, so the forced value has to reach
        // the package file itself. This path ties the record to it.
        ts->m_userFile = p.file.wstring();
        ASSERT_EQ(ZV_OK, ts->forcePackageAttribute("stream", k.value, static_cast<int>(std::strlen(k.value))));
        boost::shared_ptr<ZVTorrentStatus> loaded = load(*r.ci, p.file, r.dir / "dest", true, false);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(k.live, loaded->liveStream());
        EXPECT_EQ(hash, loaded->m_hash);
    }
}

// A record's cleanup takes its own package copy and its partial files. Whether the opened package
// file goes too depends on where it lies: inside the data folder it is deleted, elsewhere it
// stays.
TEST(ZVTorrentStatusTest, CleanupRemovesOnlyWhatTheFacadeMade)
{
    zvtest::RunningCi r;
    ASSERT_EQ(ZV_OK, r.result);
    const TestPackage p = makeTestPackage(r.dir / "p", L"Two", {{L"x", "x"}, {L"y", "y"}}, nullptr, false);
    // Opened from elsewhere: the user's package file stays.
    boost::shared_ptr<ZVTorrentStatus> outside = load(*r.ci, p.file, r.dir / "dest", true, false);
    ASSERT_TRUE(outside);
    fs::create_directories(r.dir / "dest" / "Two");
    // No engine runs here, so the partial file is made by hand with the suffix that cleanup looks
    // for.
    zvtest::writeFile(r.dir / "dest" / "Two" / "x.downloading", "x");
    outside->cleanupFiles();
    EXPECT_FALSE(fs::exists(outside->m_relFile));
    EXPECT_FALSE(fs::exists(r.dir / "dest" / "Two" / "x.downloading"));
    EXPECT_TRUE(fs::exists(p.file));
    // Saved in the data folder (a channel's or a URL's download): it goes.
    const fs::path inData = fs::path(r.ci->settings().dataDir) / "fetched.zelvo";
    fs::copy_file(p.file, inData);
    boost::shared_ptr<ZVTorrentStatus> fetched = load(*r.ci, inData, r.dir / "dest", true, false);
    ASSERT_TRUE(fetched);
    fetched->cleanupFiles();
    EXPECT_FALSE(fs::exists(inData));
    EXPECT_FALSE(fs::exists(fetched->m_relFile));
}

// The real engine names a transfer at once and makes it on its own thread:
// a second record of one package is bound at first, and the engine's later
// refusal fails it as a refusal at once did (its error, no engine id, the
// user told which transfer holds the package), while the first runs on and
// a call for the refused id made meanwhile goes nowhere.
TEST(ZVTorrentStatusTest, ACreationTheEngineRefusesLaterFailsTheRecordAsARefusalAtOnceDid)
{
    zvtest::RunningCi r;
    ASSERT_EQ(ZV_OK, r.result);
    const TestPackage p = makeTestPackage(r.dir / "send", L"Twice", {{L"one.jpg", "jpeg one"}}, nullptr, true);
    // Two calls give two records over the same package files. They differ in number but share one
    // hash, which is what the engine refuses.
    auto record = [&] {
        boost::shared_ptr<ZVTorrentStatus> ts(new ZVTorrentStatus(*r.ci));
        ts->m_relFile = p.file.wstring();
        ts->m_absFile = p.absFile.wstring();
        EXPECT_EQ(ZV_OK, ts->fileListFromFiles(false));
        ts->m_state = ZVTorrentStatus::StateTransferring;
        r.ci->addTorrent(ts);
        return ts;
    };
    boost::shared_ptr<ZVTorrentStatus> first = record();
    boost::shared_ptr<ZVTorrentStatus> twin = record();
    ASSERT_EQ(first->m_hash, twin->m_hash);
    ASSERT_EQ(ZV_OK, r.ci->createTorrent(first.get(), false, false, false));
    // The refusal may come at once or later, so the result is not asserted here; the checks after
    // the wait hold in both cases.
    const ZVResult made = r.ci->createTorrent(twin.get(), false, false, false);
    // Read now, because the failure resets the record's id to 0 and the lookup further down needs
    // the old one.
    const uint32_t twinId = twin->getCoreId();
    if (made == ZV_OK) {
        // Bound for now; a call for it follows its creation to the engine.
        EXPECT_NE(0u, twinId);
        r.ci->pauseInCore(twin.get(), false);
    }
    // Messages taken from the queue belong to the test. They are kept until the state has changed,
    // then counted and destroyed.
    std::vector<ZVCoreMsg*> told;
    ASSERT_TRUE(zvtest::waitUntil(
        [&] {
            ZVCoreMsg* m = nullptr;
            // Empties the queue on each poll, waiting up to 10 ms for a message, so those that
            // arrive before the failure are not lost to the count.
            while (r.ci->getCoreMessageTimeout(&m, 10) != ZV_ERR_TIMEOUT && m != nullptr)
                told.push_back(m);
            return twin->m_state == ZVTorrentStatus::StateFailed;
        },
        30000));
    EXPECT_EQ(ZV_ERR_DUPLICATE_TORRENT, twin->m_error);
    EXPECT_EQ(0u, twin->getCoreId());
    EXPECT_EQ(nullptr, r.ci->getTorrentByCoreId(twinId));
    EXPECT_EQ(first.get(), r.ci->getTorrentByCoreId(first->getCoreId()));
    EXPECT_EQ(ZVTorrentStatus::StateTransferring, static_cast<int>(first->m_state));
    unsigned int errors = 0;
    for (ZVCoreMsg* m : told) {
        // Messages for the first transfer and of other types are skipped here but still destroyed
        // at the end of the loop body.
        if (m->type == ZV_MSG_ERROR && m->torrent == twin->getTorrentNo()) {
            ++errors;
            EXPECT_EQ(ZV_ERR_DUPLICATE_TORRENT, m->result);
            EXPECT_EQ(static_cast<int32_t>(first->getTorrentNo()), m->value);
        }
        ZVCoreMsg_destroy(m);
    }
    // Exactly one: the failure must not be told twice, whichever way the refusal came.
    EXPECT_EQ(1u, errors);
}

// For a sent package the record's files are the user's originals, so canceling with files must
// leave them alone. For a received package the same kind of record points at downloaded content,
// which may go. The test runs both on one package and compares checksums.
TEST(ZVTorrentStatusTest, ASentPackageCanceledWithItsFilesKeepsTheOriginals)
{
    zvtest::RunningCi r;
    ASSERT_EQ(ZV_OK, r.result);
    const TestPackage p =
        makeTestPackage(r.dir / "send", L"Album", {{L"one.jpg", "jpeg one"}, {L"two.jpg", "jpeg two"}}, nullptr, true);
    std::vector<std::string> sums;
    for (const fs::path& f : p.sources)
        sums.push_back(sha256Of(f));
    // The user's own file, named as the partial copy of an original would be.
    zvtest::writeFile(fs::path(p.sources[0].string() + ".downloading"), "the user's draft");
    // Covers the whole source folder, the draft included, so a deleted, changed or added file
    // there shows up.
    const std::map<std::string, std::string> folder = zvtest::treeSums(r.dir / "send" / "src");
    boost::shared_ptr<ZVTorrentStatus> ts(new ZVTorrentStatus(*r.ci));
    ts->m_relFile = p.file.wstring();
    ts->m_absFile = p.absFile.wstring();
    ASSERT_EQ(ZV_OK, ts->fileListFromFiles(false));
    ASSERT_EQ(2u, ts->m_files.size());
    // The path comes from the sender's package file and leads to the original, not to a
    // destination folder.
    EXPECT_EQ(p.sources[0].wstring(), ts->m_files.front()->m_srcPath.wstring());
    // Published and seeding from the engine, then canceled by the user with
    // its files, as the application cancels it.
    ts->m_state = ZVTorrentStatus::StateTransferring;
    ts->m_gotToken = true;
    ts->m_token = "k";
    ts->m_tracker = "http://127.0.0.1:1/announce";
    // Copied before the cancel, which deletes the package file that the second half still needs.
    const fs::path received = r.dir / "received.zelvo";
    fs::copy_file(p.file, received);
    r.ci->addTorrent(ts);
    ASSERT_EQ(ZV_OK, r.ci->createTorrent(ts.get(), false, false, false));
    ASSERT_NE(0u, ts->getCoreId());
    EXPECT_EQ(ZV_OK, r.ci->cancelTransfer(ts->getTorrentNo(), true, 0, "active", 50));
    // The record leaves the table at once, while its package files follow later.
    EXPECT_EQ(nullptr, r.ci->findTorrent(ts->getTorrentNo()));
    // The facade's own copies of the package go with it, once the engine has
    // let go of the transfer (a pump turn later).
    EXPECT_TRUE(zvtest::waitUntil(
        [&] {
            // Keeps the facade's messages moving while the test waits; the deletion is not due
            // until the engine has let go.
            r.drainTypes();
            return !fs::exists(p.file);
        },
        10000));
    EXPECT_EQ(folder, zvtest::treeSums(r.dir / "send" / "src"));
    EXPECT_FALSE(fs::exists(p.file));
    EXPECT_FALSE(fs::exists(p.absFile));
    fs::remove(fs::path(p.sources[0].string() + ".downloading"));

    // A received copy of the same package: its content goes, then its folder.
    const fs::path dest = r.dir / "recv";
    boost::shared_ptr<ZVTorrentStatus> got =
        load(*r.ci, received, dest, true, false);
    ASSERT_TRUE(got);
    fs::create_directories(dest / "Album");
    zvtest::writeFile(dest / "Album" / "one.jpg", "jpeg one");
    zvtest::writeFile(dest / "Album" / "two.jpg.downloading", "jpeg");
    // two.jpg itself is not there. While the record is unfinished its .downloading file counts in
    // its place; once the record is completed, the same folder has a file missing.
    EXPECT_FALSE(got->missingFiles()); // unfinished, with its partial file
    got->m_completed = true;
    EXPECT_TRUE(got->missingFiles());
    got->deletePartialFiles();
    EXPECT_FALSE(fs::exists(dest / "Album" / "two.jpg.downloading"));
    // Removes the content and the package's own folder; the destination above it belongs to the
    // user and stays.
    got->deleteAllFiles();
    EXPECT_FALSE(fs::exists(dest / "Album"));
    EXPECT_TRUE(fs::exists(dest));
    // The originals are checked once more, now that the received copy of the same names has been
    // deleted.
    for (size_t i = 0; i < p.sources.size(); ++i)
        EXPECT_EQ(sums[i], sha256Of(p.sources[i]));
}

TEST(ZVTorrentStatusTest, HostileNamesAreRefused)
{
    struct Case {
        std::wstring name;
        bool safe;
    };
    // Empty names, absolute paths and names with a "." or ".." part are refused. "dir/../../a"
    // steps back over dir and then out of the destination; "./a" would stay inside but is refused
    // by the same rule.
    for (const Case& c : {Case{L"a.txt", true}, Case{L"dir/a.txt", true}, Case{L"../a.txt", false},
                          Case{L"dir/../../a", false}, Case{L"/etc/passwd", false}, Case{L"", false},
                          Case{L"./a", false}, Case{L"a/./b", false}, Case{L"..", false}}) {
        // Narrows character by character, which is enough for these plain ASCII names.
        SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
        EXPECT_EQ(c.safe, ZVTorrentStatus_isSafeRelativeName(c.name));
    }
}

// A 1 MiB volume of the test's own, unmounted with the test.
struct SmallVolume {
    explicit SmallVolume(const fs::path& at) : path(at)
    {
        fs::create_directories(path);
        // Mounting needs privileges the test may lack. The outcome is kept in a flag, so the test
        // can stop with the reason instead of measuring the wrong volume.
        mounted = ::mount("zvtest-small", path.c_str(), "tmpfs", 0, "size=1m") == 0;
    }
    ~SmallVolume()
    {
        // Unmounts only what this object mounted. MNT_DETACH takes the volume out of the tree even
        // while something on it is still open.
        if (mounted)
            ::umount2(path.c_str(), MNT_DETACH);
    }
    fs::path path;
    bool mounted = false;
};

TEST(ZVTorrentStatusTest, DiskSpaceIsMeasuredOnTheDestinationsVolume)
{
    zvtest::ScratchDir dir;
    // Declared after the scratch folder and so destroyed before it: the volume is unmounted by the
    // time the folder's own teardown runs.
    SmallVolume small(dir / "small");
    ASSERT_TRUE(small.mounted) << "mounting a tmpfs needs root: " << std::strerror(errno);
    ZVCi* ci = zvtest::makeTestCi();
    ZVTorrentStatus ts(*ci);
    ts.m_files.push_back(boost::shared_ptr<ZVPackageFile>(new ZVPackageFile()));
    // The folder need not exist yet: its nearest existing parent's volume.
    ts.m_dstDir = (small.path / "not-made-yet" / "deeper").wstring();
    // 50000 bytes fit into the 1 MiB volume.
    ts.m_totalLength = 50000;
    EXPECT_TRUE(ts.checkDiskSpace());
    // 2 MiB: more than the small volume holds, and what the working folder's
    // volume has room for.
    ts.m_totalLength = 2 * 1024 * 1024;
    EXPECT_FALSE(ts.checkDiskSpace());
    // The same length on the scratch folder's own volume is accepted, so the refusal came from the
    // destination and not from the size alone.
    ts.m_dstDir = (dir / "big").wstring();
    EXPECT_TRUE(ts.checkDiskSpace());
    ZVCi_destroy(ci);
}

// The recorder takes the engine's place, so the paths need not exist and each setting can be
// followed from the record into the creation arguments or the list of calls.
TEST(ZVTorrentStatusTest, EngineBindingArgumentsRecorded)
{
    zvtest::RunningCi r;
    ASSERT_EQ(ZV_OK, r.result);
    RecordingEngine engine;
    r.ci->setEngineForTest(&engine);

    // A received package, encrypted on disk, with seeds asked for earlier.
    boost::shared_ptr<ZVTorrentStatus> got(new ZVTorrentStatus(*r.ci));
    r.ci->addTorrent(got);
    got->m_relFile = L"/data/rel.zelvo";
    got->m_dstDir = L"/downloads";
    got->m_tracker = "http://tracker/announce";
    got->m_udpTrackerPort = 6969;
    got->m_token = "tok";
    got->m_cdn = "http://cdn/x";
    got->m_sqdl = true;
    got->m_encryptOnDisk = ZV_TRISTATE_TRUE;
    got->m_httpEncrypted = ZV_TRISTATE_TRUE;
    got->m_noP2P = true;
    got->m_spToken = "sp";
    got->m_logLevel = 16;
    got->setPassword("pw");
    got->setTargetRates(100, 50);
    got->setMaxHttpConns(4);
    // There is no transfer in the engine yet. The wish is held in the record and passed on at
    // creation, where it appears as "seeds 1" and the flag is cleared.
    EXPECT_EQ(ZV_OK, r.ci->requestSeeds(got->getTorrentNo()));
    ASSERT_EQ(ZV_OK, r.ci->createTorrent(got.get(), true, false, true));
    ASSERT_EQ(1u, engine.created.size());
    const ZVMetaInfoTorrentArgs& a = engine.created[0];
    EXPECT_EQ(L"/data/rel.zelvo", a.packageFile.wstring());
    EXPECT_EQ(L"/downloads", a.destDir.wstring());
    EXPECT_EQ("http://tracker/announce", a.trackerUrl);
    EXPECT_EQ(6969, a.udpTrackerPort);
    EXPECT_TRUE(a.secondPackageFile.empty());
    // The 64 characters are compared by length, against the recorder's own copy of the hash.
    EXPECT_EQ(std::string(got->passwordHash(), 64), engine.passwordHash);
    EXPECT_FALSE(a.publishing);
    EXPECT_EQ(16u, a.logLevel);
    EXPECT_TRUE(a.storageFlag);
    EXPECT_TRUE(a.cdnEncrypted);
    EXPECT_FALSE(a.suspendUntilStreamed);
    // The order counts: source, rates, connections and token are set first and the start comes
    // last, so the transfer does not begin with settings missing. "purge 0" is the purge time of a
    // record with no expiry set.
    EXPECT_EQ((std::vector<std::string>{"create", "source http://cdn/x", "sequential", "rates 100 50", "http 4",
                                        "sp sp", "purge 0", "noP2P", "token tok http://tracker/announce 6969",
                                        "seeds 1", "start 1 started asleep"}),
              engine.calls);
    EXPECT_EQ(1u, got->getCoreId());
    EXPECT_EQ(got.get(), r.ci->getTorrentByCoreId(1));
    EXPECT_TRUE(got->m_ranNoP2P);
    EXPECT_FALSE(got->m_seedsRequested);
    EXPECT_TRUE(got->m_startedOnce);
    EXPECT_EQ("01", r.ci->zoneKeys()[2147483647]);
    unsigned int rate = 0;
    EXPECT_EQ(ZV_OK, r.ci->getDownloadRate(got->getTorrentNo(), &rate));
    EXPECT_EQ(1234u, rate);
    // The recorder's way of answering that no rate is known. The caller gets ZV_FAILURE, and its
    // variable keeps the 7 it held before.
    engine.rate = static_cast<unsigned int>(-2);
    rate = 7;
    EXPECT_EQ(ZV_FAILURE, r.ci->getDownloadRate(got->getTorrentNo(), &rate));
    EXPECT_EQ(7u, rate);

    // Paused, then canceled: the counters and the peer log come back.
    engine.calls.clear();
    r.ci->pauseInCore(got.get(), false);
    EXPECT_TRUE(got->m_pausedInEngine);
    r.ci->cancelInCore(got.get());
    EXPECT_EQ((std::vector<std::string>{"sleep 1", "destroy 1"}), engine.calls);
    EXPECT_EQ(0u, got->getCoreId());
    EXPECT_EQ(nullptr, r.ci->getTorrentByCoreId(1));
    // The engine forgets its counters with the transfer, so the cancel adds them to the record:
    // 100 raw bytes, 90 valid ones and the log text.
    EXPECT_EQ(100u, got->m_rawBytes.getVal(ZVPeerType::tcpOpen));
    EXPECT_EQ(90u, got->m_validBytes.getVal(ZVPeerType::tcpOpen));
    EXPECT_EQ("peer log", got->m_logInfo.str());
    EXPECT_FALSE(got->m_pausedInEngine);
    engine.calls.clear();
    // Without an engine id both calls end before they reach the engine, so a second cancel or a
    // late pause does no harm.
    r.ci->cancelInCore(got.get());
    r.ci->pauseInCore(got.get(), true);
    EXPECT_TRUE(engine.calls.empty());

    // A package sent from here: the sender's package file first, the copy second.
    boost::shared_ptr<ZVTorrentStatus> sent(new ZVTorrentStatus(*r.ci));
    r.ci->addTorrent(sent);
    sent->m_relFile = L"/data/rel2.zelvo";
    sent->m_absFile = L"/data/rel2.zelvo.abs";
    sent->m_dstDir = L"/";
    // Set as for the received record, yet storageFlag is expected false below: this record has a
    // sender's package file and no password.
    sent->m_encryptOnDisk = ZV_TRISTATE_TRUE;
    // Donor mode is what turns suspendUntilStreamed on, for this record and for the live stream
    // below.
    sent->m_donorMode = true;
    ASSERT_EQ(ZV_OK, r.ci->createTorrent(sent.get(), false, true, false));
    const ZVMetaInfoTorrentArgs& b = engine.created[1];
    EXPECT_EQ(L"/data/rel2.zelvo.abs", b.packageFile.wstring());
    EXPECT_EQ(L"/data/rel2.zelvo", b.secondPackageFile.wstring());
    EXPECT_EQ(nullptr, b.passwordHash);
    EXPECT_TRUE(b.publishing);
    EXPECT_FALSE(b.storageFlag);
    EXPECT_TRUE(b.suspendUntilStreamed);
    sent->m_completed = true;
    r.ci->cancelInCore(sent.get());
    // Bound a second time after completion and without the publishing argument, so the engine must
    // not be told to publish again.
    ASSERT_EQ(ZV_OK, r.ci->createTorrent(sent.get(), false, false, false));
    EXPECT_FALSE(engine.created[2].publishing);

    // A live stream: its timing goes with it.
    boost::shared_ptr<ZVLiveStreamTorrentStatus> live(new ZVLiveStreamTorrentStatus(*r.ci));
    r.ci->addTorrent(live);
    live->m_hash.fromHex(std::string(40, 'A'));
    live->m_dstDir = L"/live";
    live->m_pieceRate = 1000;
    live->m_blockDivisor = 4;
    live->m_serviceDelay = 30;
    live->m_streamStartTime = 123456;
    live->m_streamComplete = true;
    // Reaches the engine as the last piece, marked as known because the stream is complete.
    live->m_highestPieceNum = 77;
    live->m_pieceExpiration = 600;
    live->m_donorMode = true;
    ASSERT_EQ(ZV_OK, r.ci->createTorrent(live.get(), false, false, true));
    // Live streams go through their own creation call, so they are not in the list of package
    // transfers.
    ASSERT_EQ(1u, engine.live.size());
    const ZVLiveStreamTorrentArgs& l = engine.live[0];
    EXPECT_EQ(live->m_hash, l.hash);
    EXPECT_EQ(L"/live", l.destDir.wstring());
    EXPECT_EQ(1000u, l.pieceRateMs);
    EXPECT_EQ(4u, l.blockDivisor);
    EXPECT_EQ(30u, l.serviceDelayMs);
    EXPECT_EQ(123456, l.streamStartTime);
    EXPECT_TRUE(l.lastPieceKnown);
    EXPECT_EQ(77u, l.lastPiece);
    EXPECT_EQ(600u, l.pieceExpirationMs);
    EXPECT_TRUE(l.suspendUntilStreamed);

    // A refused creation: failed with the engine's code, not bound.
    boost::shared_ptr<ZVTorrentStatus> bad(new ZVTorrentStatus(*r.ci));
    r.ci->addTorrent(bad);
    // Set last, because from here on the recorder refuses creations with this code.
    engine.fail = ZV_ERR_IO_ERROR;
    EXPECT_EQ(ZV_ERR_IO_ERROR, r.ci->createTorrent(bad.get(), false, false, false));
    EXPECT_EQ(ZVTorrentStatus::StateFailed, static_cast<int>(bad->m_state));
    EXPECT_EQ(ZV_ERR_IO_ERROR, bad->m_error);
    EXPECT_EQ(0u, bad->getCoreId());
    // The facade was declared before the recorder and outlives it, so its pointer must be cleared
    // before the recorder leaves scope.
    r.ci->setEngineForTest(nullptr);
}

// Asks the same questions for three numbers: one not in the table, a record without an engine id,
// and a bound one. The answers differ between calls, so a caller cannot treat them alike.
TEST(ZVTorrentStatusTest, AccessorsByTorrentNumber)
{
    zvtest::RunningCi r;
    ASSERT_EQ(ZV_OK, r.result);
    RecordingEngine engine;
    r.ci->setEngineForTest(&engine);
    boost::shared_ptr<ZVTorrentStatus> idle(new ZVTorrentStatus(*r.ci));
    boost::shared_ptr<ZVTorrentStatus> bound(new ZVTorrentStatus(*r.ci));
    r.ci->addTorrent(idle);
    r.ci->addTorrent(bound);
    ASSERT_EQ(ZV_OK, r.ci->createTorrent(bound.get(), false, false, false));
    const uint32_t i = idle->getTorrentNo(), b = bound->getTorrentNo(), unknown = 99;
    unsigned int out = 0;
    EXPECT_EQ(-1, r.ci->getTimeRemaining(unknown));
    // The remaining time tells the cases apart: -1 for an unknown number, -2 for a known record
    // outside the engine.
    EXPECT_EQ(-2, r.ci->getTimeRemaining(i));
    EXPECT_EQ(60, r.ci->getTimeRemaining(b));
    EXPECT_EQ(ZV_ERR_UNRECOGNIZED_TORRENT, r.ci->getUploadRate(unknown, &out));
    // The upload rate makes no such difference; an idle record gets the same error as an unknown
    // number.
    EXPECT_EQ(ZV_ERR_UNRECOGNIZED_TORRENT, r.ci->getUploadRate(i, &out));
    EXPECT_EQ(-1, r.ci->getNumSeeds(i));
    EXPECT_EQ(4, r.ci->getNumSeeds(b));
    EXPECT_EQ(ZV_OK, r.ci->getNumberDownloads(b, &out));
    EXPECT_EQ(9u, out);
    EXPECT_EQ(ZV_OK, r.ci->getPctAvailableOnPeers(b, &out));
    EXPECT_EQ(500u, out);
    // The record is still bound, so it is the suspension alone that brings the refusals.
    bound->m_suspend = true;
    EXPECT_EQ(ZV_ERR_NOT_RUNNING, r.ci->getPctAvailableOnPeers(b, &out));
    EXPECT_EQ(ZV_ERR_NOT_RUNNING, r.ci->requestSeeds(b));
    EXPECT_EQ(ZV_ERR_PACKAGE_CLOSED, r.ci->setPublishToken(i, "t"));
    // The publish token can be set while a package is being composed; in the state before this
    // line the same call was refused.
    idle->m_state = ZVTorrentStatus::StateComposing;
    EXPECT_EQ(ZV_OK, r.ci->setPublishToken(i, "t"));
    EXPECT_EQ("t", idle->m_pubToken);
    EXPECT_EQ(ZV_ERR_UNRECOGNIZED_TORRENT, r.ci->setLocalTorrentAttribute(unknown, "a", "b", 1));
    EXPECT_EQ(ZV_OK, r.ci->setLocalTorrentAttribute(i, "a", "b", 1));
    EXPECT_EQ("b", r.ci->getEitherAttribute(i, "a")->str());
    EXPECT_EQ(nullptr, r.ci->getTorrentAttribute(unknown, "a"));
    // Records leave the table; an unknown one is only logged.
    r.ci->removeTorrent(idle.get());
    EXPECT_EQ(nullptr, r.ci->getTorrentStatus(i));
    // The test's own shared pointer still holds the record after the first removal, so the second
    // call is made with a live object.
    r.ci->removeTorrent(idle.get());
    EXPECT_EQ(1u, r.ci->transfers().size());
    r.ci->setEngineForTest(nullptr);

    // A stopped facade answers with its fixed values.
    ZVCi* stopped = zvtest::makeTestCi();
    EXPECT_EQ(ZV_ERR_ZVCI_STOPPED, stopped->getUploadRate(1, &out));
    EXPECT_EQ(-1, stopped->getTimeRemaining(1));
    EXPECT_EQ(nullptr, stopped->getTorrentStatus(1));
    EXPECT_EQ(UINT64_MAX, stopped->getUnverifiedBytecount(1));
    ZVCi_destroy(stopped);
}

// Binds a received package, a sent one and a live stream to the real engine in turn. Each is
// canceled before the next is created, and a cancel must return the record's id to 0.
TEST(ZVTorrentStatusTest, EngineBindingOnTheRealEngine)
{
    zvtest::RunningCi r;
    ASSERT_EQ(ZV_OK, r.result);
    const TestPackage p = makeTestPackage(r.dir / "p", L"Real", {{L"r.bin", std::string(70000, 'r')}}, "pw", false);
    const fs::path dest = r.dir / "dest";
    fs::create_directories(dest);
    boost::shared_ptr<ZVTorrentStatus> ts =
        load(*r.ci, p.file, dest, false, false);
    ASSERT_TRUE(ts);
    r.ci->addTorrent(ts);
    // Has to come before the creation, which hands the password's hash to the engine.
    ts->setPassword("pw");
    ASSERT_EQ(ZV_OK, r.ci->createTorrent(ts.get(), true, false, false));
    EXPECT_NE(0u, ts->getCoreId());
    EXPECT_EQ(ts.get(), r.ci->getTorrentByCoreId(ts->getCoreId()));
    // An id with no transfer behind it gives the same -1 as a record outside the engine.
    EXPECT_EQ(-1, r.ci->getNumSeeds(999));
    char* key = nullptr;
    int len = 0;
    r.ci->getTorrentKey(ts->getTorrentNo(), &key, &len);
    EXPECT_EQ(32, len);
    r.ci->pauseInCore(ts.get(), true);
    r.ci->cancelInCore(ts.get());
    EXPECT_EQ(0u, ts->getCoreId());
    // Bound again: a new engine id.
    ASSERT_EQ(ZV_OK, r.ci->createTorrent(ts.get(), true, false, false));
    // The second id of this engine: the first is not given out again after the cancel, so a late
    // call for the old id cannot hit the new binding.
    EXPECT_EQ(2u, ts->getCoreId());
    // The starting values differ from the expected counts, so an output left unwritten would be
    // noticed.
    unsigned int all = 9, notSuspended = 9, completed = 9, both = 9;
    r.ci->countTorrents(&all, &notSuspended, &completed, &both);
    EXPECT_EQ(1u, all);
    EXPECT_EQ(1u, notSuspended);
    EXPECT_EQ(0u, completed);
    r.ci->cancelInCore(ts.get());

    // A package composed here: the engine seeds the sender's files where they
    // lie, and taking it out of the engine leaves them as they were.
    const TestPackage s =
        makeTestPackage(r.dir / "s", L"Sent", {{L"a.bin", std::string(90000, 'a')}, {L"b.bin", "bee"}}, nullptr, true);
    // Taken before the engine opens the files, for comparison after the cancel.
    std::vector<std::string> sums;
    for (const fs::path& f : s.sources)
        sums.push_back(sha256Of(f));
    boost::shared_ptr<ZVTorrentStatus> sent(new ZVTorrentStatus(*r.ci));
    sent->m_relFile = s.file.wstring();
    sent->m_absFile = s.absFile.wstring();
    ASSERT_EQ(ZV_OK, sent->fileListFromFiles(false));
    r.ci->addTorrent(sent);
    ASSERT_EQ(ZV_OK, r.ci->createTorrent(sent.get(), true, false, false));
    EXPECT_NE(0u, sent->getCoreId());
    EXPECT_EQ(sent.get(), r.ci->getTorrentByCoreId(sent->getCoreId()));
    r.ci->cancelInCore(sent.get());
    EXPECT_EQ(0u, sent->getCoreId());
    for (size_t i = 0; i < s.sources.size(); ++i)
        EXPECT_EQ(sums[i], sha256Of(s.sources[i])) << s.sources[i];

    // A live stream, by its hash alone.
    boost::shared_ptr<ZVLiveStreamTorrentStatus> live(new ZVLiveStreamTorrentStatus(*r.ci));
    r.ci->addTorrent(live);
    // There is no package file for a stream; the destination, piece rate and block divisor are
    // given to the record directly.
    live->m_hash.fromHex(std::string(40, 'C'));
    live->conditionDstDir((r.dir / "live").wstring());
    fs::create_directories(r.dir / "live");
    live->m_pieceRate = 1000;
    live->m_blockDivisor = 1;
    ASSERT_EQ(ZV_OK, r.ci->createTorrent(live.get(), true, false, false));
    EXPECT_NE(0u, live->getCoreId());
    r.ci->cancelInCore(live.get());
    EXPECT_EQ(0u, live->getCoreId());
}

} // namespace ZV_UNIT_ID

// Saved transfers restored by the model over the recording facade: the
// records of blobs of every version with their states, what each version
// reads, the resume and seeds that follow; channel items handed to the
// shell; and the channel rotation.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZVAppTestSupport.h"
#include "ZVAttributeBlobFixtures.h"

namespace ZV_UNIT_ID {

typedef ZVTransferState S;
using zvtest::ZVBlobRecord;
using zvtest::ZVBlobWriter;

class RestoreApp : public zvtest::ZVAppRecorder {
public:
    using ZVAppRecorder::ZVAppRecorder;
    void RestartTorrent(uint32_t torNo) override { ZVApp::RestartTorrent(torNo); }
    void NewRssItem(XMPPRssNewZelvoParams* p) override { ZVApp::NewRssItem(p); }
    void UpdateTransferPercent(uint32_t torNo, int32_t value, int which) override
    {
        ZVApp::UpdateTransferPercent(torNo, value, which);
    }
    void OnRssUpdate(const boost::filesystem::wpath& file, const std::wstring& sender, const char* t1,
                     const char* t2, const char* channel, bool start) override
    {
        rssUpdates.push_back(ZVWideToUtf8(file.wstring()) + "|" + ZVWideToUtf8(sender) + "|" + (t1 ? t1 : "null") +
                             "|" + (t2 ? t2 : "null") + "|" + (channel ? channel : "null") + "|" +
                             (start ? "start" : "-"));
    }
    std::vector<std::string> rssUpdates;
};

struct RestoreModel {
    // Signed in unless told otherwise: the restore's resume waits for it.
    explicit RestoreModel(bool signedIn = true) : app(fake.log)
    {
        app.SetFacade(&fake);
        if (signedIn)
            app.LoginSuccessful(false);
    }
    void restart(uint32_t torNo) { feed(ZVCoreMsg_createTorrentRestart(torNo)); }
    void feed(ZVCoreMsg* m)
    {
        app.HandleCoreMessage(static_cast<ZVResult>(m->type), m);
        ZVCoreMsg_destroy(m);
    }
    // A transfer the facade knows, with its stored blob.
    void known(uint32_t torNo, bool suspended, const std::string& blob, size_t files = 2)
    {
        ZVAppCi::TransferFacts f;
        f.suspended = suspended;
        f.totalBytes = 5 * 1024 * 1024 + 1023;
        f.fileCount = files;
        f.userFile = L"/in/Holiday Pictures.zelvo";
        f.packageName = L"Holiday";
        f.description = L"what it is";
        f.bitTorrent = true;
        fake.facts[torNo] = f;
        fake.localAttributes[{torNo, "transferAttributes"}] = blob;
        fake.files[torNo] = {ZVFileInfo(L"/in/Holiday/a.jpg", 3), ZVFileInfo(L"/in/Holiday/b.jpg", 4)};
    }
    size_t count(const std::string& call) const { return std::count(fake.log.begin(), fake.log.end(), call); }
    ZVTransferState* record(uint32_t torNo, uint32_t id) const { return GetTransferByID(app.GetTransferMap(), torNo, id); }

    zvtest::ZVAppCiFake fake;
    RestoreApp app;
};

std::string restoreBlob(uint32_t version, const std::vector<ZVBlobRecord>& records, bool older5 = false)
{
    ZVBlobWriter w(version, static_cast<uint32_t>(records.size()));
    for (const ZVBlobRecord& r : records)
        zvtest::appendRecord(w, version, r, older5);
    return w.bytes;
}

// One record of each kind whose state depends on the version: sent at 1000
// and at 500, received at 0 and at 400, channel at 1000, managed at 1000 and
// at 0 (a download only from version 4 on).
// The counterpart "René" in the version's own text encoding.
std::vector<ZVBlobRecord> everyKind(uint32_t version = 5)
{
    const char* const rene = version == 5 ? "Ren\xc3\xa9" : "Ren\xe9";
    return {{1, 0, 1000, 0, 100, "to@x.y", "/out/a", "", false, false, true, 3},
            {2, 0, 500, 0, 110, "to2@x.y", "/out/b", "", false, false, false, 3},
            {3, 1, 0, 0, 120, rene, "/in/c", "", false, false, false, 3},
            {4, 1, 0, 400, 130, "from@x.y", "/in/d", "", false, false, false, 3},
            {5, 2, 0, 1000, 140, "chan", "/ch/e", "http://feeds.example/f", true, true, false, 3},
            {6, 3, 0, 1000, 150, "", "/cache/f", "", false, false, false, 3},
            {7, 3, 0, 0, 160, "", "/cache/g", "", false, false, false, 3}};
}

TEST(ZVAppRestore, EveryVersionRestoresItsRecordsWithTheStatesOfThatVersion)
{
    struct Row {
        uint32_t version;
        // States of records 1..7 of everyKind, suspended, once the torrent
        // was resumed for its complete records (paused ones run again).
        std::vector<int> states;
        bool resumes;
        // requestSeeds: one per sent record added, one by the resume (which
        // runs the unfinished send again) and one for the unfinished send.
        size_t seeds;
        bool pathRead;
        bool channelRead;
        int32_t downloads;  // what the download count comes back as
        bool flagsRead;
    };
    const Row rows[] = {
        {1, {5, 3, 2, 3, 5, 3, 3}, false, 2, false, false, -1, false},
        {2, {5, 1, 2, 1, 5, 1, 1}, true, 4, true, false, -1, true},
        {3, {5, 1, 2, 1, 5, 1, 1}, true, 4, true, false, 3, true},
        {4, {5, 1, 2, 1, 5, 5, 2}, true, 4, true, true, 3, true},
        {5, {5, 1, 2, 1, 5, 5, 2}, true, 4, true, true, 3, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("version " + std::to_string(row.version));
        RestoreModel m;
        m.known(9, true, restoreBlob(row.version, everyKind(row.version)));
        m.restart(9);
        ASSERT_EQ(7u, m.app.GetTransferMap().size());
        for (uint32_t id = 1; id <= 7; ++id) {
            SCOPED_TRACE("record " + std::to_string(id));
            ZVTransferState* t = m.record(9, id);
            ASSERT_NE(nullptr, t);
            EXPECT_EQ(row.states[id - 1], static_cast<int>(t->m_state));
            EXPECT_EQ(5u * 1024u, t->m_size);
            EXPECT_EQ(100, t->m_packagingPercent);
            EXPECT_EQ(L"what it is", t->m_description);
            EXPECT_EQ(L"Holiday", t->m_packageName);
            EXPECT_EQ(2u, t->m_files.size());
            EXPECT_DOUBLE_EQ(90.0 + 10 * id, t->m_created);
            EXPECT_DOUBLE_EQ(91.0 + 10 * id, t->m_completed);
            EXPECT_EQ(row.downloads, t->m_downloadCount);
            EXPECT_EQ(row.version >= 4, t->m_bitTorrent);
        }
        EXPECT_EQ(L"Ren\u00e9", m.record(9, 3)->m_counterpart);
        EXPECT_EQ(row.pathRead ? L"/in/c" : L"", m.record(9, 3)->m_path.wstring());
        EXPECT_EQ(row.flagsRead, m.record(9, 1)->m_downloadedOnce);
        EXPECT_EQ(row.channelRead ? "http://feeds.example/f" : "", m.record(9, 5)->m_channelAddress);
        EXPECT_EQ(row.channelRead, m.record(9, 5)->m_keep);
        EXPECT_EQ(row.channelRead, m.record(9, 5)->m_queued);
        EXPECT_EQ(row.resumes ? 1u : 0u, m.count("resumeTransfer(9,true)"));
        EXPECT_EQ(row.seeds, m.count("requestSeeds(9)"));
        EXPECT_EQ("OnUpdateViews(0,3)", m.fake.log.back());
        // Newest first in every list, whatever the order in the blob.
        const ZVApp::TransferList& sent = *m.app.GetTransfers(S::ZV_SENT);
        ASSERT_EQ(2u, sent.size());
        EXPECT_EQ(2u, sent[0]->m_transferId);
    }
}

TEST(ZVAppRestore, StatesOfARunningTorrentAndItsNames)
{
    RestoreModel m;
    // Not suspended: nothing waits, nothing is resumed; the only file's
    // package is named after the user's package file.
    m.known(3, false, restoreBlob(5, everyKind()), 1);
    m.restart(3);
    const std::vector<int> expected = {5, 1, 1, 1, 5, 5, 1};
    for (uint32_t id = 1; id <= 7; ++id)
        EXPECT_EQ(expected[id - 1], static_cast<int>(m.record(3, id)->m_state)) << id;
    EXPECT_EQ(L"Holiday Pictures", m.record(3, 1)->m_packageName);
    EXPECT_EQ(0u, m.count("resumeTransfer(3,true)"));

    // Suspended without a complete record: downloads not begun wait, the
    // others stay paused, and nothing resumes.
    RestoreModel p;
    p.known(5, true, restoreBlob(5, {{1, 1, 0, 0, 1, "a", "", "", false, false, false, 0},
                              {2, 1, 0, 400, 2, "b", "", "", false, false, false, 0}}));
    p.restart(5);
    EXPECT_EQ(S::ZV_WAITING, p.record(5, 1)->m_state);
    EXPECT_EQ(S::ZV_PAUSED, p.record(5, 2)->m_state);
    EXPECT_EQ(0u, p.count("resumeTransfer(5,true)"));
    EXPECT_EQ(0u, p.count("requestSeeds(5)"));

    // The package's own name (up to its NUL) and premium flag, where the
    // version reads them.
    for (uint32_t version : {2u, 4u}) {
        RestoreModel n;
        n.known(4, false, restoreBlob(version, {{1, 1, 0, 10, 1, "a", "", "", false, false, false, 0}}));
        n.fake.attributes[{4, "packageName"}] = std::string("Ferien \xc3\xa9t\xc3\xa9\0junk", 17);
        n.fake.attributes[{4, "premium"}] = "1";
        n.restart(4);
        ASSERT_NE(nullptr, n.record(4, 1));
        EXPECT_EQ(L"Ferien \u00e9t\u00e9", n.record(4, 1)->m_packageName);
        EXPECT_EQ(version == 4, n.record(4, 1)->m_premium);
    }
}

TEST(ZVAppRestore, BeforeSignInCompletePackagesWaitForItToServe)
{
    RestoreModel m(false);
    m.fake.paused = true; // the shell holds every transfer at start
    m.known(9, true, restoreBlob(5, everyKind()));
    m.restart(9);
    m.known(4, true, restoreBlob(5, everyKind()));
    m.restart(4);
    // Nothing is let go: the hold stays, no torrent runs, records stay paused.
    EXPECT_EQ(0u, m.count("pauseAllTorrents(false)"));
    EXPECT_EQ(0u, m.count("resumeTransfer(9,true)"));
    EXPECT_EQ(S::ZV_PAUSED, m.record(9, 2)->m_state);
    EXPECT_TRUE(m.fake.allTorrentsPaused());

    // A torrent removed before the sign-in is not resumed by it.
    m.app.DeleteTorrent(4, false, false, false);
    m.app.LoginSuccessful(false);
    m.app.LoginSuccessful(false);
    EXPECT_EQ(1u, m.count("resumeTransfer(9,true)"));
    EXPECT_EQ(0u, m.count("resumeTransfer(4,true)"));
    EXPECT_EQ(S::ZV_ACTIVE, m.record(9, 2)->m_state);
}

TEST(ZVAppRestore, OnlyKnownTransfersWithReadableBlobsGetRecords)
{
    RestoreModel m;
    // Unknown to the facade: ignored, even with a blob.
    m.fake.localAttributes[{1, "transferAttributes"}] = restoreBlob(5, everyKind());
    m.restart(1);
    // A version outside 1..5, or no blob: reported.
    m.known(2, false, std::string("\x06\0\0\0\0\0\0\0", 8));
    m.restart(2);
    m.known(3, false, "");
    m.fake.localAttributes.erase({3, "transferAttributes"});
    m.restart(3);
    // A length that does not match the count, and a count of zero: no records.
    m.known(4, false, restoreBlob(3, everyKind()) + "x");
    m.restart(4);
    m.known(5, false, restoreBlob(5, {}));
    m.restart(5);
    EXPECT_TRUE(m.app.GetTransferMap().empty());
    EXPECT_EQ(0u, m.count("OnUnknownAttributeVersion(1)"));
    EXPECT_EQ(1u, m.count("OnUnknownAttributeVersion(2)"));
    EXPECT_EQ(1u, m.count("OnUnknownAttributeVersion(3)"));
    EXPECT_EQ(0u, m.count("OnUnknownAttributeVersion(4)"));

    // The older form of version 5 is read through its conversion; a second
    // restart of the same torrent does not double its records.
    m.known(6, true, restoreBlob(5, everyKind(), true));
    m.restart(6);
    m.restart(6);
    EXPECT_EQ(7u, m.app.GetTransferMap().count(6));
    EXPECT_EQ("http://feeds.example/f", m.record(6, 5)->m_channelAddress);
    EXPECT_EQ(static_cast<int>(S::ZV_WAITING), static_cast<int>(m.record(6, 7)->m_state));
}

TEST(ZVAppRestore, ASavedModelComesBackAsItWas)
{
    RestoreModel m;
    m.known(7, true, restoreBlob(4, everyKind(4)));
    m.restart(7);
    m.app.SaveAttributes5(7);
    const std::string saved = m.fake.localAttributes.at({7, "transferAttributes"});
    RestoreModel again;
    again.known(7, true, saved);
    again.restart(7);
    for (uint32_t id = 1; id <= 7; ++id) {
        const ZVTransferState* a = m.record(7, id);
        const ZVTransferState* b = again.record(7, id);
        ASSERT_NE(nullptr, b) << id;
        EXPECT_EQ(a->m_state, b->m_state) << id;
        EXPECT_EQ(a->m_counterpart, b->m_counterpart) << id;
        EXPECT_EQ(a->m_path, b->m_path) << id;
        EXPECT_EQ(a->m_channelAddress, b->m_channelAddress) << id;
        EXPECT_EQ(a->m_downloadCount, b->m_downloadCount) << id;
        EXPECT_DOUBLE_EQ(a->m_completed, b->m_completed) << id;
    }
}

TEST(ZVAppRestore, ANewChannelItemGoesToTheShellWithItsTexts)
{
    RestoreModel m;
    XMPPRssNewZelvoParams p = {};
    p.filePath = const_cast<char*>("/data/rss/AB12/package.zelvo");
    p.guid = const_cast<char*>("guid-1");
    p.url = const_cast<char*>("http://feeds.example/a.zelvo");
    p.title = const_cast<char*>("Fl\xc3\xbcgel");
    p.givenUrl = const_cast<char*>("http://feeds.example/rss");
    p.autodownload = true;
    m.feed(ZVCoreMsg_createRssNewZelvo(p.filePath, p.guid, p.url, p.title, p.givenUrl, p.autodownload));
    p.title = nullptr;
    p.autodownload = false;
    m.feed(ZVCoreMsg_createRssNewZelvo(p.filePath, p.guid, p.url, p.title, p.givenUrl, p.autodownload));
    EXPECT_EQ((std::vector<std::string>{
                  "/data/rss/AB12/package.zelvo|Fl\xc3\xbcgel|guid-1|http://feeds.example/a.zelvo|"
                  "http://feeds.example/rss|start",
                  "/data/rss/AB12/package.zelvo||guid-1|http://feeds.example/a.zelvo|http://feeds.example/rss|-"}),
              m.app.rssUpdates);
}

// Channel items of one channel, added as complete records.
ZVTransferState* channelItem(RestoreModel& m, uint32_t torNo, uint32_t id, double completed, const char* channel,
                             bool keep = false, S::ZVTransferStates state = S::ZV_COMPLETE)
{
    auto* t = new ZVTransferState(L"c", L"p", L"/ch", L"", 1000, 0, 1, 100, S::ZV_CHANNEL, state, true, torNo, id);
    t->m_completed = completed;
    t->m_channelAddress = channel;
    t->m_keep = keep;
    m.app.AddTransfer(t, false, false);
    return t;
}

TEST(ZVAppRestore, TheChannelKeepsNoMoreCompleteItemsThanItsAllowance)
{
    RestoreModel m;
    const char* const feed = "http://feeds.example/rss";
    m.fake.fifos[feed] = 2;
    m.fake.fifos["http://other.example/rss"] = 1;
    channelItem(m, 1, 1, 40, feed);
    channelItem(m, 2, 1, 10, feed);
    channelItem(m, 3, 1, 30, feed);
    channelItem(m, 4, 1, 20, feed);
    // Never counted: kept items, unfinished ones, other channels.
    channelItem(m, 5, 1, 1, feed, true);
    channelItem(m, 6, 1, 2, feed, false, S::ZV_ACTIVE);
    channelItem(m, 7, 1, 3, "http://other.example/rss");
    // A torrent with a second record loses only the channel record.
    channelItem(m, 4, 2, 50, "http://elsewhere.example/");
    m.app.CheckRssFifo(feed);
    std::vector<std::string> cancels;
    for (const std::string& l : m.fake.log)
        if (l.compare(0, 15, "cancelTransfer(") == 0)
            cancels.push_back(l);
    // Oldest first: 10 (torrent 2, its files too), then 20 (torrent 4, one
    // of two records: the facade transfer stays).
    EXPECT_EQ(std::vector<std::string>{"cancelTransfer(2,true,0,complete,1000)"}, cancels);
    EXPECT_EQ(nullptr, m.record(4, 1));
    EXPECT_NE(nullptr, m.record(4, 2));
    EXPECT_EQ(6u, m.app.GetTransfers(S::ZV_CHANNEL)->size());
    EXPECT_NE(nullptr, m.record(1, 1));
    EXPECT_NE(nullptr, m.record(3, 1));

    // A channel without an allowance, or an unknown one, is left alone.
    m.fake.fifos[feed] = 0;
    channelItem(m, 8, 1, 60, feed);
    m.app.CheckRssFifo(feed);
    m.app.CheckRssFifo("http://unknown.example/");
    EXPECT_EQ(7u, m.app.GetTransfers(S::ZV_CHANNEL)->size());
}

TEST(ZVAppRestore, ACompletedChannelItemRotatesItsChannel)
{
    RestoreModel m;
    const char* const feed = "http://feeds.example/rss";
    m.fake.fifos[feed] = 1;
    channelItem(m, 1, 1, 10, feed);
    channelItem(m, 2, 1, 0, feed, false, S::ZV_ACTIVE)->m_downloadProgress = 500;
    m.feed(ZVCoreMsg_createDownloadPct(1000, 2));
    EXPECT_EQ(S::ZV_COMPLETE, m.record(2, 1)->m_state);
    EXPECT_EQ(nullptr, m.record(1, 1));
    EXPECT_EQ(1u, m.count("cancelTransfer(1,true,0,complete,1000)"));
}

} // namespace ZV_UNIT_ID

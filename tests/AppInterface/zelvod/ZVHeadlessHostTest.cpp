// A headless host: the model pumped by a plain run loop. Restart events for
// transfers whose blobs are of every stored version rebuild the records, and
// once all are restored the host prints the four lists newest first with
// their states. The same model also runs over the real facade through the
// forwarding adapter.

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZVAppTestSupport.h"
#include "ZVAttributeBlobFixtures.h"
#include "ZVCiTestSupport.h"
#include "ZVAppCiForwarder.h"
#include "ZVTorrentStatus.h"

namespace ZV_UNIT_ID {

using zvtest::ZVBlobRecord;
using zvtest::ZVBlobWriter;

// Restores a transfer's records from its blob when the facade restarts it,
// the way a host without windows would; prints the lists when all are in.
class HeadlessApp : public zvtest::ZVAppRecorder {
public:
    explicit HeadlessApp(std::vector<std::string>& log) : ZVAppRecorder(log) {}

    // The plain run loop: pump until the facade shuts down. The records a
    // test posts are all queued before it runs, so an empty queue before the
    // shutdown record means the record was lost.
    bool runLoop()
    {
        uint32_t r;
        while ((r = ProcessCoreMessages()) != ZV_MSG_SHUTTING_DOWN)
            if (r == 0)
                return false;
        return true;
    }

    std::string printed;

protected:
    void RestartTorrent(uint32_t torNo) override
    {
        std::vector<ZVTransferAttributes5_25> records;
        if (ReadTransferAttributes(torNo, records) == 0) {
            OnUnknownAttributeVersion(torNo);
            return;
        }
        for (const ZVTransferAttributes5_25& r : records) {
            auto dir = static_cast<ZVTransferState::ZVTransferDirection>(r.direction);
            bool done = dir == ZVTransferState::ZV_SENT ? r.uploadProgress == 1000 : r.downloadProgress == 1000;
            auto* t = new ZVTransferState(ZVUtf8ToWide(r.counterpart), L"", ZVUtf8ToWide(r.path), L"",
                                          r.downloadProgress, r.uploadProgress, 0, 100, dir,
                                          done ? ZVTransferState::ZV_COMPLETE : ZVTransferState::ZV_PAUSED,
                                          r.downloadedOnce != 0, torNo, r.transferId);
            t->m_created = r.created;
            t->m_completed = r.completed;
            t->m_channelAddress = r.channelAddress;
            AddTransfer(t, false, false);
        }
    }

public:
    void OnAllTorrentsStarted() override
    {
        static const char* const names[] = {"sent", "received", "channel", "managed"};
        std::ostringstream out;
        for (int d = 0; d < 4; ++d) {
            out << names[d] << ":\n";
            for (const ZVTransferState* t : *GetTransfers(static_cast<ZVTransferState::ZVTransferDirection>(d))) {
                char line[64];
                std::snprintf(line, sizeof line, "  %u/%u %.2f state %d ", t->m_torrentNumber, t->m_transferId,
                              t->m_created, static_cast<int>(t->m_state));
                out << line << ZVWideToUtf8(t->m_counterpart) << " " << ZVWideToUtf8(t->m_path.wstring()) << "\n";
            }
        }
        printed = out.str();
    }
};

std::string blob(uint32_t version, const std::vector<ZVBlobRecord>& records, bool older5 = false)
{
    ZVBlobWriter w(version, static_cast<uint32_t>(records.size()));
    for (const ZVBlobRecord& r : records)
        zvtest::appendRecord(w, version, r, older5);
    return w.bytes;
}

TEST(ZVHeadlessHost, RestoresEveryVersionAndPrintsTheLists)
{
    zvtest::ZVAppCiFake fake;
    HeadlessApp app(fake.log);
    app.SetFacade(&fake);
    auto put = [&fake](uint32_t torNo, const std::string& bytes) {
        fake.localAttributes[{torNo, "transferAttributes"}] = bytes;
    };
    put(1, blob(1, {{1, 1, 0, 1000, 100, "Ren\xe9", "", "", false, false, false, 0}}));
    put(2, blob(2, {{1, 0, 1000, 0, 200, "a@b.c", "/out/two", "", false, false, false, 0}}));
    put(3, blob(3, {{1, 1, 0, 500, 300, "three", "/in/three", "", false, false, false, 2}}));
    put(4, blob(4, {{1, 2, 0, 1000, 400, "chan", "/ch/four", "http://c/", true, false, false, 0}}));
    // Two sends of one package and a record of no list, which is refused.
    put(5, blob(5, {{1, 0, 400, 0, 500, "x@y.z", "/out/five", "", false, false, false, 0},
                    {2, 0, 1000, 0, 550, "w@y.z", "/out/five", "", false, false, false, 0},
                    {3, 7, 0, 0, 560, "nobody", "", "", false, false, false, 0}}));
    put(6, blob(5, {{1, 3, 0, 1000, 600, "", "/cache/six", "", false, false, false, 0},
                    {2, 1, 0, 250, 650, "J\xc3\xb6rg", "/in/six", "", false, false, false, 0}},
                true));
    put(7, std::string("\x06\0\0\0\0\0\0\0", 8));
    put(8, blob(3, {{1, 1, 0, 0, 800, "short", "", "", false, false, false, 0}}) + "x");

    for (uint32_t torNo = 1; torNo <= 8; ++torNo)
        fake.post(ZVCoreMsg_createTorrentRestart(torNo));
    fake.post(ZVCoreMsg_createAllTorrentRestart());
    fake.post(ZVCoreMsg_createShuttingDown());
    ASSERT_TRUE(app.runLoop());

    EXPECT_EQ("sent:\n"
              "  5/2 550.00 state 5 w@y.z /out/five\n"
              "  5/1 500.00 state 3 x@y.z /out/five\n"
              "  2/1 200.00 state 5 a@b.c /out/two\n"
              "received:\n"
              "  6/2 650.00 state 3 J\xc3\xb6rg /in/six\n"
              "  3/1 300.00 state 3 three /in/three\n"
              "  1/1 100.00 state 5 Ren\xc3\xa9 \n"
              "channel:\n"
              "  4/1 400.00 state 5 chan /ch/four\n"
              "managed:\n"
              "  6/1 600.00 state 5  /cache/six\n",
              app.printed);
    EXPECT_NE(fake.log.end(), std::find(fake.log.begin(), fake.log.end(), "OnUnknownAttributeVersion(7)"));
    EXPECT_EQ(10, fake.destroyed);

    // Saved again, every torrent is one version-5 blob of its own records.
    app.SaveAllAttributes();
    std::vector<ZVTransferAttributes5_25> records;
    ASSERT_EQ(5u, app.ReadTransferAttributes(6, records));
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(std::string("J\xc3\xb6rg"), records[1].counterpart);
    EXPECT_EQ(8u + 2 * 5432u, fake.localAttributes.at({5, "transferAttributes"}).size());
}

TEST(ZVHeadlessHost, RunsOverTheRealFacade)
{
    zvtest::RunningCi r;
    ASSERT_EQ(ZV_OK, r.result);
    ZVAppCiForwarder forwarder(r.ci);
    std::vector<std::string> log;
    HeadlessApp app(log);
    app.SetFacade(&forwarder);

    boost::shared_ptr<ZVTorrentStatus> ts(new ZVTorrentStatus(*r.ci));
    r.ci->addTorrent(ts);
    uint32_t torNo = ts->getTorrentNo();
    auto* t = new ZVTransferState(L"a@b.c", L"", L"/in/x", L"", 1000, 0, 1, 100, ZVTransferState::ZV_RECEIVED,
                                  ZVTransferState::ZV_COMPLETE, true, torNo, 1);
    t->m_created = 42;
    app.AddTransfer(t, true, false);
    EXPECT_EQ(5u, app.GetAttributeVersion(torNo));
    app.RemoveTransfer(t);

    // Restart and shutdown records through the facade's own queue.
    r.ci->addCoreMessage(ZVCoreMsg_createTorrentRestart(torNo));
    r.ci->addCoreMessage(ZVCoreMsg_createAllTorrentRestart());
    r.ci->addCoreMessage(ZVCoreMsg_createShuttingDown());
    ASSERT_TRUE(app.runLoop());
    EXPECT_NE(std::string::npos, app.printed.find("received:\n  " + std::to_string(torNo) +
                                                  "/1 42.00 state 5 a@b.c /in/x\n"))
        << app.printed;
}

} // namespace ZV_UNIT_ID

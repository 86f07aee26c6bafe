// Restoring the application's transfer records from their attribute blobs
// and saving them again, against Base64-encoding the same bytes (the cheapest
// thing a state file does with a blob of that size), in the same run. Also
// the heap a transfer record costs, as a counter.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ZVAppCi.h"
#include "ZVBase64.h"
#include "ZVCoreMsg.h"
#include "ZVLog.h"
#include "ZVSilentApp.h"

namespace {

// Builds transfer records in a BenchApp and times how they pass through a BlobStore, the facade
// that keeps their blobs in memory. makeBlobs fills a store before timing starts. Each timed pass
// then reads the blobs into a new app and saves them back to the same store, while the Base64
// benchmark only reads such a store. The memory benchmark skips the restore and compares allocator
// totals around a batch of added records. A store has to outlive the app given its address, so it
// is declared first in each benchmark.
size_t transferCount() { return std::getenv("ZV_BENCH_SMALL") ? 50 : 1000; }

// A facade that only keeps local attributes.
class BlobStore : public ZVAppCi {
public:
    ZVResult peekCoreMessage(ZVCoreMsg**) override { return ZV_MSG_NOMSG; }
    ZVResult getCoreMessage(ZVCoreMsg**) override { return ZV_MSG_NOMSG; }
    ZVResult getCoreMessageTimeout(ZVCoreMsg**, uint32_t) override { return ZV_ERR_TIMEOUT; }
    void destroyCoreMessage(ZVCoreMsg* msg) override { ZVCoreMsg_destroy(msg); }
    ZVResult login(const std::string&, const std::string&, void*) override { return ZV_OK; }
    void logout(int, void*) override {}
    void pauseAllTorrents(bool) override {}
    bool allTorrentsPaused() override { return false; }
    ZVResult suspendTransfer(uint32_t, bool) override { return ZV_OK; }
    ZVResult requestSeeds(uint32_t) override { return ZV_OK; }
    ZVResult resumeTransfer(uint32_t, bool) override { return ZV_OK; }
    ZVResult cancelTransfer(uint32_t, bool, int32_t, const std::string&, int32_t) override { return ZV_OK; }
    uint32_t getDownloadRate(uint32_t) override { return 0; }
    uint32_t getUploadRate(uint32_t) override { return 0; }
    bool getPurgeOnExpiry(uint32_t) override { return false; }
    bool hasCdnSource(uint32_t) override { return false; }
    ZVResult setTorrentDirectory(uint32_t, const boost::filesystem::wpath&) override { return ZV_OK; }
    ZVResult setPassword(uint32_t, const std::string&) override { return ZV_OK; }
    bool getTorrentFiles(uint32_t, std::vector<ZVFileInfo>*) override { return false; }
    ZVResult setTorrentAttribute(uint32_t, const std::string&, const char*, int) override { return ZV_OK; }
    ZVResult uploadZelvoFile(uint32_t, void*) override { return ZV_OK; }
    ZVResult uploadZelvoFileAndEmail(uint32_t, const std::wstring&, const std::wstring&, const std::wstring&,
                                     const std::wstring&, const std::wstring&, bool, bool, const MailFields&,
                                     void*) override
    {
        return ZV_OK;
    }
    ZVResult forwardAndEmailTorrent(uint32_t, const std::wstring&, const std::wstring&, const std::wstring&,
                                    const std::wstring&, bool, const MailFields&, void*) override
    {
        return ZV_OK;
    }
    bool getTorrentHash(uint32_t, ZVTorrentHash*) override { return false; }
    bool getTorrentAttribute(uint32_t, const std::string&, std::string*) override { return false; }
    // The attribute name is ignored, so a torrent has one blob and a later save under any name
    // replaces it. The explicit length keeps zero bytes inside the blob.
    ZVResult setLocalTorrentAttribute(uint32_t torrent, const std::string&, const char* data, int length) override
    {
        blobs[torrent].assign(data, static_cast<size_t>(length));
        return ZV_OK;
    }
    bool getLocalTorrentAttribute(uint32_t torrent, const std::string&, std::string* out) override
    {
        // Looks up with find, not the index operator, so asking for an unknown torrent adds no
        // empty blob that would change the count and the byte total. On a miss the output string
        // stays as it was.
        auto it = blobs.find(torrent);
        if (it == blobs.end())
            return false;
        *out = it->second;
        return true;
    }
    ZVResult setLocalAttribute(const std::string&, const char*, int) override { return ZV_OK; }
    void saveState() override {}

    std::map<uint32_t, std::string> blobs;
};

class BenchApp : public ZVSilentApp {
public:
    BenchApp() : ZVSilentApp(boost::filesystem::wpath()) {}

    // What a restart does with a blob: its records back into the lists.
    void restore(uint32_t torNo)
    {
        std::vector<ZVTransferAttributes5_25> records;
        ReadTransferAttributes(torNo, records);
        for (const ZVTransferAttributes5_25& r : records) {
            // The texts are stored as UTF-8 and widened here. A restored record is ZV_PAUSED
            // whatever state it was saved in. The raw pointer is handed to AddTransfer, and
            // nothing here deletes it.
            auto* t = new ZVTransferState(ZVUtf8ToWide(r.counterpart), L"", ZVUtf8ToWide(r.path), L"",
                                          r.downloadProgress, r.uploadProgress, 0, 100,
                                          static_cast<ZVTransferState::ZVTransferDirection>(r.direction),
                                          ZVTransferState::ZV_PAUSED, r.downloadedOnce != 0, torNo, r.transferId);
            t->m_created = r.created;
            t->m_completed = r.completed;
            t->m_channelAddress = r.channelAddress;
            // Both flags are false here, while makeBlobs passes true as the first one and makes no
            // separate save call.
            AddTransfer(t, false, false);
        }
    }
};

// Returns a newly allocated record that the callers pass straight to AddTransfer. The direction
// cycles through 0, 1 and 2 with the torrent number, so the blobs are a mix of kinds.
ZVTransferState* sampleRecord(uint32_t torNo)
{
    auto* t = new ZVTransferState(L"someone@example.com, other@example.org", L"Holiday pictures",
                                  L"/home/user/Downloads/Holiday pictures " + std::to_wstring(torNo), L"", 1000, 0,
                                  4096, 100, static_cast<ZVTransferState::ZVTransferDirection>(torNo % 3),
                                  ZVTransferState::ZV_COMPLETE, true, torNo, 1);
    // Scatters the creation times so that they don't follow the torrent numbers: number 1 gets an
    // offset of 919 seconds, number 2 gets 838. A thousand consecutive numbers get a thousand
    // different offsets.
    t->m_created = 1.7e9 + (torNo * 7919 % 1000);
    // Numbers 2, 5, 8 and so on, those with direction 2, also carry a channel address, which makes
    // their blobs longer.
    if (torNo % 3 == 2)
        t->m_channelAddress = "http://channels.example.com/feed.xml";
    return t;
}

// The blobs of count transfers, one record each, as a save writes them.
BlobStore makeBlobs(size_t count)
{
    BlobStore store;
    BenchApp writer;
    writer.SetFacade(&store);
    // Numbering starts at 1 and must match the restore loop below, which asks for the same
    // numbers.
    for (uint32_t n = 1; n <= count; ++n)
        writer.AddTransfer(sampleRecord(n), true, false);
    return store;
}

void BM_RestoreAndSaveTransfers(benchmark::State& state)
{
    BlobStore store = makeBlobs(transferCount());
    size_t bytes = 0;
    // Summed before the loop, because every pass writes the blobs again.
    for (const auto& b : store.blobs)
        bytes += b.second.size();
    for (auto _ : state) {
        // A new app for each pass keeps records from piling up over the iterations. Its
        // construction and destruction are part of the measured time.
        BenchApp app;
        app.SetFacade(&store);
        for (uint32_t n = 1; n <= transferCount(); ++n)
            app.restore(n);
        // Writes into the store that was just read, so the next iteration restores what this one
        // saved.
        app.SaveAllAttributes();
        benchmark::DoNotOptimize(store.blobs.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["transfers"] = static_cast<double>(transferCount());
}
BENCHMARK(BM_RestoreAndSaveTransfers)->Unit(benchmark::kMillisecond);

void BM_Base64SameBytes(benchmark::State& state)
{
    BlobStore store = makeBlobs(transferCount());
    size_t bytes = 0;
    for (auto _ : state) {
        // Reset in each pass, so that after the loop it holds the bytes of one pass, which are
        // then multiplied by the iteration count.
        bytes = 0;
        for (const auto& b : store.blobs) {
            benchmark::DoNotOptimize(ZVBase64::Encode(ZVByteRange(b.second), false));
            bytes += b.second.size();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Base64SameBytes)->Unit(benchmark::kMillisecond);

// Heap in use per record in the lists and the map, counted by the allocator.
void BM_TransferRecordMemory(benchmark::State& state)
{
    const size_t n = 10000;
    double perRecord = 0;
    for (auto _ : state) {
        BlobStore store;
        // Taken before the app exists, so the app's own fixed cost is counted too, but spread over
        // 10000 records.
        struct mallinfo2 before = mallinfo2();
        {
            BenchApp app;
            app.SetFacade(&store);
            for (uint32_t i = 1; i <= n; ++i)
                app.AddTransfer(sampleRecord(i), false, false);
            // Has to be read inside this block, while the app and its records are still alive.
            struct mallinfo2 after = mallinfo2();
            // Adds the bytes in ordinary heap blocks to those in separately mapped blocks, since a
            // large allocation may be served by either. A growth of 8,000,000 bytes would give 800
            // per record.
            perRecord = static_cast<double>(after.uordblks + after.hblkhd - before.uordblks - before.hblkhd) / n;
        }
    }
    state.counters["heap_bytes_per_record"] = perRecord;
}
// One iteration is enough: the result is a size, not a time, and a further pass would only
// overwrite it.
BENCHMARK(BM_TransferRecordMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char** argv)
{
    // The model logs every record it adds at info level.
    ZVLog_logLevels(true, true, false, false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// One run of the application model's event pump over 10,000 progress
// records (download, upload and packaging percents of 1,000 transfers with
// two records each), as a burst of engine events reaches the desktop. The
// figure to watch is the ratio of one pump run to the pump's own interval
// of 50 ms (goal: at most 1): above it, the shell falls behind its engine.
//
//   build/dev/ZVAppProgressPumpBench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <string>

#include "ZVAppCi.h"
#include "ZVCoreMsg.h"
#include "ZVSilentApp.h"

namespace ZV_UNIT_ID {

namespace {

// Times a single call of the application's message pump on a queue filled beforehand, and sets the
// slowest of five runs against the pump interval. A stub facade plays the engine: it hands out the
// queued messages one by one, stores the blobs the application writes and answers everything else
// with fixed values. Each round builds a new facade and application, registers the transfers,
// queues the records and only then starts the clock. Transfer numbers run from 1 in both the
// registered states and the records, which is how the two meet.
const uint32_t kPumpTransfers = 1000;
const uint32_t kPumpRecords = 10000;
const double kPumpIntervalMs = 50.0;

// A facade with a queue of events and nothing else to say.
class PumpFacade : public ZVAppCi {
public:
    ~PumpFacade() override
    {
        // Frees only what the pump left in the queue; a message already fetched belongs to whoever
        // fetched it.
        for (ZVCoreMsg* m : queue)
            ZVCoreMsg_destroy(m);
    }
    // The message stays in the queue and still belongs to the facade, so the caller must not
    // destroy it. On an empty queue the out pointer is left untouched.
    ZVResult peekCoreMessage(ZVCoreMsg** out) override
    {
        if (queue.empty())
            return ZV_MSG_NOMSG;
        *out = queue.front();
        return static_cast<ZVResult>(queue.front()->type);
    }
    // Removes the message and passes it to the caller, who gives it back through
    // destroyCoreMessage. The result doubles as the message type, and ZV_MSG_NOMSG tells the pump
    // that the queue is drained.
    ZVResult getCoreMessage(ZVCoreMsg** out) override
    {
        if (queue.empty())
            return ZV_MSG_NOMSG;
        *out = queue.front();
        queue.pop_front();
        return static_cast<ZVResult>((*out)->type);
    }
    // Ignores the time-out and returns at once even when the queue is empty, so no waiting gets
    // into the measured time.
    ZVResult getCoreMessageTimeout(ZVCoreMsg** out, uint32_t) override { return getCoreMessage(out); }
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
    bool getTorrentHash(uint32_t, ZVTorrentHash*) override { return false; }
    bool getTorrentAttribute(uint32_t, const std::string&, std::string*) override { return false; }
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
    ZVResult setLocalTorrentAttribute(uint32_t torrent, const std::string&, const char* data, int length) override
    {
        // Keyed by transfer number alone: a later write replaces the earlier one, whatever the
        // attribute name, and the sent and received states of a number share one entry. The length
        // must not be negative, as the cast would turn it into a huge size.
        blobs[torrent].assign(data, static_cast<size_t>(length));
        return ZV_OK;
    }
    bool getLocalTorrentAttribute(uint32_t, const std::string&, std::string*) override { return false; }
    ZVResult setLocalAttribute(const std::string&, const char*, int) override { return ZV_OK; }
    void saveState() override {}

    std::deque<ZVCoreMsg*> queue;
    std::map<uint32_t, std::string> blobs;
};

void BM_PumpTenThousandProgressRecords(benchmark::State& state)
{
    double worstMs = 0;
    for (auto _ : state) {
        // Declared before the application, so it is destroyed after it and the pointer given to
        // SetFacade stays valid for the application's whole life.
        PumpFacade facade;
        ZVSilentApp app{boost::filesystem::wpath()};
        app.SetFacade(&facade);
        // Each number gets a received and a sent state, told apart by the last argument, so
        // download and upload records both have a state to land on.
        for (uint32_t n = 1; n <= kPumpTransfers; ++n) {
            app.AddTransfer(new ZVTransferState(L"", L"p", L"", L"", 0, 0, 1024, 100, ZVTransferState::ZV_RECEIVED,
                                                ZVTransferState::ZV_ACTIVE, false, n, 1),
                            false, false);
            app.AddTransfer(new ZVTransferState(L"", L"p", L"", L"", 0, 0, 1024, 100, ZVTransferState::ZV_SENT,
                                                ZVTransferState::ZV_ACTIVE, false, n, 2),
                            false, false);
        }
        // Rising progress, every tenth record a completion of a download or
        // an upload (each completion writes the transfer's blob).
        for (uint32_t i = 0; i < kPumpRecords; ++i) {
            // Ten rounds over the 1000 transfers, each 100 per mille higher. Record 4321 is
            // transfer 322, step 5, 500 per mille. Only the last round, records 9000 to 9999,
            // reaches 1000.
            const uint32_t torNo = i % kPumpTransfers + 1;
            const uint32_t step = i / kPumpTransfers + 1;   // 1 .. 10
            const uint32_t perMille = step * 100;
            // As 1000 is not a multiple of 3, a transfer changes between the kinds from round to
            // round: transfer 1 gets upload records in steps 1, 4, 7 and 10 and download records
            // in the others.
            if (i % 3 == 0)
                facade.queue.push_back(ZVCoreMsg_createUploadPct(perMille, torNo));
            else
                facade.queue.push_back(ZVCoreMsg_createDownloadPct(perMille, torNo));
        }
        const auto start = std::chrono::steady_clock::now();
        app.ProcessCoreMessages();
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        worstMs = std::max(worstMs, ms);
        // The library wants seconds. With manual time only this figure counts, which leaves out
        // building the 2000 states and the queue.
        state.SetIterationTime(ms / 1000.0);
        benchmark::DoNotOptimize(facade.blobs.size());
    }
    state.counters["records"] = kPumpRecords;
    state.counters["worst_ms"] = worstMs;
    // Uses the worst round, not the mean, so one slow run is enough to show: 25 ms gives 0.5, 60
    // ms gives 1.2.
    state.counters["ratio_to_interval"] = worstMs / kPumpIntervalMs;
}
// The fixed count keeps the library from choosing its own number of rounds, each of which repeats
// the whole untimed setup.
BENCHMARK(BM_PumpTenThousandProgressRecords)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

} // namespace

} // namespace ZV_UNIT_ID

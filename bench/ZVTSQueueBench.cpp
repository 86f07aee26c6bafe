// The facade's event queue: records posted by producer threads and drained by
// one taker, beside a plain mutex + std::deque queue moving the same records
// in the same run; one pump call draining 10,000 queued records through a
// running facade; and 10,000 engine progress reports (1,000 transfers, ten
// each) reaching the application through the facade's engine listener, which
// batches them, beside the same reports posted as one record each.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "CoreListener.h"
#include "ZVCi.h"
#include "ZVCoreMsg.h"
#include "ZVTSQueue.h"

namespace ZV_UNIT_ID {

namespace {

uint32_t recordsPerRun() { return std::getenv("ZV_BENCH_SMALL") ? 2000u : 400000u; }

// The reference: what a queue of payloads is without batches or messages.
class MutexDequeQueue {
public:
    void add(void* p)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_items.push_back(p);
        }
        m_cond.notify_one();
    }
    void* dequeueWait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait(lock, [this] { return !m_items.empty(); });
        void* p = m_items.front();
        m_items.pop_front();
        return p;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<void*> m_items;
};

// producers threads post records (made on their thread, as engine threads
// make them); this thread takes and destroys every one.
template <class Queue>
void postAndDrain(benchmark::State& state)
{
    const int producers = static_cast<int>(state.range(0));
    const uint32_t total = recordsPerRun();
    const uint32_t each = total / static_cast<uint32_t>(producers);
    for (auto _ : state) {
        Queue q;
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&q, each, p] {
                for (uint32_t i = 0; i < each; ++i)
                    q.add(ZVCoreMsg_createDownloadPct(i % 1000 + 1, static_cast<uint32_t>(p)));
            });
        }
        for (uint32_t n = 0; n < each * static_cast<uint32_t>(producers); ++n)
            ZVCoreMsg_destroy(static_cast<ZVCoreMsg*>(q.dequeueWait()));
        for (std::thread& t : threads)
            t.join();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * each * producers);
}

void BM_ZVTSQueuePostAndDrain(benchmark::State& state) { postAndDrain<ZVTSQueue>(state); }
void BM_MutexDequePostAndDrain(benchmark::State& state) { postAndDrain<MutexDequeQueue>(state); }
// Side by side per producer count, so one run gives each ratio.
BENCHMARK(BM_ZVTSQueuePostAndDrain)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MutexDequePostAndDrain)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// One pump: 10,000 progress records queued, then drained by the facade's
// timed get (the first look runs on each) until the queue is empty.
void BM_PumpDrains10000(benchmark::State& state)
{
    const boost::filesystem::path dir =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("zvbench-%%%%%%%%");
    boost::filesystem::create_directories(dir / "data");
    ZVCi* ci = ZVCi_create();
    ZVCoreOptions options;
    options.bindAddress = "127.0.0.1";
    ci->setCoreOptions(options);
    ci->setShutdownPauseMs(0);
    ci->setTickPeriod(boost::posix_time::hours(24));
    if (ci->initialize((dir / "data").wstring(), 0, 0, "0123456789ABCDEF0123456789ABCDEF") != ZV_OK) {
        state.SkipWithError("the facade did not start");
        ZVCi_destroy(ci);
        return;
    }
    const int records = 10000;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < records; ++i)
            ci->addCoreMessage(ZVCoreMsg_createDownloadPct(static_cast<uint32_t>(i % 1000 + 1), 1));
        state.ResumeTiming();
        int drained = 0;
        ZVCoreMsg* m = nullptr;
        while (ci->getCoreMessageTimeout(&m, 0) == ZV_MSG_DOWNLOAD_PERCENT) {
            ZVCoreMsg_destroy(m);
            ++drained;
        }
        if (drained != records)
            state.SkipWithError("records went missing");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * records);
    ci->shutdown();
    ZVCi_destroy(ci);
    boost::system::error_code ec;
    boost::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_PumpDrains10000)->Unit(benchmark::kMicrosecond);

// A running facade for the engine-report runs; null when it did not start.
struct BenchCi {
    BenchCi()
        : dir(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("zvbench-%%%%%%%%")),
          ci(ZVCi_create())
    {
        boost::filesystem::create_directories(dir / "data");
        ZVCoreOptions options;
        options.bindAddress = "127.0.0.1";
        ci->setCoreOptions(options);
        ci->setShutdownPauseMs(0);
        ci->setTickPeriod(boost::posix_time::hours(24));
        ok = ci->initialize((dir / "data").wstring(), 0, 0, "0123456789ABCDEF0123456789ABCDEF") == ZV_OK;
    }
    ~BenchCi()
    {
        if (ci->isRunning())
            ci->shutdown();
        ZVCi_destroy(ci);
        boost::system::error_code ec;
        boost::filesystem::remove_all(dir, ec);
    }
    void drain()
    {
        ZVCoreMsg* m = nullptr;
        while (ci->getCoreMessageTimeout(&m, 0) != ZV_ERR_TIMEOUT && m != nullptr)
            ZVCoreMsg_destroy(m);
    }
    boost::filesystem::path dir;
    ZVCi* ci;
    bool ok = false;
};

const uint32_t kReportTransfers = 1000;
const uint32_t kReportsEach = 10;

template <class Report>
void engineReports(benchmark::State& state, const Report& report)
{
    BenchCi b;
    if (!b.ok) {
        state.SkipWithError("the facade did not start");
        return;
    }
    CoreListener listener(*b.ci);
    ZVPeerTypeMap bytes;
    bytes[ZVPeerType::tcpOpen] = 16384;
    for (auto _ : state) {
        for (uint32_t step = 1; step <= kReportsEach; ++step)
            for (uint32_t id = 1; id <= kReportTransfers; ++id)
                report(*b.ci, listener, id, step, bytes);
        b.drain();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kReportTransfers * kReportsEach);
}

void BM_EngineReportsBatched(benchmark::State& state)
{
    engineReports(state, [](ZVCi&, CoreListener& l, uint32_t id, uint32_t step, const ZVPeerTypeMap& bytes) {
        l.onBytesArrived(id, step * 1000, 100000, &bytes, 3);
    });
}
void BM_EngineReportsOneRecordEach(benchmark::State& state)
{
    engineReports(state, [](ZVCi& ci, CoreListener&, uint32_t id, uint32_t step, const ZVPeerTypeMap& bytes) {
        ci.addCoreMessage(ZVCoreMsg_createCoreListener(ZV_CLE_BYTES_ARRIVED, id, step * 1000, 0, 100000, &bytes, 0,
                                                       ZVTorrentStatusCode(0), 3));
    });
}
BENCHMARK(BM_EngineReportsBatched)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineReportsOneRecordEach)->Unit(benchmark::kMillisecond);

} // namespace

} // namespace ZV_UNIT_ID

// Play of a long MP4 whose movie box sits at the end, as a viewer sees it:
// from creating the MP4 media manager to its first video frame message, with
// the frame table's build on the core thread timed on its own, and the heap
// one viewer holds while it plays. Beside it ffprobe, started on the same
// file, up to its first video packet.
//
// The file is two hours of tiny-frame video and audio (one minute when
// ZV_BENCH_SMALL is set). The transfer is a store in memory of 256 KiB
// pieces, all there, read on a thread of its own.

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "ZVBenchLongMovie.h"
#include "ZVMediaPieceSource.h"
#include "ZVNetCore.h"
#include "ZVRtmpMp4Manager.h"

namespace ZV_UNIT_ID {

namespace {

const uint32_t PIECE = 256 * 1024;

std::string readAll(const std::string& path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every piece there; reads run on a core of their own, as on a disk thread.
class MemorySource : public ZVMediaPieceSource {
public:
    explicit MemorySource(const std::string& bytes)
        : m_bytes(bytes), m_disk(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>()))
    {
    }
    ~MemorySource() override { m_disk->stopPolling(); }
    uint64_t fileLength() override { return m_bytes.size(); }
    uint32_t pieceForOffset(uint64_t offset) override
    {
        return offset < m_bytes.size() ? uint32_t(offset / PIECE) : ZV_NO_PIECE;
    }
    uint64_t pieceOffset(uint32_t piece) override { return uint64_t(piece) * PIECE; }
    uint32_t pieceLength(uint32_t piece) override
    {
        const uint64_t start = uint64_t(piece) * PIECE;
        return uint32_t(std::min<uint64_t>(PIECE, m_bytes.size() - start));
    }
    bool hasPiece(uint32_t) override { return true; }
    void setSequentialStart(uint64_t, bool) override {}
    void read(uint32_t piece, uint32_t begin, uint32_t length, void* tag, ReadDone const& done) override
    {
        m_disk->schedImmediate(boost::bind(&MemorySource::doRead, this, piece, begin, length, done), tag);
    }
    void cancelReads(void* tag) override { m_disk->unschedule(tag, false); }

private:
    void doRead(uint32_t piece, uint32_t begin, uint32_t length, ReadDone done)
    {
        boost::shared_ptr<ZVBuf> buf =
            boost::make_shared<ZVBuf>(m_bytes.data() + uint64_t(piece) * PIECE + begin, length);
        done(ZV_OK, buf);
    }
    const std::string& m_bytes;
    boost::scoped_ptr<ZVNetCore> m_disk;
};

typedef std::chrono::steady_clock Clock;

// Plays like a connection whose socket always drains, up to the first video
// frame (the AVC sequence header does not count).
class FirstVideo : public ZVRtmpMediaManagerListener {
public:
    void sendBWDone() override { ask(); }
    void send(boost::shared_ptr<ZVRtmp::Object> const& m, boost::posix_time::time_duration const&) override
    {
        if (m->contentType() == ZVRtmp::VIDEO_DATA && m->body.length > 1 && m->body.data[1] == 1) {
            boost::mutex::scoped_lock l(lock);
            done = true;
            at = Clock::now();
            cond.notify_all();
            return;
        }
        ask();
    }
    void sendComplete() override { fail(); }
    void onError() override { fail(); }
    void onSeek(double) override {}

    void ask()
    {
        // The first request builds the frame table on this thread.
        const Clock::time_point t0 = Clock::now();
        manager->getNextFrame(false);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (ms > longestCall)
            longestCall = ms;
    }
    void fail()
    {
        boost::mutex::scoped_lock l(lock);
        done = failed = true;
        cond.notify_all();
    }
    bool wait()
    {
        boost::mutex::scoped_lock l(lock);
        while (!done)
            cond.wait(l);
        return !failed;
    }

    ZVRtmpMp4Manager* manager = nullptr;
    double longestCall = 0;  // core thread
    boost::mutex lock;
    boost::condition_variable cond;
    bool done = false, failed = false;
    Clock::time_point at;
};

void runOnCore(ZVNetCore& core, const boost::function<void()>& f)
{
    core.schedBlock(f, true);
}

void BM_ZelvoMp4PlayToFirstVideo(benchmark::State& state)
{
    const std::string& path = ZVBenchLongMovie::path();
    if (path.empty()) {
        state.SkipWithError("ffmpeg could not make the movie");
        return;
    }
    const std::string bytes = readAll(path);
    MemorySource source(bytes);
    boost::shared_ptr<MemorySource> sourcePtr(&source, [](MemorySource*) {});
    boost::scoped_ptr<ZVNetCore> core(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>()));
    double longest = 0, first = -1, total = 0, heapKb = 0;
    int runs = 0;
    size_t frames = 0;
    for (auto _ : state) {
        boost::shared_ptr<FirstVideo> viewer = boost::make_shared<FirstVideo>();
        boost::scoped_ptr<ZVRtmpMp4Manager> manager;
        const size_t heapBefore = mallinfo2().uordblks;
        const Clock::time_point start = Clock::now();
        runOnCore(*core, [&] {
            manager.reset(new ZVRtmpMp4Manager(*core, sourcePtr, viewer));
            viewer->manager = manager.get();
        });
        if (!viewer->wait()) {
            state.SkipWithError("the movie did not play");
            runOnCore(*core, [&] { manager.reset(); });
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(viewer->at - start).count());
        runOnCore(*core, [&] {
            heapKb = double(mallinfo2().uordblks - heapBefore) / 1024;
            frames = manager->frameCount();
        });
        longest = std::max(longest, viewer->longestCall);
        if (first < 0)
            first = viewer->longestCall;
        total += viewer->longestCall;
        ++runs;
        runOnCore(*core, [&] { manager.reset(); });
    }
    core->stopPolling();
    state.counters["frames"] = double(frames);
    state.counters["core_call_ms_mean"] = runs ? total / runs : 0;
    state.counters["core_call_ms_max"] = longest;
    state.counters["core_call_ms_first"] = first;
    state.counters["heap_per_viewer_kb"] = heapKb;
}

void BM_FfprobeToFirstVideoPacket(benchmark::State& state)
{
    const std::string& path = ZVBenchLongMovie::path();
    if (path.empty()) {
        state.SkipWithError("ffmpeg could not make the movie");
        return;
    }
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        const pid_t pid = fork();
        if (pid == 0) {
            if (!freopen("/dev/null", "w", stdout))
                _exit(1);
            execlp("ffprobe", "ffprobe", "-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#1",
                   "-show_entries", "packet=pts", "-of", "csv", path.c_str(), (char*)0);
            _exit(127);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("ffprobe failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

}  // namespace

BENCHMARK(BM_ZelvoMp4PlayToFirstVideo)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_FfprobeToFirstVideoPacket)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace ZV_UNIT_ID

// Reading a long MP4 file's movie box and expanding it into the frame table,
// beside ffprobe listing the same file's packets: time and peak memory.
//
// The file is two hours of tiny-frame video and audio (one minute when
// ZV_BENCH_SMALL is set). Each run happens in a child process, so its
// peak resident size ("peak_rss_kb", from wait4) is its own.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include "ZVBenchLongMovie.h"
#include "ZVMp4Parser.h"
#include "ZVRtmpMp4ManagerMp4Data.h"
#include "ZVResultException.h"

namespace ZV_UNIT_ID {

namespace {

class MoovKeeper : public ZVMp4ParserListener {
public:
    int onStartBox(uint64_t size, std::string const& type) override
    {
        if (type == "moov")
            return 0;
        skip = size;
        return 1;
    }
    int onBox(boost::shared_ptr<ZVMp4Box>& box) override
    {
        moov = boost::dynamic_pointer_cast<ZVMp4MoovBox>(box);
        return 1;
    }
    uint64_t skip = 0;
    boost::shared_ptr<ZVMp4MoovBox> moov;
};

// What the media manager does: read from each top-level box's start in
// 1 MiB pieces, jump over every box but the movie box, then expand the
// tables. Returns the number of frames.
size_t readFrameTable(const std::string& path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    in.seekg(0, std::ios::end);
    const uint64_t fileSize = uint64_t(in.tellg());
    boost::shared_ptr<MoovKeeper> keeper = boost::make_shared<MoovKeeper>();
    boost::shared_ptr<ZVMp4ParserListener> listener = keeper;
    uint64_t boxStart = 0;
    const uint32_t pieceSize = 1 << 20;
    while (boxStart < fileSize && !keeper->moov) {
        ZVMp4Parser parser(listener, "moov");
        keeper->skip = 0;
        uint64_t pos = boxStart;
        while (pos < fileSize && !keeper->moov && keeper->skip == 0) {
            const uint32_t n = uint32_t(std::min<uint64_t>(pieceSize, fileSize - pos));
            // A copy of the flag: make_shared takes its arguments by reference, and
            // the class constant has no definition to refer to.
            const ZVBuf::CreateFlag setLength = ZVBuf::SET_LENGTH;
            boost::shared_ptr<ZVBuf> buf = boost::make_shared<ZVBuf>(n, setLength);
            in.seekg(std::streamoff(pos));
            in.read(buf->data, n);
            if (parser.push(buf, pos + n == fileSize) == ZV_PARSE_BAD)
                return 0;
            pos += n;
        }
        if (keeper->skip == 0)
            break;
        boxStart += keeper->skip;
    }
    if (!keeper->moov)
        return 0;
    ZVRtmpMp4ManagerMp4Data data(keeper->moov, fileSize);
    const ZVRtmpMp4ManagerMp4Data::Frames frames = data.get_frames();
    data.get_video_extra();
    data.get_audio_extra();
    return frames.size();
}

struct ChildRun {
    bool ok;
    long peakKb;
};

// Runs `work` in a child process; `work` returns the child's exit status.
template <class Work>
ChildRun inChild(Work work)
{
    ChildRun r = {false, 0};
    const pid_t pid = fork();
    if (pid < 0)
        return r;
    if (pid == 0)
        _exit(work());
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid)
        return r;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    r.peakKb = ru.ru_maxrss;
    return r;
}

void BM_ZelvoFrameTable(benchmark::State& state)
{
    const std::string& path = ZVBenchLongMovie::path();
    if (path.empty()) {
        state.SkipWithError("ffmpeg could not make the movie");
        return;
    }
    const size_t frames = readFrameTable(path);  // also warms the page cache
    long peak = 0;
    for (auto _ : state) {
        ChildRun r = inChild([&path]() { return readFrameTable(path) > 0 ? 0 : 1; });
        if (!r.ok) {
            state.SkipWithError("reading the frame table failed");
            return;
        }
        peak = std::max(peak, r.peakKb);
    }
    state.counters["frames"] = double(frames);
    state.counters["peak_rss_kb"] = double(peak);
}

void BM_FfprobeShowPackets(benchmark::State& state)
{
    const std::string& path = ZVBenchLongMovie::path();
    if (path.empty()) {
        state.SkipWithError("ffmpeg could not make the movie");
        return;
    }
    long peak = 0;
    for (auto _ : state) {
        ChildRun r = inChild([&path]() {
            if (!freopen("/dev/null", "w", stdout))
                return 1;
            execlp("ffprobe", "ffprobe", "-v", "error", "-show_packets", path.c_str(),
                   (char*)0);
            return 127;
        });
        if (!r.ok) {
            state.SkipWithError("ffprobe failed");
            return;
        }
        peak = std::max(peak, r.peakKb);
    }
    state.counters["peak_rss_kb"] = double(peak);
}

}  // namespace

BENCHMARK(BM_ZelvoFrameTable)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FfprobeShowPackets)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace ZV_UNIT_ID

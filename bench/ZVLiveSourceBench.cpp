// What a live stream costs its HTTP source. A python source
// (tests/data/live/live_source.py) publishes 500 ms pieces cut from an ffmpeg
// FLV on 127.0.0.2, and engines follow it with a request delay of 1 s (its
// ceiling, half the 2 s service delay):
// - requests per piece file at the source while one engine follows it with
//   its one source connection, and after twelve were started at once (the
//   most a transfer may have; a live transfer opens one by itself, and the
//   manager lets those above the first go after their answers);
// - the spread of ten engines' first requests for the same piece (each
//   engine reaches the source under a path prefix of its own), against
//   requestDelay / 2, the bound of each piece's random delay.
// ZV_BENCH_SMALL follows 4 pieces and runs 3 engines; by hand 20 and 10.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include "ZVConnMan.h"
#include "ZVCore.h"
#include "ZVCoreThread.h"
#include "ZVDownloader.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVPieceManager.h"
#include "ZVRuntime.h"
#include "ZVTorrent.h"
#include "ZVBenchData.h"
#include "ZVCoreTestSupport.h"
#include "ZVLiveTestSupport.h"
#include "ZVBenchErrors.h"

namespace fs = boost::filesystem;

namespace {

// Handed both to the source script and to the engine as its piece rate, and used by publishedAt()
// to turn a piece number into a time, so all three must agree.
const unsigned int PIECE_MS = 500;
const unsigned int SERVICE_DELAY_MS = 2000;
// Sent to each engine in the timing reply. Half of it, 500 ms, is the unit in which the second
// benchmark gives its spreads and delays.
const long long REQUEST_DELAY_MS = 1000;

bool small()
{
    // The variable counts as set whatever its value, so even ZV_BENCH_SMALL=0 selects the short
    // run.
    return std::getenv("ZV_BENCH_SMALL") != nullptr;
}

unsigned int piecesFollowed()
{
    return small() ? 4 : 20;
}

std::string sourceScript()
{
    return zvBenchDataDir("live/live_source.py");
}

long long nowMs()
{
    // PR_Now gives microseconds since the epoch. Wall-clock time is needed because the request
    // times logged by the source are later compared with publication times built from this clock.
    return PR_Now() / 1000;
}

// A running source whose stream started three pieces ago.
struct Stream {
    // Puts the stream's start 1500 ms into the past, so pieces exist before an engine joins.
    // startMs has to be set before the source starts, since the script and publishedAt() must
    // count from the same moment.
    bool start()
    {
        std::string out;
        if (!zvtest::makeLiveFlv(dir / "stream.flv", &out))
            return false;
        startMs = nowMs() - 3 * PIECE_MS;
        return source.start(sourceScript(), dir / "stream.flv", zvtest::liveHash().shortHex(), PIECE_MS, startMs,
                            "ok", -1);
    }
    long long publishedAt(unsigned int piece) const { return startMs + static_cast<long long>(piece) * PIECE_MS; }
    // The first piece published from now on.
    unsigned int nextPiece() const { return static_cast<unsigned int>((nowMs() - startMs) / PIECE_MS) + 1; }

    // Declared before the source, so it is destroyed after it: the source is gone before the
    // directory that holds its FLV.
    zvtest::ScratchDir dir;
    zvtest::LiveSource source;
    long long startMs = 0;
};

// One engine following the stream at url.
class Follower {
public:
    // Brings up a core, creates and starts the live torrent, waits for its "started" event and
    // then points it at the source. It may return false halfway through; the destructor copes with
    // a missing core or torrent, so a failed follower can simply be dropped.
    bool start(const fs::path& dir, const std::string& url, long long startMs)
    {
        fs::create_directories(dir / "dest");
        m_core.reset(ZVCore::create(new zvtest::RecordingCoreListener(), nullptr, (dir / "data").wstring(),
                                    zvtest::freePort(100), 0, false, std::vector<char>(), zvtest::loopbackOptions()));
        if (!m_core)
            return false;
        ZVLiveStreamTorrentArgs args;
        args.hash = zvtest::liveHash();
        args.destDir = dir / "dest";
        args.pieceRateMs = PIECE_MS;
        args.blockDivisor = 10;
        args.serviceDelayMs = SERVICE_DELAY_MS;
        args.pieceExpirationMs = 60000;
        if (m_core->createLiveStreamTorrent(args, &m_id) != ZV_OK)
            return false;
        m_core->startTorrent(m_id, false, false);
        // Waits up to 20 s for the event; the torrent is looked up and configured after it has
        // arrived.
        if (!dynamic_cast<zvtest::RecordingCoreListener*>(m_core->getListener())->waitFor("started", m_id, 20000))
            return false;
        m_t = m_core->lookupTorrent(m_id);
        if (m_t == nullptr)
            return false;
        // The torrent's state is touched on the core thread. Doing all three steps in one block
        // keeps other work of that thread from running between setting the URL and handing over
        // the stream's timing.
        onCore([&] {
            m_t->setSourceUrl(url);
            m_t->getConnMan()->setHttpCheckPeriod(50);
            m_t->processTrackerResponse(zvtest::liveTimingReply(startMs, REQUEST_DELAY_MS));
        });
        return true;
    }
    // An id of 0 means no torrent was created. m_core is released after this body has run, so the
    // core still exists while the torrent is being destroyed.
    ~Follower()
    {
        if (m_core && m_id != 0)
            m_core->destroyTorrent(m_id, nullptr, nullptr, nullptr);
    }
    // Runs f on the core thread and returns once it has finished, which is why callers may capture
    // locals by reference and read the results on the next line.
    void onCore(const std::function<void()>& f) { m_core->getCoreThread()->getNetCore().schedBlock(f, false); }
    // Checks the inclusive range in one visit to the core thread and stops at the first missing
    // piece. Without a downloader the answer is false.
    bool complete(unsigned int from, unsigned int to)
    {
        bool all = true;
        onCore([&] {
            ZVDownloader* d = m_t->getDownloader();
            for (unsigned int p = from; p <= to && all; ++p)
                all = d != nullptr && d->getPieceManager().isPieceComplete(p);
        });
        return all;
    }
    // Valid after start() has returned true; until then m_t may be null.
    ZVTorrent& torrent() { return *m_t; }

private:
    std::unique_ptr<ZVCore> m_core;
    unsigned int m_id = 0;
    // Not owned: the pointer comes from the core's lookup, and the torrent is destroyed by its id.
    ZVTorrent* m_t = nullptr;
};

// Reads the number after the last slash; strtoul stops at the dot, so a path ending in "/17.bin"
// gives 17. Without a slash, npos + 1 wraps to 0 and the whole string is parsed. A name that
// doesn't start with a number gives 0, so callers filter with isPieceFile() first.
unsigned int pieceOf(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    return static_cast<unsigned int>(std::strtoul(path.c_str() + slash + 1, nullptr, 10));
}

bool isPieceFile(const zvtest::LiveRequest& r)
{
    // The length test must come first, because size() - 4 would wrap on a shorter path. Paths
    // containing "head.bin" also end in ".bin" but are not pieces.
    return r.path.size() > 4 && r.path.compare(r.path.size() - 4, 4, ".bin") == 0 &&
           r.path.find("head.bin") == std::string::npos;
}

// The argument is the number of source connections wanted. The counts come from the source's own
// request log, so they show what reached it and not what the engine believes it sent.
void BM_RequestsPerPiece(benchmark::State& state)
{
    const int connections = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Stream s;
        Follower f;
        if (!s.start() || !f.start(s.dir / "engine", s.source.url(), s.startMs)) {
            state.SkipWithError("the source or the engine did not start");
            return;
        }
        int held = 0;
        // Waits up to 10 s for the engine to open a connection by itself, then adds the
        // difference: with one open and twelve wanted, eleven more are started. Counting and
        // starting share one block on the core thread, so the count can't go stale in between.
        if (connections > 1) {
            const long long until = nowMs() + 10000;
            while (held == 0 && nowMs() < until) {
                f.onCore([&] { held = f.torrent().getConnMan()->httpConnCount(); });
                usleep(5000);
            }
            f.onCore([&] {
                ZVConnMan* man = f.torrent().getConnMan();
                man->startNewHttpConns(static_cast<unsigned int>(connections - man->httpConnCount()));
                held = man->httpConnCount();
            });
            state.counters["connections_started"] = held;
        }
        // Skips the piece due next, so the first one measured is published more than 500 ms from
        // now, with the connections already in place. The range is inclusive: first = 10 with 4
        // pieces gives last = 13.
        const unsigned int first = s.nextPiece() + 1;
        const unsigned int last = first + piecesFollowed() - 1;
        // Gives up 10 s after the last piece's publication. A timeout doesn't stop the benchmark;
        // it shows as "complete" = 0.
        while (!f.complete(first, last) && nowMs() < s.publishedAt(last) + 10000)
            usleep(20000);
        f.onCore([&] { held = f.torrent().getConnMan()->httpConnCount(); });
        // Counts by path alone, so a repeated request for a piece counts again whatever answer the
        // earlier one got.
        std::map<unsigned int, int> perPiece;
        for (const zvtest::LiveRequest& r : s.source.requests())
            if (isPieceFile(r) && pieceOf(r.path) >= first && pieceOf(r.path) <= last)
                ++perPiece[pieceOf(r.path)];
        int total = 0, most = 0;
        for (const auto& e : perPiece) {
            total += e.second;
            most = std::max(most, e.second);
        }
        state.counters["pieces"] = static_cast<double>(last - first + 1);
        state.counters["pieces_asked"] = static_cast<double>(perPiece.size());
        // Divides by the pieces in the range, not by those asked for: counts of 1, 1, 2 and none
        // over four pieces give 1.0, while "pieces_asked" is 3.
        state.counters["requests_per_piece"] = static_cast<double>(total) / (last - first + 1);
        state.counters["most_requests_one_piece"] = most;
        state.counters["connections_at_end"] = held;
        state.counters["complete"] = f.complete(first, last) ? 1 : 0;
    }
}
// One iteration, since it lasts as long as the stream it follows: 20 pieces take at least 10 s.
// Real time is reported because nearly all of that is waiting.
BENCHMARK(BM_RequestsPerPiece)->Arg(1)->Arg(12)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Starts all engines on one stream, then works out from the source's log how far apart they first
// asked for each piece.
void BM_FirstRequestSpread(benchmark::State& state)
{
    const unsigned int engines = small() ? 3 : 10;
    for (auto _ : state) {
        Stream s;
        if (!s.start()) {
            state.SkipWithError("the source did not start");
            return;
        }
        // Declared after the stream, so the engines are destroyed before the source they follow.
        std::vector<std::unique_ptr<Follower> > followers;
        for (unsigned int e = 0; e < engines; ++e) {
            // Stored before it is started, so the vector also cleans up a follower whose start
            // fails.
            followers.emplace_back(new Follower());
            if (!followers.back()->start(s.dir / ("e" + std::to_string(e)),
                                         s.source.url("/e" + std::to_string(e)), s.startMs)) {
                state.SkipWithError("an engine did not start");
                return;
            }
        }
        // Chosen once the last engine is running, so each engine is there for the whole range.
        const unsigned int first = s.nextPiece() + 1;
        const unsigned int last = first + piecesFollowed() - 1;
        // The engines are waited for in turn, but the deadline is the same moment for all of them,
        // so slow engines don't add up their 10 s.
        for (std::unique_ptr<Follower>& f : followers)
            while (!f->complete(first, last) && nowMs() < s.publishedAt(last) + 10000)
                usleep(20000);
        // The first request of each engine for each piece, after its publication.
        std::map<unsigned int, std::map<std::string, long long> > firstAt;
        for (const zvtest::LiveRequest& r : s.source.requests()) {
            if (!isPieceFile(r) || pieceOf(r.path) < first || pieceOf(r.path) > last)
                continue;
            // The path prefix identifies the engine: "/e2/live/..." gives "/e2".
            const std::string engine = r.path.substr(0, r.path.find("/live/"));
            std::map<std::string, long long>& at = firstAt[pieceOf(r.path)];
            // Keeps the first entry met for each engine and piece, which relies on the log being
            // in order of arrival. Later requests for the same piece are ignored.
            if (at.count(engine) == 0)
                at[engine] = r.ms - s.publishedAt(pieceOf(r.path));
        }
        const double half = REQUEST_DELAY_MS / 2.0;
        // earliest starts far above any real delay so that the first one replaces it; with no
        // requests at all, 1e18 is what gets reported.
        double spreadSum = 0, delaySum = 0, widest = 0, latest = 0, earliest = 1e18;
        unsigned int delays = 0, full = 0;
        for (const auto& piece : firstAt) {
            // Both bounds are replaced, since a piece enters firstAt together with its first
            // delay. A piece asked for by one engine has a spread of 0 and pulls the mean down, so
            // read the mean beside "pieces_all_engines_asked".
            long long lo = 1LL << 62, hi = -(1LL << 62);
            for (const auto& e : piece.second) {
                lo = std::min(lo, e.second);
                hi = std::max(hi, e.second);
                delaySum += e.second;
                ++delays;
                earliest = std::min(earliest, static_cast<double>(e.second));
                latest = std::max(latest, static_cast<double>(e.second));
            }
            full += piece.second.size() == engines ? 1 : 0;
            spreadSum += static_cast<double>(hi - lo);
            widest = std::max(widest, static_cast<double>(hi - lo));
        }
        // Dividing by 1 when nothing was asked keeps the mean at 0 instead of 0 / 0.
        const double pieces = firstAt.empty() ? 1 : static_cast<double>(firstAt.size());
        state.counters["engines"] = engines;
        state.counters["pieces_all_engines_asked"] = full;
        // Delays of 40, 210 and 430 ms for one piece spread over 390 ms, which is 0.78 of the 500
        // ms half delay; their mean of about 227 ms gives 0.45.
        state.counters["mean_spread_over_half_delay"] = spreadSum / pieces / half;
        state.counters["widest_spread_over_half_delay"] = widest / half;
        state.counters["mean_delay_over_half_delay"] = delays ? delaySum / delays / half : 0;
        state.counters["earliest_ms"] = earliest;
        state.counters["latest_over_half_delay"] = latest / half;
    }
}
BENCHMARK(BM_FirstRequestSpread)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv)
{
    ZVLog_logToStdout(std::getenv("ZV_BENCH_DEBUG") != nullptr);
    if (std::getenv("ZV_BENCH_DEBUG") != nullptr)
        ZVLog_logLevels(true, true, true, true);
    benchmark::Initialize(&argc, argv);
    // A nonzero result becomes exit status 1, so a script running the benchmark notices the
    // failure.
    const int errors = zvRunBenchmarks();
    benchmark::Shutdown();
    return errors == 0 ? 0 : 1;
}

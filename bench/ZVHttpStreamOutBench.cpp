// "/stream" of a complete 1 GiB transfer (ZV_BENCH_SMALL: 16 MiB) to curl,
// whole and in 1 MiB ranges, from our local server at 256 KiB and 4 MiB
// pieces and, side by side in the same run, from nginx serving the same file
// on 127.0.0.1. Reported per run: MB/s and the server side's CPU seconds
// (ours: this process, whose only other thread waits for curl; nginx: its
// single process), then the ratios of ours to nginx's. Ours runs twice:
// with the server's own large gathered writes, and with one copied 8 KiB
// I/O buffer per write ("w8KiB"), the socket's plain form; and with the
// next piece read only once the queue is empty ("serial"), so that the
// gain of overlapping disk reads with sending shows in the same run.
//
// Our pieces are read from the file with pread on a disk thread of their
// own into the storage's reused read buffers (ZVBufPool), as the storage's
// disk threads do, a read taking the pieces after its own up to a megabyte;
// "fresh" reads a piece at a time into a new heap buffer each, the form
// before, and "piecewise" a piece at a time into reused buffers. Both servers read from the page
// cache, which the first run warms. The ranges are requests one after the
// other on a kept connection, as a player makes them, for both servers.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <boost/scoped_ptr.hpp>

#include "ZVBenchChild.h"
#include "ZVBenchServers.h"
#include "ZVBuf.h"
#include "ZVBufPool.h"
#include "ZVHttpReq.h"
#include "ZVHttpServer.h"
#include "ZVHttpServerListener.h"
#include "ZVHttpStreamOut.h"
#include "ZVHttpStreamServices.h"
#include "ZVLog.h"
#include "ZVMediaPieceSource.h"
#include "ZVNetCore.h"
#include "ZVTorrentHash.h"
#include "ZVBenchErrors.h"
#include "ZVFakeStreamTransfer.h"

namespace {

const uint64_t MiB = 1024 * 1024;

uint64_t fileSize()
{
    return getenv("ZV_BENCH_SMALL") ? 16 * MiB : 1024 * MiB;
}

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

double selfCpu()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// Minor page faults of this process so far: memory the allocator gave back
// to the system and took again shows here.
long selfFaults()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

double processCpu(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string::size_type close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::vector<std::string> fields;
    std::string field;
    for (size_t i = close + 2; i <= stat.size(); ++i) {
        if (i == stat.size() || stat[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += stat[i];
        }
    }
    // utime and stime are fields 14 and 15 of the line; 3 is the first here.
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    return fields.size() > 12 ? (std::stod(fields[11]) + std::stod(fields[12])) / ticks : 0;
}

// The file both servers serve.
struct Data {
    Data()
    {
        dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("zvstreambench-%%%%-%%%%");
        boost::filesystem::create_directories(dir / "www");
        path = (dir / "www" / "data.bin").string();
        std::vector<char> block(MiB);
        uint32_t x = 12345;
        for (char& c : block) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 24);
        }
        std::ofstream out(path.c_str(), std::ios::binary);
        for (uint64_t i = 0; i < fileSize() / MiB; ++i) {
            block[0] = static_cast<char>(i);
            out.write(block.data(), block.size());
        }
        out.close();
        chmod(path.c_str(), 0644);
        chmod((dir / "www").string().c_str(), 0755);
        chmod(dir.string().c_str(), 0755);
        fd = open(path.c_str(), O_RDONLY);
        ZVBenchChild::outputOf("cat '" + path + "' > /dev/null");
    }
    ~Data()
    {
        close(fd);
        boost::system::error_code ec;
        boost::filesystem::remove_all(dir, ec);
    }
    boost::filesystem::path dir;
    std::string path;
    int fd;
};

Data& data()
{
    static Data d;
    return d;
}

// The transfer's pieces, read from the file on a disk thread.
class FilePieces : public ZVMediaPieceSource {
public:
    FilePieces(int fd, uint64_t length, uint32_t pieceSize, ZVNetCore& disk, bool pooled, bool spans)
        : m_fd(fd), m_length(length), m_piece(pieceSize), m_disk(disk), m_pooled(pooled), m_spans(spans)
    {
    }
    uint64_t fileLength() override { return m_length; }
    uint32_t pieceForOffset(uint64_t offset) override
    {
        return offset < m_length ? static_cast<uint32_t>(offset / m_piece) : ZV_NO_PIECE;
    }
    uint64_t pieceOffset(uint32_t piece) override { return uint64_t(piece) * m_piece; }
    uint32_t pieceLength(uint32_t piece) override
    {
        const uint64_t start = pieceOffset(piece);
        return start >= m_length ? 0 : static_cast<uint32_t>(std::min<uint64_t>(m_piece, m_length - start));
    }
    bool hasPiece(uint32_t piece) override { return pieceLength(piece) > 0; }
    void setSequentialStart(uint64_t, bool) override {}
    void read(uint32_t piece, uint32_t begin, uint32_t length, void* tag, ReadDone const& done) override
    {
        const uint64_t offset = pieceOffset(piece) + begin;
        const int fd = m_fd;
        const bool pooled = m_pooled;
        m_disk.schedImmediate(
            [fd, offset, length, done, pooled] {
                boost::shared_ptr<ZVBuf> buf = pooled ? ZVBufPool::get(length)
                                                      : boost::shared_ptr<ZVBuf>(new ZVBuf(length, ZVBuf::SET_LENGTH));
                const ssize_t n = pread(fd, buf->data, length, static_cast<off_t>(offset));
                if (n != static_cast<ssize_t>(length))
                    done(ZV_ERR_IO_ERROR, boost::shared_ptr<ZVBuf>());
                else
                    done(ZV_OK, buf);
            },
            tag);
    }
    bool readsAcrossPieces() override { return m_spans; }
    void cancelReads(void* tag) override { m_disk.unschedule(tag, false); }

private:
    int m_fd;
    uint64_t m_length;
    uint32_t m_piece;
    ZVNetCore& m_disk;
    bool m_pooled;
    bool m_spans;
};

// The stream's transfer: a plain package of the file's size.
ZVStreamTransfer* transferOf(ZVTorrent*)
{
    static zvtest::FakeStreamTransfer* t = [] {
        zvtest::FakeStreamTransfer* f = new zvtest::FakeStreamTransfer();
        f->totalSize = fileSize();
        return f;
    }();
    return t;
}

void tellNobody(ZVTorrent*) {}

ZVTorrent* token()
{
    static char t;
    return reinterpret_cast<ZVTorrent*>(&t);
}

class Services : public ZVHttpStreamServices, public ZVHttpServerListener {
public:
    explicit Services(const ZVHttpStreamOutContext& c) : m_context(c) {}
    ZVTorrent* onTorrentLookup(const ZVTorrentHash&) override { return token(); }
    void onAssignTorrent(ZVHttpTransferStream*, ZVTorrent*) override {}
    void onClosingStream(ZVHttpTransferStream&, ZVTorrent*) override {}
    boost::shared_ptr<ZVHttpTransferStream> createStream(int type, const std::string& url,
                                                         const std::map<std::string, std::string>& params,
                                                         const std::map<std::string, std::string>& headers,
                                                         ZVNetCore& core,
                                                         const boost::shared_ptr<ZVHttpStreamOutListener>& l,
                                                         const std::string& hash, const std::string& key) override
    {
        return ZVHttpStreamOut::create(type, url, params, headers, core, l, hash, key, m_context);
    }
    void onSendHttpStream(ZVHttpReq*, const std::string&, const std::string&) override {}

private:
    ZVHttpStreamOutContext m_context;
};

// Our local server with a "/stream" route over the file.
struct OurServer {
    OurServer(uint32_t pieceSize, unsigned long writeSize, uint64_t readAhead, bool pooled, bool spans)
        : disk(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>())),
          services(makeServices(pieceSize, readAhead, pooled, spans, *disk))
    {
        boost::shared_ptr<ZVHttpStreamServices> streams(services);
        server.reset(new ZVBenchLocalServer(
            [streams, writeSize](ZVHttpServer& s, ZVNetCore& c) {
                s.setWriteSize(writeSize);
                s.addHandler([streams, &c](boost::shared_ptr<ZVHttpReq>& req) {
                    req->startStream(c, streams, ZVHttpTransferStream::ZV_STREAM_FILE, "", "");
                    return true;
                });
            },
            services));
    }
    ~OurServer()
    {
        // The streams cancel their reads on the disk core as they go.
        server.reset();
        disk->stopPolling();
    }
    std::string url() const { return server->url("/stream?torrentId=" + std::string(40, 'A')); }

    static boost::shared_ptr<Services> makeServices(uint32_t pieceSize, uint64_t readAhead, bool pooled, bool spans,
                                                    ZVNetCore& d)
    {
        ZVHttpStreamOutContext context;
        context.streams = &transferOf;
        context.readAheadBytes = readAhead;
        // The stream's torrent is a token, not a transfer: nothing to tell.
        context.packageOpened = &tellNobody;
        const int fd = data().fd;
        context.pieces = [fd, pieceSize, &d, pooled, spans](ZVTorrent*, ZVStreamEncrypter*) {
            return boost::shared_ptr<ZVMediaPieceSource>(
                new FilePieces(fd, fileSize(), pieceSize, d, pooled, spans));
        };
        return boost::make_shared<Services>(context);
    }

    boost::scoped_ptr<ZVNetCore> disk;
    boost::shared_ptr<Services> services;
    boost::scoped_ptr<ZVBenchLocalServer> server;
};

// nginx serving the same file, sendfile on.
struct Nginx : ZVBenchNginx {
    Nginx()
        : ZVBenchNginx("", "  sendfile on;\n  tcp_nopush on;\n",
                       "    location / { root " + (data().dir / "www").string() + "; }\n")
    {
    }
    std::string url() const { return ZVBenchNginx::url("/data.bin"); }
};

// Fetches the whole file or all of it in 1 MiB ranges; the bytes received.
uint64_t fetch(const std::string& url, bool ranges)
{
    if (!ranges) {
        const std::string out = ZVBenchChild::outputOf("curl -s -o /dev/null -w '%{size_download}' '" + url + "'");
        return std::strtoull(out.c_str(), nullptr, 10);
    }
    const std::string config = (data().dir / "ranges.curl").string();
    {
        std::ofstream c(config.c_str());
        for (uint64_t at = 0; at < fileSize(); at += MiB) {
            if (at > 0)
                c << "next\n";
            c << "url = \"" << url << "\"\noutput = \"/dev/null\"\nrange = \"" << at << "-" << (at + MiB - 1)
              << "\"\nwrite-out = \"%{size_download}\\n\"\nsilent\n";
        }
    }
    const std::string out = ZVBenchChild::outputOf("curl -K '" + config + "'");
    uint64_t total = 0;
    const char* p = out.c_str();
    char* end = nullptr;
    for (uint64_t v = std::strtoull(p, &end, 10); end != p; v = std::strtoull(p, &end, 10)) {
        total += v;
        p = end;
    }
    return total;
}

struct Result {
    double mbps = 0, cpu = 0;
};
std::map<std::string, Result>& results()
{
    static std::map<std::string, Result> r;
    return r;
}

void measure(benchmark::State& state, const std::string& name, const std::string& url,
             const std::function<double()>& cpu, bool ranges)
{
    double seconds = 0, used = 0;
    uint64_t bytes = 0;
    const long faults = selfFaults();
    for (auto _ : state) {
        const double c0 = cpu();
        const double t0 = now();
        const uint64_t got = fetch(url, ranges);
        const double t = now() - t0;
        used += cpu() - c0;
        seconds += t;
        state.SetIterationTime(t);
        if (got != fileSize()) {
            state.SkipWithError("short answer");
            return;
        }
        bytes += got;
    }
    const double n = static_cast<double>(state.iterations());
    Result r;
    r.mbps = bytes / 1e6 / seconds;
    r.cpu = used / n;
    results()[name] = r;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["MB/s"] = r.mbps;
    state.counters["server_cpu_s"] = r.cpu;
    // Ours only: nginx is another process.
    state.counters["our_faults"] = static_cast<double>(selfFaults() - faults) / n;
}

void BM_OurStream(benchmark::State& state)
{
    ZVLog_logLevels(true, false, false, false);
    const uint32_t piece = static_cast<uint32_t>(state.range(0)) * 1024;
    const bool ranges = state.range(1) != 0;
    // 0: the server's own write size; else that many bytes per write (8 KiB:
    // one copied I/O buffer per write, the transport's plain form).
    const unsigned long writeSize =
        state.range(2) != 0 ? static_cast<unsigned long>(state.range(2)) : ZVHttpServer::WRITE_SIZE;
    // The read-ahead in KiB; 0: the next read waits until the queue is
    // empty (no overlap).
    const uint64_t readAhead = static_cast<uint64_t>(state.range(3)) * 1024;
    // 0: reads as the storage makes them; 1 ("fresh"): a piece per read
    // into a new heap buffer each, the form before; 2 ("piecewise"): a
    // piece per read into the reused buffers.
    const int form = static_cast<int>(state.range(4));
    OurServer server(piece, writeSize, readAhead, form != 1, form == 0);
    measure(state,
            std::string(ranges ? "ranges" : "whole") + "/" + std::to_string(piece / 1024) + "KiB" +
                (state.range(2) != 0 ? "/w" + std::to_string(writeSize / 1024) + "KiB" : "") +
                (readAhead == 0 ? "/serial" : "/ahead" + std::to_string(readAhead / 1024) + "KiB") +
                (form == 1 ? "/fresh" : form == 2 ? "/piecewise" : ""),
            server.url(), [] { return selfCpu(); }, ranges);
}

void BM_Nginx(benchmark::State& state)
{
    const bool ranges = state.range(0) != 0;
    Nginx nginx;
    const pid_t pid = static_cast<pid_t>(std::stoi(nginx.pid()));
    measure(state, std::string(ranges ? "ranges" : "whole") + "/nginx", nginx.url(),
            [pid] { return processCpu(pid); }, ranges);
}

BENCHMARK(BM_Nginx)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurStream)
    ->ArgsProduct({{256, 4096}, {0, 1}, {0}, {0, 1024, 4096}, {0}})
    ->ArgsProduct({{256, 4096}, {0, 1}, {0}, {1024, 4096}, {1}})
    ->ArgsProduct({{256}, {0, 1}, {0}, {1024}, {2}})
    ->Args({256, 0, 8192, 0, 0})
    ->Args({4096, 0, 8192, 0, 0})
    ->Args({256, 1, 8192, 0, 0})
    ->Args({4096, 1, 8192, 0, 0})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    const int errors = zvRunBenchmarks();
    benchmark::Shutdown();
    std::map<std::string, Result>& r = results();
    for (const char* mode : {"whole", "ranges"}) {
        const std::map<std::string, Result>::const_iterator base = r.find(std::string(mode) + "/nginx");
        if (base == r.end())
            continue;
        for (const char* piece : {"256KiB/ahead4096KiB", "4096KiB/ahead4096KiB", "256KiB/ahead1024KiB",
                                  "4096KiB/ahead1024KiB", "256KiB/ahead4096KiB/fresh",
                                  "4096KiB/ahead4096KiB/fresh", "256KiB/ahead1024KiB/fresh",
                                  "4096KiB/ahead1024KiB/fresh", "256KiB/ahead1024KiB/piecewise", "256KiB/serial", "4096KiB/serial",
                                  "256KiB/w8KiB/serial", "4096KiB/w8KiB/serial"}) {
            const std::map<std::string, Result>::const_iterator ours = r.find(std::string(mode) + "/" + piece);
            if (ours == r.end())
                continue;
            std::printf("%-6s %-28s: %.2fx nginx's MB/s (%.0f vs %.0f), %.2fx its CPU seconds (%.3f vs %.3f)\n", mode,
                        piece, ours->second.mbps / base->second.mbps, ours->second.mbps, base->second.mbps,
                        base->second.cpu > 0 ? ours->second.cpu / base->second.cpu : 0.0, ours->second.cpu,
                        base->second.cpu);
        }
    }
    return errors == 0 ? 0 : 1;
}

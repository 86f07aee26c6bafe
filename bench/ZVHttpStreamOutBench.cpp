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
// own, as the storage's disk threads do; both servers read from the page
// cache, which the first run warms. The ranges are requests one after the
// other on a kept connection, as a player makes them, for both servers.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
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

#include "ZVBuf.h"
#include "ZVHttpReq.h"
#include "ZVHttpServer.h"
#include "ZVHttpServerListener.h"
#include "ZVHttpStreamOut.h"
#include "ZVHttpStreamServices.h"
#include "ZVLog.h"
#include "ZVMediaPieceSource.h"
#include "ZVNetCore.h"
#include "ZVRtmpTorrentAccess.h"
#include "ZVSnifferServer.h"
#include "ZVTorrentHash.h"

namespace {

const uint64_t MiB = 1024 * 1024;

uint64_t fileSize()
{
    return getenv("ZV_BENCH_SMALL") ? 16 * MiB : 1024 * MiB;
}

std::string run(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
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
        run("cat '" + path + "' > /dev/null");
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
    FilePieces(int fd, uint64_t length, uint32_t pieceSize, ZVNetCore& disk)
        : m_fd(fd), m_length(length), m_piece(pieceSize), m_disk(disk)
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
        m_disk.schedImmediate(
            [fd, offset, length, done] {
                boost::shared_ptr<ZVBuf> buf(new ZVBuf(length, ZVBuf::SET_LENGTH));
                const ssize_t n = pread(fd, buf->data, length, static_cast<off_t>(offset));
                if (n != static_cast<ssize_t>(length))
                    done(ZV_ERR_IO_ERROR, boost::shared_ptr<ZVBuf>());
                else
                    done(ZV_OK, buf);
            },
            tag);
    }
    void cancelReads(void* tag) override { m_disk.unschedule(tag, false); }

private:
    int m_fd;
    uint64_t m_length;
    uint32_t m_piece;
    ZVNetCore& m_disk;
};

class Access : public ZVRtmpTorrentAccess {
public:
    int64_t getLastPlayTime(ZVTorrent*) override { return 0; }
    ZVResult addConn(ZVTorrent*, boost::shared_ptr<ZVRtmpConn>&) override { return ZV_FAILURE; }
    bool encryptsOnDisk(ZVTorrent*) override { return false; }
    std::vector<char> getEncStart(ZVTorrent*) override { return std::vector<char>(16); }
    ZVResult checkKey(ZVTorrent*, ZVStreamEncrypter*) override { return ZV_OK; }
    uint64_t getTotalSize(ZVTorrent*) override { return fileSize(); }
    ZVStorageManager* getStorageManager(ZVTorrent*) override { return nullptr; }
    boost::shared_ptr<ZVRtmpMediaManager> createMediaManager(const std::string&, ZVNetCore&, ZVTorrent*,
                                                             ZVStreamEncrypter*, const ZVRtmpLiveStart&,
                                                             const boost::shared_ptr<ZVRtmpMediaManagerListener>&)
        override
    {
        return boost::shared_ptr<ZVRtmpMediaManager>();
    }
};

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
    OurServer(uint32_t pieceSize, unsigned long writeSize, uint64_t readAhead)
        : core(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>())),
          disk(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>()))
    {
        ZVHttpStreamOutContext context;
        context.access = boost::make_shared<Access>();
        context.readAheadBytes = readAhead;
        ZVNetCore& d = *disk;
        const int fd = data().fd;
        context.pieces = [fd, pieceSize, &d](ZVTorrent*, ZVStreamEncrypter*) {
            return boost::shared_ptr<ZVMediaPieceSource>(new FilePieces(fd, fileSize(), pieceSize, d));
        };
        services = boost::make_shared<Services>(context);
        core->schedBlock(
            [this, writeSize] {
                sniffer.reset(new ZVSnifferServer(
                    *core, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)));
                boost::shared_ptr<ZVHttpServerListener> owner(services);
                server.reset(new ZVHttpServer(*core, owner, sniffer.get()));
                server->setWriteSize(writeSize);
                boost::shared_ptr<ZVHttpStreamServices> streams(services);
                ZVNetCore& c = *core;
                server->addHandler([streams, &c](boost::shared_ptr<ZVHttpReq>& req) {
                    req->startStream(c, streams, ZVHttpTransferStream::ZV_STREAM_FILE, "", "");
                    return true;
                });
                port = sniffer->getPort();
            },
            true);
    }
    ~OurServer()
    {
        core->schedBlock(
            [this] {
                server.reset();
                sniffer.reset();
            },
            true);
        core->schedBlock([] {}, true);
        core->stopPolling();
        disk->stopPolling();
    }
    std::string url() const
    {
        return "http://127.0.0.1:" + std::to_string(port) + "/stream?torrentId=" + std::string(40, 'A');
    }

    boost::scoped_ptr<ZVNetCore> core;
    boost::scoped_ptr<ZVNetCore> disk;
    boost::shared_ptr<Services> services;
    boost::scoped_ptr<ZVSnifferServer> sniffer;
    boost::scoped_ptr<ZVHttpServer> server;
    unsigned short port = 0;
};

unsigned short freePort()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
}

// nginx in the foreground, one process, sendfile on.
struct Nginx {
    Nginx() : pid(-1)
    {
        const std::string d = data().dir.string();
        for (int attempt = 0; attempt < 5 && pid < 0; ++attempt) {
            port = freePort();
            std::ofstream conf((d + "/nginx.conf").c_str());
            conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << d << "/nginx.pid;\n"
                 << "error_log " << d << "/error.log warn;\nevents { worker_connections 256; }\n"
                 << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
                 << "  client_body_temp_path " << d << "/body; proxy_temp_path " << d << "/proxy;\n"
                 << "  fastcgi_temp_path " << d << "/fastcgi; uwsgi_temp_path " << d << "/uwsgi;\n"
                 << "  scgi_temp_path " << d << "/scgi;\n"
                 << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << d << "/www;\n"
                 << "    location / { }\n  }\n}\n";
            conf.close();
            const pid_t child = fork();
            if (child == 0) {
                execlp("nginx", "nginx", "-q", "-p", d.c_str(), "-c", (d + "/nginx.conf").c_str(), (char*)nullptr);
                _exit(127);
            }
            for (int i = 0; i < 400; ++i) {
                if (waitpid(child, nullptr, WNOHANG) == child)
                    break;  // it could not start or bind: try another port
                boost::asio::io_context io;
                boost::asio::ip::tcp::socket s(io);
                boost::system::error_code ec;
                s.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
                if (!ec) {
                    pid = child;
                    break;
                }
                usleep(5000);
            }
        }
    }
    ~Nginx()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/data.bin"; }
    pid_t pid;
    unsigned short port = 0;
};

// Fetches the whole file or all of it in 1 MiB ranges; the bytes received.
uint64_t fetch(const std::string& url, bool ranges)
{
    if (!ranges) {
        const std::string out = run("curl -s -o /dev/null -w '%{size_download}' '" + url + "'");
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
    const std::string out = run("curl -K '" + config + "'");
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
    OurServer server(piece, writeSize, readAhead);
    measure(state,
            std::string(ranges ? "ranges" : "whole") + "/" + std::to_string(piece / 1024) + "KiB" +
                (state.range(2) != 0 ? "/w" + std::to_string(writeSize / 1024) + "KiB" : "") +
                (readAhead == 0 ? "/serial" : "/ahead" + std::to_string(readAhead / 1024) + "KiB"),
            server.url(), [] { return selfCpu(); }, ranges);
}

void BM_Nginx(benchmark::State& state)
{
    const bool ranges = state.range(0) != 0;
    Nginx nginx;
    if (nginx.pid < 0) {
        state.SkipWithError("nginx did not start");
        return;
    }
    const pid_t pid = nginx.pid;
    measure(state, std::string(ranges ? "ranges" : "whole") + "/nginx", nginx.url(),
            [pid] { return processCpu(pid); }, ranges);
}

BENCHMARK(BM_Nginx)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurStream)
    ->ArgsProduct({{256, 4096}, {0, 1}, {0}, {0, 1024, 4096}})
    ->Args({256, 0, 8192, 0})
    ->Args({4096, 0, 8192, 0})
    ->Args({256, 1, 8192, 0})
    ->Args({4096, 1, 8192, 0})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::map<std::string, Result>& r = results();
    for (const char* mode : {"whole", "ranges"}) {
        const std::map<std::string, Result>::const_iterator base = r.find(std::string(mode) + "/nginx");
        if (base == r.end())
            continue;
        for (const char* piece : {"256KiB/ahead4096KiB", "4096KiB/ahead4096KiB", "256KiB/ahead1024KiB",
                                  "4096KiB/ahead1024KiB", "256KiB/serial", "4096KiB/serial",
                                  "256KiB/w8KiB/serial", "4096KiB/w8KiB/serial"}) {
            const std::map<std::string, Result>::const_iterator ours = r.find(std::string(mode) + "/" + piece);
            if (ours == r.end())
                continue;
            std::printf("%-6s %-22s: %.2fx nginx's MB/s (%.0f vs %.0f), %.2fx its CPU seconds (%.3f vs %.3f)\n", mode,
                        piece, ours->second.mbps / base->second.mbps, ours->second.mbps, base->second.mbps,
                        base->second.cpu > 0 ? ours->second.cpu / base->second.cpu : 0.0, ours->second.cpu,
                        base->second.cpu);
        }
    }
    return 0;
}

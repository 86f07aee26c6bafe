// Announces per second with 1,000 under way at once, UDP against the
// scripted python3 tracker and HTTP against opentracker, each beside a
// python3 asyncio client (tests/data/trackers/announce_blaster.py) doing the
// same against the same tracker in the same run: the counter "ratio" is ours
// over the reference's. Afterwards the process must hold exactly the
// descriptors it held before. Also reply parsing per second, beside the
// bencode parser alone on the same body. ZV_BENCH_SMALL=1 runs 1 s with 50
// under way.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "ZVAnnounceRequest.h"
#include "ZVBenchChild.h"
#include "ZVBenchData.h"
#include "ZVBencode.h"
#include "ZVByteRange.h"
#include "ZVConnQueue.h"
#include "ZVHttpTrackerConn.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVTrackerConnListener.h"
#include "ZVTrackerResponse.h"
#include "ZVUdpTrackerConn.h"

// Measures how many tracker announces the engine completes per second and how quickly it parses
// replies. For the announce runs a tracker is started as a child process, and a Driver keeps a
// fixed number of connections busy on one net core, each finished one making room for the next.
// The reference client then runs alone against the same tracker, and report() compares the rates
// and the open descriptors. Connections start and end on the core thread, while the benchmark
// thread waits on a condition variable. The parsing runs need no network and work on reply bodies
// built in memory.
extern char** environ;

namespace ZV_UNIT_ID {

namespace {

// An unset or empty variable, or a value beginning with 0, means the full run.
bool small()
{
    const char* s = std::getenv("ZV_BENCH_SMALL");
    return s && *s && *s != '0';
}
double seconds() { return small() ? 1.0 : 10.0; }
unsigned inFlight() { return small() ? 50 : 1000; }

std::string dataDir()
{
    return zvBenchDataDir("trackers");
}

// The count includes the entries for . and .. and the descriptor opendir itself uses. These are
// the same in each call, so they cancel when two counts are compared.
unsigned openDescriptors()
{
    unsigned n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

// The reference client's rate against the same tracker.
double referenceRate(const std::string& mode, const std::string& target)
{
    ZVBenchChild c({"/usr/bin/python3", dataDir() + "/announce_blaster.py", mode, target, std::to_string(seconds()),
             std::to_string(inFlight())});
    // The wait is the run time plus a minute for starting and finishing: 70000 for a 10 second
    // run.
    const std::string line = c.readLine(static_cast<int>(seconds() * 1000) + 60000);
    // A line such as RATE 5123.4 gives 5123.4. Anything else gives 0, which report() turns into a
    // ratio of 0.
    return line.compare(0, 5, "RATE ") == 0 ? std::atof(line.c_str() + 5) : 0.0;
}

// Bytes 00, 01, 02 and so on. The whitelist written for opentracker spells out the same hash in
// hex, so the two must change together.
ZVTorrentHash benchHash()
{
    unsigned char b[ZVTorrentHash::SIZE];
    for (unsigned i = 0; i < ZVTorrentHash::SIZE; ++i)
        b[i] = static_cast<unsigned char>(i);
    return ZVTorrentHash(b);
}

// Keeps `slots` announces under way on one core: each one that ends is
// released later and replaced at once, until the time is up.
class Driver {
public:
    // Makes a connection that reports to the given listener. The Driver takes ownership of the raw
    // pointer returned.
    typedef boost::function<ZVTrackerConn*(const boost::shared_ptr<ZVTrackerConnListener>&)> Factory;

    // Ties a connection's events to its slot number. Several events may come from one exchange;
    // ended() counts the first and drops the rest. Learning the IP address does not end an
    // announce, so that event is ignored.
    class Slot : public ZVTrackerConnListener {
    public:
        Slot(Driver& d, unsigned i) : m_d(d), m_i(i) {}
        void onResponse(const boost::shared_ptr<ZVTrackerResponse>& r, const boost::posix_time::time_duration&) override
        {
            // A missing reply and one in which the tracker reports failure both count as failed.
            m_d.ended(m_i, r && r->success);
        }
        void onError() override { m_d.ended(m_i, false); }
        void onConnectFailure() override { m_d.ended(m_i, false); }
        void onIpDiscovered(unsigned int) override {}
        void onClose() override { m_d.ended(m_i, false); }
        void onProxyHttpError(unsigned int, ZVResult) override { m_d.ended(m_i, false); }

    private:
        Driver& m_d;
        unsigned m_i;
    };

    // m_conns gets its full size here and does not grow, so slot numbers remain valid indexes. The
    // slots refer back to this Driver, which must therefore outlive their use.
    Driver(ZVNetCore& core, const Factory& f, unsigned slots) : m_core(core), m_factory(f), m_conns(slots)
    {
        for (unsigned i = 0; i < slots; ++i)
            m_slots.push_back(boost::make_shared<Slot>(*this, i));
    }

    // Runs on the core thread until the end time, then releases everything.
    void run(double secs, uint64_t* ok, uint64_t* failed)
    {
        // Set before the first start, because ended() compares against it on the core thread.
        m_end = std::chrono::steady_clock::now() + std::chrono::microseconds(static_cast<int64_t>(secs * 1e6));
        m_core.schedBlock([this] {
            for (unsigned i = 0; i < m_conns.size(); ++i)
                start(i);
        }, true);
        {
            // A datagram lost on a loaded machine leaves its announce waiting
            // for ever, as the owners' time-out would end it.
            const boost::system_time until = boost::get_system_time() +
                                             boost::posix_time::microseconds(static_cast<int64_t>(secs * 1e6)) +
                                             boost::posix_time::seconds(10);
            // Waits until every slot has finished its last announce, at most 10 seconds beyond the
            // run time: 20 seconds after the start of a 10 second run.
            boost::mutex::scoped_lock lock(m_mutex);
            while (m_live > 0)
                if (!m_cond.timed_wait(lock, until))
                    break;
        }
        // Whatever is still open after the wait counts as failed, and is released on the core
        // thread, where connections are used.
        m_core.schedBlock([this] {
            for (boost::shared_ptr<ZVTrackerConn>& c : m_conns)
                if (c) {
                    ++m_failed;
                    c.reset();
                }
        }, false);
        // Removes what is still scheduled under this Driver, so that no queued start() runs once
        // it is destroyed.
        m_core.unschedule(this, false);
        *ok = m_ok;
        *failed = m_failed;
    }

    // Ends the announce in slot i and, while time remains, arranges the next. Runs on the core
    // thread, often from inside a callback of the very connection that is ending.
    void ended(unsigned i, bool success)
    {
        if (!m_conns[i])
            return;   // the second event of an ending exchange
        if (success)
            ++m_ok;
        else
            ++m_failed;
        // The connection may still be on the call stack, so its destruction is put off. Clearing
        // the slot at once is what makes a second event recognisable.
        m_core.deleteLater(m_conns[i], this);
        m_conns[i].reset();
        if (std::chrono::steady_clock::now() < m_end) {
            // Scheduled, not called directly: if sendRequest kept failing at once, start() and
            // ended() would otherwise call each other ever deeper.
            m_core.schedImmediate([this, i] { start(i); }, this);
            return;
        }
        boost::mutex::scoped_lock lock(m_mutex);
        // Reached once per slot, because a slot that ends after the end time is not started again.
        // The last of 1000 slots takes the count to 0 and wakes run().
        if (--m_live == 0)
            m_cond.notify_all();
    }

private:
    void start(unsigned i)
    {
        if (i >= m_conns.size())
            return;
        {
            boost::mutex::scoped_lock lock(m_mutex);
            // m_live counts slots, not announces, so only the first start of a slot adds to it.
            // Restarts leave it alone, which matches the single decrement in ended().
            if (!m_started[i]) {
                m_started[i] = true;
                ++m_live;
            }
        }
        ZVAnnounceRequest r;
        // Gives each slot its own port, 20000 to 20999 in the full run.
        r.port = static_cast<uint16_t>(20000 + i);
        r.left = 0;
        // The slot is filled before the request is sent, because ended() ignores an empty slot and
        // would miss a failure reported during sendRequest.
        m_conns[i].reset(m_factory(m_slots[i]));
        if (m_conns[i]->sendRequest(r) != ZV_OK)
            ended(i, false);
    }

    ZVNetCore& m_core;
    Factory m_factory;
    std::vector<boost::shared_ptr<ZVTrackerConn> > m_conns;
    std::vector<boost::shared_ptr<Slot> > m_slots;
    std::map<unsigned, bool> m_started;
    std::chrono::steady_clock::time_point m_end;
    uint64_t m_ok = 0, m_failed = 0;
    unsigned m_live = 0;
    boost::mutex m_mutex;
    boost::condition_variable m_cond;
};

// 1,000 announces under way need a descriptor each, plus the tracker's side.
void raiseFileLimit()
{
    rlimit l;
    if (getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < 8192) {
        // Raises only the soft limit, up to the hard limit at most: with a hard limit of 4096 the
        // result is 4096. Child processes inherit it, so this comes before the tracker is started.
        l.rlim_cur = l.rlim_max < 8192 ? l.rlim_max : 8192;
        setrlimit(RLIMIT_NOFILE, &l);
    }
}

// before must be taken once the tracker runs, and this called after the Driver and core are gone.
// Then the descriptors for the tracker child are in both counts, and a difference comes from the
// announces.
void report(benchmark::State& state, uint64_t ok, uint64_t failed, double ref, unsigned before)
{
    const double ours = ok / seconds();
    state.counters["announces_per_s"] = ours;
    state.counters["reference_per_s"] = ref;
    state.counters["ratio"] = ref > 0 ? ours / ref : 0;
    state.counters["failed"] = static_cast<double>(failed);
    const unsigned after = openDescriptors();
    // Converted to double first, so that fewer descriptors than before give a negative number
    // instead of an unsigned wraparound.
    state.counters["fd_delta"] = static_cast<double>(after) - before;
    if (after != before)
        state.SkipWithError(("descriptors: " + std::to_string(before) + " before, " + std::to_string(after) +
                             " after").c_str());
    else if (ok == 0)
        state.SkipWithError("no announce succeeded");
}

void BM_UdpAnnounces(benchmark::State& state)
{
    raiseFileLimit();
    ZVLog_logLevels(true, false, false, false);
    for (auto _ : state) {
        // A step with one echoing version 1 reply, repeated for every request.
        const std::string reply = "5544505201" "00000000" "00000708" "00000001" "00000001" "00000000" "00000000";
        ZVBenchChild tracker({"/usr/bin/python3", dataDir() + "/udp_tracker.py",
                       "[{\"replies\": [\"" + reply + "\"]}]", "quiet"});
        const std::string line = tracker.readLine(30000);
        const uint16_t port = static_cast<uint16_t>(std::atoi(line.c_str() + 5));
        if (line.compare(0, 5, "PORT ") != 0 || port == 0) {
            state.SkipWithError("the UDP tracker did not start");
            return;
        }
        // Taken after the tracker has started, so its descriptors are part of the baseline.
        const unsigned before = openDescriptors();
        uint64_t ok = 0, failed = 0;
        {
            // Declared before the Driver, so it is destroyed after it. The inner scope closes both
            // before descriptors are counted again.
            boost::scoped_ptr<ZVNetCore> core(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>()));
            ZVNetCore& c = *core;
            const std::vector<char> peer(20, 'p');
            Driver d(c, [&](const boost::shared_ptr<ZVTrackerConnListener>& l) -> ZVTrackerConn* {
                return new ZVUdpTrackerConn(c, "udp://127.0.0.1/announce", port, benchHash(), peer, l);
            }, inFlight());
            d.run(seconds(), &ok, &failed);
        }
        // Runs after the engine's announces have ended, so the two clients do not compete for the
        // tracker.
        const double ref = referenceRate("udp", std::to_string(port));
        report(state, ok, failed, ref, before);
    }
}

void BM_HttpAnnounces(benchmark::State& state)
{
    raiseFileLimit();
    ZVLog_logLevels(true, false, false, false);
    for (auto _ : state) {
        char dir[] = "/tmp/zvbenchotXXXXXX";
        if (!mkdtemp(dir)) {
            state.SkipWithError("no temporary directory");
            return;
        }
        // mkdtemp creates the directory for its owner alone. The wider modes here and on the
        // whitelist let a tracker running under another user read them.
        chmod(dir, 0755);
        {
            std::ofstream(std::string(dir) + "/whitelist.txt") << "000102030405060708090a0b0c0d0e0f10111213\n";
        }
        chmod((std::string(dir) + "/whitelist.txt").c_str(), 0644);
        uint16_t port = 0;
        {
            // Binding to port 0 makes the system choose a free port. The acceptor closes at the
            // end of this scope, which frees the number for opentracker.
            boost::asio::io_context io;
            boost::asio::ip::tcp::acceptor a(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
            port = a.local_endpoint().port();
        }
        {
            ZVBenchChild tracker({"opentracker", "-i", "127.0.0.1", "-p", std::to_string(port), "-P", std::to_string(port),
                           "-d", dir, "-w", "/whitelist.txt"});
            bool up = false;
            // Tries to connect until the tracker listens, with 10 ms between attempts, so about 10
            // seconds in all. Each attempt uses a new socket, as the earlier one has failed.
            for (int i = 0; i < 1000 && !up; ++i) {
                boost::asio::io_context io;
                boost::asio::ip::tcp::socket s(io);
                boost::system::error_code ec;
                s.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
                up = !ec;
                if (!up)
                    usleep(10000);
            }
            if (!up) {
                state.SkipWithError("opentracker did not start");
                return;
            }
            const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/announce";
            const unsigned before = openDescriptors();
            uint64_t ok = 0, failed = 0;
            {
                // Declared before the core that is given its address, so that it outlives the
                // core.
                ZVConnQueue queue;
                boost::scoped_ptr<ZVNetCore> core(ZVNetCore::create(&queue, boost::shared_ptr<ZVNetCoreListener>()));
                ZVNetCore& c = *core;
                const std::vector<char> peer(20, 'h');
                Driver d(c, [&](const boost::shared_ptr<ZVTrackerConnListener>& l) -> ZVTrackerConn* {
                    return new ZVHttpTrackerConn(c, url, benchHash(), peer, false, l);
                }, inFlight());
                d.run(seconds(), &ok, &failed);
            }
            const double ref = referenceRate("http", url);
            report(state, ok, failed, ref, before);
        }
        // Comes after the scope holding the tracker, so the directory is removed only when that
        // object is gone.
        std::system(("rm -rf '" + std::string(dir) + "'").c_str());
    }
}

std::string httpReply(unsigned peers)
{
    std::string compact;
    for (unsigned i = 0; i < peers; ++i) {
        const unsigned char p[6] = {10, 0, static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i), 0x1a,
                                    0xe1};
        compact.append(reinterpret_cast<const char*>(p), 6);
    }
    return "d8:completei10e10:downloadedi3e10:incompletei40e8:intervali1800e12:min intervali900e5:peers" +
           std::to_string(compact.size()) + ":" + compact + "e";
}

void BM_ParseHttpReply(benchmark::State& state)
{
    ZVLog_logLevels(true, false, false, false);
    const std::string body = httpReply(static_cast<unsigned>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(ZVTrackerResponse::createFromTcp(ZVByteRange(body)));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}

// The bencode tree alone for the same body: the reply reader's own share is
// the difference.
void BM_ParseHttpReplyBencodeOnly(benchmark::State& state)
{
    const std::string body = httpReply(static_cast<unsigned>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(ZVBencode_parseElem(ZVByteRange(body), nullptr));
    state.SetItemsProcessed(state.iterations());
}

// Times the parser on a reply held in memory: 5 leading bytes, 20 zero bytes, a 4 byte count and 8
// bytes per entry. With 50 entries that makes 429 bytes.
void BM_ParseUdpReply(benchmark::State& state)
{
    ZVLog_logLevels(true, false, false, false);
    std::string d = std::string("UDPR\x01", 5) + std::string(20, '\0');
    const unsigned n = static_cast<unsigned>(state.range(0));
    // The count goes in high byte first, so 50 becomes 00 00 00 32 in hex. Starting from a
    // std::string makes each + append a character instead of adding integers.
    d += std::string(1, static_cast<char>(n >> 24)) + static_cast<char>(n >> 16) + static_cast<char>(n >> 8) +
         static_cast<char>(n);
    for (unsigned i = 0; i < n; ++i) {
        const unsigned char t[8] = {7, 0, 10, 0, static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i),
                                    0x1a, 0xe1};
        d.append(reinterpret_cast<const char*>(t), 8);
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(ZVTrackerResponse::createFromUdp(d.data(), static_cast<unsigned>(d.size())));
    state.SetItemsProcessed(state.iterations());
}

} // namespace

// One iteration is already a complete timed run. Real time is used because the work happens on the
// core thread and in other processes while this thread mostly waits.
BENCHMARK(BM_UdpAnnounces)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_HttpAnnounces)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
// The argument is the number of peers in the reply. Both HTTP benchmarks need the same values for
// their results to be compared.
BENCHMARK(BM_ParseHttpReply)->Arg(1)->Arg(50);
BENCHMARK(BM_ParseHttpReplyBencodeOnly)->Arg(1)->Arg(50);
BENCHMARK(BM_ParseUdpReply)->Arg(1)->Arg(50);

} // namespace ZV_UNIT_ID

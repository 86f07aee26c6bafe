// zelvo-peer: the engine run headless on 127.0.0.1, for interop tests and
// loopback benchmarks against other BitTorrent clients. Not a product
// feature: it takes its few settings from the command line and the
// environment and reports on standard output.
//
//   zelvo-peer seed PACKAGE_OR_TORRENT DIR PORT
//       checks DIR against the package or .torrent, then serves it on the
//       first free TCP port from PORT (announcing to the file's tracker)
//       until SIGTERM or SIGINT; exit 1 when DIR does not hold it whole.
//       SIGUSR1 makes it announce at once (a leecher that never dials
//       loopback peers, transmission, is found so).
//   zelvo-peer get PACKAGE_OR_TORRENT DIR PORT
//       downloads into DIR from the peers the file's tracker names, listening
//       on the first free TCP port from PORT, and exits 0 once every byte is
//       stored (at once when DIR already holds it); exit 1 when the transfer
//       fails to start or a signal ends the run first.
//   zelvo-peer seed|get @LIST DIR PORT
//       the same for every package or .torrent that the file LIST names,
//       one a line, all in one engine and DIR; the lines name the count
//       ("seeding 200 transfers port ...") and the bytes are their sum.
//   zelvo-peer live HASH DIR PORT
//       follows the live stream of HASH (40 hex digits) from its HTTP source
//       ZV_PEER_SOURCE_URL into DIR, its timing as a tracker would give it:
//       ZV_PEER_LIVE_START_MS (the publication of piece 0, ms since the
//       epoch), ZV_PEER_PIECE_MS (500) and ZV_PEER_LIVE_EXPIRY_MS (60000);
//       serves it to the swarm on the first free TCP port from PORT and
//       writes "live <hash> port <port>", until SIGTERM or SIGINT.
//   zelvo-peer package FILE PACKAGE
//       makes an encrypted package of the one file FILE (named as FILE is),
//       announcing to ZV_PEER_TRACKER, locked with ZV_PEER_PASSWORD when
//       set, and writes "package <hash>"; with ZV_PEER_STREAM=1 the package
//       is a live stream's (the one a service hands out for a live viewer).
//
// Standard output gets one line once serving: "seeding <hash> port <port>";
// get writes "getting <hash> port <port> have <bytes>" once it takes links (the
// bytes found stored), "done <hash> <bytes>" when complete, then "received
// peers <bytes> http <bytes> links <n>": the bytes that came from peers and
// from HTTP sources in this run, and the most connections seen at one time
// that had each delivered over 64 KiB.
// Environment:
//   ZV_PEER_LOG=1              engine log at every level on standard output
//   ZV_PEER_BIND=ADDR          the address peers reach the engine on (default
//                              127.0.0.1; a network namespace's own address)
//   ZV_PEER_LOCAL_PORT=N       the local HTTP and RTMP server's port (default
//                              the engine's own)
//   ZV_PEER_UPLOAD_CAP=N       upload cap in bytes per second (0: none)
//   ZV_PEER_LOOPBACK_INTERNET=1  loopback peers fall under the cap
//   ZV_PEER_TRACKER=URL        announce there instead of the file's tracker
//                              (a finished transfer seeds once a tracker answers)
//   ZV_PEER_PASSWORD=TEXT      the password of an encrypted package
//   ZV_PEER_STATE=DIR          the engine's records (fast-resume, log) live in
//                              DIR and stay there, so a run killed and started
//                              again resumes; default a temporary folder
//   ZV_PEER_SOURCE_URL=URL     an HTTP source of the transfer's files
//   ZV_PEER_TARGET_RATE=N      the download rate in bytes per second the HTTP
//                              sources are steered to fill up to
//   ZV_PEER_PROGRESS=1         get writes "have <bytes> links <n>" as stored
//                              bytes grow, n the most delivering connections
//                              at one time so far (as in "received")
//   ZV_PEER_KEEP=1             get goes on seeding once complete, until
//                              SIGTERM or SIGINT
//   ZV_PEER_TIMES=1            seed writes "startup wall <s> core-cpu <s>"
//                              after its "seeding" line: the seconds from the
//                              first transfer's creation until every one
//                              takes links, and the processor time the
//                              engine's core thread has used so far

#include <signal.h>
#include <unistd.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "ZVCore.h"
#include "ZVCoreListener.h"
#include "ZVLog.h"
#include "ZVMetaInfo.h"
#include "ZVPackager.h"
#include "ZVPeerRates.h"
#include "ZVPeerTypeMap.h"
#include "ZVStreamEncrypter.h"
#include "ZVConnMan.h"
#include "ZVNetCore.h"
#include "ZVRuntime.h"
#include "ZVTorrent.h"
#include "ZVTrackerResponse.h"
#include "ZVTransferFigures.h"
#include "ZVUtil.h"

namespace fs = boost::filesystem;

namespace {

// True once the transfer's connection manager runs: a peer that dials a
// transfer before then is dropped (and waits for its retry), so the harness
// names its port only after that.
bool waitTakesLinks(ZVCore& core, unsigned int id, unsigned int timeoutMs)
{
    for (unsigned int waited = 0; waited < timeoutMs; waited += 10) {
        ZVTorrent* torrent = core.lookupTorrent(id);
        bool running = false;
        if (torrent != nullptr)
            torrent->getNetCore()->schedBlock(
                [torrent, &running] { running = torrent->getConnMan() != nullptr && torrent->getConnMan()->isRunning(); },
                true);
        if (running)
            return true;
        usleep(10000);
    }
    return false;
}

// The seconds since `created`, and the processor time of the core thread
// (every transfer lives there), read on that thread itself.
void printStartupTimes(ZVCore& core, unsigned int id, std::chrono::steady_clock::time_point created)
{
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - created).count();
    double cpu = -1;
    ZVTorrent* torrent = core.lookupTorrent(id);
    if (torrent != nullptr)
        torrent->getNetCore()->schedBlock(
            [&cpu] {
                timespec ts = {};
                if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) == 0)
                    cpu = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
            },
            true);
    printf("startup wall %.3f core-cpu %.3f\n", wall, cpu);
}

// The engine's reports the harness waits on; engine threads call in. Each
// transfer by its id; the waits are over every transfer of the run.
class PeerToolListener : public ZVCoreListener {
public:
    void onTorrentStarted(unsigned int id, uint64_t bytesDone) override
    {
        boost::mutex::scoped_lock lock(m_mutex);
        State& s = m_state[id];
        if (!s.started)
            ++m_startedCount;
        s.started = true;
        s.bytesDone = bytesDone;
        m_cond.notify_all();
    }
    void onTrackerConnectFailure(unsigned int) override {}
    void onTrackerError(unsigned int, int code) override
    {
        fprintf(stderr, "zelvo-peer: tracker error %d\n", code);
    }
    void onBytesArrived(unsigned int id, uint64_t amountHave, uint64_t totalSize, const ZVPeerTypeMap*, int) override
    {
        boost::mutex::scoped_lock lock(m_mutex);
        State& s = m_state[id];
        if (amountHave > s.bytesDone) {
            m_sumDone += amountHave - s.bytesDone;
            if (m_progress) {
                printf("have %llu links %u\n", static_cast<unsigned long long>(m_sumDone), m_links.load());
                fflush(stdout);
            }
            s.bytesDone = amountHave;
        }
        if (totalSize != 0 && amountHave >= totalSize && !s.complete) {
            s.complete = true;
            ++m_completeCount;
        }
        m_cond.notify_all();
    }
    void onPeerProgress(unsigned int, unsigned int) override {}
    void onStatusUpdate(unsigned int id, ZVTorrentStatusCode code) override
    {
        boost::mutex::scoped_lock lock(m_mutex);
        // Status codes 3, 6 and 7 end a transfer's initialization.
        const int c = static_cast<int>(code);
        if (c == 3 || c == 6 || c == 7)
            m_failed = true;
        (void)id;
        m_cond.notify_all();
    }
    void onIpUpdate(unsigned int) override {}
    void onProxyHttpError(unsigned int, ZVResult) override {}
    void onDieCommand() override {}
    void onStreamedPackageOpen(unsigned int) override {}
    void onNoSp() override {}
    void onSpTokenRetry(unsigned int) override {}
    void onIdle(bool) override {}

    // The bytes found on disk by the start-up checks of `count` transfers;
    // false when one failed to start (an error status) or they took too long.
    bool waitStarted(unsigned int count, unsigned int timeoutMs, uint64_t* bytesDone)
    {
        boost::mutex::scoped_lock lock(m_mutex);
        const boost::system_time until = boost::get_system_time() + boost::posix_time::milliseconds(timeoutMs);
        while (m_startedCount < count && !m_failed) {
            if (!m_cond.timed_wait(lock, until))
                return false;
        }
        if (m_failed)
            return false;
        uint64_t sum = 0;
        for (const auto& e : m_state)
            sum += e.second.bytesDone;
        m_sumDone = sum;
        *bytesDone = sum;
        return true;
    }

    // Stored bytes once every byte of `total` (over all transfers) is
    // stored, or the bytes so far when stop() came first. `poll` runs about
    // every `pollMs` meanwhile.
    uint64_t waitComplete(unsigned int count, uint64_t total, unsigned int pollMs, const std::function<void()>& poll)
    {
        boost::mutex::scoped_lock lock(m_mutex);
        boost::system_time next = boost::get_system_time() + boost::posix_time::milliseconds(pollMs);
        while (!m_stopped && !m_failed && m_completeCount < count && m_sumDone < total) {
            m_cond.timed_wait(lock, next);
            if (boost::get_system_time() >= next) {
                lock.unlock();
                poll();
                lock.lock();
                next = boost::get_system_time() + boost::posix_time::milliseconds(pollMs);
            }
        }
        return m_completeCount >= count ? total : m_sumDone;
    }

    // The most delivering connections at one time so far, for the progress
    // lines; the main thread counts them.
    void noteLinks(unsigned int links) { m_links = std::max(m_links.load(), links); }

    void setProgress(bool on)
    {
        boost::mutex::scoped_lock lock(m_mutex);
        m_progress = on;
    }

    void stop()
    {
        boost::mutex::scoped_lock lock(m_mutex);
        m_stopped = true;
        m_cond.notify_all();
    }

private:
    struct State {
        bool started = false;
        bool complete = false;
        uint64_t bytesDone = 0;
    };
    boost::mutex m_mutex;
    boost::condition_variable m_cond;
    std::map<unsigned int, State> m_state;
    unsigned int m_startedCount = 0;
    unsigned int m_completeCount = 0;
    uint64_t m_sumDone = 0;
    bool m_stopped = false;
    bool m_progress = false;
    bool m_failed = false;
    std::atomic<unsigned int> m_links{0};
};

int usage()
{
    fprintf(stderr, "usage: zelvo-peer seed|get PACKAGE_OR_TORRENT|@LIST DIR PORT\n"
                    "       zelvo-peer live HASH DIR PORT\n"
                    "       zelvo-peer package FILE PACKAGE\n");
    return 2;
}

unsigned long envNumber(const char* name)
{
    const char* v = getenv(name);
    return v == nullptr ? 0 : strtoul(v, nullptr, 10);
}

std::string envText(const char* name)
{
    const char* v = getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

// Signals end the run in the main thread; every engine thread starts with
// them blocked, so none of them takes a signal meant for the harness.
sigset_t stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

std::string lowerHex(const ZVTorrentHash& hash)
{
    std::string hex = hash.shortHex();
    for (char& c : hex)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return hex;
}

std::vector<char> passwordHash()
{
    const std::string password = envText("ZV_PEER_PASSWORD");
    return password.empty() ? std::vector<char>() : ZVStreamEncrypter_hashPassword(password.c_str());
}

int makePackage(const fs::path& source, const fs::path& packageFile)
{
    ZVPackagerFileList sources(1, source.wstring());
    ZVPackagerFileList inPackage(1, source.filename().wstring());
    ZVPackagerAttributes attributes;
    attributes[ZV_KEYCHECK_ATTRIBUTE].reset(new ZVBuf(ZV_KEYCHECK_PLAINTEXT, ZV_KEYCHECK_SIZE));
    const std::vector<char> hash = passwordHash();
    // The packager enciphers the check in place; it is what a receiver tries
    // a password against, so it travels in the attributes (without it every
    // password would be refused).
    boost::shared_ptr<ZVBuf> passwordCheck(new ZVBuf(ZV_PASSWORDCHECK_PLAINTEXT, ZV_PASSWORDCHECK_SIZE));
    if (!hash.empty())
        attributes[ZV_PASSWORDCHECK_ATTRIBUTE] = passwordCheck;
    // A live stream's package: its records and its start go the live way;
    // its file is never fetched.
    if (envNumber("ZV_PEER_STREAM") != 0)
        attributes["stream"].reset(new ZVBuf("1", 1));
    bool cancel = false;
    const std::string tracker = envText("ZV_PEER_TRACKER");
    const ZVResult r = ZVPackager_packageFileList(
        sources, inPackage, source.filename().wstring(), packageFile.wstring(),
        tracker.empty() ? "http://127.0.0.1:1/announce" : tracker.c_str(), L"", fs::wpath(), attributes,
        attributes[ZV_KEYCHECK_ATTRIBUTE].get(), passwordCheck.get(), hash.empty() ? nullptr : hash.data(), &cancel,
        ZVPackagerProgress(), fs::wpath(), false);
    boost::shared_ptr<ZVMetaInfo> meta;
    if (r != ZV_OK || ZVMetaInfo::createFromFile(packageFile.wstring(), &meta) != ZV_OK) {
        fprintf(stderr, "zelvo-peer: packaging %s: %s\n", source.string().c_str(), ZVResult_name(r));
        return 1;
    }
    printf("package %s\n", lowerHex(meta->m_info.m_infoHash).c_str());
    return 0;
}

// The harness's transfers (one, or each of a list): `get` downloads them,
// otherwise they are seeded.
// Whether the password (its hash; empty: none) opens the package, as the
// client's own check has it: the engine takes any password and would
// store what the wrong key makes of the bytes.
bool passwordOpens(const ZVMetaInfo& mi, const std::vector<char>& hash)
{
    const ZVMetaInfo::Attributes::const_iterator it = mi.m_attributes.find(ZV_PASSWORDCHECK_ATTRIBUTE);
    if (mi.m_version < 3 || !mi.m_encrypter || it == mi.m_attributes.end() || !it->second || it->second->length == 0)
        return hash.empty();
    if (hash.empty())
        mi.m_encrypter->clearPassword();
    else
        mi.m_encrypter->setPasswordHash(hash.data());
    std::vector<char> copy(it->second->data, it->second->data + it->second->length);
    return copy.size() == ZV_PASSWORDCHECK_SIZE &&
           mi.m_encrypter->decrypt(copy.data(), copy.size(), ZV_PASSWORDCHECK_OFFSET) == ZV_OK &&
           memcmp(copy.data(), ZV_PASSWORDCHECK_PLAINTEXT, ZV_PASSWORDCHECK_SIZE) == 0;
}

int runPeer(bool get, const std::vector<fs::path>& files, const fs::path& dir, unsigned long port)
{
    if (port == 0 || port > 65535 || files.empty())
        return usage();
    std::vector<boost::shared_ptr<ZVMetaInfo> > metas;
    uint64_t total = 0;
    for (const fs::path& file : files) {
        boost::shared_ptr<ZVMetaInfo> meta;
        const ZVResult read = ZVMetaInfo::createFromFile(file.wstring(), &meta);
        if (read != ZV_OK) {
            fprintf(stderr, "zelvo-peer: %s: %s\n", file.string().c_str(), ZVResult_name(read));
            return 2;
        }
        if (!passwordOpens(*meta, passwordHash())) {
            fprintf(stderr, "zelvo-peer: %s: %s\n", file.string().c_str(), ZVResult_name(ZV_ERR_PASSWORD));
            return 1;
        }
        total += meta->m_info.m_length;
        metas.push_back(meta);
    }
    if (get) {
        boost::system::error_code ec;
        fs::create_directories(dir, ec);
    }
    // The engine's own records (fast-resume, log) stay out of the served folder.
    const std::string stateDir = envText("ZV_PEER_STATE");
    char tmpl[] = "/tmp/zelvo-peer.XXXXXX";
    if (!stateDir.empty()) {
        boost::system::error_code ec;
        fs::create_directories(stateDir, ec);
    } else if (mkdtemp(tmpl) == nullptr) {
        perror("zelvo-peer: mkdtemp");
        return 1;
    }
    const fs::path dataDir(stateDir.empty() ? std::string(tmpl) : stateDir);
    ZVCore::initApp((dataDir / "log").wstring(), dataDir / "cert");
    const bool verbose = envNumber("ZV_PEER_LOG") != 0;
    ZVLog_logLevels(true, true, verbose, verbose);
    ZVLog_logToStdout(verbose);

    PeerToolListener* listener = new PeerToolListener();
    ZVCoreOptions options;
    const std::string bind = envText("ZV_PEER_BIND");
    options.bindAddress = bind.empty() ? "127.0.0.1" : bind;
    options.loopbackIsInternet = envNumber("ZV_PEER_LOOPBACK_INTERNET") != 0;
    std::unique_ptr<ZVCore> core(ZVCore::create(listener, nullptr, (dataDir / "data").wstring(),
                                                static_cast<uint16_t>(port),
                                                static_cast<uint16_t>(envNumber("ZV_PEER_LOCAL_PORT")), false,
                                                std::vector<char>(), options));
    // One transfer is named by its hash, a list by its count.
    const std::string name =
        files.size() == 1 ? lowerHex(metas[0]->m_info.m_infoHash) : std::to_string(files.size()) + " transfers";
    const unsigned int count = static_cast<unsigned int>(files.size());
    int rc = 1;
    if (!core) {
        fprintf(stderr, "zelvo-peer: the engine did not start\n");
    } else {
        if (const unsigned long cap = envNumber("ZV_PEER_UPLOAD_CAP"))
            core->setMaxUlRate(static_cast<unsigned int>(cap));
        std::vector<unsigned int> ids;
        const std::vector<char> password = passwordHash();
        const std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
        ZVResult r = ZV_OK;
        for (const fs::path& file : files) {
            unsigned int id = 0;
            ZVMetaInfoTorrentArgs args;
            args.packageFile = file;
            args.destDir = dir;
            args.trackerUrl = envText("ZV_PEER_TRACKER");
            args.passwordHash = password.empty() ? nullptr : password.data();
            r = core->createTorrent(args, &id);
            if (r != ZV_OK) {
                fprintf(stderr, "zelvo-peer: %s: %s\n", file.string().c_str(), ZVResult_name(r));
                break;
            }
            ids.push_back(id);
        }
        uint64_t have = 0;
        if (r == ZV_OK) {
            listener->setProgress(get && envNumber("ZV_PEER_PROGRESS") != 0);
            const unsigned long rate = envNumber("ZV_PEER_TARGET_RATE");
            const std::string sourceUrl = envText("ZV_PEER_SOURCE_URL");
            for (unsigned int id : ids) {
                if (rate != 0)
                    core->setTargetRates(id, static_cast<unsigned int>(rate), static_cast<unsigned int>(rate));
                core->startTorrent(id, true, false);
                if (!sourceUrl.empty())
                    core->setSourceUrl(id, sourceUrl);
            }
            // The start-up check hashes every piece on disk: allow for a slow one.
            bool linked = listener->waitStarted(count, 600000, &have);
            for (unsigned int id : ids)
                linked = linked && waitTakesLinks(*core, id, 60000);
            if (!linked) {
                fprintf(stderr, "zelvo-peer: the transfer did not start\n");
            } else if (get) {
                printf("getting %s port %u have %llu\n", name.c_str(), core->getSwarmPort(),
                       static_cast<unsigned long long>(have));
                fflush(stdout);
                // A signal ends the wait from a thread of its own, so the main
                // thread can sleep on the engine's reports.
                std::thread stopper([listener] {
                    const sigset_t set = stopSignals();
                    int sig = 0;
                    sigwait(&set, &sig);
                    listener->stop();
                });
                // The most connections at one time that have delivered data:
                // the count is of socket bytes, so a handshake and bit field
                // stay far below the mark of four blocks.
                // All transfers are read in one trip to the core thread: a
                // wait on it for each of a thousand transfers ten times a
                // second took a tenth of that thread's time from the transfers.
                ZVCore* engine = core.get();
                unsigned int links = 0;
                const auto look = [engine, &ids, &links, listener] {
                    const auto counted = std::make_shared<std::promise<unsigned int>>();
                    std::future<unsigned int> answer = counted->get_future();
                    engine->readTransferFigures(ids, [counted](const ZVTransferFiguresList& figures) {
                        unsigned int delivered = 0;
                        for (const ZVTransferFigures& f : figures)
                            for (const ZVPeerRates::Entry& e : f.peerRates)
                                if (e.bytesReceived > (64u << 10))
                                    ++delivered;
                        counted->set_value(delivered);
                    });
                    // An engine stopping meanwhile drops the read unanswered
                    // (which breaks the promise) or leaves it queued: no count
                    // this time.
                    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
                        return;
                    try {
                        links = std::max(links, answer.get());
                    } catch (const std::future_error&) {
                        return;
                    }
                    listener->noteLinks(links);
                };
                const uint64_t got = have >= total ? total : listener->waitComplete(count, total, 100, look);
                pthread_kill(stopper.native_handle(), SIGHUP);
                stopper.join();
                if (got >= total) {
                    printf("done %s %llu\n", name.c_str(), static_cast<unsigned long long>(total));
                    uint64_t peers = 0, http = 0;
                    for (unsigned int id : ids) {
                        ZVPeerTypeMap stats = core->getRawStats(id);
                        http += stats.httpBytes();
                        peers += stats.total() - stats.httpBytes();
                    }
                    printf("received peers %llu http %llu links %u\n", static_cast<unsigned long long>(peers),
                           static_cast<unsigned long long>(http), links);
                    fflush(stdout);
                    rc = 0;
                    if (envNumber("ZV_PEER_KEEP") != 0) {
                        const sigset_t set = stopSignals();
                        int sig = 0;
                        sigwait(&set, &sig);
                    }
                } else {
                    fprintf(stderr, "zelvo-peer: stopped with %llu of %llu bytes\n",
                            static_cast<unsigned long long>(got), static_cast<unsigned long long>(total));
                }
            } else if (have != total) {
                fprintf(stderr, "zelvo-peer: %s holds %llu bytes, not the whole of %s\n", dir.string().c_str(),
                        static_cast<unsigned long long>(have), name.c_str());
            } else {
                printf("seeding %s port %u\n", name.c_str(), core->getSwarmPort());
                if (envNumber("ZV_PEER_TIMES") != 0)
                    printStartupTimes(*core, ids.front(), created);
                fflush(stdout);
                sigset_t set = stopSignals();
                sigaddset(&set, SIGUSR1);
                int sig = 0;
                while (sigwait(&set, &sig) == 0 && sig == SIGUSR1)
                    for (unsigned int id : ids)
                        core->requestSeeds(id);
                rc = 0;
            }
        }
    }
    core.reset();
    ZVCore::endApp();
    if (stateDir.empty()) {
        boost::system::error_code ec;
        fs::remove_all(dataDir, ec);
    }
    return rc;
}

// One live transfer following its source, until a stop signal.
int runLive(const std::string& hashHex, const fs::path& dir, unsigned long port)
{
    const std::vector<char> bytes = hashHex.size() == 40 ? ZVUtil_hexDecode(hashHex) : std::vector<char>();
    const std::string source = envText("ZV_PEER_SOURCE_URL");
    const long long startMs = static_cast<long long>(envNumber("ZV_PEER_LIVE_START_MS"));
    if (bytes.size() != ZVTorrentHash::SIZE || source.empty() || startMs == 0) {
        fprintf(stderr, "zelvo-peer: live needs a 40-digit hash, ZV_PEER_SOURCE_URL and ZV_PEER_LIVE_START_MS\n");
        return 2;
    }
    const ZVTorrentHash hash(reinterpret_cast<const unsigned char*>(bytes.data()));
    const unsigned long pieceMs = envNumber("ZV_PEER_PIECE_MS") != 0 ? envNumber("ZV_PEER_PIECE_MS") : 500;
    const unsigned long expiryMs =
        envNumber("ZV_PEER_LIVE_EXPIRY_MS") != 0 ? envNumber("ZV_PEER_LIVE_EXPIRY_MS") : 60000;
    boost::system::error_code ec;
    fs::create_directories(dir, ec);
    char tmpl[] = "/tmp/zelvo-peer.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        perror("zelvo-peer: mkdtemp");
        return 1;
    }
    const fs::path dataDir(tmpl);
    ZVCore::initApp((dataDir / "log").wstring(), dataDir / "cert");
    const bool verbose = envNumber("ZV_PEER_LOG") != 0;
    ZVLog_logLevels(true, true, verbose, verbose);
    ZVLog_logToStdout(verbose);
    PeerToolListener* listener = new PeerToolListener();
    ZVCoreOptions options;
    options.bindAddress = "127.0.0.1";
    std::unique_ptr<ZVCore> core(ZVCore::create(listener, nullptr, (dataDir / "data").wstring(),
                                                static_cast<uint16_t>(port),
                                                static_cast<uint16_t>(envNumber("ZV_PEER_LOCAL_PORT")), false,
                                                std::vector<char>(), options));
    int rc = 1;
    unsigned int id = 0;
    uint64_t none = 0;
    ZVLiveStreamTorrentArgs args;
    args.hash = hash;
    args.destDir = dir;
    args.pieceRateMs = static_cast<unsigned int>(pieceMs);
    args.blockDivisor = 10;
    args.serviceDelayMs = 2000;
    args.pieceExpirationMs = static_cast<unsigned int>(expiryMs);
    if (!core) {
        fprintf(stderr, "zelvo-peer: the engine did not start\n");
    } else if (core->createLiveStreamTorrent(args, &id) != ZV_OK) {
        fprintf(stderr, "zelvo-peer: the live transfer was not made\n");
    } else {
        core->startTorrent(id, false, false);
        ZVTorrent* torrent = listener->waitStarted(1, 20000, &none) ? core->lookupTorrent(id) : nullptr;
        if (torrent == nullptr) {
            fprintf(stderr, "zelvo-peer: the live transfer did not start\n");
        } else {
            // The timing a tracker answers, its clock on ours (the engine
            // runs 10 s behind a tracker's clock).
            const std::string body = "d8:intervali60e5:peers0:12:requestDelayi0e15:streamStartTimei" +
                                     std::to_string(startMs) + "e7:timeNowi" +
                                     std::to_string(PR_Now() / 1000 + 10000) + "ee";
            const boost::shared_ptr<ZVTrackerResponse> timing = ZVTrackerResponse::createFromTcp(ZVByteRange(body));
            torrent->getNetCore()->schedBlock(
                [torrent, &source, &timing] {
                    torrent->setSourceUrl(source);
                    torrent->processTrackerResponse(timing);
                },
                true);
            printf("live %s port %u\n", lowerHex(hash).c_str(), core->getSwarmPort());
            fflush(stdout);
            const sigset_t set = stopSignals();
            int sig = 0;
            sigwait(&set, &sig);
            rc = 0;
        }
    }
    core.reset();
    ZVCore::endApp();
    fs::remove_all(dataDir, ec);
    return rc;
}

// "@LIST" names a file listing one package or .torrent a line.
bool transferFiles(const std::string& arg, std::vector<fs::path>* files)
{
    if (arg.empty() || arg[0] != '@') {
        files->push_back(arg);
        return true;
    }
    FILE* f = fopen(arg.c_str() + 1, "r");
    if (f == nullptr) {
        perror(arg.c_str() + 1);
        return false;
    }
    char line[4096];
    while (fgets(line, sizeof line, f) != nullptr) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        if (!l.empty())
            files->push_back(l);
    }
    fclose(f);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    sigset_t set = stopSignals();
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (argc < 2)
        return usage();
    const std::string command = argv[1];
    if ((command == "seed" || command == "get") && argc == 5) {
        std::vector<fs::path> files;
        if (!transferFiles(argv[2], &files))
            return 2;
        return runPeer(command == "get", files, argv[3], strtoul(argv[4], nullptr, 10));
    }
    if (command == "package" && argc == 4)
        return makePackage(argv[2], argv[3]);
    if (command == "live" && argc == 5)
        return runLive(argv[2], argv[3], strtoul(argv[4], nullptr, 10));
    return usage();
}

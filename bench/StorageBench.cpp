// Storage write rate (16 KiB blocks in, pieces verified, decrypted and on
// disk) and upload-reader read rate (16 KiB blocks read back in the wire
// form). ZV_BENCH_SMALL: a 4 MiB package; otherwise ZV_BENCH_BYTES or 1 GiB.
// Compare with: sha1sum FILE, and dd if=/dev/zero of=FILE bs=1M count=1024
// conv=fdatasync (write). BM_DdRead runs dd if=FILE of=/dev/null bs=16k over
// the upload reader's own file in the same run, for the read ratio.

#include <atomic>
#include <fstream>
#include <cstdlib>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "ZVBlock.h"
#include "ZVConnMan.h"
#include "ZVCoreThread.h"
#include "ZVMetaInfo.h"
#include "ZVMetaInfoChecker.h"
#include "ZVMetaInfoLayout.h"
#include "ZVNetCore.h"
#include "ZVPeerConn.h"
#include "ZVRateLimiter.h"
#include "ZVStorage.h"
#include "ZVStorageManager.h"
#include "ZVStreamEncrypter.h"
#include "ZVUploadListener.h"
#include "ZVUploadReader.h"
#include "ZVFakePeerConn.h"
#include "ZVFakeSwarmTransfer.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;

namespace {

// Measures how fast a storage takes in a whole package and how fast an upload reader hands it
// back, with dd as the yardstick. One lazily built package of repeating random wire pieces feeds
// the runs, and its temporary folder also holds the seed file that both read runs share. Storage
// and reader are created, fed and torn down in blocks handed to the core, while the benchmark
// thread sleeps until a listener or limiter has counted everything. Those blocks capture locals by
// reference, so the code relies on schedBlock returning only after the block has run.
const unsigned int PIECE = 1048576;
const unsigned int BLOCK = 16384;
const unsigned int DISTINCT = 8;  // piece contents cycle, so memory stays small

unsigned long long packageBytes()
{
    if (std::getenv("ZV_BENCH_SMALL"))
        return 4ULL * PIECE;
    const char* n = std::getenv("ZV_BENCH_BYTES");
    // Rounded down to whole pieces, since there is no handling for a short last piece: 3000000
    // becomes 2 pieces, 2097152 bytes. A value below one piece, or one that is not a number, gives
    // 0.
    return n ? std::strtoull(n, nullptr, 10) / PIECE * PIECE : 1024ULL * PIECE;
}

std::string randomBytes(size_t n, unsigned long long seed)
{
    std::string s(n, '\0');
    // An xorshift state of zero would stay zero for good; the added 1 gives seed 0 a usable start.
    // The same seed yields the same bytes in every run.
    unsigned long long x = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

class Counter : public ZVStorageListener {
public:
    // Counts reports, whatever their result, under the mutex that waitFor holds while it tests n,
    // so no wake-up can fall between its test and its sleep.
    void onPieceDone(ZVResult, unsigned int) override
    {
        boost::mutex::scoped_lock lock(m);
        ++n;
        c.notify_all();
    }
    // The count never goes back to zero, so each round of the benchmark needs a Counter of its
    // own. The loop tests again after a spurious wake-up.
    void waitFor(unsigned int want)
    {
        boost::mutex::scoped_lock lock(m);
        while (n < want)
            c.wait(lock);
    }
    boost::mutex m;
    boost::condition_variable c;
    unsigned int n = 0;
};

// One package of cycling random wire pieces, with its digests and cipher.
struct Package {
    // The initialisers run in the order the members are declared: bytes must stay before pieces,
    // which is computed from it. Key, start block and piece contents use separate seeds (1, 2 and
    // 10 to 17).
    Package()
        : bytes(packageBytes()),
          pieces(static_cast<unsigned int>(bytes / PIECE)),
          enc(randomBytes(32, 1).data(), randomBytes(16, 2).data())
    {
        for (unsigned int i = 0; i < DISTINCT; ++i)
            wire.push_back(randomBytes(PIECE, 10 + i));
        info.m_info.m_name = L"bench.bin";
        info.m_info.m_length = bytes;
        info.m_info.m_pieceLength = PIECE;
        // The digests cover the wire form, before decryption, and are appended in piece order, 20
        // bytes each. Piece 9 repeats the contents of wire[1], and so its digest too.
        for (unsigned int p = 0; p < pieces; ++p) {
            unsigned char d[SHA_DIGEST_LENGTH];
            SHA1(reinterpret_cast<const unsigned char*>(wire[p % DISTINCT].data()), PIECE, d);
            info.m_info.m_pieces.putn(reinterpret_cast<const char*>(d), SHA_DIGEST_LENGTH);
        }
        checker.reset(new ZVMetaInfoChecker(info));
        base = fs::temp_directory_path() / fs::unique_path("zvbench-%%%%%%%%");
        fs::create_directories(base / "fr");
    }
    ~Package()
    {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        boost::system::error_code ec;
        fs::remove_all(base, ec);
    }
    unsigned long long bytes;
    unsigned int pieces;
    ZVStreamEncrypter enc;
    std::vector<std::string> wire;
    ZVMetaInfo info;
    boost::shared_ptr<ZVPieceChecker> checker;
    fs::path base;
};

Package& package()
{
    // Built on the first call and shared by all benchmarks here, so the random data and digests
    // are made once. It is destroyed at program exit, which removes the temporary folder.
    static Package p;
    return p;
}

void BM_StorageWrite(benchmark::State& state)
{
    Package& pkg = package();
    ZVStorageManager manager;
    boost::scoped_ptr<ZVNetCore> core(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>()));
    for (auto _ : state) {
        const fs::path dest = pkg.base / "dest";
        fs::remove_all(dest);
        // Every round starts from empty folders, so no round finds pieces left by the one before.
        // This clean-up is part of the measured time.
        fs::remove_all(pkg.base / "fr");
        fs::create_directories(dest);
        fs::create_directories(pkg.base / "fr");
        ZVMetaInfoLayout layout(pkg.info, fs::wpath(dest.wstring()));
        boost::shared_ptr<Counter> counter(new Counter());
        boost::shared_ptr<ZVStorageListener> listener = counter;
        boost::scoped_ptr<ZVStorage> storage;
        // The storage is given the address of this flag, so it must be gone before the flag goes
        // out of scope; the reset at the end of the round sees to that.
        bool abort = false;
        core->schedBlock(
            [&] {
                storage.reset(new ZVStorage(*core, layout, pkg.checker, manager, fs::wpath((pkg.base / "fr").wstring()),
                                            false, false, &abort, listener, &pkg.enc, false));
                storage->setDurableWrites(state.range(0) != 0);
            },
            false);
        // One core block per piece, each with 1048576 / 16384 = 64 arrivals, so the core can run
        // other work between pieces.
        for (unsigned int p = 0; p < pkg.pieces; ++p) {
            const std::string& w = pkg.wire[p % DISTINCT];
            core->schedBlock(
                [&] {
                    for (unsigned int b = 0; b < PIECE; b += BLOCK)
                        storage->onBlockArrived(ZVBlock(p, b, BLOCK),
                                                reinterpret_cast<const unsigned char*>(w.data()) + b, BLOCK, nullptr);
                },
                false);
        }
        // The arrivals return before the pieces are necessarily finished, so the round lasts until
        // every piece is reported. Only then is the storage destroyed, in a core block as it was
        // created.
        counter->waitFor(pkg.pieces);
        core->schedBlock([&] { storage.reset(); }, false);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pkg.bytes));
}
// Argument 1 runs with durable writes, 0 without. Wall time is used because the CPU time of the
// benchmark thread would miss work done on other threads.
BENCHMARK(BM_StorageWrite)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

class NullListener : public ZVUploadListener {
public:
    void onBlockSent(unsigned int) override {}
    void onIoError() override {}
};

// Takes every ready block at once, as a limiter without a limit would, and
// asks for the next block like a peer keeping its request pipeline full.
class TakeAll : public ZVRateLimiter {
public:
    TakeAll(ZVNetCore& core, ZVUploadReader& r) : ZVRateLimiter(core, r, false), reader(&r) {}
    void dataReady() override
    {
        while (!reader->getReady().empty()) {
            // A copy, not a reference: takeReady removes the entry, and its connection is still
            // needed for the next request.
            const ZVUploadReader::ReqReadStatus s = reader->getReady().front();
            bytes += s.size();
            reader->takeReady(reader->getReady().begin());
            requestNext(s.m_spec.m_conn);
        }
        // bytes is raised before the lock is taken, and the waiter tests it while holding the
        // lock. Notifying under the lock therefore cannot miss a waiter that saw the old value and
        // is about to sleep.
        boost::mutex::scoped_lock lock(m);
        c.notify_all();
    }
    // Walks the package in order, one block a call, and does nothing once the end is reached.
    // Offset 1064960 becomes piece 1, offset 16384.
    void requestNext(ZVPeerConn* conn)
    {
        if (next >= total)
            return;
        const unsigned long long off = next;
        next += BLOCK;
        reader->addRequest(conn, ZVBlock(static_cast<unsigned int>(off / PIECE), static_cast<unsigned int>(off % PIECE),
                                         BLOCK));
    }
    ZVUploadReader* reader;
    unsigned long long next = 0;
    unsigned long long total = 0;
    // Atomic because dataReady adds to it without the lock while the benchmark thread reads it.
    std::atomic<unsigned long long> bytes{0};
    boost::mutex m;
    boost::condition_variable c;
};

// The plain file of the package, as a seeder holds it; written once.
fs::path seedFolder(Package& pkg)
{
    const fs::path seed = pkg.base / "seed";
    // The folder is unique to this run, so a file found here was written by an earlier call.
    if (fs::exists(seed / "bench.bin"))
        return seed;
    fs::create_directories(seed);
    std::ofstream out((seed / "bench.bin").string().c_str(), std::ios::binary);
    for (unsigned int p = 0; p < pkg.pieces; ++p) {
        // Decryption works in place, so it gets a copy and the shared wire piece stays intact. The
        // package offset matters: encrypting the file again at the same offsets must give back the
        // wire bytes that the digests were made from.
        std::string plain = pkg.wire[p % DISTINCT];
        pkg.enc.decrypt(&plain[0], PIECE, static_cast<unsigned long long>(p) * PIECE);
        out.write(plain.data(), PIECE);
    }
    return seed;
}

void BM_UploadRead(benchmark::State& state)
{
    Package& pkg = package();
    ZVStorageManager manager;
    boost::scoped_ptr<ZVNetCore> core(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>()));
    const fs::path seed = seedFolder(pkg);
    ZVMetaInfoLayout layout(pkg.info, fs::wpath(seed.wstring()));
    boost::shared_ptr<ZVStorageListener> none;
    boost::scoped_ptr<ZVStorage> storage;
    bool abort = false;
    core->schedBlock(
        [&] {
            storage.reset(new ZVStorage(*core, layout, pkg.checker, manager, fs::wpath((pkg.base / "fr").wstring()),
                                        false, true, &abort, none, &pkg.enc, false));
        },
        false);
    ZVCoreThread coreThread(*core);
    zvtest::FakeSwarmTransfer torrent;
    // The deleter does nothing: the scoped pointer above stays the owner, and the torrent merely
    // borrows the storage.
    torrent.m_storage.reset(storage.get(), [](ZVStorage*) {});
    torrent.m_storageManager = &manager;
    ZVConnMan connMan(&torrent, boost::shared_ptr<ZVUploadListener>(new NullListener()));
    zvtest::FakePeerConn conn(&connMan);
    conn.m_interested = true;
    boost::scoped_ptr<ZVUploadReader> reader(new ZVUploadReader(&coreThread, false));
    boost::shared_ptr<TakeAll> limiter(new TakeAll(*core, *reader));
    // Has to be in place before the first request, as dataReady is what takes finished blocks and
    // keeps the requests coming.
    coreThread.m_remoteRateLimiter = limiter;
    for (auto _ : state) {
        // The last round ended only when all its requested bytes were counted, so no late block
        // can add to the counter after this.
        limiter->bytes = 0;
        core->schedBlock(
            [&] {
                limiter->next = 0;
                limiter->total = pkg.bytes;
                reader->addConnection(&conn);
                // A peer's pipeline of outstanding requests.
                for (int i = 0; i < 256; ++i)
                    limiter->requestNext(&conn);
            },
            false);
        boost::mutex::scoped_lock lock(limiter->m);
        while (limiter->bytes < pkg.bytes)
            limiter->c.wait(lock);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pkg.bytes));
    // The reader goes first, since its connection leads to the storage through the torrent. Both
    // go while the core still exists to run the block.
    core->schedBlock([&] {
        reader.reset();
        storage.reset();
    }, false);
}
BENCHMARK(BM_UploadRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// dd reading the same file in the same 16 KiB blocks: the mark for
// BM_UploadRead (both read from the page cache once the file is warm).
void BM_DdRead(benchmark::State& state)
{
    Package& pkg = package();
    // Making the seed file here keeps its cost out of the loop. The quotes allow for spaces in the
    // temporary path.
    const std::string command = "dd if='" + (seedFolder(pkg) / "bench.bin").string() +
                                "' of=/dev/null bs=16k status=none";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("dd failed");
            // The library leaves it to the loop to stop after SkipWithError.
            break;
        }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pkg.bytes));
}
// Wall time, because dd runs as a separate process whose CPU time is not the benchmark's. It
// includes starting the shell and dd.
BENCHMARK(BM_DdRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

} // namespace ZV_UNIT_ID

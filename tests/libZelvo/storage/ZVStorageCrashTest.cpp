// A download killed with SIGKILL: a forked child feeds a package into a
// storage and reports every piece the storage declared stored; the
// parent kills it mid-way and restarts the storage on the same files.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "ZVStorageTestSupport.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;
using zvtest::TestPackage;

namespace {

const unsigned int PIECES = 300;
const unsigned int PIECE = 65536;
const unsigned int BLOCK = 16384;
const unsigned int FED = PIECES / 2;  // pieces the child is given before it is killed

// Appends the piece of every successful report to a file, one line each,
// straight to the kernel so a kill loses nothing already reported.
class ReportingListener : public ZVStorageListener {
public:
    explicit ReportingListener(const fs::path& file)
        : m_fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {}
    ~ReportingListener() override { ::close(m_fd); }
    void onPieceDone(ZVResult result, unsigned int piece) override
    {
        if (result != ZV_OK)
            return;
        const std::string line = std::to_string(piece) + "\n";
        if (::write(m_fd, line.data(), line.size()) < 0)
            std::abort();
    }

private:
    int m_fd;
};

std::set<unsigned int> reported(const fs::path& file)
{
    std::set<unsigned int> out;
    std::ifstream in(file.string().c_str());
    unsigned int p;
    while (in >> p)
        out.insert(p);
    return out;
}

// The child: feeds the first half of the package into a storage and waits
// to be killed, so the kill always lands before every piece is done.
[[noreturn]] void feedUntilKilled(const fs::path& base)
{
    TestPackage pkg({{L"crash/data.bin", static_cast<unsigned long long>(PIECES) * PIECE}}, PIECE, true, 29,
                    base / "dest");
    ZVStorageManager manager;
    boost::scoped_ptr<ZVNetCore> core(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>()));
    boost::shared_ptr<ZVStorageListener> listener(new ReportingListener(base / "reported"));
    boost::scoped_ptr<ZVStorage> storage;
    bool abort = false;
    core->schedBlock(
        [&] {
            storage.reset(new ZVStorage(*core, *pkg.m_layout, pkg.m_checker, manager,
                                        fs::wpath((base / "fr").wstring()), false, false, &abort, listener,
                                        pkg.m_encrypter.get(), false));
        },
        false);
    for (unsigned int p = 0; p < FED; ++p) {
        const std::string w = pkg.wirePiece(p);
        core->schedBlock(
            [&] {
                for (unsigned int b = 0; b < PIECE; b += BLOCK)
                    storage->onBlockArrived(ZVBlock(p, b, BLOCK), reinterpret_cast<const unsigned char*>(w.data()) + b,
                                            BLOCK, nullptr);
            },
            false);
    }
    for (;;)
        ::pause();  // until the parent kills us
}

}  // namespace

TEST(ZVStorageTest, KilledMidDownloadLosesNoVerifiedPiece)
{
    zvtest::ScratchDir dir;
    fs::create_directories(dir / "dest");
    fs::create_directories(dir / "fr");
    // The test runs alone in its process, so no other thread is forked with it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        feedUntilKilled(dir.path());
    // Kill it once a good part of the pieces was reported, while more are
    // being written.
    const boost::system_time until = boost::get_system_time() + boost::posix_time::seconds(60);
    while (reported(dir / "reported").size() < PIECES / 4 && boost::get_system_time() < until)
        boost::this_thread::sleep(boost::posix_time::milliseconds(5));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(SIGKILL, WTERMSIG(status));
    const std::set<unsigned int> done = reported(dir / "reported");
    ASSERT_GE(done.size(), PIECES / 4);
    // The kill came before the download was done: pieces stay missing.
    ASSERT_LE(done.size(), FED);
    ASSERT_LT(*done.rbegin(), FED);

    ZVStorageManager manager;
    TestPackage pkg({{L"crash/data.bin", static_cast<unsigned long long>(PIECES) * PIECE}}, PIECE, true, 29,
                    dir / "dest");
    boost::scoped_ptr<ZVNetCore> core(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>()));
    boost::shared_ptr<zvtest::RecordingStorageListener> rec(new zvtest::RecordingStorageListener());
    boost::shared_ptr<ZVStorageListener> listener = rec;
    boost::scoped_ptr<ZVStorage> storage;
    bool abort = false;
    core->schedBlock(
        [&] {
            storage.reset(new ZVStorage(*core, *pkg.m_layout, pkg.m_checker, manager,
                                        fs::wpath((dir / "fr").wstring()), true, false, &abort, listener,
                                        pkg.m_encrypter.get(), false));
        },
        false);
    ASSERT_TRUE(storage);
    // Every reported piece is there, and every piece the record names holds
    // exactly its data.
    for (unsigned int p : done)
        EXPECT_TRUE(storage->hasPiece(p)) << p;
    const fs::path partial = dir / "dest/crash/data.bin.downloading";
    const std::string onDisk = zvtest::readFile(fs::exists(partial) ? partial : dir / "dest/crash/data.bin");
    unsigned int present = 0;
    for (unsigned int p = 0; p < PIECES; ++p) {
        if (!storage->hasPiece(p))
            continue;
        ++present;
        EXPECT_TRUE(onDisk.substr(static_cast<size_t>(p) * PIECE, PIECE) ==
                    pkg.m_plain.substr(static_cast<size_t>(p) * PIECE, PIECE))
            << p;
    }
    EXPECT_GE(present, done.size());
    core->schedBlock([&] { storage.reset(); }, false);
}

}  // namespace ZV_UNIT_ID

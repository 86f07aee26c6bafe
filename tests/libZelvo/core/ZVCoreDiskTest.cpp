// What the engine leaves on disk: the resume check over plain files already
// there, the status codes of real disk faults, and the files each pair of
// destroy flags removes.

#include <fstream>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "ZVConnMan.h"
#include "ZVCore.h"
#include "ZVCoreTestSupport.h"
#include "ZVMetaInfo.h"
#include "ZVPackageTestSupport.h"
#include "ZVNetCore.h"
#include "ZVStorage.h"
#include "ZVTorrent.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;
using zvtest::RecordingCoreListener;

namespace {

class DiskFixture : public ::testing::Test {
protected:
    DiskFixture() : listener(nullptr), port(zvtest::freePort(100)) {}
    ~DiskFixture() override { core.reset(); }

    void start()
    {
        listener = new RecordingCoreListener();
        core.reset(ZVCore::create(listener, nullptr, data().wstring(), port, 0, false, std::vector<char>(),
                                  zvtest::loopbackOptions()));
        ASSERT_NE(nullptr, core.get());
    }
    fs::path data() const { return dir / "data"; }
    fs::path dest() const { return dir / "dest"; }

    // Creates and starts a transfer; the first of "started" or "status" it
    // reports is returned.
    zvtest::CoreEvent run(const zvtest::MadePackage& p, bool resumeCheck, unsigned int* idOut = nullptr)
    {
        fs::create_directories(dest());
        unsigned int id = 0;
        zvtest::CoreEvent e;
        e.kind = "none";
        ZVMetaInfoTorrentArgs args;
        args.packageFile = p.packageFile;
        args.destDir = dest();
        if (core->createTorrent(args, &id) != ZV_OK)
            return e;
        if (idOut != nullptr)
            *idOut = id;
        core->startTorrent(id, resumeCheck, true);
        for (int i = 0; i < 400; ++i) {
            if (listener->waitFor("started", id, 50, &e) || listener->waitFor("status", id, 50, &e))
                return e;
        }
        return e;
    }
    std::pair<fs::path, fs::path> records(const zvtest::MadePackage& p) const
    {
        const std::pair<fs::wpath, fs::wpath> n =
            ZVStorage::createFastResumeFileName(p.hash, dest().wstring(), data().wstring());
        return std::make_pair(fs::path(n.first), fs::path(n.second));
    }
    unsigned int pieceLength(const zvtest::MadePackage& p) const
    {
        boost::shared_ptr<ZVMetaInfo> mi;
        EXPECT_EQ(ZV_OK, ZVMetaInfo::createFromFile(p.packageFile.wstring(), &mi));
        return mi ? mi->m_info.m_pieceLength : 0;
    }

    zvtest::ScratchDir dir;
    RecordingCoreListener* listener;
    uint16_t port;
    std::unique_ptr<ZVCore> core;
};

typedef DiskFixture ZVCoreDiskConcurrencyTest;

void flipByte(const fs::path& file, uint64_t offset)
{
    std::fstream f(file.string().c_str(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(c ^ 0x5a);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(&c, 1);
}

}  // namespace

// A 100 MiB encrypted package whose plain files are on disk: the resume check
// finds every byte; one flipped byte costs exactly the piece that holds it.
TEST_F(ZVCoreDiskConcurrencyTest, ResumeCheckFindsPlainFilesAndAFlippedByteCostsOnePiece)
{
    const size_t a = 60u * 1024 * 1024, b = 40u * 1024 * 1024;
    const zvtest::MadePackage p = zvtest::makePackage(dir / "src", L"Big", {a, b}, 7, false);
    ASSERT_FALSE(p.packageFile.empty());
    const unsigned int piece = pieceLength(p);
    ASSERT_GT(piece, 0u);
    zvtest::placeFiles(p, dest());
    start();

    unsigned int id = 0;
    zvtest::CoreEvent e = run(p, true, &id);
    ASSERT_EQ("started", e.kind);
    EXPECT_EQ(uint64_t(a + b), e.value);
    EXPECT_EQ(-1, core->deleteFastResumeFile(dest().wstring(), p.hash)) << "the transfer lives";
    EXPECT_TRUE(fs::exists(records(p).first));
    core->destroyTorrent(id, nullptr, nullptr, nullptr);
    EXPECT_TRUE(fs::exists(records(p).first)) << "a plain destroy keeps the record";

    // A byte in the middle of some piece of the second file, then the record
    // goes so that the next start checks again.
    const uint64_t offsetInB = 3 * uint64_t(piece) + piece / 2;
    flipByte(dest() / p.names[1], offsetInB);
    EXPECT_EQ(1, core->deleteFastResumeFile(dest().wstring(), p.hash));
    EXPECT_FALSE(fs::exists(records(p).first));
    EXPECT_EQ(1, core->deleteFastResumeFile(dest().wstring(), p.hash)) << "already gone is no error";

    listener->clear();
    e = run(p, true, &id);
    ASSERT_EQ("started", e.kind);
    // The flipped byte's piece: its global offset over the piece length.
    const uint64_t global = a + offsetInB;
    const uint64_t total = a + b;
    const uint64_t index = global / piece;
    const uint64_t len = std::min<uint64_t>(piece, total - index * piece);
    EXPECT_EQ(total - len, e.value);
}

// Files on disk without a record are checked off the core thread: a task
// posted to it right after the start runs while the transfer still checks,
// and the start with every byte is reported once the check ends (also for
// a transfer paused meanwhile). A destroy during the check, with or
// without its files, reports no start and keeps no record of the check
// (the next start checks again and finds every byte), and deletes the
// files only when asked to.
TEST_F(ZVCoreDiskConcurrencyTest, FilesAreCheckedOffTheCoreThreadAndADestroyMidCheckKeepsNoRecord)
{
    const size_t a = 72u * 1024 * 1024, b = 56u * 1024 * 1024;
    const zvtest::MadePackage p = zvtest::makePackage(dir / "src", L"Big", {a, b}, 9, false);
    ASSERT_FALSE(p.packageFile.empty());
    zvtest::placeFiles(p, dest());
    start();
    // Creates and starts the transfer; whether a task posted to the core
    // thread after the start found it checking, taking no links yet.
    const auto begin = [&](unsigned int* id, bool asleep) {
        ZVMetaInfoTorrentArgs args;
        args.packageFile = p.packageFile;
        args.destDir = dest();
        EXPECT_EQ(ZV_OK, core->createTorrent(args, id));
        core->startTorrent(*id, true, asleep);
        ZVTorrent* t = core->lookupTorrent(*id);
        bool checking = false;
        if (t != nullptr)
            t->getNetCore()->schedBlock(
                [&] {
                    checking = t->isChecking() && !t->isInitialized() &&
                               !(t->getConnMan() != nullptr && t->getConnMan()->isRunning());
                },
                false);
        return checking;
    };
    const auto started = [&](unsigned int id) {
        zvtest::CoreEvent e;
        for (int i = 0; i < 1200; ++i)
            if (listener->waitFor("started", id, 50, &e) || listener->waitFor("status", id, 50, &e))
                break;
        return e;
    };

    unsigned int id = 0;
    EXPECT_TRUE(begin(&id, false)) << "the start held the core thread through the check";
    zvtest::CoreEvent e = started(id);
    ASSERT_EQ("started", e.kind);
    EXPECT_EQ(uint64_t(a + b), e.value);
    core->destroyTorrent(id, nullptr, nullptr, nullptr);
    EXPECT_TRUE(fs::exists(records(p).first));

    struct Case {
        const char* what;
        bool deleteFiles;
    };
    const Case cases[] = {{"destroyed", false}, {"destroyed with its files", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(1, core->deleteFastResumeFile(dest().wstring(), p.hash));
        listener->clear();
        EXPECT_TRUE(begin(&id, false));
        ZVDestroyFlags flags;
        flags.deleteFiles = c.deleteFiles;
        core->destroyTorrentAndDelete(id, nullptr, nullptr, nullptr, flags);
        // The destroy returns once the transfer is gone: whatever it would
        // report has been reported.
        EXPECT_TRUE(listener->events("started").empty());
        EXPECT_TRUE(listener->events("status").empty());
        EXPECT_FALSE(fs::exists(records(p).first)) << "the record of a check that did not end was kept";
        for (const std::wstring& n : p.names)
            EXPECT_EQ(!c.deleteFiles, fs::exists(dest() / n));
        if (c.deleteFiles)
            zvtest::placeFiles(p, dest());

        // Paused during the check, the next start still checks every piece.
        listener->clear();
        EXPECT_TRUE(begin(&id, false));
        core->sleepTorrent(id);
        e = started(id);
        ASSERT_EQ("started", e.kind);
        EXPECT_EQ(uint64_t(a + b), e.value) << "a check found less than every byte";
        core->destroyTorrent(id, nullptr, nullptr, nullptr);
    }
}

// Status codes from real faults on disk, each without an onTorrentStarted.
TEST_F(ZVCoreDiskConcurrencyTest, StatusCodesComeFromRealDiskFaults)
{
    const zvtest::MadePackage p = zvtest::makePackage(dir / "src", L"Pkg", {200000, 90000}, 11);
    start();
    struct Case {
        const char* what;
        bool resumeCheck;
        std::function<void()> fault;
        unsigned int code;
    };
    const std::vector<Case> cases = {
        // The package's files are already there and no resume check may
        // take them over.
        {"collision", false, [&] { zvtest::placeFiles(p, dest()); }, 6},
        // A regular file where the package's folder goes.
        {"folder is a file", false, [&] { zvtest::writeFile(dest() / "Pkg", "x"); }, 7},
        // The same fault with the resume check is an I/O error.
        {"folder is a file, resume check", true, [&] { zvtest::writeFile(dest() / "Pkg", "x"); }, 3},
        // The files of an earlier run, one of them now a folder that cannot
        // be read as the file: the resume check cannot look at it.
        {"a file is a folder, resume check", true,
         [&] {
             zvtest::placeFiles(p, dest());
             fs::remove(dest() / p.names[1]);
             fs::create_directories(dest() / p.names[1] / "x");
         },
         3},
    };
    for (const Case& c : cases) {
        fs::remove_all(dest());
        fs::create_directories(dest());
        c.fault();
        listener->clear();
        unsigned int id = 0;
        const zvtest::CoreEvent e = run(p, c.resumeCheck, &id);
        EXPECT_EQ("status", e.kind) << c.what;
        EXPECT_EQ(c.code, e.value) << c.what;
        EXPECT_TRUE(listener->events("started").empty()) << c.what;
        EXPECT_FALSE(fs::exists(records(p).first)) << c.what;
        core->destroyTorrentAndDelete(id, nullptr, nullptr, nullptr, ZVDestroyFlags());
    }
}

// Each pair of destroy flags leaves exactly its files: the finished data
// file, the ".downloading" one, the ".dat" record and the ".lyt" layout.
TEST_F(ZVCoreDiskConcurrencyTest, DestroyFlagsLeaveExactlyTheirFiles)
{
    const size_t first = 300000, second = 500000;
    const zvtest::MadePackage p = zvtest::makePackage(dir / "src", L"Pkg", {first, second}, 21);
    const unsigned int piece = pieceLength(p);
    ASSERT_GT(piece, 0u);
    start();
    struct Case {
        bool deleteFiles;
        bool deleteFastResume;
        bool dataStays;
        bool partialStays;
        bool recordStays;
        bool layoutStays;
    };
    const std::vector<Case> cases = {
        {false, false, true, true, true, true},
        {false, true, true, false, false, false},
        {true, false, false, false, true, true},
        {true, true, false, false, false, false},
    };
    const fs::path finished = dest() / p.names[0];
    const fs::path partial = dest() / (p.names[1] + L".downloading");
    for (const Case& c : cases) {
        const std::string what =
            std::string("files ") + (c.deleteFiles ? "1" : "0") + ", fast resume " + (c.deleteFastResume ? "1" : "0");
        fs::remove_all(dest());
        fs::remove_all(data());
        fs::create_directories(data());
        // The first file whole, the second one's first two pieces' worth of
        // bytes under its incomplete name, a layout file beside the record.
        fs::create_directories(finished.parent_path());
        zvtest::writeFile(finished, p.contents[0]);
        zvtest::writeFile(partial, p.contents[1].substr(0, 2 * piece));
        zvtest::writeFile(records(p).second, "layout");
        listener->clear();
        unsigned int id = 0;
        const zvtest::CoreEvent e = run(p, true, &id);
        ASSERT_EQ("started", e.kind) << what;
        EXPECT_GT(e.value, uint64_t(first)) << what;
        EXPECT_LT(e.value, uint64_t(first + second)) << what;
        ASSERT_TRUE(fs::exists(finished) && fs::exists(partial) && fs::exists(records(p).first)) << what;

        ZVDestroyFlags flags;
        flags.deleteFiles = c.deleteFiles;
        flags.deleteFastResume = c.deleteFastResume;
        core->destroyTorrentAndDelete(id, nullptr, nullptr, nullptr, flags);
        EXPECT_EQ(c.dataStays, fs::exists(finished)) << what;
        EXPECT_EQ(c.partialStays, fs::exists(partial)) << what;
        EXPECT_EQ(c.recordStays, fs::exists(records(p).first)) << what;
        EXPECT_EQ(c.layoutStays, fs::exists(records(p).second)) << what;
    }
}

// Deleting the fast-resume record of a destroyed transfer removes the ".dat"
// record and keeps the ".lyt" layout file.
TEST_F(ZVCoreDiskConcurrencyTest, DeleteFastResumeFileKeepsTheLayoutFile)
{
    const zvtest::MadePackage p = zvtest::makePackage(dir / "src", L"Pkg", {100000}, 31);
    start();
    zvtest::writeFile(records(p).second, "layout");
    unsigned int id = 0;
    ASSERT_EQ("started", run(p, false, &id).kind);
    EXPECT_EQ(-1, core->deleteFastResumeFile(dest().wstring(), p.hash));
    EXPECT_TRUE(fs::exists(records(p).first));
    core->destroyTorrent(id, nullptr, nullptr, nullptr);
    EXPECT_EQ(1, core->deleteFastResumeFile(dest().wstring(), p.hash));
    EXPECT_FALSE(fs::exists(records(p).first));
    EXPECT_TRUE(fs::exists(records(p).second));
}

}  // namespace ZV_UNIT_ID

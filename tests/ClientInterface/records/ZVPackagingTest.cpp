// Composing a package in a transfer record and packaging it on the record's
// own thread, through the facade: what the package file and the record hold
// afterwards, the refusals of a record that is not composing, a package copy
// that cannot be made, a cancel half-way while the main thread reads the
// record, and a package whose content is already listed.

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ZVCi.h"
#include "ZVCiPump.h"
#include "ZVCiTestSupport.h"
#include "ZVCoreMsg.h"
#include "ZVMetaInfo.h"
#include "ZVPackager.h"
#include "ZVStreamEncrypter.h"
#include "ZVTorrentStatus.h"
#include "ZVTorrentStatusService.h"
#include "ZVPackageTestSupport.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;

// One packaging event as the facade's first look saw it.
struct PkgEvent {
    uint32_t torrent;
    int32_t percent;
    ZVResult result;
};

// A running facade that records every packaging event its handler sees and
// hands the test what reaches the application.
class PackagingRig {
public:
    PackagingRig()
    {
        ci = run.ci;
        ci->pump().setObserver([this](const char* handler, const ZVCoreMsg* m) {
            if (std::string(handler) == "handleMsgPackagingPercent")
                seen.push_back(PkgEvent{m->torrent, static_cast<int32_t>(m->param), m->result});
        });
        fs::create_directories(run.dir / "src");
        fs::create_directories(run.dir / "out");
    }
    ~PackagingRig() { ci->pump().setObserver(ZVCiPump::HandlerObserver()); }

    fs::path src(const std::string& name, const std::string& bytes)
    {
        const fs::path p = run.dir / "src" / name;
        fs::create_directories(p.parent_path());
        zvtest::writeFile(p, bytes);
        return p;
    }
    fs::path out(const std::string& name) { return run.dir / "out" / name; }

    // Pumps until the record's final packaging event has been handled;
    // every other record goes to `app`.
    bool pumpUntilFinal(uint32_t torrent, int timeoutMs = 60000)
    {
        return zvtest::waitUntil(
            [&] {
                pumpOnce(10);
                for (const PkgEvent& e : seen) {
                    if (e.torrent == torrent && (e.percent == 100 || e.percent == -1))
                        return true;
                }
                return false;
            },
            timeoutMs);
    }
    void pumpOnce(uint32_t waitMs)
    {
        ZVCoreMsg* m = nullptr;
        while (ci->getCoreMessageTimeout(&m, waitMs) != ZV_ERR_TIMEOUT && m != nullptr) {
            app.push_back(PkgEvent{m->torrent, m->type == ZV_MSG_PACKAGING_PERCENT ? static_cast<int32_t>(m->param)
                                                                                   : m->type,
                                   m->result});
            appTypes.push_back(m->type);
            appValues.push_back(m->value);
            ZVCoreMsg_destroy(m);
            waitMs = 0;
        }
    }
    std::vector<int32_t> percentsOf(const std::vector<PkgEvent>& events, uint32_t torrent, bool packagingOnly = true)
    {
        std::vector<int32_t> out;
        for (size_t i = 0; i < events.size(); ++i) {
            if (events[i].torrent != torrent)
                continue;
            if (packagingOnly && &events == &app && appTypes[i] != ZV_MSG_PACKAGING_PERCENT)
                continue;
            out.push_back(events[i].percent);
        }
        return out;
    }
    std::set<std::string> dataFiles()
    {
        std::set<std::string> names;
        for (fs::directory_iterator it(run.dir / "data"), end; it != end; ++it) {
            const std::string n = it->path().filename().string();
            if (n.find(".zelvo") != std::string::npos)
                names.insert(n);
        }
        return names;
    }

    zvtest::RunningCi run;
    ZVCi* ci;
    std::vector<PkgEvent> seen;
    std::vector<PkgEvent> app;
    std::vector<int32_t> appTypes;
    std::vector<int32_t> appValues;
};

boost::shared_ptr<ZVMetaInfo> readPackageMeta(const fs::path& file)
{
    boost::shared_ptr<ZVMetaInfo> mi;
    EXPECT_EQ(ZV_OK, ZVMetaInfo::createFromFile(file.wstring(), &mi)) << file;
    return mi;
}

TEST(ZVPackagingTest, ComposedRecordsBecomePackages)
{
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string> > files; // relative name, bytes
        const char* password;
        std::wstring expectedName;
    };
    const std::string a = zvtest::pseudoRandom(300000, 1);
    const std::string b = zvtest::pseudoRandom(70000, 2);
    const std::vector<Case> cases = {
        {"one file: named after it", {{"movie.bin", a}}, nullptr, L"movie.bin"},
        {"a folder: named after the package", {{"Trip/a.bin", a}, {"Trip/sub/b.bin", b}}, nullptr, L"Trip pack"},
        {"with a password", {{"secret.bin", b}}, "open sesame", L"secret.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PackagingRig rig;
        uint32_t no = 0;
        const fs::path userFile = rig.out("sent.zelvo");
        ASSERT_EQ(ZV_OK, rig.ci->createZelvoFile(L"a message", userFile.wstring(), L"Trip pack", &no, "SEND"));
        boost::shared_ptr<ZVTorrentStatus> ts = rig.ci->getTorrent(no);
        ASSERT_TRUE(ts);
        EXPECT_EQ(ZVTorrentStatus::StateComposing, ts->m_state);
        EXPECT_EQ("SEND", ts->m_transferType);
        // The record's own copies sit in the data folder under one random name.
        EXPECT_EQ((rig.run.dir / "data").wstring(), ts->m_relFile.parent_path().wstring());
        EXPECT_EQ(38u, ts->m_relFile.filename().wstring().size());
        EXPECT_EQ(ts->m_relFile.wstring() + L".abs", ts->m_absFile.wstring());
        std::vector<fs::path> sources;
        for (const auto& f : c.files) {
            sources.push_back(rig.src(f.first, f.second));
            ASSERT_EQ(ZV_OK, rig.ci->addToZelvoFile(sources.back().wstring(), fs::path(f.first).wstring(), no));
        }
        if (c.password)
            ts->setPassword(c.password);
        ASSERT_EQ(ZV_OK, rig.ci->uploadZelvoFile(no, nullptr));
        EXPECT_EQ(ZVTorrentStatus::StatePackaging, ts->m_state);
        ASSERT_TRUE(rig.pumpUntilFinal(no));

        // Progress reaches the application below 100 until the package is
        // complete; 100 comes once, last.
        const std::vector<int32_t> pct = rig.percentsOf(rig.app, no);
        ASSERT_FALSE(pct.empty());
        EXPECT_EQ(100, pct.back());
        for (size_t i = 0; i + 1 < pct.size(); ++i) {
            EXPECT_GE(pct[i], 1);
            EXPECT_LE(pct[i], 99);
            if (i > 0) {
                EXPECT_LE(pct[i - 1], pct[i]);
            }
        }
        EXPECT_EQ(100, ts->m_packagingPercent);
        // Packaged, the record goes on to ask for its tracker token, which
        // this rig's facade knows no service address for: the send fails
        // where its user sees it, without the token, instead of waiting for
        // good.
        ASSERT_TRUE(zvtest::waitUntil(
            [&] {
                rig.pumpOnce(10);
                return ts->m_state != ZVTorrentStatus::StateWaiting;
            },
            30000));
        EXPECT_EQ(ZVTorrentStatus::StateFailed, ts->m_state);
        EXPECT_EQ(ZV_ERR_NO_TRACKERTOKEN, ts->m_error);

        const boost::shared_ptr<ZVMetaInfo> mi = readPackageMeta(userFile);
        ASSERT_TRUE(mi);
        EXPECT_EQ(c.expectedName, mi->m_info.m_name);
        EXPECT_EQ(ZV_METAINFO_VERSION, mi->m_version);
        EXPECT_EQ("a message", mi->m_comment);
        EXPECT_TRUE(mi->m_announce.empty());
        EXPECT_EQ(1u, mi->m_attributes.count(ZV_KEYCHECK_ATTRIBUTE));
        EXPECT_EQ(c.password ? 1u : 0u, mi->m_attributes.count(ZV_PASSWORDCHECK_ATTRIBUTE));
        EXPECT_EQ(c.password ? ZV_ERR_PASSWORD : ZV_OK, ZVCi_isPasswordOnFile(userFile.wstring()));

        // The record took over what was written: the same hash, its copy
        // byte for byte, the files in order with their sizes and sources.
        EXPECT_EQ(mi->m_info.m_infoHash, ts->m_hash);
        EXPECT_EQ(zvtest::readFile(userFile), zvtest::readFile(fs::path(ts->m_relFile)));
        EXPECT_TRUE(fs::exists(fs::path(ts->m_absFile)));
        EXPECT_EQ(ts.get(), rig.ci->torrentByHash(mi->m_info.m_infoHash, nullptr));
        ASSERT_EQ(c.files.size(), ts->m_files.size());
        uint64_t total = 0;
        size_t i = 0;
        for (const boost::shared_ptr<ZVPackageFile>& f : ts->m_files) {
            EXPECT_EQ(fs::path(c.files[i].first).wstring(), f->m_relName.wstring());
            EXPECT_EQ(sources[i].wstring(), f->m_srcPath.wstring());
            EXPECT_EQ(c.files[i].second.size(), f->m_size);
            total += f->m_size;
            ++i;
        }
        EXPECT_EQ(total, ts->m_totalLength);
        EXPECT_EQ(ZV_OK, ts->checkPassword());
        if (c.password) {
            ts->setPassword("wrong");
            EXPECT_EQ(ZV_ERR_PASSWORD, ts->checkPassword());
        }
    }
}

TEST(ZVPackagingTest, RefusalsWhileComposingAndAfter)
{
    PackagingRig rig;
    uint32_t no = 0;
    ASSERT_EQ(ZV_OK, rig.ci->createZelvoFile(L"", rig.out("p.zelvo").wstring(), L"P", &no, ""));
    const boost::shared_ptr<ZVTorrentStatus> ts = rig.ci->getTorrent(no);
    EXPECT_TRUE(ts->m_comment.empty());
    const fs::path empty = rig.src("empty.bin", "");
    EXPECT_EQ(ZV_OK, rig.ci->addToZelvoFile(empty.wstring(), L"Dir/Empty.bin", no));
    EXPECT_EQ(ZV_OK, rig.ci->addToZelvoFile((rig.run.dir / "src/gone.bin").wstring(), L"Dir/gone.bin", no));
    // Names differing only in case are the same name.
    EXPECT_EQ(ZV_ERR_DUPLICATE_FILE, rig.ci->addToZelvoFile(empty.wstring(), L"dir/EMPTY.bin", no));
    EXPECT_EQ(2u, ts->m_files.size());
    EXPECT_EQ(ZV_ERR_UNRECOGNIZED_TORRENT, rig.ci->addToZelvoFile(empty.wstring(), L"x", no + 100));
    EXPECT_EQ(ZV_ERR_UNRECOGNIZED_TORRENT, rig.ci->uploadZelvoFile(no + 100, nullptr));

    // Only empty and vanished files: nothing to package, no thread.
    EXPECT_TRUE(ts->emptyPackage());
    EXPECT_EQ(ZV_ERR_NO_FILES, rig.ci->uploadZelvoFile(no, nullptr));
    EXPECT_EQ(ZVTorrentStatus::StateComposing, ts->m_state);
    EXPECT_FALSE(ts->m_packagingThread.joinable());

    const fs::path real = rig.src("real.bin", zvtest::pseudoRandom(5000, 3));
    ASSERT_EQ(ZV_OK, rig.ci->addToZelvoFile(real.wstring(), L"Dir/real.bin", no));
    EXPECT_FALSE(ts->emptyPackage());
    ASSERT_EQ(ZV_OK, rig.ci->uploadZelvoFile(no, nullptr));
    EXPECT_EQ(ZV_ERR_PACKAGE_CLOSED, rig.ci->addToZelvoFile(real.wstring(), L"Dir/more.bin", no));
    EXPECT_EQ(ZV_ERR_PACKAGE_CLOSED, rig.ci->uploadZelvoFile(no, nullptr));
    EXPECT_EQ(ZV_ERR_PACKAGE_CLOSED, ts->setTorrentAttribute("k", ZVByteRange("v", 1)));
    ASSERT_TRUE(rig.pumpUntilFinal(no));
    // The vanished file cannot be read: the packaging fails and says so.
    EXPECT_EQ((std::vector<int32_t>{-1}), rig.percentsOf(rig.app, no));
    EXPECT_EQ(ZVTorrentStatus::StateFailed, ts->m_state);
    EXPECT_NE(ZV_OK, ts->m_error);

    ZVCi* stopped = ZVCi_create();
    EXPECT_EQ(ZV_ERR_ZVCI_STOPPED, stopped->createZelvoFile(L"", L"/tmp/x.zelvo", L"x", &no, ""));
    EXPECT_EQ(ZV_ERR_ZVCI_STOPPED, stopped->addToZelvoFile(L"/tmp/x", L"x", 1));
    EXPECT_EQ(ZV_ERR_ZVCI_STOPPED, stopped->uploadZelvoFile(1, nullptr));
    ZVCi_destroy(stopped);
}

TEST(ZVPackagingTest, ACopyThatCannotBeMadeFailsThePackagingAndKeepsWhatStoodThere)
{
    PackagingRig rig;
    uint32_t no = 0;
    ASSERT_EQ(ZV_OK, rig.ci->createZelvoFile(L"", rig.out("p.zelvo").wstring(), L"P", &no, ""));
    const boost::shared_ptr<ZVTorrentStatus> ts = rig.ci->getTorrent(no);
    zvtest::writeFile(fs::path(ts->m_relFile), "someone else's");
    ASSERT_EQ(ZV_OK, rig.ci->addToZelvoFile(rig.src("f.bin", "content").wstring(), L"f.bin", no));
    ASSERT_EQ(ZV_OK, rig.ci->uploadZelvoFile(no, nullptr));
    ASSERT_TRUE(rig.pumpUntilFinal(no));
    ASSERT_FALSE(rig.seen.empty());
    EXPECT_EQ(-1, rig.seen.back().percent);
    EXPECT_EQ(ZV_FAILURE, rig.seen.back().result);
    EXPECT_EQ(-1, rig.percentsOf(rig.app, no).back());
    EXPECT_EQ(ZVTorrentStatus::StateFailed, ts->m_state);
    EXPECT_EQ(ZV_FAILURE, ts->m_error);
    EXPECT_EQ("someone else's", zvtest::readFile(fs::path(ts->m_relFile)));
}

// The main thread reads a record beside the state file's writer: what the
// application lists and the service snapshot.
size_t readLikeTheSaver(ZVTorrentStatus& ts)
{
    size_t n = ts.m_state + static_cast<size_t>(ts.m_error) + ts.m_relFile.native().size() +
               ts.m_absFile.native().size() + ts.m_comment.size() + ts.m_infoName.size() + ts.m_totalLength +
               ts.m_torrentVersion + ts.m_hash[0];
    for (const boost::shared_ptr<ZVPackageFile>& f : ts.m_files)
        n += f->m_relName.native().size() + f->m_srcPath.native().size() + f->m_size;
    for (const auto& a : ts.m_packageAttributes)
        n += a.first.size() + (a.second && a.second->length > 0 ? static_cast<unsigned char>(a.second->data[0]) : 0);
    delete ts.createForServices(0);
    return n;
}

TEST(ZVPackagingTest, CancelHalfWayEndsWithOneAbortAndLeavesNothingBehind)
{
    PackagingRig rig;
    const std::set<std::string> before = rig.dataFiles();
    uint32_t no = 0;
    const fs::path userFile = rig.out("half.zelvo");
    ASSERT_EQ(ZV_OK, rig.ci->createZelvoFile(L"", userFile.wstring(), L"Half", &no, ""));
    boost::shared_ptr<ZVTorrentStatus> ts = rig.ci->getTorrent(no);
    ASSERT_EQ(ZV_OK, rig.ci->addToZelvoFile(rig.src("big/a.bin", zvtest::pseudoRandom(3 << 20, 4)).wstring(),
                                            L"Half/a.bin", no));
    ASSERT_EQ(ZV_OK, rig.ci->addToZelvoFile(rig.src("big/b.bin", zvtest::pseudoRandom(3 << 20, 5)).wstring(),
                                            L"Half/b.bin", no));
    // The user's own file beside an original, named as a partial copy would be.
    rig.src("big/a.bin.downloading", "the user's, not a partial copy");
    const std::map<std::string, std::string> sources = zvtest::treeSums(rig.run.dir / "src");

    // The packaging thread stops at its first report of half or more until
    // the main thread has canceled the record.
    std::mutex mutex;
    std::condition_variable cond;
    bool reachedHalf = false;
    bool canceled = false;
    ZVTorrentStatus::setPackagingHookForTest([&](uint32_t, int32_t percent) {
        std::unique_lock<std::mutex> lock(mutex);
        if (percent < 50 || reachedHalf)
            return;
        reachedHalf = true;
        cond.notify_all();
        cond.wait_for(lock, std::chrono::seconds(30), [&] { return canceled; });
    });
    ASSERT_EQ(ZV_OK, rig.ci->uploadZelvoFile(no, nullptr));

    // Meanwhile the main thread pumps, saves the state file and reads the
    // record every 10 ms.
    size_t reads = 0;
    const bool cancelSent = zvtest::waitUntil(
        [&] {
            rig.pumpOnce(10);
            EXPECT_EQ(ZV_OK, rig.ci->saveState());
            reads += readLikeTheSaver(*ts) != 0 ? 1 : 0;
            std::lock_guard<std::mutex> lock(mutex);
            if (!reachedHalf)
                return false;
            EXPECT_EQ(ZV_OK, rig.ci->cancelTransfer(no, true, 0, "active", 500));
            canceled = true;
            cond.notify_all();
            return true;
        },
        60000);
    ASSERT_TRUE(cancelSent);
    ASSERT_TRUE(zvtest::waitUntil(
        [&] {
            rig.pumpOnce(10);
            rig.ci->saveState();
            readLikeTheSaver(*ts);
            return rig.ci->findTorrent(no) == nullptr;
        },
        60000));
    ZVTorrentStatus::setPackagingHookForTest(ZVTorrentStatus::PackagingHook());
    EXPECT_GT(reads, 0u);

    // One final event, the abort, which the application never sees.
    std::vector<PkgEvent> finals;
    for (const PkgEvent& e : rig.seen) {
        if (e.torrent == no && (e.percent == -1 || e.percent == 100))
            finals.push_back(e);
    }
    ASSERT_EQ(1u, finals.size());
    EXPECT_EQ(-1, finals[0].percent);
    EXPECT_EQ(ZV_ERR_ABORTED, finals[0].result);
    for (int32_t p : rig.percentsOf(rig.app, no)) {
        EXPECT_LT(p, 100);
        EXPECT_NE(-1, p);
    }
    EXPECT_EQ(ZVTorrentStatus::StateCanceled, ts->m_state);
    EXPECT_EQ(ZV_ERR_ABORTED, ts->m_error);
    EXPECT_EQ(before, rig.dataFiles());
    EXPECT_FALSE(fs::exists(userFile));
    EXPECT_FALSE(fs::exists(fs::path(ts->m_absFile)));
    // The sender's folder, byte for byte.
    EXPECT_EQ(sources, zvtest::treeSums(rig.run.dir / "src"));
}

TEST(ZVPackagingTest, AListedContentIsDroppedAtCompletionWithItsCopies)
{
    PackagingRig rig;
    const fs::path file = rig.src("same.bin", zvtest::pseudoRandom(200000, 6));
    uint32_t first = 0;
    uint32_t second = 0;
    ASSERT_EQ(ZV_OK, rig.ci->createZelvoFile(L"", rig.out("1.zelvo").wstring(), L"S", &first, ""));
    ASSERT_EQ(ZV_OK, rig.ci->addToZelvoFile(file.wstring(), L"same.bin", first));
    ASSERT_EQ(ZV_OK, rig.ci->uploadZelvoFile(first, nullptr));
    ASSERT_TRUE(rig.pumpUntilFinal(first));
    const std::set<std::string> afterFirst = rig.dataFiles();

    ASSERT_EQ(ZV_OK, rig.ci->createZelvoFile(L"", rig.out("2.zelvo").wstring(), L"S", &second, ""));
    const fs::path copy = fs::path(rig.ci->findTorrent(second)->m_relFile);
    ASSERT_EQ(ZV_OK, rig.ci->addToZelvoFile(file.wstring(), L"same.bin", second));
    ASSERT_EQ(ZV_OK, rig.ci->uploadZelvoFile(second, nullptr));
    ASSERT_TRUE(rig.pumpUntilFinal(second));
    rig.pumpOnce(0);

    EXPECT_EQ(nullptr, rig.ci->findTorrent(second));
    EXPECT_NE(nullptr, rig.ci->findTorrent(first));
    // In place of its 100: the duplicate error naming the listed transfer.
    const std::vector<int32_t> pct = rig.percentsOf(rig.app, second);
    EXPECT_TRUE(pct.empty() || pct.back() < 100);
    bool named = false;
    for (size_t i = 0; i < rig.app.size(); ++i) {
        if (rig.appTypes[i] == ZV_MSG_ERROR && rig.app[i].torrent == second) {
            EXPECT_EQ(ZV_ERR_DUPLICATE_TORRENT, rig.app[i].result);
            EXPECT_EQ(static_cast<int32_t>(first), rig.appValues[i]);
            named = true;
        }
    }
    EXPECT_TRUE(named);
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(afterFirst, rig.dataFiles());
    EXPECT_TRUE(fs::exists(rig.out("2.zelvo")));
}

} // namespace ZV_UNIT_ID

// Engines and transfers made and torn down many times over, under the
// sanitizers: nothing leaks, nothing races, no thread is left.

#include <memory>

#include <gtest/gtest.h>

#include "ZVCore.h"
#include "ZVCoreTestSupport.h"

namespace fs = boost::filesystem;

TEST(ZVCoreCycleConcurrencyTest, TwoHundredEnginesComeAndGo)
{
    zvtest::ScratchDir dir;
    const uint16_t port = zvtest::freePort(100);
    const unsigned int before = zvtest::threadCount();
    for (int i = 0; i < 200; ++i) {
        std::unique_ptr<ZVCore> core(ZVCore::create(new zvtest::RecordingCoreListener(), nullptr,
                                                    (dir / "data").wstring(), port, 0, false, std::vector<char>(),
                                                    zvtest::loopbackOptions()));
        ASSERT_NE(nullptr, core.get()) << "cycle " << i;
    }
    EXPECT_EQ(before, zvtest::threadCount());
}

// A thousand transfers created, started and destroyed at once, so that a
// start still queued on the core thread meets its transfer's end.
TEST(ZVCoreCycleConcurrencyTest, AThousandTransfersComeAndGo)
{
    zvtest::ScratchDir dir;
    const zvtest::MadePackage p = zvtest::makePackage(dir / "src", L"Pkg", {40000, 3000}, 5);
    ASSERT_FALSE(p.packageFile.empty());
    fs::create_directories(dir / "dest");
    const unsigned int before = zvtest::threadCount();
    zvtest::RecordingCoreListener* listener = new zvtest::RecordingCoreListener();
    std::unique_ptr<ZVCore> core(ZVCore::create(listener, nullptr, (dir / "data").wstring(), zvtest::freePort(100),
                                                0, false, std::vector<char>(), zvtest::loopbackOptions()));
    ASSERT_NE(nullptr, core.get());
    ZVDestroyFlags all;
    all.deleteFiles = true;
    all.deleteFastResume = true;
    unsigned int last = 0;
    for (int i = 0; i < 1000; ++i) {
        unsigned int id = 0;
        ASSERT_EQ(ZV_OK, core->createTorrent(p.packageFile.wstring(), (dir / "dest").wstring(), "", 0, fs::wpath(),
                                             &id, nullptr, false, 1, nullptr, false, false, false));
        ASSERT_EQ(last + 1, id);
        last = id;
        core->startTorrent(id, false, (i % 2) == 0);
        if (i % 3 == 0)
            core->getUploadRate(id);
        ZVBuf log;
        core->destroyTorrentAndDelete(id, nullptr, nullptr, &log, all);
    }
    EXPECT_FALSE(fs::exists(dir / "dest" / "Pkg"));
    core.reset();
    EXPECT_EQ(before, zvtest::threadCount());
}

/*
 * Checks a run loop driven by Qt's event loop in real time, and a settings store kept in an INI
 * file. The run loop's callbacks append to shared locals while spinUntil turns the event loop, and
 * the checks follow once the expected calls have arrived. The settings test writes through
 * UserDefaults, closes that store, then opens a second one on the same path, so what it reads back
 * has come from disk.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <thread>

#include "IniSettingsStore.h"
#include "QtRunLoop.h"
#include "UserDefaults.h"
#include "QtTestHelpers.h"
#include "ZVTestCommand.h"

namespace ZV_UNIT_ID {

using zvtest::spinUntil;

TEST(QtRunLoopTest, DelayedRepeatingCancelledAndPostedCalls)
{
    plat::QtRunLoop loop;
    std::vector<std::string> order;
    const double t0 = loop.now();
    double firedAt = 0;
    loop.after(0.05, [&] { order.push_back("later"); firedAt = loop.now(); });
    loop.after(0.01, [&] { order.push_back("sooner"); });
    const plat::RunLoop::TimerId never = loop.after(0.02, [&] { order.push_back("cancelled"); });
    loop.cancel(never);
    int ticks = 0;
    // Declared ahead of every() because the callback captures it by reference and needs the id
    // that every() returns.
    plat::RunLoop::TimerId rep = 0;
    rep = loop.every(0.01, [&] {
        if (++ticks == 3)
            loop.cancel(rep);
    });
    std::thread worker([&] { loop.postToMain([&] { order.push_back("posted"); }); });
    // Joining before the event loop turns means the post is already queued when the first events
    // are handled.
    worker.join();
    ASSERT_TRUE(spinUntil([&] { return order.size() == 3 && ticks == 3; }));
    EXPECT_EQ("posted", order[0]);
    EXPECT_EQ("sooner", order[1]);
    EXPECT_EQ("later", order[2]);
    // Allows 1 ms below the 0.05 s asked for, with no upper bound, since a busy machine may fire
    // late.
    EXPECT_GE(firedAt - t0, 0.049);
    // The cancelled repeating timer stays quiet.
    bool waited = false;
    // 0.05 s spans about five periods of the 0.01 s timer, so a timer still running would push
    // ticks past 3.
    loop.after(0.05, [&] { waited = true; });
    ASSERT_TRUE(spinUntil([&] { return waited; }));
    EXPECT_EQ(3, ticks);
}

TEST(IniSettingsStoreTest, ValuesComeBackAfterAReopenAndNoPasswordIsWritten)
{
    const std::string dir = zvtest::makeTempFile();
    // Frees the temporary name for use as a directory, which the store then has to create itself.
    std::remove(dir.c_str());
    const std::string path = dir + "/Zelvo.conf";
    {
        plat::IniSettingsStore store(path);
        plat::UserDefaults d(store);
        d.registerDefaults({{"kUploadBandwidth", plat::SettingValue::integer(40)}});
        d.setValue("kDownloadPath", plat::SettingValue::text("/home/u/Zelvo Packages"));
        d.setValue("kDefaultPort", plat::SettingValue::integer(52001));
        d.setValue("kLimitUploadSpeed", plat::SettingValue::flag(true));
        // INI syntax gives = and ; a meaning of their own, so this value comes back whole only if
        // the store protects them.
        d.setValue("kProxyUsername", plat::SettingValue::text("user=1;x"));
        EXPECT_FALSE(d.setValue("kProxyPwd", plat::SettingValue::text("hunter2")));
        d.synchronize();
    }
    const std::string file = zvtest::readWholeFile(path);
    EXPECT_EQ(std::string::npos, file.find("hunter2")) << file;
    EXPECT_EQ(std::string::npos, file.find("kProxyPwd")) << file;
    EXPECT_EQ(std::string::npos, file.find("kUploadBandwidth")) << file;   // initial values stay in memory

    plat::IniSettingsStore again(path);
    plat::UserDefaults d(again);
    EXPECT_EQ("/home/u/Zelvo Packages", d.stringForKey("kDownloadPath"));
    EXPECT_EQ(52001, d.integerForKey("kDefaultPort"));
    EXPECT_TRUE(d.boolForKey("kLimitUploadSpeed"));
    EXPECT_EQ("user=1;x", d.stringForKey("kProxyUsername"));
    // An empty SettingValue removes the key, and the file loses it at the next synchronize().
    d.setValue("kDefaultPort", plat::SettingValue());
    d.synchronize();
    EXPECT_EQ(std::string::npos, zvtest::readWholeFile(path).find("kDefaultPort"));
    zvtest::runCommand("rm -rf '" + dir + "'");
}

} // namespace ZV_UNIT_ID

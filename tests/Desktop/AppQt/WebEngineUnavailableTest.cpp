// The client where its web engine cannot start: it says why, works on
// without web pages and quits in order when asked, instead of ending at
// once with Chromium's own line (or hanging whoever waits on it). The
// failures are forced through the environment: a helper program that is
// not there and, when the tests run as root, the engine's sandbox left on.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include "IniSettingsStore.h"
#include "Qt/QtTestHelpers.h"
#include "SettingValue.h"
#include "ZVTestPorts.h"

namespace ZV_UNIT_ID {

using zvtest::spinUntil;

struct Unstartable {
    const char* name;
    std::vector<std::pair<QString, QString> > set;
    std::vector<QString> unset;
    const char* reason;  // part of the line that says why
};

TEST(WebEngineUnavailable, TheClientSaysWhyWorksOnAndQuitsInOrder)
{
    std::vector<Unstartable> cases = {
        {"no helper program",
         {{"QTWEBENGINEPROCESS_PATH", "/nonexistent/QtWebEngineProcess"}, {"QTWEBENGINE_DISABLE_SANDBOX", "1"}},
         {},
         "helper program"},
    };
    if (::geteuid() == 0)
        cases.push_back({"root with the sandbox on", {}, {"QTWEBENGINE_DISABLE_SANDBOX", "QTWEBENGINE_CHROMIUM_FLAGS"},
                         "runs as root"});
    for (const Unstartable& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir home;
        ASSERT_TRUE(home.isValid());
        const QString h = home.path();
        {
            // No service to reach: discovery goes to a closed loopback port.
            plat::IniSettingsStore settings((h + "/.config/Zelvo/Zelvo.conf").toStdString());
            settings.set("kBaseAddress",
                         plat::SettingValue::text("https://127.0.0.1:9/soapservices/services/FindServices"));
            settings.set("kDefaultPort", plat::SettingValue::integer(zvtest::freePort(100)));
            settings.set("kUseSSLPort", plat::SettingValue::flag(false));
            settings.sync();
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", h);
        env.insert("XDG_DATA_HOME", h + "/.local/share");
        env.insert("XDG_CONFIG_HOME", h + "/.config");
        env.insert("XDG_RUNTIME_DIR", h);
        for (const auto& kv : c.set)
            env.insert(kv.first, kv.second);
        for (const QString& k : c.unset)
            env.remove(k);
        QProcess client;
        client.setProcessEnvironment(env);
        client.start(ZV_ZELVO_PROGRAM, {});
        ASSERT_TRUE(client.waitForStarted(5000));
        QByteArray out, err;
        auto read = [&] {
            out += client.readAllStandardOutput();
            err += client.readAllStandardError();
        };
        // Whatever happens below, the client does not outlive the case.
        struct Stop {
            QProcess& p;
            ~Stop()
            {
                if (p.state() != QProcess::NotRunning) {
                    p.kill();
                    p.waitForFinished(5000);
                }
            }
        } stop{client};
        // It says why, and its engine starts all the same (its log opens).
        const QString engineLog = h + "/.local/share/Zelvo/dat/zelvo.log";
        const bool told = spinUntil(
            [&] {
                read();
                return client.state() == QProcess::NotRunning ||
                       (err.contains("web pages cannot be shown") && QFileInfo::exists(engineLog));
            },
            30000);
        read();
        ASSERT_TRUE(told) << err.toStdString();
        ASSERT_EQ(QProcess::Running, client.state())
            << "ended with " << client.exitCode() << ":\n" << err.toStdString();
        EXPECT_TRUE(err.contains(c.reason)) << err.toStdString();
        // SIGTERM: the client quits in order, with success.
        client.terminate();
        ASSERT_TRUE(spinUntil([&] { return client.state() == QProcess::NotRunning; }, 30000));
        read();
        EXPECT_EQ(QProcess::NormalExit, client.exitStatus()) << err.toStdString();
        EXPECT_EQ(0, client.exitCode()) << err.toStdString();
    }
}

} // namespace ZV_UNIT_ID

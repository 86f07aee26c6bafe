/*
 * Builds a set of fakes for each test and publishes it through two process-wide objects,
 * plat::services() and shellContext(). SetUp fills both with pointers to this object's members,
 * and TearDown has to take them out before those members are destroyed. A derived fixture that
 * overrides SetUp calls this one first and then adds its own parts.
 */
#pragma once

// The headless desktop: every platform service is a fake, HOME and the XDG
// folders point into a temporary folder of the test's own, and the shell's
// context ends no process.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "FakeRunLoop.h"
#include "FakeShell.h"
#include "FakeSingleInstance.h"
#include "FakeSystemFacts.h"
#include "FakeZVCiCalls.h"
#include "MemorySettingsStore.h"
#include "Services.h"
#include "SessionCredentialStore.h"
#include "ShellContext.h"
#include "UserDefaults.h"
#include "ZVTestCommand.h"

namespace zvtest {

class DesktopFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An array and not a pointer to a literal, since mkdtemp writes the final name over the
        // X's.
        char tmpl[] = "/tmp/zvdesktopXXXXXX";
        root = mkdtemp(tmpl);
        home = root + "/home";
        mkdir(home.c_str(), 0755);
        saveEnv("HOME", home);
        saveEnv("XDG_DATA_HOME", home + "/.local/share");
        saveEnv("XDG_CONFIG_HOME", home + "/.config");
        defaults.reset(new plat::UserDefaults(store));
        registry = std::make_shared<plat::FakeSingleInstance::Registry>();
        instance.reset(new plat::FakeSingleInstance(registry));
        plat::Services& s = plat::services();
        // Starts from empty services, so nothing set by earlier code stays in reach of this test.
        s = plat::Services();
        s.runLoop = &loop;
        s.defaults = defaults.get();
        s.credentials = &credentials;
        s.facts = &facts;
        s.shell = &shell;
        s.instance = instance.get();
        ShellContext& c = shellContext();
        // Copied before the first change, so that TearDown can put back the whole context.
        savedContext = c;
        c.ci = &ci;
        c.webSiteAddress = "http://www.zelvo.test";
        // Records the status and returns, so the calling code runs on after its "exit".
        c.exitProcess = [this](int status) { exits.push_back(status); };
    }
    void TearDown() override
    {
        plat::services() = plat::Services();
        shellContext() = savedContext;
        // Newest first, so a variable saved twice gets its first value back.
        for (auto it = savedEnv.rbegin(); it != savedEnv.rend(); ++it) {
            auto& e = *it;
            if (e.second.first)
                setenv(e.first.c_str(), e.second.second.c_str(), 1);
            else
                unsetenv(e.first.c_str());
        }
        runCommand("rm -rf '" + root + "'");
    }
    void saveEnv(const std::string& name, const std::string& value)
    {
        const char* old = getenv(name.c_str());
        // Tells an unset variable from one set to "", and copies the old text before setenv can
        // invalidate the pointer from getenv.
        savedEnv.push_back(std::make_pair(name, std::make_pair(old != nullptr, std::string(old ? old : ""))));
        setenv(name.c_str(), value.c_str(), 1);
    }
    static bool exists(const std::string& path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }

    std::string root, home;
    plat::FakeRunLoop loop;
    plat::MemorySettingsStore store;
    // Built on store, so it is declared after it and destroyed before it.
    std::unique_ptr<plat::UserDefaults> defaults;
    plat::SessionCredentialStore credentials;
    plat::FakeSystemFacts facts;
    plat::FakeShell shell;
    // Shared, so that a test can make a second instance that counts as another running copy.
    std::shared_ptr<plat::FakeSingleInstance::Registry> registry;
    std::unique_ptr<plat::FakeSingleInstance> instance;
    FakeZVCiCalls ci;
    std::vector<int> exits;
    ShellContext savedContext;
    std::vector<std::pair<std::string, std::pair<bool, std::string> > > savedEnv;
};

} // namespace zvtest

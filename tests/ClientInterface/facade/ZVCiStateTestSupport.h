#pragma once

// Shared by the state-file tests: a facade over a data folder the test
// keeps (so that a second facade starts where the first stopped), the
// state file's paths, xmllint's verdict, and a test program started again
// as a child process for the crash tests.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ZVTestCommand.h"
#include "ZVCi.h"
#include "ZVCiTestSupport.h"

extern char** environ;

namespace zvstatetest {

// A facade that initialises over dir (the folder the shell made).
class CiOver {
public:
    explicit CiOver(const boost::filesystem::path& dir, uint16_t corePort = 0) : ci(zvtest::makeTestCi())
    {
        boost::filesystem::create_directories(dir);
        result = ci->initialize(dir.wstring(), corePort != 0 ? corePort : zvtest::freePort(100), 0,
                                zvtest::testGuid());
    }
    ~CiOver()
    {
        if (ci->isRunning())
            ci->shutdown();
        ZVCi_destroy(ci);
    }
    // The restart records the application would see now (the others, such
    // as the engine's reports, destroyed unlooked at): types and numbers.
    std::vector<std::pair<int32_t, uint32_t> > drain()
    {
        std::vector<std::pair<int32_t, uint32_t> > out;
        ZVCoreMsg* m = nullptr;
        while (ci->getCoreMessageTimeout(&m, 0) != ZV_ERR_TIMEOUT && m != nullptr) {
            if (m->type == ZV_MSG_TORRENTRESTART || m->type == ZV_MSG_ALLTORRENTRESTART)
                out.emplace_back(m->type, m->torrent);
            ZVCoreMsg_destroy(m);
        }
        return out;
    }

    ZVCi* ci;
    ZVResult result;
};

inline boost::filesystem::path saveFile(const boost::filesystem::path& dir) { return dir / "zelvo.save"; }

// xmllint's exit status for the file (0: well-formed).
inline int xmllint(const boost::filesystem::path& file)
{
    return zvtest::runCommand("xmllint --noout '" + file.string() + "' 2>&1").exitCode;
}

// The descriptor a child writes its progress to, when its parent gives one.
const int kChildProgressFd = 3;

// This test program again, running only the named test, with the
// environment given on top of this one's, and progressFd (if any) as its
// kChildProgressFd. Stopped (SIGKILL) by its pid.
class Child {
public:
    Child(const std::string& test, const std::vector<std::string>& env, int progressFd = -1) : pid(-1)
    {
        char self[4096];
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0)
            return;
        self[n] = '\0';
        std::vector<std::string> args = {self, "--gtest_filter=" + test, "--gtest_also_run_disabled_tests"};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        std::vector<std::string> envText(env);
        for (char** e = environ; *e != nullptr; ++e)
            envText.push_back(*e);
        std::vector<char*> envp;
        for (std::string& e : envText)
            envp.push_back(&e[0]);
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        if (progressFd >= 0)
            ::posix_spawn_file_actions_adddup2(&actions, progressFd, kChildProgressFd);
        if (::posix_spawn(&pid, self, &actions, nullptr, argv.data(), envp.data()) != 0)
            pid = -1;
        ::posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() { kill(); }
    // SIGKILL and reap; the exit status is gone with it.
    void kill()
    {
        if (pid <= 0)
            return;
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
    }
    bool running()
    {
        if (pid <= 0)
            return false;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == 0)
            return true;
        pid = -1;
        return false;
    }

    pid_t pid;
};

// The child's side: the value of a variable the parent set, or "".
inline std::string childEnv(const char* name)
{
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

} // namespace zvstatetest

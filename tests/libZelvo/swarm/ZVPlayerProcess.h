#pragma once

// A player (ffmpeg, mpv, curl, rtmpdump ...) run as a child process beside a
// test's engines: started from its arguments, or from a shell command line
// with its output in a file; waited for by pid and stopped by pid.

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "ZVTestCommand.h"

extern char** environ;

namespace zvtest {

class PlayerProcess {
public:
    // The program (found on the path) and its arguments; it shares the
    // test's output.
    explicit PlayerProcess(const std::vector<std::string>& args) { spawn(args); }
    // A shell command line, its output and errors into the log file,
    // nothing on its input.
    PlayerProcess(const std::string& command, const std::string& log)
    {
        spawn({"/bin/sh", "-c", "exec " + command + " >'" + log + "' 2>&1 </dev/null"});
    }
    ~PlayerProcess()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            int status;
            waitpid(m_pid, &status, 0);
        }
    }
    PlayerProcess(const PlayerProcess&) = delete;
    PlayerProcess& operator=(const PlayerProcess&) = delete;

    bool started() const { return m_pid > 0; }

    // The exit status once the player has ended by itself (128 and the
    // signal when one ended it); -1 when it still ran at the time-out, or
    // never ran.
    int waitExit(int timeoutMs)
    {
        int code = -1;
        waitUntil(
            [&] {
                int status = 0;
                if (m_pid <= 0 || waitpid(m_pid, &status, WNOHANG) != m_pid)
                    return m_pid <= 0;
                m_pid = -1;
                code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            },
            timeoutMs);
        return code;
    }

private:
    void spawn(const std::vector<std::string>& args)
    {
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawnp(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
    }

    pid_t m_pid = -1;
};

}  // namespace zvtest

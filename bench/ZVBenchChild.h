#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

// A benchmark's helper process with its standard output on a pipe, stopped by
// pid when destroyed.
class ZVBenchChild {
public:
    explicit ZVBenchChild(const std::vector<std::string>& args)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t a;
        posix_spawn_file_actions_init(&a);
        posix_spawn_file_actions_adddup2(&a, fds[1], 1);
        posix_spawn_file_actions_addclose(&a, fds[0]);
        std::vector<char*> argv;
        for (const std::string& s : args)
            argv.push_back(const_cast<char*>(s.c_str()));
        argv.push_back(nullptr);
        if (posix_spawnp(&m_pid, argv[0], &a, nullptr, &argv[0], environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&a);
        close(fds[1]);
        m_out = fds[0];
    }
    ~ZVBenchChild()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int st;
            waitpid(m_pid, &st, 0);
        }
        if (m_out >= 0)
            close(m_out);
    }
    ZVBenchChild(const ZVBenchChild&) = delete;
    ZVBenchChild& operator=(const ZVBenchChild&) = delete;

    // Runs a shell command to its end and returns its standard output.
    static std::string outputOf(const std::string& shellCommand)
    {
        std::string out;
        FILE* p = popen(shellCommand.c_str(), "r");
        if (!p)
            return out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
        return out;
    }

    // One line of its output without the newline; what came when it stops
    // writing for timeoutMs or ends.
    std::string readLine(int timeoutMs)
    {
        std::string line;
        for (;;) {
            pollfd p = {m_out, POLLIN, 0};
            char c;
            if (m_out < 0 || poll(&p, 1, timeoutMs) <= 0 || read(m_out, &c, 1) != 1 || c == '\n')
                return line;
            line += c;
        }
    }
    // The number after "PORT " on its first line; 0 when none came.
    uint16_t port(int timeoutMs = 10000)
    {
        const std::string line = readLine(timeoutMs);
        return line.compare(0, 5, "PORT ") == 0 ? static_cast<uint16_t>(std::atoi(line.c_str() + 5)) : 0;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
};

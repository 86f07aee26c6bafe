// Runs one test program so that nothing it starts outlives it.
//
//   zvtest_reaper PROGRAM [ARGS...]
//
// CTest runs every test through this program. It becomes the sub-reaper of
// the test's processes: a peer the test started and lost track of (a shell's
// child, a daemon that forked away, a peer left when the test failed) is
// handed to it when its parent ends, instead of to init. When the test's own
// program ends, whatever it left is stopped and reaped, and named on
// standard error, so that no leftover holds CTest's output pipe (CTest waits
// for that pipe's end, and one orphan holding it hung a whole run) or a port
// the next test wants.
//
// CTest's own time-out kills only the process it started (SIGKILL), which
// cannot act on it. So that process only waits: the keeper below it is the
// sub-reaper, and learns of its parent's death (a parent-death signal it
// can catch), then stops the test and everything the test started.
//
// ZV_TEST_LEFTOVERS names a file the names of stopped leftovers are added to,
// which the test run reports once at its end.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t g_signal = 0;

void onSignal(int sig) { g_signal = sig; }

struct Proc {
    pid_t ppid = 0;
    std::string name;
};

// Every process's parent and name, from /proc.
std::map<pid_t, Proc> processTable()
{
    std::map<pid_t, Proc> table;
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return table;
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // pid (comm) state ppid ...: the name may hold spaces and brackets.
        const size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        Proc proc;
        proc.name = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        rest >> state >> proc.ppid;
        table[static_cast<pid_t>(pid)] = proc;
    }
    ::closedir(dir);
    return table;
}

std::vector<pid_t> descendants(pid_t root, std::map<pid_t, Proc>& table)
{
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& p : table)
        children[p.second.ppid].push_back(p.first);
    std::vector<pid_t> found, todo{root};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        for (pid_t c : children[p]) {
            found.push_back(c);
            todo.push_back(c);
        }
    }
    return found;
}

void reapAll()
{
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
}

// What a test stopped on its way out (an X server its wrapper signalled, a
// browser's helpers after the browser, a bus and the daemons it started)
// ends within moments: only what is still there after a grace is left over.
void graceForTheEnding(int ms)
{
    for (int waited = 0; waited < ms; waited += 20) {
        reapAll();
        std::map<pid_t, Proc> table = processTable();
        if (descendants(::getpid(), table).empty())
            return;
        ::usleep(20000);
    }
}

// Stops everything below us, the leftovers' own children included, until
// nothing is left; returns what was stopped, by name.
std::vector<std::string> stopDescendants()
{
    std::vector<std::string> stopped;
    std::set<pid_t> seen;
    for (int round = 0; round < 200; ++round) {
        std::map<pid_t, Proc> table = processTable();
        const std::vector<pid_t> below = descendants(::getpid(), table);
        if (below.empty())
            break;
        for (pid_t p : below) {
            if (seen.insert(p).second)
                stopped.push_back(table[p].name + " (pid " + std::to_string(p) + ")");
            ::kill(p, SIGKILL);
        }
        // Their children come to us as they die; reap and look again.
        int status = 0;
        while (::waitpid(-1, &status, 0) > 0) {
        }
        if (errno != ECHILD)
            ::usleep(10000);
    }
    reapAll();
    return stopped;
}

void report(const std::string& program, const std::vector<std::string>& stopped, const char* why)
{
    if (stopped.empty())
        return;
    std::string list;
    for (const std::string& s : stopped)
        list += (list.empty() ? "" : ", ") + s;
    std::fprintf(stderr, "zvtest_reaper: %s %s left running: %s (stopped)\n", program.c_str(), why, list.c_str());
    if (const char* file = std::getenv("ZV_TEST_LEFTOVERS")) {
        const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0) {
            const std::string line = program + ": " + list + "\n";
            // One write per line: several tests append at once.
            if (::write(fd, line.data(), line.size()) < 0) {
            }
            ::close(fd);
        }
    }
}

}  // namespace

// The keeper: sub-reaper of the test and of whatever it leaves.
int keep(pid_t waiter, char** argv)
{
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        std::perror("zvtest_reaper: PR_SET_CHILD_SUBREAPER");
    std::string program = argv[0];
    for (int i = 1; argv[i] != nullptr && program.size() < 200; ++i)
        program += std::string(" ") + argv[i];

    const pid_t self = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("zvtest_reaper: fork");
        return 2;
    }
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != self)
            _exit(2);
        ::execvp(argv[0], argv);
        std::fprintf(stderr, "zvtest_reaper: cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }

    int status = 0;
    bool abandoned = false;
    for (;;) {
        const pid_t got = ::waitpid(-1, &status, 0);
        if (got == child)
            break;
        if (got > 0)
            continue;   // an orphan handed to us ended: reaped
        if (errno != EINTR)
            break;
        if (g_signal) {
            const int sig = g_signal;
            g_signal = 0;
            if (::getppid() != waiter) {
                // The waiter is gone: CTest gave up on the test.
                abandoned = true;
                ::kill(child, SIGKILL);
            } else {
                ::kill(child, sig);
            }
        }
    }
    if (!abandoned)
        graceForTheEnding(3000);
    report(program, stopDescendants(), abandoned ? "was stopped by CTest, and" : "ended and");
    if (abandoned)
        return 124;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "zvtest_reaper: %s ended by signal %d\n", program.c_str(), WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    return 1;
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: zvtest_reaper PROGRAM [ARGS...]\n");
        return 2;
    }
    struct sigaction forward {};
    forward.sa_handler = onSignal;
    sigemptyset(&forward.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        ::sigaction(sig, &forward, nullptr);

    const pid_t waiter = ::getpid();
    const pid_t keeper = ::fork();
    if (keeper < 0) {
        std::perror("zvtest_reaper: fork");
        return 2;
    }
    if (keeper == 0) {
        // Told when the waiter dies, whatever killed it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != waiter)
            ::raise(SIGTERM);
        _exit(keep(waiter, argv + 1));
    }
    int status = 0;
    for (;;) {
        if (::waitpid(keeper, &status, 0) == keeper)
            break;
        if (errno != EINTR)
            return 2;
        if (g_signal) {
            ::kill(keeper, g_signal);
            g_signal = 0;
        }
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

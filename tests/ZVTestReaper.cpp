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
// which the test run reports once at its end. ZV_TEST_CPU_LOG names a file
// each test's processor time is added to (user and system seconds, peak
// memory in KiB, the command), its own and that of all it started.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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

// A process's name, from /proc (empty once it is gone).
std::string nameOf(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return std::string();
    // pid (comm) state ...: the name may hold spaces and brackets.
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return std::string();
    return line.substr(open + 1, close - open - 1);
}

// Every process's parent, from /proc: the whole machine's table, read where
// the kernel keeps no list of each process's children.
std::vector<pid_t> descendantsByScan(pid_t root)
{
    std::map<pid_t, std::vector<pid_t>> children;
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return {};
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        const size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        children[ppid].push_back(static_cast<pid_t>(pid));
    }
    ::closedir(dir);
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

// The children of pid, each of its threads' (a thread that forks is the
// parent the kernel lists); false where the kernel keeps no such lists.
bool childrenOf(pid_t pid, std::vector<pid_t>* out)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir)
        return true;   // gone: no children
    bool listed = true;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream list(tasks + "/" + entry->d_name + "/children");
        if (!list.is_open()) {
            // The thread ended while we looked, or the kernel has no lists.
            if (::access((tasks + "/" + entry->d_name).c_str(), F_OK) != 0)
                continue;
            listed = false;
            break;
        }
        long c = 0;
        while (list >> c)
            out->push_back(static_cast<pid_t>(c));
    }
    ::closedir(dir);
    return listed;
}

// Everything below root. Walked down from root through the kernel's lists
// of children: each look reads only the test's own processes, where a scan
// of /proc reads every process of a busy machine, twice at each test's end.
std::vector<pid_t> descendants(pid_t root)
{
    std::vector<pid_t> found, todo{root};
    std::set<pid_t> seen{root};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        std::vector<pid_t> below;
        if (!childrenOf(p, &below))
            return descendantsByScan(root);
        for (pid_t c : below)
            if (seen.insert(c).second) {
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
        if (descendants(::getpid()).empty())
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
        const std::vector<pid_t> below = descendants(::getpid());
        if (below.empty())
            break;
        for (pid_t p : below) {
            if (seen.insert(p).second) {
                const std::string name = nameOf(p);
                stopped.push_back((name.empty() ? std::string("a process gone since") : name) + " (pid " +
                                  std::to_string(p) + ")");
            }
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

// Everything the test started was reaped by us or by the test, so the
// children's times hold all of it: what a small machine's run pays for it.
void logProcessorTime(const std::string& program)
{
    const char* file = std::getenv("ZV_TEST_CPU_LOG");
    if (!file)
        return;
    struct rusage usage {};
    if (::getrusage(RUSAGE_CHILDREN, &usage) != 0)
        return;
    // One line a test, whatever its arguments hold.
    std::string command = program;
    for (char& c : command)
        if (c == '\n' || c == '\r')
            c = ' ';
    char line[512];
    const int n = std::snprintf(line, sizeof line, "%ld.%03ld %ld.%03ld %ld %s\n", long(usage.ru_utime.tv_sec),
                                long(usage.ru_utime.tv_usec / 1000), long(usage.ru_stime.tv_sec),
                                long(usage.ru_stime.tv_usec / 1000), usage.ru_maxrss, command.c_str());
    if (n <= 0)
        return;
    size_t length = static_cast<size_t>(n);
    if (length >= sizeof line) {
        // A long command is cut, its line still ended.
        length = sizeof line - 1;
        line[length - 1] = '\n';
    }
    const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    // One write per line: several tests append at once.
    if (::write(fd, line, length) < 0) {
    }
    ::close(fd);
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
    logProcessorTime(program);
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

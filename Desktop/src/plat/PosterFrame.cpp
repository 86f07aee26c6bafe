#include "PosterFrame.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

extern char** environ;

namespace plat {

std::string PosterFrame::program = "ffmpegthumbnailer";
// The first frame takes the tool well under a second; a movie it hangs on
// must not hold the composer long.
int PosterFrame::timeoutMs = 5000;

namespace {

long long posterNowMs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Waits for the child until the deadline; a child still running then is
// killed. Reaped either way; true when it ended by itself with status 0.
bool posterWait(pid_t pid, int timeoutMs)
{
    const long long deadline = posterNowMs() + timeoutMs;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (r < 0 && errno != EINTR)
            return false;
        if (posterNowMs() >= deadline) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return false;
        }
        const timespec step = {0, 10 * 1000 * 1000};
        nanosleep(&step, nullptr);
    }
}

} // namespace

bool PosterFrame::extract(const std::string& moviePath, std::string& png)
{
    png.clear();
    if (moviePath.empty())
        return false;
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/zelvo-frame-XXXXXX";
    std::vector<char> name(folder.begin(), folder.end());
    name.push_back('\0');
    if (!mkdtemp(name.data()))   // made 0700: no other user can place a file there
        return false;
    folder = name.data();
    const std::string out = folder + "/frame.png";
    // "-s 0" keeps the movie's own size; "-t 0" is its first frame.
    std::vector<std::string> args = {program, "-i", moviePath, "-o", out, "-s", "0", "-t", "0", "-c", "png"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The tool gets nothing of ours above the three: not the engine's
    // sockets nor any descriptor a library opened without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    bool ok = spawned == 0 && posterWait(pid, timeoutMs);
    if (ok) {
        std::ifstream in(out, std::ios::binary);
        png.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ok = png.size() > 8 && png.compare(1, 3, "PNG") == 0;
        if (!ok)
            png.clear();
    }
    unlink(out.c_str());
    rmdir(folder.c_str());
    return ok;
}

} // namespace plat

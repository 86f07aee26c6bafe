/*
 * Runs each accepted fetch on a thread of its own and answers through the main run loop. fetch
 * stores the thread under a job number; the posted answer joins it in finished, calls done and
 * then removes the file. The two maps are touched on the main thread alone, so they need no lock,
 * and the shared alive flag tells a late answer whether it may still use the fetcher.
 */
#include "PackageFetcher.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "PackageSafety.h"
#include "RunLoop.h"
#include "Services.h"

namespace {

std::string packageFetcherTempFolder()
{
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? std::string(dir) : std::string("/tmp");
}

} // namespace

PackageFetcher::PackageFetcher(Get get, std::string folder, Policy policy)
    : m_get(std::move(get)),
      m_folder(folder.empty() ? packageFetcherTempFolder() : std::move(folder)),
      m_policy(policy ? std::move(policy) : Policy(&PackageSafety::isFetchableUrl)),
      m_alive(std::make_shared<std::atomic<bool> >(true))
{
}

PackageFetcher::~PackageFetcher() { stopAll(); }

void PackageFetcher::stopAll()
{
    // Answers still queued on the run loop only remove their files now.
    *m_alive = false;
    for (auto& c : m_cancels)
        if (c.second)
            c.second();
    // Every cancel has been called by now, so no join waits for a GET that could have been ended.
    // Destroying a joinable std::thread would terminate the program, hence the joins before clear.
    for (auto& w : m_workers)
        if (w.second.joinable())
            w.second.join();
    m_workers.clear();
    m_cancels.clear();
    // Queued answers keep the old, cleared flag; the new one lets fetch work again after a stop.
    m_alive = std::make_shared<std::atomic<bool> >(true);
}

void PackageFetcher::fetch(const std::string& url, Done done, Get get, Cancel cancel)
{
    plat::RunLoop* loop = plat::services().runLoop;
    if (loop == nullptr)
        return;
    std::shared_ptr<std::atomic<bool> > alive = m_alive;
    if (!m_policy(url)) {
        // A refusal is posted too, so done cannot run before fetch returns.
        loop->postToMain([alive, done] {
            if (*alive)
                done(Refused, std::string());
        });
        return;
    }
    const std::uint64_t job = m_nextJob++;
    if (cancel)
        m_cancels[job] = std::move(cancel);
    if (!get)
        get = m_get;
    const std::string folder = m_folder;
    const Policy check = m_resolvedCheck;
    // The answer runs on the main thread, so it cannot look for the job before this assignment has
    // stored it.
    m_workers[job] = std::thread([this, loop, alive, job, get, check, folder, url, done] {
        std::string body;
        Outcome outcome = HttpFailure;
        std::string path;
        if (check && !check(url)) {
            outcome = Refused;
        } else if (get && get(url, body)) {
            path = writePackageFile(folder, url, body.data(), body.size());
            outcome = path.empty() ? IoError : Fetched;
        }
        loop->postToMain([this, alive, job, outcome, path, folder, done] {
            if (*alive) {
                finished(job);
                done(outcome, path);
            }
            if (!path.empty())
                PackageSafety::removeTempPackageFile(folder, path);
        });
    });
}

void PackageFetcher::finished(std::uint64_t job)
{
    auto it = m_workers.find(job);
    if (it == m_workers.end())
        return;
    // The worker's last act was the post that brought us here.
    if (it->second.joinable())
        it->second.join();
    m_workers.erase(it);
    m_cancels.erase(job);
}

std::string PackageFetcher::writePackageFile(const std::string& folder, const std::string& url, const char* data,
                                             std::size_t size)
{
    std::string path;
    // Named as the URL names it: a package of one file is listed under
    // its file's name.
    const int fd = PackageSafety::makeTempPackageFile(folder, path, PackageSafety::packageFileNameOfUrl(url));
    if (fd < 0)
        return std::string();
    std::size_t done = 0;
    // write may take fewer bytes than asked: if 4096 of 10000 go first, the next call starts at
    // offset 4096 with 5904 left.
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) {
            ::close(fd);
            PackageSafety::removeTempPackageFile(folder, path);
            return std::string();
        }
        done += static_cast<std::size_t>(n);
    }
    // close can report a late write error, so the file counts only once it succeeds.
    if (::close(fd) != 0) {
        PackageSafety::removeTempPackageFile(folder, path);
        return std::string();
    }
    return path;
}

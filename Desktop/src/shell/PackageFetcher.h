#pragma once

// Fetches package URLs off the main thread. The GET runs on a worker of its
// own and writes the body into a private temporary file; the answer comes
// back on the main run loop, and the temporary file is removed as soon as
// the completion returns (the facade has copied the package by then). A URL
// that may not be fetched (see PackageSafety::isFetchableUrl) never reaches
// the network, nor does one whose host name the worker's check refuses
// once resolved (a public name for an inner address). Main thread only,
// except the check and the GET.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <atomic>
#include <string>
#include <thread>

class PackageFetcher {
public:
    enum Outcome { Fetched, Refused, HttpFailure, IoError };
    // Runs on the worker: true with the body when the URL answered.
    typedef std::function<bool(const std::string& url, std::string& body)> Get;
    // Main thread: the outcome and, when Fetched, the temporary file.
    typedef std::function<void(Outcome outcome, const std::string& packageFile)> Done;
    typedef std::function<bool(const std::string& url)> Policy;
    // Any thread: ends a GET that is running early (its fetch ends
    // HttpFailure, or is dropped when the fetcher stops).
    typedef std::function<void()> Cancel;

    // The policy defaults to PackageSafety::isFetchableUrl; folder is where
    // the temporary files go (the system's temporary folder when empty).
    explicit PackageFetcher(Get get, std::string folder = std::string(), Policy policy = Policy());
    // Runs on the worker before each GET (it may resolve names); a URL it
    // refuses ends Refused. None by default.
    void setResolvedCheck(Policy check) { m_resolvedCheck = std::move(check); }
    // Cancels the GETs still running and waits for their workers; their
    // answers are dropped.
    ~PackageFetcher();
    PackageFetcher(const PackageFetcher&) = delete;
    PackageFetcher& operator=(const PackageFetcher&) = delete;

    // done runs later on the main run loop, never inside this call; get,
    // when given, replaces the fetcher's own GET for this URL.
    // cancel, when given, is how stopAll ends that GET early.
    void fetch(const std::string& url, Done done, Get get = Get(), Cancel cancel = Cancel());
    std::size_t running() const { return m_workers.size(); }
    // The quit: cancels every GET still running and waits for its worker;
    // their answers are dropped (their temporary files removed).
    void stopAll();

    // Writes a package fetched from url to a new private temporary file in
    // folder, named as the URL names it (PackageSafety::packageFileNameOfUrl),
    // so that a package of one file is listed under that file's name; its
    // path, or the empty text when it could not be written (nothing is left
    // behind then). It goes with PackageSafety::removeTempPackageFile.
    static std::string writePackageFile(const std::string& folder, const std::string& url, const char* data,
                                        std::size_t size);

private:
    void finished(std::uint64_t job);

    Get m_get;
    std::string m_folder;
    Policy m_policy;
    Policy m_resolvedCheck;
    std::uint64_t m_nextJob = 1;
    std::map<std::uint64_t, std::thread> m_workers;
    std::map<std::uint64_t, Cancel> m_cancels;
    // Cleared when the fetcher goes, so that an answer still queued on the
    // run loop only removes its file.
    std::shared_ptr<std::atomic<bool> > m_alive;
};

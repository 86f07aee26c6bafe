/*
 * Tests the fetcher that gets a package on a worker thread, writes it to a temporary file and
 * reports back on the main thread. Each test passes in a GET of its own and so decides when and
 * how it ends. An answer arrives only when the main thread runs the loop's posted work, so the
 * tests wait on an atomic to learn what the worker has done and call loop.runPosted() to let the
 * answer through.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sys/stat.h>

#include "DesktopFixture.h"
#include "PackageFetcher.h"
#include "ZVTestCommand.h"

namespace ZV_UNIT_ID {

class PackageFetcherTest : public zvtest::DesktopFixture {
protected:
    struct Answer {
        bool called = false;
        PackageFetcher::Outcome outcome = PackageFetcher::IoError;
        std::string path, content;
        bool existed = false;
    };
    // Makes the callback that notes the answer in a, which must therefore outlive it. The file is
    // examined and read inside the callback because the fetcher removes it once the callback has
    // returned.
    PackageFetcher::Done recordInto(Answer& a)
    {
        return [&a](PackageFetcher::Outcome o, const std::string& path) {
            a.called = true;
            a.outcome = o;
            a.path = path;
            struct stat st;
            a.existed = !path.empty() && stat(path.c_str(), &st) == 0;
            if (a.existed)
                a.content = zvtest::readWholeFile(path);
        };
    }
    bool settle(const Answer& a)
    {
        // Runs the posted work on each try, as waiting alone would never deliver the answer; false
        // means the limit passed without one.
        return zvtest::waitUntil(
            [&] {
                loop.runPosted();
                return a.called;
            },
            10000);
    }
};

TEST_F(PackageFetcherTest, TheGetRunsOffTheMainThreadAndItsCopyGoesAfterUse)
{
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> started{false};
    std::thread::id getThread;
    PackageFetcher fetcher(
        [&](const std::string& url, std::string& body) {
            // Written before started is set, so the main thread may read it without a lock once it
            // has seen started.
            getThread = std::this_thread::get_id();
            started = true;
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return release; });
            // The explicit length 2 keeps the zero byte, which would otherwise end the literal;
            // the content check thus covers binary data.
            body = "package bytes for " + url + std::string("\0\xff", 2);
            return true;
        },
        home);
    Answer a;
    fetcher.fetch("http://packages.example.com/a.zelvo", recordInto(a));
    // The call came back while the GET still waits: the main thread is free.
    ASSERT_TRUE(zvtest::waitUntil([&] { return started.load(); }, 10000));
    loop.runPosted();
    EXPECT_FALSE(a.called);
    EXPECT_EQ(1u, fetcher.running());
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(settle(a));
    EXPECT_NE(std::this_thread::get_id(), getThread);
    EXPECT_EQ(PackageFetcher::Fetched, a.outcome);
    ASSERT_TRUE(a.existed);
    EXPECT_EQ("package bytes for http://packages.example.com/a.zelvo" + std::string("\0\xff", 2), a.content);
    EXPECT_EQ(0u, a.path.rfind(home + "/zelvo", 0));
    struct stat st;
    EXPECT_NE(0, stat(a.path.c_str(), &st)) << "the temporary copy outlived its use";
    EXPECT_EQ(0u, fetcher.running());
}

TEST_F(PackageFetcherTest, RefusedFailedAndUnwritableFetches)
{
    std::atomic<int> gets{0};
    const struct {
        const char* url;
        bool answers;
        bool folderExists;
        PackageFetcher::Outcome outcome;
        // The counter runs on through the cases: three refusals leave it at 0, then the two GETs
        // make it 1 and 2.
        int getsAfter;
    } cases[] = {
        {"http://127.0.0.1:60513/api/v1/shutdown", true, true, PackageFetcher::Refused, 0},
        {"file:///etc/passwd", true, true, PackageFetcher::Refused, 0},
        // A public-looking name the worker's check finds inner once resolved.
        {"http://inner.example.com/a.zelvo", true, true, PackageFetcher::Refused, 0},
        {"http://packages.example.com/missing.zelvo", false, true, PackageFetcher::HttpFailure, 1},
        {"http://packages.example.com/a.zelvo", true, false, PackageFetcher::IoError, 2},
    };
    // Ends at 3: the first two addresses are refused on their text, the other three reach the
    // resolved check.
    std::atomic<int> checked{0};
    std::thread::id mainThread = std::this_thread::get_id();
    std::atomic<bool> checkedOnMain{false};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        PackageFetcher fetcher(
            [&gets, &c](const std::string&, std::string& body) {
                ++gets;
                body = "x";
                return c.answers;
            },
            c.folderExists ? home : home + "/no/such/folder");
        fetcher.setResolvedCheck([&](const std::string& url) {
            ++checked;
            if (std::this_thread::get_id() == mainThread)
                checkedOnMain = true;
            return url.find("inner.") == std::string::npos;
        });
        Answer a;
        fetcher.fetch(c.url, recordInto(a));
        // Even a refusal is not reported from within fetch(), but through the loop.
        EXPECT_FALSE(a.called);
        ASSERT_TRUE(settle(a));
        EXPECT_EQ(c.outcome, a.outcome);
        EXPECT_TRUE(a.path.empty());
        EXPECT_EQ(c.getsAfter, gets.load());
    }
    // The text check refuses before any resolution; names resolve off the
    // main thread.
    EXPECT_EQ(3, checked.load());
    EXPECT_FALSE(checkedOnMain.load());
}

TEST_F(PackageFetcherTest, AnAnswerForAFetcherThatWentIsDroppedWithItsFile)
{
    std::atomic<bool> answered{false};
    Answer a;
    {
        PackageFetcher fetcher(
            [&answered](const std::string&, std::string& body) {
                body = "bytes";
                // Set while the GET is still inside the worker, so the fetcher may be destroyed
                // before the file is written or after its answer was posted; both must end without
                // a call and without a file.
                answered = true;
                return true;
            },
            home);
        fetcher.fetch("https://packages.example.com/a.zelvo", recordInto(a));
        ASSERT_TRUE(zvtest::waitUntil([&] { return answered.load(); }, 10000));
    }
    loop.runPosted();
    EXPECT_FALSE(a.called);
    // wc prints 0 even when grep finds nothing, and only a count of 0 starts with that digit.
    const auto left = zvtest::runCommand("ls -A '" + home + "' | grep '^zelvo' | wc -l");
    EXPECT_EQ("0", left.out.substr(0, 1));
}

// The quit: a GET still waiting is cancelled and its worker waited for, so
// quitting never waits out the GET's time-out; its answer never comes, and
// the fetcher takes new fetches afterwards.
TEST_F(PackageFetcherTest, StopAllCancelsTheGetsStillWaitingAndDropsTheirAnswers)
{
    std::mutex m;
    std::condition_variable cv;
    bool cancelled = false;
    std::atomic<bool> started{false};
    PackageFetcher fetcher(
        [](const std::string&, std::string& body) {
            body = "later bytes";
            return true;
        },
        home);
    Answer waiting, later;
    // The GET and the cancel given here serve this fetch alone; the later fetch goes back to the
    // constructor's GET.
    fetcher.fetch(
        "http://packages.example.com/slow.zelvo", recordInto(waiting),
        [&](const std::string&, std::string&) {
            started = true;
            std::unique_lock<std::mutex> lock(m);
            // Has no time-out, so only the cancel can end it: stopAll() would hang if it waited
            // for the worker without cancelling first.
            cv.wait(lock, [&] { return cancelled; });
            return false;
        },
        [&] {
            std::lock_guard<std::mutex> lock(m);
            cancelled = true;
            cv.notify_all();
        });
    ASSERT_TRUE(zvtest::waitUntil([&] { return started.load(); }, 10000));
    fetcher.stopAll();
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(0u, fetcher.running());
    loop.runPosted();
    EXPECT_FALSE(waiting.called);

    fetcher.fetch("http://packages.example.com/b.zelvo", recordInto(later));
    ASSERT_TRUE(settle(later));
    EXPECT_EQ(PackageFetcher::Fetched, later.outcome);
    EXPECT_EQ("later bytes", later.content);
    EXPECT_FALSE(waiting.called);
}

} // namespace ZV_UNIT_ID

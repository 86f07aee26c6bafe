#include <gtest/gtest.h>

#include "ZVDnsResolver.h"
#include "ZVNamespaceTestSupport.h"
#include "ZVTestSync.h"

#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

namespace ZV_UNIT_ID {

namespace {

// Collects every answer of one request.
struct Answers {
    // Guards results and addrs, which the resolver's thread fills while the test's thread waits or
    // counts.
    boost::mutex mutex;
    boost::condition_variable cond;
    std::vector<ZVResult> results;
    // Runs parallel to results: entry i of both belongs to the same answer.
    std::vector<std::vector<ZVNetAddr>> addrs;
    bool offThread = false;
    // Set once the request's cancel has returned; an answer after that is
    // one the cancel should have suppressed.
    std::atomic<bool> cancelReturned{false};
    std::atomic<int> afterCancel{0};

    void take(ZVResult r, const std::vector<ZVNetAddr>& a)
    {
        // Checked on entry, before the lock can hold this thread up. Otherwise an answer that
        // began before the cancel returned could be counted as late merely because it waited for
        // the mutex.
        if (cancelReturned)
            ++afterCancel;
        boost::mutex::scoped_lock lock(mutex);
        results.push_back(r);
        addrs.push_back(a);
        // Notified with the mutex still held: a waiter cannot return and destroy an Answers on its
        // stack before notify_all has finished with cond.
        cond.notify_all();
    }
    // Binds a bare pointer, so the Answers must outlive any call the resolver may still make to
    // it.
    ZVDnsResolver::Callback callback() { return boost::bind(&Answers::take, this, boost::placeholders::_1, boost::placeholders::_2); }
    bool waitForOne(unsigned int ms = 10000)
    {
        boost::mutex::scoped_lock lock(mutex);
        // One answer is enough here; a test that cares about duplicates also checks count().
        return zvtest::waitLocked(lock, cond, [&] { return !results.empty(); }, ms);
    }
    size_t count()
    {
        boost::mutex::scoped_lock lock(mutex);
        return results.size();
    }
};

// The .invalid top-level domain is reserved, so no real host can have this name.
const char* const NO_SUCH_HOST = "no-such-host.invalid";

} // namespace

TEST(ZVDnsResolverTest, IdsCountUpFromOne)
{
    ZVDnsResolver resolver;
    Answers a, b;
    EXPECT_EQ(1u, resolver.request("127.0.0.1", 1, a.callback()));
    EXPECT_EQ(2u, resolver.request("127.0.0.1", 2, b.callback()));
    // The waits also protect a and b: declared after the resolver, they are destroyed before it.
    EXPECT_TRUE(a.waitForOne());
    EXPECT_TRUE(b.waitForOne());
}

TEST(ZVDnsResolverTest, DottedAddressAndLocalhostAnswerWithTheRequestedPort)
{
    ZVDnsResolver resolver;
    struct Case {
        const char* host;
        unsigned short port;
    };
    // None of these ports survives a byte swap: 8080 (0x1F90) would come back as 36895 (0x901F).
    const Case cases[] = {{"127.0.0.1", 8080}, {"10.1.2.3", 443}, {"localhost", 60513}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        Answers a;
        resolver.request(c.host, c.port, a.callback());
        // Fatal on failure, since results[0] and addrs[0] below do not exist without an answer.
        ASSERT_TRUE(a.waitForOne());
        ASSERT_EQ(ZV_OK, a.results[0]);
        ASSERT_FALSE(a.addrs[0].empty());
        bool sawExpected = false;
        for (const ZVNetAddr& addr : a.addrs[0]) {
            EXPECT_TRUE(addr.address.is_v4());
            EXPECT_EQ(c.port, addr.port);
            // Compared as std::string because == on two char pointers would compare addresses, not
            // text.
            const std::string want = std::string(c.host == std::string("localhost") ? "127.0.0.1" : c.host);
            if (addr.address.to_string() == want)
                sawExpected = true;
        }
        EXPECT_TRUE(sawExpected);
    }
    // Nothing waits between the last answer and this check, so it holds reliably only if a
    // request's record is dropped before its callback runs.
    EXPECT_EQ(0u, resolver.pendingCount());
}

// Names go to the test's own DNS server: the one it serves resolves to its
// address, one it does not fails exactly once.
TEST(ZVDnsResolverTest, ServedNameResolvesAndAnUnknownOneFailsExactlyOnce)
{
    // Comes before the resolver so that the resolver's thread starts inside the new namespace and
    // is gone before the namespace is left.
    zvtest::OwnResolver dns("peer.zelvo.test", "127.0.0.9");
    ASSERT_TRUE(dns.ok) << "a namespace of its own with the DNS stub";
    ZVDnsResolver resolver;
    Answers served;
    resolver.request("peer.zelvo.test", 6881, served.callback());
    ASSERT_TRUE(served.waitForOne());
    ASSERT_EQ(ZV_OK, served.results[0]);
    ASSERT_FALSE(served.addrs[0].empty());
    for (const ZVNetAddr& addr : served.addrs[0]) {
        EXPECT_EQ("127.0.0.9", addr.address.to_string());
        EXPECT_EQ(6881, addr.port);
    }
    // The stub's line is "query peer.zelvo.test 1" with the prefix cut off; 1 is the DNS type A,
    // an IPv4 address.
    EXPECT_EQ("peer.zelvo.test 1", dns.nextQuery());

    Answers bad, barrier;
    resolver.request(NO_SUCH_HOST, 80, bad.callback());
    ASSERT_TRUE(bad.waitForOne());
    EXPECT_EQ(std::string(NO_SUCH_HOST) + " 1", dns.nextQuery()) << "asked of the test's own server";
    // Answers arrive in order: once the next request is answered, a second
    // answer to the first could no longer be on its way.
    resolver.request("127.0.0.1", 80, barrier.callback());
    ASSERT_TRUE(barrier.waitForOne());
    ASSERT_EQ(1u, bad.count());
    EXPECT_EQ(ZV_FAILURE, bad.results[0]);
    EXPECT_TRUE(bad.addrs[0].empty());
    EXPECT_EQ(0u, resolver.pendingCount());
}

TEST(ZVDnsResolverConcurrencyTest, CancelSuppressesTheCallbackAndLeavesNoRecord)
{
    // With no served name, the stub answers every question with NXDOMAIN.
    zvtest::OwnResolver dns;
    ASSERT_TRUE(dns.ok) << "a namespace of its own with the DNS stub";
    ZVDnsResolver resolver;
    std::vector<boost::shared_ptr<Answers>> cancelled;
    for (int i = 0; i < 40; ++i) {
        boost::shared_ptr<Answers> a = boost::make_shared<Answers>();
        // Odd rounds look up localhost and even ones the unknown name, so cancels meet both kinds
        // of outcome.
        const uint64_t id = resolver.request(i % 2 ? "localhost" : NO_SUCH_HOST, 80, a->callback());
        resolver.cancel(id);
        // Set only once cancel is back; any earlier, an answer delivered while cancel was still
        // running would count as late.
        a->cancelReturned = true;
        cancelled.push_back(a);
    }
    resolver.cancel(987654); // unknown: nothing happens
    Answers barrier;
    const uint64_t last = resolver.request("127.0.0.1", 80, barrier.callback());
    ASSERT_TRUE(barrier.waitForOne());
    resolver.cancel(last); // already answered: nothing happens
    // A test thread held up between a request and its cancel can let the
    // answer come first; an answer after the cancel is the fault.
    size_t suppressed = 0;
    for (size_t i = 0; i < cancelled.size(); ++i) {
        EXPECT_EQ(0, cancelled[i]->afterCancel.load()) << i;
        EXPECT_LE(cancelled[i]->count(), 1u) << i;
        suppressed += cancelled[i]->count() == 0;
    }
    // Of 40 requests at least 21 must have stayed silent, so a cancel that does nothing cannot
    // pass.
    EXPECT_GT(suppressed, cancelled.size() / 2);
    // Whether a cancel came before or after its look-up started, nothing stays.
    EXPECT_EQ(0u, resolver.pendingCount());
}

TEST(ZVDnsResolverConcurrencyTest, DestructionDuringPendingLookupsCallsNothingAfterwards)
{
    zvtest::OwnResolver dns;
    ASSERT_TRUE(dns.ok) << "a namespace of its own with the DNS stub";
    // Lives outside the inner block, so it is still valid for a callback made while the resolver
    // is being destroyed.
    boost::shared_ptr<Answers> a = boost::make_shared<Answers>();
    size_t before = 0;
    {
        ZVDnsResolver resolver;
        for (int i = 0; i < 20; ++i)
            resolver.request(i % 2 ? NO_SUCH_HOST : "localhost", 80, a->callback());
    }
    // The thread has ended with the destructor: nothing can answer any more.
    before = a->count();
    boost::this_thread::sleep(boost::posix_time::milliseconds(50));
    EXPECT_EQ(before, a->count());
    // Any number from 0 to 20 is fine, as destruction may begin at any point in the queue.
    EXPECT_LE(before, 20u);
}

TEST(ZVDnsResolverConcurrencyTest, RequestsFromManyThreadsEachGetOneAnswer)
{
    ZVDnsResolver resolver;
    const int THREADS = 4, EACH = 25;
    std::vector<boost::shared_ptr<Answers>> answers;
    for (int i = 0; i < THREADS * EACH; ++i)
        answers.push_back(boost::make_shared<Answers>());
    boost::mutex idsMutex;
    std::vector<uint64_t> ids;
    std::vector<boost::shared_ptr<boost::thread>> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.push_back(boost::make_shared<boost::thread>([&, t] {
            for (int i = 0; i < EACH; ++i) {
                // Port and slot both identify the request: thread 2 with i = 7 uses port 207 and
                // slot 57, so a mixed-up answer shows.
                const uint64_t id = resolver.request("127.0.0.1", (unsigned short)(t * 100 + i),
                                                     answers[t * EACH + i]->callback());
                // Locked only after request has returned, so the threads' requests can really
                // overlap.
                boost::mutex::scoped_lock lock(idsMutex);
                ids.push_back(id);
            }
        }));
    for (size_t t = 0; t < threads.size(); ++t)
        threads[t]->join();
    for (int t = 0; t < THREADS; ++t)
        for (int i = 0; i < EACH; ++i) {
            Answers& a = *answers[t * EACH + i];
            ASSERT_TRUE(a.waitForOne());
            EXPECT_EQ(1u, a.count());
            EXPECT_EQ(t * 100 + i, a.addrs[0].at(0).port);
        }
    // The ids were stored in arbitrary order. 100 distinct values from 1 to 100 leave no room for
    // a gap.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
    EXPECT_EQ(1u, ids.front());
    EXPECT_EQ((uint64_t)(THREADS * EACH), ids.back());
}

}  // namespace ZV_UNIT_ID

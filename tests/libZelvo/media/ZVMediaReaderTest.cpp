#include "ZVMediaReader.h"

#include <future>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "ZVMediaManagerTestSupport.h"
#include "ZVTestCommand.h"

namespace ZV_UNIT_ID {

using namespace mediatest;

namespace {

// A reader over a fake store, driven on the test's core; records what it
// hands its owner.
struct ReaderRig {
    explicit ReaderRig(std::string const& bytes, ZVMediaReadRetry retry = ZVMediaReadRetry())
        : source(bytes)
    {
        core.run([this, retry] {
            reader.reset(new ZVMediaReader(
                *core.core, source, retry, &owner,
                [this](boost::shared_ptr<ZVBuf> const& buf) {
                    boost::mutex::scoped_lock l(lock);
                    delivered.push_back(std::string(buf->data, buf->length));
                },
                [this] {
                    boost::mutex::scoped_lock l(lock);
                    ++retries;
                },
                [this] {
                    boost::mutex::scoped_lock l(lock);
                    ++gaveUp;
                }));
        });
    }
    ~ReaderRig()
    {
        core.run([this] {
            reader->cancel();
            core.core->unschedule(&owner, false);
            reader.reset();
        });
    }
    template <class T>
    T on(std::function<T()> const& f)
    {
        T r;
        core.run([&] { r = f(); });
        return r;
    }
    std::vector<std::string> deliveredCopy()
    {
        boost::mutex::scoped_lock l(lock);
        return delivered;
    }
    int retriesSoFar()
    {
        boost::mutex::scoped_lock l(lock);
        return retries;
    }

    Core core;
    FakeSource source;
    int owner = 0;
    boost::scoped_ptr<ZVMediaReader> reader;
    boost::mutex lock;
    std::vector<std::string> delivered;
    int retries = 0;
    int gaveUp = 0;
};

std::string patterned(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char('a' + (i * 7 + i / PIECE) % 26);
    return s;
}

}  // namespace

// A live stream's reads go by piece: the whole piece, the short last one
// too, and a piece not yet there waits without a read.
TEST(ZVMediaReaderTest, ReadsWholePiecesAndWaitsForMissingOnes)
{
    const std::string bytes = patterned(2 * PIECE + 1000);
    ReaderRig rig(bytes);
    rig.core.run([&] { rig.source.give(2); });

    typedef ZVMediaReader::Start Start;
    EXPECT_EQ(Start::Waiting, rig.on<Start>([&] { return rig.reader->readPiece(1); }));
    EXPECT_FALSE(rig.on<bool>([&] { return rig.reader->reading(); }));
    EXPECT_TRUE(rig.source.reads().empty());

    EXPECT_EQ(Start::Reading, rig.on<Start>([&] { return rig.reader->readPiece(2); }));
    ASSERT_TRUE(zvtest::waitUntil([&] { return rig.deliveredCopy().size() == 1; }, 20000));
    EXPECT_EQ(bytes.substr(2 * PIECE), rig.deliveredCopy()[0]);
    const std::vector<ReadRecord> reads = rig.source.reads();
    ASSERT_EQ(1u, reads.size());
    EXPECT_EQ(0u, reads[0].begin);
    EXPECT_EQ(1000u, reads[0].length);
    EXPECT_FALSE(rig.on<bool>([&] { return rig.reader->reading(); }));
}

// A cancel takes back the retry a failed read left waiting: the owner, who
// has moved on (a seek), hears nothing of the old position.
TEST(ZVMediaReaderTest, CancelTakesBackAWaitingRetry)
{
    // Long enough that the retry cannot come before the cancel, which runs
    // in the same core op that sees the retry waiting.
    ZVMediaReadRetry retry;
    retry.retryDelayMs = 1000;
    ReaderRig rig(patterned(PIECE), retry);
    rig.core.run([&] {
        rig.source.give(0);
        rig.source.failReads(1);
        rig.reader->readAt(0);
    });
    std::promise<void> later;
    bool cancelled = false;
    ASSERT_TRUE(zvtest::waitUntil(
        [&] {
            rig.core.run([&] {
                if (cancelled || !rig.reader->retryPending())
                    return;
                cancelled = true;
                rig.reader->cancel();
                // Due after the retry would have been: the core runs it first.
                rig.core.core->sched([&later] { later.set_value(); }, retry.retryDelayMs + 500, &rig.owner);
            });
            return cancelled;
        },
        20000));
    ASSERT_EQ(std::future_status::ready, later.get_future().wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(0, rig.retriesSoFar());
    EXPECT_FALSE(rig.on<bool>([&] { return rig.reader->retryPending(); }));
}

}  // namespace ZV_UNIT_ID

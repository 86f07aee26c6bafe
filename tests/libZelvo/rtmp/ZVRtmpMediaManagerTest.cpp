#include "ZVRtmpMediaManager.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Mp4TestMedia.h"
#include "ZVMediaManagerTestSupport.h"
#include "ZVRtmpFlvManager.h"
#include "ZVRtmpMp4Manager.h"

namespace ZV_UNIT_ID {

using namespace mediatest;

namespace {

// The two media managers of stored files, each with a sample ffmpeg made.
struct FlvFile {
    typedef ZVRtmpFlvManager Manager;
    static std::string const& sample() { return sampleFlv(); }
};

struct Mp4File {
    typedef ZVRtmpMp4Manager Manager;
    static std::string const& sample()
    {
        static const std::string bytes = mp4test::readFile(sampleMp4Dir() + "/plain.mp4");
        return bytes;
    }
};

template <class Kind>
class ZVRtmpMediaManagerTest : public ::testing::Test {
protected:
    typedef ManagerPlayer<typename Kind::Manager> Player;

    // The events of a play of the sample with every piece there from the
    // start and no read failing: what any other way to the end must repeat.
    static std::vector<Event> const& plainPlay()
    {
        static std::vector<Event> events;
        if (events.empty()) {
            Player p(Kind::sample());
            p.source->giveAll();
            p.start();
            EXPECT_TRUE(p.recorder->waitForEnd());
            events = p.events();
        }
        return events;
    }
};

void expectSamePlay(std::vector<Event> const& want, std::vector<Event> const& got)
{
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(want[i].kind, got[i].kind);
        EXPECT_EQ(want[i].type, got[i].type);
        EXPECT_EQ(want[i].chunkStream, got[i].chunkStream);
        EXPECT_EQ(want[i].timestamp, got[i].timestamp);
        EXPECT_EQ(want[i].hasOffset, got[i].hasOffset);
        EXPECT_EQ(want[i].offsetMs, got[i].offsetMs);
        ASSERT_TRUE(want[i].body == got[i].body);
    }
}

}  // namespace

typedef ::testing::Types<FlvFile, Mp4File> StoredMediaKinds;
TYPED_TEST_SUITE(ZVRtmpMediaManagerTest, StoredMediaKinds);

// The plain play itself ends complete, with no error, after messages.
TYPED_TEST(ZVRtmpMediaManagerTest, PiecesArrivingInAnyOrderPlayAsAllAtOnce)
{
    const std::vector<Event>& want = this->plainPlay();
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(Event::COMPLETE, want.back().kind);
    EXPECT_GT(messages(want).size(), 100u);
    for (unsigned seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE(seed);
        typename TestFixture::Player p(TypeParam::sample());
        p.start();
        p.core.run([&p, seed] { givePiecesShuffled(*p.core.core, *p.source, p.manager.get(), seed); });
        ASSERT_TRUE(p.recorder->waitForEnd());
        expectSamePlay(want, p.events());
    }
}

// Two failed reads are tried again; the play is the same to its end.
TYPED_TEST(ZVRtmpMediaManagerTest, FailedReadsAreRetriedAndThePlayIsTheSame)
{
    typename TestFixture::Player p(TypeParam::sample());
    p.source->failReads(2);
    p.source->giveAll();
    ZVMediaReadRetry quick;
    quick.retryDelayMs = 1;
    p.start(quick);
    ASSERT_TRUE(p.recorder->waitForEnd());
    expectSamePlay(this->plainPlay(), p.events());
}

// A manager destroyed while its read is queued hears nothing of it.
TYPED_TEST(ZVRtmpMediaManagerTest, DestroyedWithAReadQueuedDeliversNothing)
{
    typename TestFixture::Player p(TypeParam::sample());
    p.source->holdReads();
    p.source->giveAll();
    p.start();
    p.core.run([] {});
    ASSERT_EQ(1u, p.source->reads().size());
    p.core.run([&p] { p.manager.reset(); });
    p.source->release();
    p.core.run([] {});
    EXPECT_TRUE(p.events().empty());
}

}  // namespace ZV_UNIT_ID

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVFinalAnnounceHolder.h"

namespace ZV_UNIT_ID {

namespace {

// The holder only keys and owns its connections, so a stand-in object shared
// under a connection pointer is enough to watch it let them go.
struct Probe {
    explicit Probe(int* gone) : gone(gone) {}
    ~Probe()
    {
        ++*gone;
        if (finishOnDeath)
            holder->connFinished(*self); // a dying connection reaching back
    }
    int* gone;
    bool finishOnDeath = false;
    ZVFinalAnnounceHolder* holder = nullptr;
    ZVTrackerConn* self = nullptr;
};

boost::shared_ptr<ZVTrackerConn> asConn(const boost::shared_ptr<Probe>& p)
{
    ZVTrackerConn* key = reinterpret_cast<ZVTrackerConn*>(p.get());
    p->self = key;
    return boost::shared_ptr<ZVTrackerConn>(p, key);
}

} // namespace

TEST(ZVFinalAnnounceHolderTest, KeepsConnectionsUntilTheyFinishOrAreKilled)
{
    int gone = 0;
    ZVFinalAnnounceHolder holder;
    boost::shared_ptr<ZVTrackerConn> a = asConn(boost::make_shared<Probe>(&gone));
    boost::shared_ptr<ZVTrackerConn> b = asConn(boost::make_shared<Probe>(&gone));
    ZVTrackerConn* aKey = a.get();
    holder.addConn(a);
    holder.addConn(b);
    holder.addConn(a); // again: still one entry
    holder.addConn(boost::shared_ptr<ZVTrackerConn>());
    EXPECT_EQ(2u, holder.size());
    a.reset();
    b.reset();
    EXPECT_EQ(0, gone); // the holder keeps them alive

    holder.connFinished(*aKey);
    EXPECT_EQ(1, gone);
    holder.connFinished(*aKey); // unknown now: nothing
    EXPECT_EQ(1u, holder.size());

    holder.killAll();
    EXPECT_EQ(2, gone);
    EXPECT_EQ(0u, holder.size());
}

TEST(ZVFinalAnnounceHolderTest, ConnectionFinishingWhileBeingKilledIsHarmless)
{
    int gone = 0;
    {
        ZVFinalAnnounceHolder holder;
        for (int i = 0; i < 3; ++i) {
            boost::shared_ptr<Probe> p = boost::make_shared<Probe>(&gone);
            p->finishOnDeath = true;
            p->holder = &holder;
            holder.addConn(asConn(p));
        }
        holder.killAll();
        EXPECT_EQ(3, gone);
        boost::shared_ptr<Probe> last = boost::make_shared<Probe>(&gone);
        holder.addConn(asConn(last));
    } // the destructor lets the rest go as well
    EXPECT_EQ(4, gone);
}

}  // namespace ZV_UNIT_ID

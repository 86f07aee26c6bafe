// The bare service loop: commands in order, a tick at least once a second,
// exceptions kept inside, commands queued after the quit deleted unrun.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include <boost/make_shared.hpp>

#include "ZVCommand.h"
#include "ZVCoreMsg.h"
#include "ZVHttpProtocolHandler.h"
#include "ZVHttpThread.h"
#include "ZVProtocol.h"
#include "ZVProtocolThread.h"
#include "ZVQuitCommand.h"
#include "ZVResultException.h"
#include "ZVServiceAddresses.h"
#include "ZVTSQueue.h"
#include "ZVTestCommand.h"

namespace ZV_UNIT_ID {

struct Counters {
    std::atomic<int> executed{0};
    std::atomic<int> deleted{0};
    std::atomic<int> ticks{0};
    std::vector<int> order; // service thread only, read after the join
};

class CountingCommand : public ZVCommand {
public:
    CountingCommand(Counters& c, int n, bool throws = false) : ZVCommand(nullptr), m_c(c), m_n(n), m_throws(throws) {}
    ~CountingCommand() override { ++m_c.deleted; }
    void Execute(ZVProtocolThread&) override
    {
        ++m_c.executed;
        m_c.order.push_back(m_n);
        if (m_throws)
            ZV_THROW("conversion failed", ZV_FAILURE);
    }

private:
    Counters& m_c;
    int m_n;
    bool m_throws;
};

// Counts the transport's ticks of the slot it sits in; never finishes.
class TickCounter : public ZVProtocol {
public:
    explicit TickCounter(Counters& c) : m_c(c) {}
    bool msgAndWrapper(const char*, const ZVStanza*, ZVProtocolHandler&, ZVTSQueue&, const std::string&,
                       const std::string&, int, ZVResult, const ZVStanza*, bool) override
    {
        return false;
    }
    void kickoff(ZVProtocolHandler&, ZVTSQueue&) override {}
    void tick() override { ++m_c.ticks; }
    bool finished() const override { return false; }

private:
    Counters& m_c;
};

class KickoffCommand : public ZVCommand {
public:
    KickoffCommand(const boost::shared_ptr<ZVProtocol>& p) : ZVCommand(nullptr), m_p(p) {}
    void Execute(ZVProtocolThread& t) override { t.kickoffProtocol(m_p); }

private:
    boost::shared_ptr<ZVProtocol> m_p;
};

TEST(ZVHttpThreadConcurrencyTest, RunsCommandsInOrderAndTicksWithoutThem)
{
    Counters c;
    boost::shared_ptr<ZVTSQueue> events(new ZVTSQueue());
    ZVServiceAddresses addresses;
    {
        ZVHttpThread thread(events, addresses, nullptr, nullptr);
        thread.addCommand(new CountingCommand(c, 1));
        thread.addCommand(new CountingCommand(c, 2, true)); // its exception stays inside
        thread.addCommand(new CountingCommand(c, 3));
        thread.addCommand(new KickoffCommand(boost::make_shared<TickCounter>(c)));
        // Idle, the loop still ticks the transport about once a second.
        ASSERT_TRUE(zvtest::waitUntil([&] { return c.ticks >= 3; }, 5000));
        thread.addCommand(new ZVQuitCommand(nullptr));
        thread.addCommand(new CountingCommand(c, 4)); // after the quit: never run
    }
    EXPECT_EQ(3, c.executed.load());
    EXPECT_EQ(4, c.deleted.load());
    EXPECT_EQ((std::vector<int>{1, 2, 3}), c.order);
    while (void* p = events->dequeueNoWait())
        ZVCoreMsg_destroy(static_cast<ZVCoreMsg*>(p));
}

TEST(ZVHttpThreadConcurrencyTest, ProxyErrorsReachTheFacadeQueue)
{
    boost::shared_ptr<ZVTSQueue> events(new ZVTSQueue());
    ZVServiceAddresses addresses;
    ZVHttpThread thread(events, addresses, nullptr, nullptr);
    thread.notifyProxyError(407, ZV_PROXYERR_AUTHTYPE);
    ZVCoreMsg* m = static_cast<ZVCoreMsg*>(events->dequeueNoWait());
    ASSERT_TRUE(m != nullptr);
    EXPECT_EQ(ZV_ERR_NETPROXY, m->type);
    EXPECT_EQ(ZV_PROXYERR_AUTHTYPE, m->result);
    ZVCoreMsg_destroy(m);
}

} // namespace ZV_UNIT_ID

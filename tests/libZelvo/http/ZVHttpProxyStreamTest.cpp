#include "ZVHttpProxyStream.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/scoped_ptr.hpp>

#include "ZVBuf.h"
#include "ZVNetCore.h"
#include "ZVStreamListener.h"

namespace ZV_UNIT_ID {

namespace {

struct CountingListener : public ZVStreamListener {
    void onSendData(const boost::shared_ptr<ZVBuf>&) override { ++calls; }
    void onDataQueued() override { ++calls; }
    void onClose() override { ++calls; }
    int calls = 0;
};

// The stream keeps a reference to the engine's connectivity object and never
// uses it, so any storage stands in for it here.
alignas(64) char g_connectivityStandIn[64];

ZVConnectivity& connectivity()
{
    return *reinterpret_cast<ZVConnectivity*>(g_connectivityStandIn);
}

} // namespace

TEST(ZVHttpProxyStreamTest, AcceptsTheServersCallsAndNeverAnswers)
{
    boost::scoped_ptr<ZVNetCore> core(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>()));
    ASSERT_TRUE(core);
    boost::shared_ptr<CountingListener> first = boost::make_shared<CountingListener>();
    boost::shared_ptr<CountingListener> second = boost::make_shared<CountingListener>();
    {
        ZVHttpProxyStream stream("http://127.0.0.2/relayed", *core, connectivity());
        ZVStream& s = stream;
        boost::shared_ptr<ZVStreamListener> l1 = first;
        s.registerListener(l1);
        s.start({{"Range", "bytes=0-"}, {"Host", "127.0.0.1:60513"}});
        for (uint32_t queued : {0u, 1u, 8192u, 0xFFFFFFFFu})
            EXPECT_NE(ZVStream::ZV_STREAM_ENDED, s.notifyBytesSent(queued));
        boost::shared_ptr<ZVStreamListener> l2 = second;
        s.registerListener(l2);
        EXPECT_EQ(second, stream.getListener());
        EXPECT_EQ("http://127.0.0.2/relayed", stream.getUrl());
    }
    // Neither data nor a close ever reached a listener, and the stream let
    // go of the one it held.
    EXPECT_EQ(0, first->calls);
    EXPECT_EQ(0, second->calls);
    EXPECT_EQ(1, second.use_count());
}

}  // namespace ZV_UNIT_ID

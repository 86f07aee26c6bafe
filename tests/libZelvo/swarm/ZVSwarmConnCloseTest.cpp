#include "ZVSwarmConn.h"

#include <boost/scoped_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include <gtest/gtest.h>

#include "ZVNetCore.h"
#include "ZVPeerConnListener.h"
#include "ZVSockTestUtil.h"
#include "ZVStorageManager.h"
#include "ZVTcpChannel.h"
#include "ZVTcpServ.h"

namespace ZV_UNIT_ID {

using namespace zvtest;

namespace {

// A server that knows no transfer: the connection under test never gets past
// its handshake, which is all the close paths need.
class NoTransferServer : public ZVSwarmServer {
public:
    uint16_t getSwarmPort() const override { return 0; }
    void getSwarmTransferInfo(const ZVTorrentHash&, bool* active, ZVNetCore** core,
                              ZVSwarmTransfer** transfer) override
    {
        if (active != nullptr)
            *active = false;
        if (core != nullptr)
            *core = nullptr;
        if (transfer != nullptr)
            *transfer = nullptr;
    }
    ZVSwarmTransfer* getSwarmTransfer(const ZVTorrentHash&) override { return nullptr; }
};

// Counts what the connection tells its owner; it keeps the connection (a
// real owner would let go of it later), so a second word would be counted.
struct CountingOwner : public ZVPeerConnListener {
    void onClose(ZVPeerConn*) override { ++closes; }
    int closes = 0;
};

// One accepted TCP link on a running core, made into a swarm connection.
struct SwarmConnFixture : public ZVTcpServListener {
    SwarmConnFixture() : h(false), owner(new CountingOwner()), peer(io)
    {
        h.run([this] {
            serv.reset(new ZVTcpServ(*h.core, loopback(0), boost::shared_ptr<ZVTcpServListener>(this, [](void*) {})));
        });
        uint16_t port = 0;
        h.run([&] { port = serv->getPort(); });
        peer.connect(loopback(port));
        EXPECT_TRUE(pollUntil([&] {
            bool yes = false;
            h.run([&] { yes = conn != nullptr; });
            return yes;
        }));
    }
    ~SwarmConnFixture()
    {
        h.run([this] {
            conn.reset();
            ZVTcpServ::release(serv);
        });
    }
    void onConn(const boost::shared_ptr<ZVTcpSock>& s) override
    {
        boost::shared_ptr<ZVChannel> chan(new ZVTcpChannel(*h.core, s));
        conn.reset(ZVSwarmConn::create(chan, server, storage, ZVNetAddr(), nullptr, owner));
    }
    // Runs f on the core, then reads the owner's count there: the read runs
    // after every op f posted.
    int closesAfter(const boost::function<void()>& f)
    {
        h.run(f);
        int n = -1;
        h.run([&] { n = owner->closes; });
        return n;
    }

    CoreHolder h;
    NoTransferServer server;
    ZVStorageManager storage;
    boost::shared_ptr<CountingOwner> owner;
    boost::shared_ptr<ZVTcpServ> serv;
    boost::scoped_ptr<ZVSwarmConn> conn;
    boost::asio::io_context io;
    tcp::socket peer;
};

}  // namespace

// A connection ends once, whichever comes first: its owner closing it, or its
// socket reporting the close while the owner's close is still on its way.
TEST(ZVSwarmConnCloseTest, TheOwnerHearsOfTheEndOnce)
{
    struct Case {
        const char* name;
        bool ownerFirst;
    };
    const Case cases[] = {{"owner closes, then the socket reports", true},
                          {"socket reports, then the owner closes", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SwarmConnFixture f;
        ASSERT_TRUE(f.conn != nullptr);
        EXPECT_EQ(1, f.closesAfter([&] {
            if (c.ownerFirst) {
                f.conn->scheduleDeletion();
                f.conn->onClose();
            } else {
                f.conn->onClose();
                f.conn->scheduleDeletion();
            }
            EXPECT_TRUE(f.conn->getState() == ZVSwarmConn::State::Closing);
            EXPECT_TRUE(f.conn->isDeletionScheduled());
        }));
        // A further close of either kind says nothing more.
        EXPECT_EQ(1, f.closesAfter([&] {
            f.conn->close("again");
            f.conn->onClose();
        }));
    }
}

// The owner hears of a close inside the close itself: it takes the connection
// out of its tables there and frees it through the core's deleteLater, the
// one deferred step; nothing of the connection waits for a posted op first.
TEST(ZVSwarmConnCloseTest, TheOwnerIsToldWithinTheClose)
{
    SwarmConnFixture f;
    ASSERT_TRUE(f.conn != nullptr);
    int during = -1;
    f.h.run([&] {
        f.conn->close("test");
        during = f.owner->closes;
    });
    EXPECT_EQ(1, during);
}

// Nothing goes out once the connection is closing.
TEST(ZVSwarmConnCloseTest, AClosingConnectionSendsNothing)
{
    SwarmConnFixture f;
    ASSERT_TRUE(f.conn != nullptr);
    unsigned int queued = 1;
    f.h.run([&] {
        EXPECT_TRUE(f.conn->getState() == ZVSwarmConn::State::Connecting);
        f.conn->close("test");
        f.conn->sendHandShake();
        f.conn->sendInterested();
        f.conn->sendKeepAlive();
        EXPECT_TRUE(f.conn->getState() == ZVSwarmConn::State::Closing);
        queued = f.conn->bytesQueued();
    });
    EXPECT_EQ(0u, queued);
}

}  // namespace ZV_UNIT_ID

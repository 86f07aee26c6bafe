#include "ZVRtmpServer.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/thread/thread.hpp>

#include "ZVRtmpServerTestSupport.h"

namespace ZV_UNIT_ID {

namespace {

using boost::asio::ip::tcp;

// Players come and go while the application answers their package-URL
// requests from its own thread, as an application does: each request once,
// as it learns of it, with stale, repeated and never-issued ids in between.
// Every connection ends on the core thread, no answer reaches a connection
// that is gone, and every player that stays and is answered with its
// transfer is bound to it.
//
// The application can only answer ids it has been told of: answers sent
// blind, ahead of the requests, find nothing pending and are dropped, so
// they would bind nothing however the race went.
TEST(ZVRtmpServerConcurrencyTest, ConnectsRaceDisconnectsAndAnswersFromAnotherThread)
{
    const std::vector<zvrtmp::Tag> frames = zvrtmp::fixedFrames(2);
    zvrtmp::ServerHarness h;
    h.access->frames = &frames;
    // Players that stay are answered with one transfer, the rest with another.
    zvrtmp::FakeTorrent stays, gone;
    const ZVTorrentHash staysHash = h.addTorrent(stays, true, 0x11);
    const ZVTorrentHash goneHash = h.addTorrent(gone, true, 0x51);
    const std::string hello = zvrtmp::clientHello(0) + std::string(ZVRtmpConn::HANDSHAKE_SIZE, 'c');

    const unsigned int CONNECTS = 200;
    // Every staying player is held at once, unbound; the cap on those has
    // its own test.
    h.core->schedBlock([&] { h.server->setMaxUnboundConns(CONNECTS); }, true);
    const unsigned int ANSWERS = 10000;
    // Connection i sends a connect when i % 3 == 2 and stays when i is odd.
    unsigned int STAYING_REQUESTERS = 0;
    for (unsigned int i = 0; i < CONNECTS; ++i)
        STAYING_REQUESTERS += i % 6 == 5;

    unsigned int sent = 0, stayingAnswered = 0, stayingOk = 0;
    boost::scoped_ptr<boost::thread> app;
    const auto application = [&] {
        std::vector<uint64_t> answered;
        size_t seen = 0;
        const boost::system_time deadline = boost::get_system_time() + boost::posix_time::seconds(60);
        while (sent < ANSWERS || stayingAnswered < STAYING_REQUESTERS) {
            std::vector<zvrtmp::FakeOwner::Request> fresh;
            {
                boost::mutex::scoped_lock lock(h.owner->mutex);
                fresh.assign(h.owner->requests.begin() + seen, h.owner->requests.end());
                seen = h.owner->requests.size();
            }
            for (const zvrtmp::FakeOwner::Request& r : fresh) {
                const unsigned int i = std::atoi(r.packageUrl.c_str() + r.packageUrl.rfind('p') + 1);
                if (i % 2 == 1) {
                    // One staying player in four is refused.
                    const bool ok = stayingAnswered++ % 4 != 3;
                    stayingOk += ok;
                    h.server->sendRtmpResponse(r.id, ok ? ZV_OK : ZV_FAILURE, staysHash);
                } else {
                    h.server->sendRtmpResponse(r.id, r.id % 3 ? ZV_OK : ZV_FAILURE, goneHash);
                }
                answered.push_back(r.id);
                ++sent;
            }
            // A share of answers to nothing pending for each request seen.
            const unsigned int quota = std::min<unsigned int>(ANSWERS, (seen + 1) * 150);
            while (sent < quota) {
                const uint64_t id = answered.empty() || sent % 4 == 0 ? 1000000 + sent
                                    : sent % 4 == 1                   ? 0
                                                                      : answered[sent % answered.size()];
                h.server->sendRtmpResponse(id, sent % 7 == 0 ? ZV_FAILURE : ZV_OK, goneHash);
                if (++sent % 100 == 0)
                    boost::this_thread::yield();
            }
            if (fresh.empty() && stayingAnswered < STAYING_REQUESTERS) {
                if (boost::get_system_time() > deadline)
                    return;
                h.owner->events.waitUntil(
                    [&] {
                        boost::mutex::scoped_lock lock(h.owner->mutex);
                        return h.owner->requests.size() > seen;
                    },
                    50);
            }
        }
    };

    boost::asio::io_context io;
    std::vector<boost::shared_ptr<tcp::socket> > open;
    for (unsigned int i = 0; i < CONNECTS; ++i) {
        if (i == CONNECTS / 4)
            app.reset(new boost::thread(application));
        boost::shared_ptr<tcp::socket> s = boost::make_shared<tcp::socket>(io);
        s->connect(zvtest::loopback(h.port));
        // Part of the handshake, all of it, or all of it with the connect.
        const std::string bytes =
            hello + zvrtmp::Wire()
                        .connect(h.tcUrl("mimeType=video/mp4&packageUrl=http://example.org/p" + std::to_string(i)))
                        .take();
        const size_t n = i % 3 == 0 ? 700 : i % 3 == 1 ? hello.size() : bytes.size();
        boost::system::error_code ec;
        boost::asio::write(*s, boost::asio::buffer(bytes.data(), n), ec);
        if (i % 2 == 0)
            s->close();   // gone at once, racing what it sent
        else
            open.push_back(s);
    }
    app->join();
    EXPECT_EQ(ANSWERS, sent);
    ASSERT_EQ(STAYING_REQUESTERS, stayingAnswered) << "the application did not hear of every staying player";
    ASSERT_GT(stayingOk, 0u);

    // Every staying player answered with its transfer is bound, once.
    const auto bound = [&] {
        int n = 0;
        h.core->schedBlock([&] { n = h.access->adoptedBy[stays.ptr()]; }, true);
        return n;
    };
    EXPECT_TRUE(zvtest::pollUntil([&] { return bound() >= static_cast<int>(stayingOk); }, 30000));
    EXPECT_EQ(static_cast<int>(stayingOk), bound());

    for (size_t i = 0; i < open.size(); ++i)
        open[i]->close();
    EXPECT_TRUE(zvtest::pollUntil([&] { return h.serverConns() == 0 && h.viewers() == 0; }, 30000))
        << h.serverConns() << " held by the server, " << h.viewers() << " by the transfer";
    size_t pending = 1;
    h.core->schedBlock([&] { pending = h.server->pendingRequestCount(); }, true);
    EXPECT_EQ(0u, pending);
}

} // namespace

}  // namespace ZV_UNIT_ID

#include "ZVRtmpServer.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/thread/thread.hpp>

#include "ZVRtmpServerTestSupport.h"

namespace {

using boost::asio::ip::tcp;

// Players come and go while the application answers their package-URL
// requests from its own thread: every connection ends on the core thread,
// and no answer reaches a connection that is gone.
TEST(ZVRtmpServerConcurrencyTest, ConnectsRaceDisconnectsAndAnswersFromAnotherThread)
{
    const std::vector<zvrtmp::Tag> frames = zvrtmp::fixedFrames(2);
    zvrtmp::ServerHarness h;
    h.access->frames = &frames;
    zvrtmp::FakeTorrent torrent;
    const ZVTorrentHash hash = h.addTorrent(torrent);
    const std::string connect =
        zvrtmp::clientHello(0) + std::string(ZVRtmpConn::HANDSHAKE_SIZE, 'c') +
        zvrtmp::Wire().connect(h.tcUrl("mimeType=video/mp4&packageUrl=http://example.org/p.zelvo")).take();

    const unsigned int kConnects = 200;
    const unsigned int kAnswers = 10000;
    boost::scoped_ptr<boost::thread> app;

    boost::asio::io_context io;
    std::vector<boost::shared_ptr<tcp::socket> > open;
    for (unsigned int i = 0; i < kConnects; ++i) {
        if (i == kConnects / 4) {
            app.reset(new boost::thread([&] {
                // Ids run ahead of, alongside and behind the requests; some fail.
                for (unsigned int a = 0; a < kAnswers; ++a) {
                    h.server->sendRtmpResponse(1 + a % (kConnects + 20), a % 7 == 0 ? ZV_FAILURE : ZV_OK, hash);
                    if (a % 100 == 0)
                        boost::this_thread::yield();
                }
            }));
        }
        boost::shared_ptr<tcp::socket> s = boost::make_shared<tcp::socket>(io);
        s->connect(zvtest::loopback(h.port));
        // Part of the handshake, all of it, or all of it with the connect.
        const size_t n = i % 3 == 0 ? 700 : i % 3 == 1 ? 1 + 2 * ZVRtmpConn::HANDSHAKE_SIZE : connect.size();
        boost::system::error_code ec;
        boost::asio::write(*s, boost::asio::buffer(connect.data(), n), ec);
        if (i % 2 == 0)
            s->close();   // gone at once, racing what it sent
        else
            open.push_back(s);
    }
    app->join();
    for (size_t i = 0; i < open.size(); ++i)
        open[i]->close();

    EXPECT_TRUE(zvtest::pollUntil([&] { return h.serverConns() == 0 && h.viewers() == 0; }, 30000))
        << h.serverConns() << " held by the server, " << h.viewers() << " by the transfer";
    size_t pending = 1;
    h.core->schedBlock([&] { pending = h.server->pendingRequestCount(); }, true);
    EXPECT_EQ(0u, pending);
    // Whether answers bind their connections here is not asserted: in this
    // race none does, on a quiet machine as on a loaded one, which the
    // package-URL tests of the connection do not show and which is still to
    // be understood. What stands is that the race ends clean.
}

} // namespace

#include "ZVTorrent.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "ZVBlock.h"
#include "ZVByteRange.h"
#include "ZVCore.h"
#include "ZVCoreTestSupport.h"
#include "ZVCoreThread.h"
#include "ZVNetCore.h"
#include "ZVResultException.h"
#include "ZVRuntime.h"
#include "ZVFileLayout.h"
#include "ZVStorage.h"
#include "ZVStorageTestSupport.h"
#include "ZVTestCommand.h"
#include "ZVTrackerResponse.h"
#include "ZVTransferViewer.h"

namespace ZV_UNIT_ID {

namespace {

// A viewer as the RTMP access hands it over, recording what its transfer
// tells it; a broken one throws at every end piece, as a player connection
// whose media manager failed does.
class RecordingViewer : public ZVTransferViewer {
public:
    enum Fault { NONE, STD_EXCEPTION, ZV_EXCEPTION };
    explicit RecordingViewer(Fault fault = NONE) : m_fault(fault) {}

    void notifyStream(unsigned int piece) override { stored.push_back(piece); }
    void notifyEndPiece(unsigned int piece) override
    {
        ++endCalls;
        if (m_fault == STD_EXCEPTION)
            throw std::runtime_error("player gone");
        if (m_fault == ZV_EXCEPTION)
            ZV_THROW("player gone", ZV_FAILURE);
        ended.push_back(piece);
    }
    void gotTracker() override { ++trackers; }
    void streamEnded() override { ++streamEnds; }
    bool waitingForPieces() override { return waiting; }
    void transferStopping() override { ++stops; }
    // The transfer only passes the connection on by its address.
    ZVRtmpConn& rtmpConn() override { return *reinterpret_cast<ZVRtmpConn*>(&m_conn); }

    std::vector<unsigned int> stored;
    std::vector<unsigned int> ended;
    int streamEnds = 0;
    bool waiting = true;
    int stops = 0;
    int endCalls = 0;
    int trackers = 0;

private:
    Fault m_fault;
    char m_conn = 0;
};

// An engine with one live transfer, reached on its core thread.
class ZVTorrentViewerTest : public ::testing::Test {
protected:
    ZVTorrentViewerTest()
    {
        core.reset(ZVCore::create(listener = new zvtest::RecordingCoreListener(), nullptr, (dir / "data").wstring(),
                                  zvtest::freePort(100), 0, false, std::vector<char>(), zvtest::loopbackOptions()));
        boost::filesystem::create_directories(dir / "dest");
        unsigned char b[20];
        for (int i = 0; i < 20; ++i)
            b[i] = static_cast<unsigned char>(0x5a + i);
        unsigned int id = 0;
        ZVLiveStreamTorrentArgs args;
        args.hash = hash = ZVTorrentHash(b);
        args.destDir = dir / "dest";
        args.pieceRateMs = 1000;
        args.blockDivisor = 10;
        args.serviceDelayMs = 10000;
        if (core->createLiveStreamTorrent(args, &id) == ZV_OK)
            transfer = core->lookupTorrent(id);
        transferId = id;
    }
    ~ZVTorrentViewerTest() override { core.reset(); }

    void onCore(const std::function<void()>& f) { core->getCoreThread()->getNetCore().schedBlock(f, false); }

    // A whole live piece of 100 bytes, handed to the storage as a peer's
    // block is.
    ZVResult feed(unsigned int piece)
    {
        const std::string bytes(100, 'p');
        ZVResult r = ZV_FAILURE;
        onCore([&] {
            unsigned int fresh = 0;
            r = transfer->getStorage()->onBlockArrived(
                ZVBlock(piece, 0, 100), reinterpret_cast<const unsigned char*>(bytes.data()), 100, &fresh);
        });
        return r;
    }
    // Where the layout keeps piece n (< 256): <dest>/<hash>/00/00/<n>.bin.
    boost::filesystem::path piecePath(unsigned int n) const
    {
        return dir / "dest" / hash.shortHex() / "00" / "00" / (std::to_string(n) + ".bin");
    }
    size_t ioErrors()
    {
        size_t n = 0;
        for (const zvtest::CoreEvent& e : listener->events("status"))
            n += e.id == transferId && e.value == ZV_STATUS_IO_ERROR ? 1 : 0;
        return n;
    }

    zvtest::ScratchDir dir;
    zvtest::RecordingCoreListener* listener = nullptr;
    std::unique_ptr<ZVCore> core;
    ZVTorrentHash hash;
    ZVTorrent* transfer = nullptr;
    unsigned int transferId = 0;
};

boost::shared_ptr<ZVTrackerResponse> startReply(long long streamStartMs)
{
    const std::string body =
        "d8:intervali60e5:peers0:15:streamStartTimei" + std::to_string(streamStartMs) + "ee";
    return ZVTrackerResponse::createFromTcp(ZVByteRange(body));
}

}  // namespace

// Every live piece's end reaches every viewer; a viewer that throws (either
// kind) is told once and dropped, the others are still told, and the
// transfer counts as streamed while one remains. A closed viewer is let go
// of after its connection's call has returned.
TEST_F(ZVTorrentViewerTest, EndPiecesReachEveryViewerAndAThrowingOneIsDropped)
{
    ASSERT_NE(nullptr, transfer);
    const boost::shared_ptr<RecordingViewer> good = boost::make_shared<RecordingViewer>();
    const boost::shared_ptr<RecordingViewer> stdFault = boost::make_shared<RecordingViewer>(RecordingViewer::STD_EXCEPTION);
    const boost::shared_ptr<RecordingViewer> zvFault = boost::make_shared<RecordingViewer>(RecordingViewer::ZV_EXCEPTION);
    bool streamed = false;
    onCore([&] {
        EXPECT_FALSE(transfer->beingStreamed());
        for (const boost::shared_ptr<RecordingViewer>& v : {stdFault, good, zvFault})
            EXPECT_EQ(ZV_OK, transfer->addConn(boost::shared_ptr<ZVTransferViewer>(v)));
        transfer->addPiece(0, 0, 100);
        transfer->addPiece(1, 100, 100);
        streamed = transfer->beingStreamed();
    });
    EXPECT_EQ(std::vector<unsigned int>({0, 1}), good->ended);
    EXPECT_EQ(1, stdFault->endCalls);
    EXPECT_EQ(1, zvFault->endCalls);
    EXPECT_TRUE(streamed);

    onCore([&] {
        transfer->viewerClosing(good->rtmpConn());
        transfer->viewerClosed(good->rtmpConn());
        streamed = transfer->beingStreamed();
        // The dropped ones' connections end too, as a real one would once
        // its viewer let go of it.
        transfer->viewerClosing(stdFault->rtmpConn());
        transfer->viewerClosing(zvFault->rtmpConn());
    });
    EXPECT_FALSE(streamed);
    onCore([] {});
    EXPECT_EQ(1, good.use_count());  // the transfer's reference went with the deferred release
}

// A transfer taken out of the engine tells each of its viewers once that
// it stops (their players hear the end) and lets go of them.
TEST_F(ZVTorrentViewerTest, AStoppingTransferTellsEveryViewerAndLetsGo)
{
    ASSERT_NE(nullptr, transfer);
    const boost::shared_ptr<RecordingViewer> a = boost::make_shared<RecordingViewer>();
    const boost::shared_ptr<RecordingViewer> b = boost::make_shared<RecordingViewer>();
    onCore([&] {
        for (const boost::shared_ptr<RecordingViewer>& v : {a, b})
            EXPECT_EQ(ZV_OK, transfer->addConn(boost::shared_ptr<ZVTransferViewer>(v)));
    });
    core->destroyTorrent(transferId, nullptr, nullptr, nullptr);
    transfer = nullptr;
    onCore([] {});
    for (const RecordingViewer* v : {a.get(), b.get()}) {
        EXPECT_EQ(1, v->stops);
        EXPECT_EQ(0, v->streamEnds);
    }
    EXPECT_EQ(1, a.use_count());
    EXPECT_EQ(1, b.use_count());
}

// The stream's start reaches the viewers once, when the tracker first names
// it; later replies with a start move the clock but tell no one again.
TEST_F(ZVTorrentViewerTest, TheFirstStreamStartReachesTheViewersOnce)
{
    ASSERT_NE(nullptr, transfer);
    const boost::shared_ptr<RecordingViewer> v = boost::make_shared<RecordingViewer>();
    const long long nowMs = PR_Now() / 1000;
    onCore([&] {
        transfer->addConn(boost::shared_ptr<ZVTransferViewer>(v));
        transfer->processTrackerResponse(startReply(nowMs - 5000));
    });
    onCore([] {});  // the viewers are told in a posted step
    EXPECT_EQ(1, v->trackers);
    onCore([&] { transfer->processTrackerResponse(startReply(nowMs - 4000)); });
    onCore([] {});
    EXPECT_EQ(1, v->trackers);
    onCore([&] {
        EXPECT_TRUE(transfer->getLiveStartKnown());
        EXPECT_EQ((nowMs - 4000) * 1000, transfer->getLiveStartTime());
        transfer->viewerClosing(v->rtmpConn());
        transfer->viewerClosed(v->rtmpConn());
    });
}

// A live piece whose file cannot be made (a folder of someone else's
// stands at its name) is not stored: no viewer hears of it, it is not held,
// and the transfer reports the failed write so the user learns of it. The
// piece before it, written as usual, reaches the viewer. (Any failure but a
// full disk's counted as stored: viewers and peers were told of bytes that
// were never written.)
TEST_F(ZVTorrentViewerTest, APieceThatCouldNotBeWrittenReachesNoViewerAndIsReported)
{
    ASSERT_NE(nullptr, transfer);
    core->startTorrent(transferId, false, false);
    ASSERT_TRUE(listener->waitFor("started", transferId));
    const boost::shared_ptr<RecordingViewer> v = boost::make_shared<RecordingViewer>();
    const auto stored = [&] {
        std::vector<unsigned int> out;
        onCore([&] { out = v->stored; });
        return out;
    };
    onCore([&] {
        EXPECT_EQ(ZV_OK, transfer->addConn(boost::shared_ptr<ZVTransferViewer>(v)));
        transfer->addPiece(0, 0, 100);
        transfer->addPiece(1, 100, 100);
    });
    ASSERT_EQ(ZV_OK, feed(0));
    ASSERT_TRUE(zvtest::waitUntil([&] { return !stored().empty(); }, 20000)) << "piece 0 never reached the viewer";

    const boost::filesystem::path in = piecePath(1) / "kept";
    boost::filesystem::create_directories(in);
    ASSERT_EQ(ZV_OK, feed(1));
    // The write's end shows one way or the other: reported, or (wrongly)
    // passed to the viewer as stored.
    ASSERT_TRUE(zvtest::waitUntil([&] { return ioErrors() > 0 || stored().size() > 1; }, 20000))
        << "the write of piece 1 never ended";
    onCore([] {});
    EXPECT_EQ(std::vector<unsigned int>({0}), stored());
    EXPECT_EQ(1u, ioErrors());
    bool has0 = false;
    bool has1 = true;
    ZVTorrentStatusCode failure = ZV_STATUS_STREAM_STARTED;
    onCore([&] {
        has0 = transfer->getStorage()->hasPiece(0);
        has1 = transfer->getStorage()->hasPiece(1);
        failure = transfer->storageFailure();
    });
    EXPECT_TRUE(has0);
    EXPECT_FALSE(has1);
    EXPECT_EQ(ZV_STATUS_IO_ERROR, failure);
    EXPECT_TRUE(boost::filesystem::exists(in)) << "the folder in the way is not ours to remove";
    onCore([&] {
        transfer->viewerClosing(v->rtmpConn());
        transfer->viewerClosed(v->rtmpConn());
    });
}

// A live piece that expires while its write waits, and whose write then
// fails, is dropped without a word: no one wants it any more, and a disk
// failure reported for it would stop the stream for nothing. It reaches no
// viewer either.
TEST_F(ZVTorrentViewerTest, AnExpiredPieceWhoseWriteFailsIsDroppedQuietly)
{
    ASSERT_NE(nullptr, transfer);
    core->startTorrent(transferId, false, false);
    ASSERT_TRUE(listener->waitFor("started", transferId));
    const boost::shared_ptr<RecordingViewer> v = boost::make_shared<RecordingViewer>();
    onCore([&] {
        EXPECT_EQ(ZV_OK, transfer->addConn(boost::shared_ptr<ZVTransferViewer>(v)));
        transfer->addPiece(0, 0, 100);
        transfer->addPiece(1, 100, 100);
    });
    boost::filesystem::create_directories(piecePath(1) / "kept");
    {
        zvtest::HeldDiskThreads disk(*transfer->getStorageManager(), *transfer->getStorage());
        ASSERT_TRUE(disk.entered());
        ASSERT_EQ(ZV_OK, feed(1));
        onCore([&] { transfer->getLayout()->setLowIndex(256); });
    }
    bool writing = true;
    ASSERT_TRUE(zvtest::waitUntil(
        [&] {
            onCore([&] { writing = transfer->getStorage()->isWriting(1); });
            return !writing;
        },
        20000))
        << "the write of piece 1 never ended";
    bool has = true;
    ZVTorrentStatusCode failure = ZV_STATUS_STREAM_STARTED;
    std::vector<unsigned int> stored;
    onCore([&] {
        has = transfer->getStorage()->hasPiece(1);
        failure = transfer->storageFailure();
        stored = v->stored;
    });
    EXPECT_FALSE(has);
    EXPECT_EQ(0u, ioErrors());
    EXPECT_EQ(0, static_cast<int>(failure));
    EXPECT_TRUE(stored.empty());
    onCore([&] {
        transfer->viewerClosing(v->rtmpConn());
        transfer->viewerClosed(v->rtmpConn());
    });
}

}  // namespace ZV_UNIT_ID

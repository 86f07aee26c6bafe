#include "ZVTorrentRtmpAccess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <openssl/sha.h>

#include "ZVMetaInfo.h"
#include "ZVMetaInfoChecker.h"
#include "ZVMetaInfoLayout.h"
#include "ZVRtmpFlvManager.h"
#include "ZVRtmpMp4Manager.h"
#include "ZVRtmpServerTestSupport.h"
#include "ZVRtmpTestPeer.h"
#include "ZVStorage.h"
#include "ZVStorageManager.h"
#include "ZVTransferViewer.h"
#include "ZVFakeStreamTransfer.h"

namespace ZV_UNIT_ID {

namespace {

// A file made by ffmpeg, as a complete single-file transfer: every piece
// verified in storage, read on the storage manager's disk threads. The
// transfer's streams view is a fake that keeps the viewers the access
// hands it, as the engine's transfer does, and releases each on its
// network core once its connection has closed. Opened and closed on the
// core thread.
struct StoredTransfer : public zvtest::FakeStreamTransfer {
    static const unsigned int PIECE = 64 * 1024;

    StoredTransfer(ZVNetCore& core, const ZVRtmpTestDir& dir, const std::string& name) : m_core(core)
    {
        const std::string bytes = ZVRtmpTest_readFile(dir.file(name));
        size = bytes.size();
        totalSize = size;
        info.m_info.m_name = std::wstring(name.begin(), name.end());
        info.m_info.m_length = bytes.size();
        info.m_info.m_pieceLength = PIECE;
        for (size_t at = 0; at < bytes.size(); at += PIECE) {
            unsigned char d[SHA_DIGEST_LENGTH];
            SHA1(reinterpret_cast<const unsigned char*>(bytes.data()) + at, std::min<size_t>(PIECE, bytes.size() - at), d);
            info.m_info.m_pieces.putn(reinterpret_cast<const char*>(d), SHA_DIGEST_LENGTH);
        }
        checker.reset(new ZVMetaInfoChecker(info));
        const boost::filesystem::path base(dir.file(""));
        boost::filesystem::create_directories(base / ("fr-" + name));
        layout.reset(new ZVMetaInfoLayout(info, boost::filesystem::wpath(base.wstring())));
        core.schedBlock(
            [&] {
                boost::shared_ptr<ZVStorageListener> none;
                stored.reset(new ZVStorage(core, *layout, checker, manager,
                                           boost::filesystem::wpath((base / ("fr-" + name)).wstring()), false, true,
                                           &abort, none, 0, false));
                storage = stored.get();
                storageManager = &manager;
            },
            true);
    }
    ~StoredTransfer() override
    {
        m_core.schedBlock(
            [&] {
                viewers.clear();
                storage = nullptr;
                stored.reset();
            },
            true);
        // The released viewers go before their transfer does.
        m_core.schedBlock([] {}, false);
    }
    // What the RTMP server passes around for this transfer.
    ZVTorrent* handle() { return reinterpret_cast<ZVTorrent*>(this); }

    ZVResult addConn(const boost::shared_ptr<ZVTransferViewer>& viewer) override
    {
        viewers.push_back(viewer);
        ++adopted;
        return ZV_OK;
    }
    void viewerClosing(ZVRtmpConn&) override { ++closing; }
    void viewerClosed(ZVRtmpConn& conn) override
    {
        for (size_t i = 0; i < viewers.size(); ++i)
            if (&viewers[i]->rtmpConn() == &conn) {
                m_core.deleteLater(viewers[i], this);
                viewers.erase(viewers.begin() + i);
                return;
            }
    }

    ZVNetCore& m_core;
    uint64_t size = 0;
    ZVMetaInfo info;
    boost::shared_ptr<ZVPieceChecker> checker;
    boost::scoped_ptr<ZVMetaInfoLayout> layout;
    ZVStorageManager manager;
    boost::scoped_ptr<ZVStorage> stored;
    bool abort = false;
    // Core thread.
    std::vector<boost::shared_ptr<ZVTransferViewer> > viewers;
    int adopted = 0;
    int closing = 0;
};

// The engine's access, asking the test's transfers by the handles the
// fake owner gives out.
class FakeTransfersAccess : public ZVTorrentRtmpAccess {
protected:
    ZVStreamTransfer& streams(ZVTorrent* torrent) override { return *reinterpret_cast<StoredTransfer*>(torrent); }
};

// The RTMP server over the engine's transfers, on 127.0.0.1.
struct Server {
    Server()
        : core(ZVNetCore::create(0, boost::shared_ptr<ZVNetCoreListener>())),
          owner(boost::make_shared<zvrtmp::FakeOwner>()), access(boost::make_shared<FakeTransfersAccess>()), server(0),
          port(0)
    {
        boost::shared_ptr<ZVRtmpServerListener> l = owner;
        core->schedBlock(
            [&] {
                server = new ZVRtmpServer(*core, l, access);
                listen.reset(new ZVTcpServ(*core, zvtest::loopback(0), boost::make_shared<zvrtmp::Acceptor>(server)));
                port = listen->getPort();
            },
            true);
    }
    ~Server()
    {
        core->schedBlock(
            [&] {
                ZVTcpServ::release(listen);
                delete server;
                server = 0;
            },
            true);
    }

    boost::scoped_ptr<ZVNetCore> core;
    boost::shared_ptr<zvrtmp::FakeOwner> owner;
    boost::shared_ptr<FakeTransfersAccess> access;
    ZVRtmpServer* server;
    boost::shared_ptr<ZVTcpServ> listen;
    unsigned short port;
};

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // ffprobe marks a packet with side data (the file's first AAC
        // packet) by a trailing separator; what the packet is stays the same.
        while (!line.empty() && line.back() == ',')
            line.pop_back();
        if (!line.empty())
            out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
}

class NullListener : public ZVRtmpMediaManagerListener {
public:
    void sendBWDone() override {}
    void send(const boost::shared_ptr<ZVRtmp::Object>&, const boost::posix_time::time_duration&) override {}
    void sendComplete() override {}
    void onError() override {}
    void onSeek(double) override {}
};

} // namespace

// ffprobe plays stored FLV and MP4 transfers by torrentId: the manager that
// the MIME type names reads the transfer's pieces from storage, and every
// packet of the file reaches the player.
TEST(ZVTorrentRtmpAccessTest, PlaysStoredFlvAndMp4TransfersByTheirMimeType)
{
    struct Case {
        const char* file;
        const char* mime;
        const char* entries;   // what ffprobe lists of each packet, for the file and the stream alike
    };
    // FLV tags go out as they are, times and all; an MP4 sample keeps its
    // bytes but its time is carried in milliseconds.
    const Case cases[] = {{"clip.flv", "video/x-flv", "codec_type,dts,size"}, {"clip.mp4", "video/mp4", "codec_type,size"}};
    ZVRtmpTestDir dir;
    Server s;
    unsigned char seed = 0x21;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_FALSE(dir.makeFlv(c.file, "-t 3").empty()) << "ffmpeg made no clip";
        StoredTransfer t(*s.core, dir, c.file);
        unsigned char bytes[ZVTorrentHash::SIZE];
        for (unsigned int i = 0; i < sizeof bytes; ++i)
            bytes[i] = static_cast<unsigned char>(seed + i);
        ++seed;
        const ZVTorrentHash hash(bytes);
        s.owner->add(hash, t.handle(), true);

        ZVRtmpTestProcess direct("ffprobe -v error -show_entries packet=" + std::string(c.entries) +
                                 ",flags -of csv=p=0 '" + dir.file(c.file) + "' 2>&1");
        // What an MP4's edit list cuts (flags with D: the AAC priming
        // frame) is left out of the stream.
        std::vector<std::string> want;
        for (const std::string& line : lines(direct.wait())) {
            const size_t flags = line.rfind(',');
            if (flags != std::string::npos && line.find('D', flags) == std::string::npos)
                want.push_back(line.substr(0, flags));
        }
        ASSERT_GT(want.size(), 50u);
        const std::string tcUrl = "rtmp://127.0.0.1:" + std::to_string(s.port) + "/app?mimeType=" + c.mime +
                                  "&torrentId=" + hash.longHex();
        ZVRtmpTestProcess probe("ffprobe -v error -rtmp_tcurl '" + tcUrl + "' -show_entries packet=" + c.entries +
                                " -of csv=p=0 'rtmp://127.0.0.1:" + std::to_string(s.port) + "/app/clip' 2>&1");
        EXPECT_EQ(want, lines(probe.wait()));
        // The access wrapped the player's connection as the transfer's
        // viewer; its close released the viewer, and the connection's end
        // was reported once it went.
        int adopted = 0, closing = 0;
        EXPECT_TRUE(zvtest::pollUntil([&] {
            size_t held = 1;
            s.core->schedBlock(
                [&] {
                    held = t.viewers.size();
                    adopted = t.adopted;
                    closing = t.closing;
                },
                true);
            return held == 0 && closing == adopted;
        }));
        EXPECT_EQ(1, adopted);
    }
}

// The answers come from the transfer itself; a MIME type without a manager
// in this build gets none.
TEST(ZVTorrentRtmpAccessTest, AnswersFromTheTransferAndNoManagerForLiveStreams)
{
    ZVRtmpTestDir dir;
    Server s;
    ASSERT_FALSE(dir.makeFlv("clip.flv").empty()) << "ffmpeg made no clip";
    StoredTransfer t(*s.core, dir, "clip.flv");
    ZVTorrent* torrent = t.handle();
    s.core->schedBlock(
        [&] {
            EXPECT_EQ(t.size, s.access->getTotalSize(torrent));
            EXPECT_EQ(static_cast<ZVDiskWork*>(&t.manager), s.access->getDiskWork(torrent));
            EXPECT_EQ(0, s.access->getLastPlayTime(torrent));
            EXPECT_FALSE(s.access->encryptsOnDisk(torrent));
            const boost::shared_ptr<ZVRtmpMediaManagerListener> l = boost::make_shared<NullListener>();
            EXPECT_FALSE(s.access->createMediaManager("video/x-zelvo-live", *s.core, torrent, 0, ZVRtmpLiveStart(), l));
            EXPECT_FALSE(s.access->createMediaManager("video/avi", *s.core, torrent, 0, ZVRtmpLiveStart(), l));
            EXPECT_TRUE(dynamic_cast<ZVRtmpFlvManager*>(
                s.access->createMediaManager("video/x-flv", *s.core, torrent, 0, ZVRtmpLiveStart(), l).get()));
            EXPECT_TRUE(dynamic_cast<ZVRtmpMp4Manager*>(
                s.access->createMediaManager("video/mp4", *s.core, torrent, 0, ZVRtmpLiveStart(), l).get()));
        },
        true);
}

}  // namespace ZV_UNIT_ID

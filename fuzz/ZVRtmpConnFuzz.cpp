// An RTMP connection takes whatever a local player sends: handshake,
// commands and control messages in any order and shape. Whatever arrives,
// the connection answers, refuses or closes; it never crashes, and a binding
// it starts ends with the connection.
//
// The first input byte chooses whether a valid handshake goes first (odd) so
// that the command path is reached, and whether the named transfer runs; the
// rest arrives in reads cut where the fuzzer chooses. After a valid
// handshake, what the connection wrote past its own handshake must read as
// RTMP chunks to a second reader, the chunk reader a player would use.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/scoped_ptr.hpp>

#include "ZVFuzzSplit.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVRtmpConn.h"
#include "ZVRtmpMediaManager.h"
#include "ZVRtmpPacketParser.h"
#include "ZVRtmpServer.h"
#include "ZVResultException.h"
#include "ZVRtmpServerListener.h"
#include "ZVRtmpTorrentAccess.h"
#include "ZVTcpSock.h"
#include "ZVTorrentHash.h"

namespace {

// Two messages, then the end; every operation is valid at any time.
class TinyManager : public ZVRtmpMediaManager {
public:
    TinyManager(ZVNetCore& core, const boost::shared_ptr<ZVRtmpMediaManagerListener>& l) : m_core(core), m_listener(l), m_sent(0)
    {
        m_core.sched([this] { m_listener->sendBWDone(); }, 0, this);
    }
    ~TinyManager() override { m_core.unschedule(this, true); }
    void getNextFrame(bool) override
    {
        if (m_sent < 2) {
            const std::string body("\x17\x01\x00\x00\x00vvvv", 9);
            m_listener->send(boost::make_shared<ZVRtmp::VideoData>(5, 40 * m_sent++, false, 1, ZVByteRange(body)),
                             boost::posix_time::milliseconds(0));
        } else if (m_sent++ == 2) {
            m_listener->sendComplete();
        }
    }
    void seek(double) override { m_sent = 0; }
    void pieceArrived(uint32_t) override {}

private:
    ZVNetCore& m_core;
    boost::shared_ptr<ZVRtmpMediaManagerListener> m_listener;
    unsigned int m_sent;
};

class Keeper : public ZVRtmpConnListener {
public:
    explicit Keeper(boost::shared_ptr<ZVRtmpConn>& held) : m_held(held) {}
    void onClose(ZVRtmpConn&) override
    {
        boost::shared_ptr<ZVRtmpConn> dead;
        dead.swap(m_held);
    }
    void onClosing(ZVRtmpConn&) override {}

private:
    boost::shared_ptr<ZVRtmpConn>& m_held;
};

class Access : public ZVRtmpTorrentAccess {
public:
    int64_t getLastPlayTime(ZVTorrent*) override { return 0; }
    ZVResult addConn(ZVTorrent*, boost::shared_ptr<ZVRtmpConn>& conn) override
    {
        conn->setListener(boost::make_shared<Keeper>(held));
        held = conn;
        return ZV_OK;
    }
    bool encryptsOnDisk(ZVTorrent*) override { return true; }
    std::vector<char> getEncStart(ZVTorrent*) override { return std::vector<char>(16, 1); }
    ZVResult checkKey(ZVTorrent*, ZVStreamEncrypter*) override { return ZV_OK; }
    uint64_t getTotalSize(ZVTorrent*) override { return 1000; }
    ZVDiskWork* getDiskWork(ZVTorrent*) override { return 0; }
    boost::shared_ptr<ZVRtmpMediaManager> createMediaManager(const std::string&, ZVNetCore& core, ZVTorrent*,
                                                             ZVStreamEncrypter*, const ZVRtmpLiveStart&,
                                                             const boost::shared_ptr<ZVRtmpMediaManagerListener>& l) override
    {
        return boost::make_shared<TinyManager>(core, l);
    }
    boost::shared_ptr<ZVRtmpConn> held;
};

class Owner : public ZVRtmpServerListener {
public:
    void onTorrentLookup(const ZVTorrentHash&, ZVTorrent** t, bool* active) override
    {
        static char token;
        *t = reinterpret_cast<ZVTorrent*>(&token);
        *active = running;
    }
    void onPackageUrl(uint64_t, ZVUrlParser&) override {}
    bool running = true;
};

// Follows the chunk size the connection announces; every message is read.
class Reader : public ZVRtmpPacketParserListener {
public:
    explicit Reader(ZVRtmpPacketParser*& parser) : m_parser(parser) {}
    int onInvoke(const ZVAmf0::DataList&) override { return 0; }
    int onFlexMessage(const std::string&, const ZVAmf0::DataList&) override { return 0; }
    void onChunkSize(unsigned long size) override { m_parser->chunkSize = static_cast<uint32_t>(size); }

private:
    ZVRtmpPacketParser*& m_parser;
};

void requireReadable(const std::string& written)
{
    ZVRtmpPacketParser* self = 0;
    ZVRtmpPacketParser parser(boost::make_shared<Reader>(self));
    self = &parser;
    ZVBufChain chain;
    chain.put(ZVByteRange(written.data(), static_cast<uint32_t>(written.size())));
    if (parser.parse(chain) == ZV_PARSE_BAD)
        std::abort();
}

ZVNetCore& core()
{
    static ZVNetCore* c = [] {
        ZVLog_logLevels(false, false, false, false);
        ZVLog_logToStdout(false);
        return ZVNetCore::create(0, boost::shared_ptr<ZVNetCoreListener>());
    }();
    return *c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const zvfuzz::Split cut = zvfuzz::split(data + 1, size - 1);
    std::string input = cut.bytes;
    std::vector<size_t> pieces = cut.pieces;
    if (data[0] & 1) {
        std::string hello(1 + 2 * ZVRtmpConn::HANDSHAKE_SIZE, '\0');
        hello[0] = 3;
        hello[5] = static_cast<char>(data[0] & 2 ? 9 : 0);   // digest or plain
        input = hello + input;
        pieces.insert(pieces.begin(), hello.size());
    }
    boost::shared_ptr<Owner> owner = boost::make_shared<Owner>();
    owner->running = (data[0] & 4) == 0;
    boost::shared_ptr<ZVRtmpServerListener> l = owner;
    boost::shared_ptr<Access> access = boost::make_shared<Access>();
    ZVRtmpConnTiming timing;
    timing.assignRetryMs = 0;
    timing.assignSeconds = 4;
    boost::scoped_ptr<ZVRtmpServer> server;
    boost::shared_ptr<ZVTcpSock> sock;
    std::string written;
    core().schedBlock(
        [&] {
            server.reset(new ZVRtmpServer(core(), l, access, timing));
            sock = boost::make_shared<ZVTcpSock>(core(), boost::shared_ptr<ZVTcpSockListener>());
            server->takeSocket(sock);
            // Delivered in reads cut where the input says.
            size_t pos = 0;
            for (const size_t n : pieces) {
                sock->readChain.put(ZVByteRange(input.data() + pos, static_cast<uint32_t>(n)));
                pos += n;
                sock->pushData();
            }
        },
        true);
    // The binding attempts and the manager's readiness run in between.
    for (int i = 0; i < 4; ++i)
        core().schedBlock([] {}, false);
    core().schedBlock(
        [&] {
            written = sock->writeChain.str(0);
            if (sock->listener)
                sock->listener->onBytesSent(10, 0);
            sock->writeChain.consume(sock->writeChain.size());
            // What the transfer held goes, then the server with the rest.
            access->held.reset();
            server.reset();
            sock.reset();
        },
        true);
    // Work posted for the connections was removed with them: this turn
    // proves nothing is left to run on them.
    core().schedBlock([] {}, false);
    const size_t handshake = 1 + 2 * ZVRtmpConn::HANDSHAKE_SIZE;
    if ((data[0] & 1) && written.size() > handshake && written[0] == 3)
        requireReadable(written.substr(handshake));
    return 0;
}

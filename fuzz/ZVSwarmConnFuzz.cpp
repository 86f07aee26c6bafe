// A swarm peer's messages after a valid handshake, cut anywhere, through the
// engine's own swarm server and a transfer it seeds: the connection's unsent
// bytes never pass the socket's cap (by more than the message that found it
// full), what it writes is a handshake and whole frames with the metainfo at
// most once, the names one peer registers stay within our extensions and the cap
// on unknown ones however many extended handshakes it sends, nothing is
// written once the socket has closed, and once the input has gone and the
// connection is closed, no connection of it is left, in the server or the
// transfer.
//
// The engine is started once per process and seeds a small package made by
// its own packager. The socket is the engine's own over a fake transport
// (ZVFuzzFakeSock.h); the server reads a new socket's peer address from the
// descriptor, so each input's socket holds a duplicate of one loopback
// connection made once (no connection is made per input).
//
// A second transfer, a live stream the engine receives, takes the live
// messages where they mean something.
//
// Input: its first byte's low bit set makes a slow reader (no write
// completes until the input has gone), the next bit names the live transfer
// in the handshake; the rest is cut as ZVFuzzSplit.h says.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "ZVBuf.h"
#include "ZVConnMan.h"
#include "ZVCore.h"
#include "ZVCoreListener.h"
#include "ZVExtensionManager.h"
#include "ZVFuzzFakeSock.h"
#include "ZVFuzzSplit.h"
#include "ZVLog.h"
#include "ZVMetaInfo.h"
#include "ZVNetCore.h"
#include "ZVPackager.h"
#include "ZVPeerSock.h"
#include "ZVPeerWire.h"
#include "ZVServer.h"
#include "ZVSwarmConn.h"
#include "ZVTorrent.h"

namespace {

namespace fs = boost::filesystem;
using boost::asio::ip::tcp;

class QuietListener : public ZVCoreListener {
public:
    void onTorrentStarted(unsigned int, uint64_t) override {}
    void onTrackerConnectFailure(unsigned int) override {}
    void onTrackerError(unsigned int, int) override {}
    void onBytesArrived(unsigned int, uint64_t, uint64_t, const ZVPeerTypeMap*, int) override {}
    void onPeerProgress(unsigned int, unsigned int) override {}
    void onStatusUpdate(unsigned int, ZVTorrentStatusCode) override {}
    void onIpUpdate(unsigned int) override {}
    void onProxyHttpError(unsigned int, ZVResult) override {}
    void onDieCommand() override {}
    void onStreamedPackageOpen(unsigned int) override {}
    void onNoSp() override {}
    void onSpTokenRetry(unsigned int) override {}
    void onIdle(bool) override {}
};

[[noreturn]] void fail(const char* what)
{
    fprintf(stderr, "ZVSwarmConnFuzz: %s\n", what);
    abort();
}

// Lets the target see the socket's end and end it as a peer's hang-up would.
class Sock : public zvfuzz::FakeSock {
public:
    using zvfuzz::FakeSock::FakeSock;
    bool isClosed() const { return state() == State::Closing; }
    // Nothing goes out once the socket has closed, whoever asks.
    void asyncWrite(unsigned long n) override
    {
        if (isClosed())
            fail("a write started after the close");
        zvfuzz::FakeSock::asyncWrite(n);
    }
    void hangUp() { close(ZV_FAILURE, "the peer went away"); }
};

struct Process {
    ZVCore* core = nullptr;
    ZVTorrent* torrent = nullptr;  // seeded
    ZVTorrent* live = nullptr;     // a live stream being received
    std::string hash;              // the seeded transfer's 20 bytes
    std::string liveHash;
    boost::asio::io_context io;
    tcp::acceptor acceptor{io};
    tcp::socket near{io};
    tcp::socket far{io};
    unsigned long long inputs = 0;
};

// A fresh loopback pair whose near end the inputs' sockets duplicate.
void connectPair(Process& p)
{
    boost::system::error_code ec;
    p.near.close(ec);
    p.far.close(ec);
    p.near.connect(p.acceptor.local_endpoint());
    p.acceptor.accept(p.far);
}

// The transfer once its start-up check is done and its connection manager
// takes links.
ZVTorrent* running(ZVCore& core, unsigned int id)
{
    for (int waited = 0; waited < 60000; waited += 10) {
        ZVTorrent* t = core.lookupTorrent(id);
        bool on = false;
        if (t != nullptr)
            t->getNetCore()->schedBlock([t, &on] { on = t->getConnMan() != nullptr && t->getConnMan()->isRunning(); },
                                        true);
        if (on)
            return t;
        usleep(10000);
    }
    fail("a transfer did not start");
}

Process& process()
{
    static Process* p = [] {
        ZVLog_logLevels(false, false, false, false);
        ZVLog_logToStdout(false);
        Process* q = new Process();
        char tmpl[] = "/tmp/zvswarmfuzz.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            fail("mkdtemp");
        const fs::path top(tmpl);
        static fs::path scratch;
        scratch = top;
        // The engine's threads outlive the inputs; its files may go at exit.
        atexit([] {
            boost::system::error_code ec;
            fs::remove_all(scratch, ec);
        });
        const fs::path dir = top / "seed";
        fs::create_directories(dir);
        const fs::path source = dir / "file.bin";
        {
            // Three pieces and a bit, so requests and haves have a range to fall in.
            std::string bytes(200000, '\0');
            for (size_t i = 0; i < bytes.size(); ++i)
                bytes[i] = static_cast<char>(i * 131 + (i >> 9));
            FILE* f = fopen(source.string().c_str(), "wb");
            if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
                fail("writing the source file");
            fclose(f);
        }
        const fs::path package = top / "file.zv";
        ZVPackagerFileList sources(1, source.wstring());
        ZVPackagerFileList inPackage(1, source.filename().wstring());
        ZVPackagerAttributes attributes;
        attributes[ZV_KEYCHECK_ATTRIBUTE].reset(new ZVBuf(ZV_KEYCHECK_PLAINTEXT, ZV_KEYCHECK_SIZE));
        ZVBuf passwordCheck(ZV_PASSWORDCHECK_PLAINTEXT, ZV_PASSWORDCHECK_SIZE);
        bool cancel = false;
        if (ZVPackager_packageFileList(sources, inPackage, source.filename().wstring(), package.wstring(),
                                       "http://127.0.0.1:1/announce", L"", fs::wpath(), attributes,
                                       attributes[ZV_KEYCHECK_ATTRIBUTE].get(), &passwordCheck, nullptr, &cancel,
                                       ZVPackagerProgress(), fs::wpath(), false) != ZV_OK)
            fail("packaging");
        boost::shared_ptr<ZVMetaInfo> meta;
        if (ZVMetaInfo::createFromFile(package.wstring(), &meta) != ZV_OK)
            fail("reading the package");
        q->hash.assign(reinterpret_cast<const char*>(meta->m_info.m_infoHash.data()), 20);

        ZVCore::initApp((top / "log").wstring(), top / "cert");
        ZVLog_logLevels(false, false, false, false);
        ZVLog_logToStdout(false);
        ZVCoreOptions options;
        options.bindAddress = "127.0.0.1";
        q->core = ZVCore::create(new QuietListener(), nullptr, (top / "data").wstring(), 0, 0, false,
                                 std::vector<char>(), options);
        if (q->core == nullptr)
            fail("the engine did not start");
        unsigned int id = 0;
        ZVMetaInfoTorrentArgs args;
        args.packageFile = package;
        args.destDir = dir;
        if (q->core->createTorrent(args, &id) != ZV_OK)
            fail("the transfer was refused");
        q->core->startTorrent(id, true, false);
        q->torrent = running(*q->core, id);
        // A live stream the engine receives, under a name of our own.
        for (int i = 0; i < 20; ++i)
            q->liveHash.push_back(static_cast<char>(0x4C + i));
        unsigned int liveId = 0;
        ZVLiveStreamTorrentArgs liveArgs;
        liveArgs.hash = ZVTorrentHash(reinterpret_cast<const unsigned char*>(q->liveHash.data()));
        liveArgs.destDir = top / "live";
        liveArgs.pieceRateMs = 2000;
        liveArgs.blockDivisor = 10;
        liveArgs.serviceDelayMs = 10000;
        if (q->core->createLiveStreamTorrent(liveArgs, &liveId) != ZV_OK)
            fail("the live transfer was refused");
        q->core->startTorrent(liveId, false, false);
        q->live = running(*q->core, liveId);
        if (q->live->getNetCore() != q->torrent->getNetCore())
            fail("the transfers run on two cores");
        q->acceptor.open(tcp::v4());
        q->acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        q->acceptor.listen();
        connectPair(*q);
        return q;
    }();
    return *p;
}

std::string handshake(const std::string& hash, unsigned long long n)
{
    std::string pid = "-ZF0001-";
    char digits[16];
    snprintf(digits, sizeof(digits), "%012llu", n % 1000000000000ULL);
    pid += digits;
    return std::string(1, static_cast<char>(ZV_PROTOCOL_BITTORRENT_LEN)) + ZV_PROTOCOL_BITTORRENT +
           std::string("\0\0\0\0\0\x10\0\0", 8) + hash + pid;
}

// The connection the transfer holds for this socket, or null.
ZVSwarmConn* connOf(ZVTorrent& torrent, const boost::shared_ptr<Sock>& sock)
{
    ZVConnMan* man = torrent.getConnMan();
    if (man == nullptr || !sock)
        return nullptr;
    for (const auto& e : man->getConnections()) {
        ZVSwarmConn* c = dynamic_cast<ZVSwarmConn*>(e.second.get());
        if (c != nullptr && c->getPeerAddr().port == sock->remoteEndpoint.port())
            return c;
    }
    return nullptr;
}

// Reads back what the engine wrote: its handshake, then whole frames of a
// length the wire allows, and the metainfo at most once however often the
// peer asked. Only the last frame may be cut short, by the close.
void checkWire(const std::string& out)
{
    if (out.empty())
        return;
    const size_t hello = 1 + static_cast<unsigned char>(out[0]) + 8 + 20 + 20;
    if (out.size() < hello)
        return;
    size_t pos = hello;
    unsigned metaInfos = 0;
    while (pos + 4 <= out.size()) {
        const uint32_t n = (uint32_t(static_cast<unsigned char>(out[pos])) << 24) |
                           (uint32_t(static_cast<unsigned char>(out[pos + 1])) << 16) |
                           (uint32_t(static_cast<unsigned char>(out[pos + 2])) << 8) |
                           uint32_t(static_cast<unsigned char>(out[pos + 3]));
        if (n > ZV_PEER_MSG_MAX_LENGTH)
            fail("a frame longer than the wire allows: the stream lost its framing");
        if (n > 0 && pos + 4 < out.size() &&
            static_cast<unsigned char>(out[pos + 4]) == ZV_PEER_MSG_METAINFO_RESPONSE && ++metaInfos > 1)
            fail("the metainfo went out twice on one connection");
        pos += 4 + n;
    }
}

size_t inFlight(const Sock& sock)
{
    size_t n = 0;
    for (size_t p : sock.pending)
        n += p;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Process& p = process();
    if (size == 0)
        return 0;
    const bool slow = (data[0] & 1) != 0;
    ZVTorrent& torrent = (data[0] & 2) != 0 ? *p.live : *p.torrent;
    const zvfuzz::Split cut = zvfuzz::split(data + 1, size - 1);
    const std::string hello = handshake((data[0] & 2) != 0 ? p.liveHash : p.hash, ++p.inputs);
    ZVNetCore& core = *torrent.getNetCore();
    ZVServer& server = *torrent.getServer();
    const boost::shared_ptr<zvfuzz::Wire> wire = boost::make_shared<zvfuzz::Wire>();
    boost::weak_ptr<Sock> weak;
    size_t outAtClose = 0;
    bool closed = false;
    // Our own extensions plus the unknown names a peer may add.
    const size_t maxNames = ZVExtensionManager::gExtensionMap->size() + ZVExtensionManager::MAX_UNKNOWN_PEER_EXTENSIONS;

    {
        boost::system::error_code ec;
        p.near.remote_endpoint(ec);
        if (ec)
            connectPair(p);
    }

    // Checks what holds after every step; completes the writes a reader
    // that reads would let complete.
    auto look = [&](bool drain) {
        const boost::shared_ptr<Sock> sock = weak.lock();
        if (!sock)
            return;
        if (sock->isClosed()) {
            if (!closed) {
                closed = true;
                outAtClose = wire->out.size();
            }
            if (wire->out.size() != outAtClose)
                fail("bytes written after the close");
            return;
        }
        const size_t unsent = inFlight(*sock) + sock->writeChain.size();
        if (unsent > ZVPeerSock::MAX_UNSENT_BYTES + ZVSwarmConn::MAX_BLOCK_SIZE + 2 * ZVSockBase::IO_BUF_SIZE)
            fail("unsent bytes past the cap");
        if (ZVSwarmConn* conn = connOf(torrent, sock))
            if (conn->getExtensionManager().peerExtensionCount() > maxNames)
                fail("more extension names than the cap");
        while (drain && !sock->isClosed() && sock->complete()) {
        }
    };

    core.schedBlock(
        [&] {
            const int fd = ::dup(p.near.native_handle());
            if (fd < 0)
                fail("dup");
            const boost::shared_ptr<Sock> sock = boost::make_shared<Sock>(core, wire, 1);
            sock->tcpSocket().assign(tcp::v4(), fd);
            weak = sock;
            server.onPeerConn(sock);
        },
        false);

    // The handshake first, whole, then the fuzzer's pieces, each in a step
    // of its own as reads would arrive.
    std::vector<std::pair<const char*, size_t> > pieces;
    pieces.emplace_back(hello.data(), hello.size());
    size_t pos = 0;
    for (const size_t n : cut.pieces) {
        pieces.emplace_back(cut.bytes.data() + pos, n);
        pos += n;
    }
    for (const auto& piece : pieces) {
        bool more = true;
        core.schedBlock(
            [&] {
                const boost::shared_ptr<Sock> sock = weak.lock();
                if (!sock || !sock->feed(piece.first, piece.second))
                    more = false;
                look(!slow);
            },
            false);
        if (!more)
            break;
        // What the messages posted runs before the next arrives.
        core.schedBlock([&] { look(!slow); }, false);
    }

    // The reader drains at last, then the peer goes away.
    for (int round = 0; round < 3; ++round)
        core.schedBlock([&] { look(true); }, false);
    core.schedBlock(
        [&] {
            if (const boost::shared_ptr<Sock> sock = weak.lock())
                if (!sock->isClosed())
                    sock->hangUp();
            look(false);
        },
        false);
    for (int round = 0; round < 4 && !weak.expired(); ++round)
        core.schedBlock([&] { look(false); }, false);

    core.schedBlock(
        [&] {
            if (server.acceptedCount() != 0)
                fail("an accepted connection left in the server");
            const boost::shared_ptr<Sock> sock = weak.lock();
            if (sock && connOf(torrent, sock) != nullptr)
                fail("a closed connection left in the transfer");
            checkWire(wire->out);
        },
        false);
    if (!weak.expired())
        fail("the socket outlived its connection");
    return 0;
}

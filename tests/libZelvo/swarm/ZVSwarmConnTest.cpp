#include "ZVSwarmConn.h"

#include <cstdio>
#include <memory>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "ZVCore.h"
#include "ZVExtensionManager.h"
#include "ZVLog.h"
#include "ZVCoreTestSupport.h"
#include "ZVHttpTestServers.h"
#include "ZVPackageTestSupport.h"
#include "ZVPeerWireTestSupport.h"
#include "ZVUpload.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;
using zvtest::fact;

namespace {

// A peer wire client in python: each scenario connects to the engine's swarm
// port, speaks the handshake and prints what it saw, one fact a line.
const char* PEER = R"PY(
import hashlib, re, socket, struct, sys, time

port, infohash, package, scenario = int(sys.argv[1]), bytes.fromhex(sys.argv[2]), sys.argv[3], sys.argv[4]
meta = open(package, 'rb').read()
piece_len = int(re.search(rb'12:piece lengthi(\d+)e', meta).group(1))
out = []

def connect(pid=b'-PY0001-000000000001', proto=b'BitTorrent protocol', rcvbuf=None):
    if rcvbuf is None:
        s = dial(port)
    else:
        # A receive buffer set before the connect bounds the window.
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.settimeout(2 * CLOSE_BOUND)
        s.connect(('127.0.0.1', port))
    s.sendall(bytes([len(proto)]) + proto + b'\0' * 8 + infohash + pid)
    return s

def read_handshake(s):
    n = recv_exact(s, 1)
    if n is None:
        return None
    rest = recv_exact(s, n[0] + 48)
    return None if rest is None else rest[n[0] + 8:n[0] + 28]

def wait_for(s, want):
    # The message, or None when the link ended or stayed silent first.
    try:
        while True:
            m = read_msg(s)
            if m is None or m[0] == want:
                return m
    except Silent:
        return None

def request(s, piece, begin, length):
    try:
        s.sendall(struct.pack('>IBIII', 13, 6, piece, begin, length))
    except OSError:
        pass

def served(s):
    # 'open' once a piece arrives, 'closed' when the link ends first.
    return verdict(s, lambda m: m[0] == 7)

if scenario == 'serve':
    s = connect()
    hs = read_handshake(s)
    out.append('handshake %s' % ('ok' if hs is not None else 'none'))
    out.append('piecelen %d' % piece_len)
    bf = wait_for(s, 5)
    out.append('bitfield %s' % (bf[1].hex() if bf else 'none'))
    s.sendall(struct.pack('>IB', 1, 2))
    out.append('unchoke %s' % ('yes' if wait_for(s, 1) else 'no'))
    request(s, 0, 0, 16384)
    m = wait_for(s, 7)
    out.append('block0 %s' % (m[1][8:].hex() if m else 'none'))
    # The last bytes of piece 0, ending exactly at its end, are served.
    request(s, 0, piece_len - 100, 100)
    m = wait_for(s, 7)
    out.append('tail %s' % (m[1][8:].hex() if m else 'none'))
    # A second link from the same address and id while this one lives: refused.
    t = connect()
    v = verdict(t, handshake=True)
    out.append('duplicate %s' % (served(t) if v == 'open' else v))
    # One byte past the piece's end closes the connection.
    request(s, 0, piece_len - 100, 101)
    out.append('overrun %s' % served(s))
elif scenario == 'badindex':
    s = connect()
    read_handshake(s)
    wait_for(s, 5)
    s.sendall(struct.pack('>IB', 1, 2))
    wait_for(s, 1)
    request(s, int(sys.argv[5]), 0, 16384)
    out.append('badindex %s' % served(s))
elif scenario == 'zerolength':
    s = connect()
    read_handshake(s)
    wait_for(s, 5)
    s.sendall(struct.pack('>IB', 1, 2))
    wait_for(s, 1)
    request(s, 0, 0, 0)
    out.append('zerolength %s' % served(s))
elif scenario == 'seedtoseed':
    s = connect()
    read_handshake(s)
    bf = wait_for(s, 5)
    s.sendall(struct.pack('>IB', 1 + len(bf[1]), 5) + bf[1] if bf else b'')
    out.append('seedtoseed %s' % served(s))
elif scenario == 'flood':
    # Links that never send a handshake: eight from one address are held;
    # a ninth, handshake sent, waits unread (neither answered nor closed)
    # until one of the eight ends, and is then answered. A link that gave
    # up while it waited ahead of the ninth takes no turn from it.
    held = [socket.create_connection(('127.0.0.1', port), timeout=20) for _ in range(8)]
    time.sleep(0.2)
    gone = socket.create_connection(('127.0.0.1', port), timeout=20)
    gone.close()
    extra = connect(pid=b'-PY0001-000000000009')
    out.append('ninth %s' % verdict(extra, handshake=True))
    for h in held:
        h.settimeout(0.5)
        try:
            still = h.recv(1) != b''
        except socket.timeout:
            still = True
        except ConnectionResetError:
            still = False
        out.append('held %s' % ('open' if still else 'closed'))
    held[0].close()
    out.append('ninthlater %s' % verdict(extra, handshake=True))
elif scenario == 'requestflood':
    # 100,000 requests at once, no answer read until all are sent: the
    # engine queues a bounded number, drops the rest and keeps the link.
    # Whatever it served meanwhile waits in the two sockets' buffers, whose
    # most is printed in bytes; what comes back is counted until the engine
    # has gone quiet for two seconds.
    s = connect(rcvbuf=16384)
    wmem = int(open('/proc/sys/net/ipv4/tcp_wmem').read().split()[2])
    out.append('buffered %d' % (wmem + s.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)))
    read_handshake(s)
    wait_for(s, 5)
    s.sendall(struct.pack('>IB', 1, 2))
    wait_for(s, 1)
    span = piece_len - 16384
    s.sendall(b''.join(struct.pack('>IBIII', 13, 6, 0, (k * 1024) % span, 16384) for k in range(100000)))
    s.settimeout(2)
    pieces = 0
    try:
        while True:
            m = read_msg(s)
            if m is None:
                break
            if m[0] == 7:
                pieces += 1
    except Silent:
        pass
    out.append('floodpieces %d' % pieces)
    s.settimeout(20)
    request(s, 0, 0, 16384)
    v = served(s)
    out.append('afterflood %s' % ('served' if v == 'open' else v))
elif scenario == 'pipeline':
    # A client that keeps `depth` requests of 16 KiB in flight, asking for one
    # more for each block it gets, until it has the whole transfer. A choke
    # ends its requests (it asks again after the unchoke), as for any client
    # without the fast extension. A 20 s silence with requests out is a stall.
    depth, total = int(sys.argv[5]), int(sys.argv[6])
    s = dial(port)
    s.sendall(b'\x13BitTorrent protocol' + b'\0\0\0\0\0\x10\0\0' + infohash + b'-PY0001-000000000002')
    read_handshake(s)
    todo = [(p, b, min(16384, min(piece_len, total - p * piece_len) - b))
            for p in range((total + piece_len - 1) // piece_len)
            for b in range(0, min(piece_len, total - p * piece_len), 16384)]
    todo.reverse()
    out_req, got, chokes, reqq, choked = set(), 0, 0, 'none', True
    s.sendall(struct.pack('>IB', 1, 2))
    start = None
    # The longest wait for a message while requests were out: the engine
    # sitting on accepted requests shows here, whatever the machine's pace.
    maxgap, last = 0.0, None
    while todo or out_req:
        if not choked and todo and len(out_req) < depth:
            batch = []
            while todo and len(out_req) < depth:
                r = todo.pop()
                out_req.add(r)
                batch.append(struct.pack('>IBIII', 13, 6, *r))
            s.sendall(b''.join(batch))
        m = read_msg(s)
        if m is None:
            break
        now = time.time()
        if last is not None and out_req:
            maxgap = max(maxgap, now - last)
        last = now
        if m[0] == 20 and m[1][:1] == b'\0':
            q = re.search(rb'4:reqqi(\d+)e', m[1])
            reqq = q.group(1).decode() if q else 'none'
        elif m[0] == 0 and not choked:
            choked = True
            chokes += 1
            todo.extend(sorted(out_req, reverse=True))
            out_req.clear()
        elif m[0] == 1 and choked:
            choked = False
            if start is None:
                start = time.time()
        elif m[0] == 7:
            p, b = struct.unpack('>II', m[1][:8])
            r = (p, b, len(m[1]) - 8)
            if r in out_req:
                out_req.remove(r)
                got += 1
    out.append('reqq %s' % reqq)
    out.append('blocks %d of %d' % (got, got + len(out_req) + len(todo)))
    out.append('chokes %d' % chokes)
    out.append('seconds %.3f' % (time.time() - (start or time.time())))
    out.append('maxgap %.3f' % maxgap)
elif scenario == 'unknownhash':
    infohash = b'\x11' * 20
    s = connect()
    out.append('unknownhash %s' % verdict(s, handshake=True))
print('\n'.join(out))
)PY";

class SwarmFixture : public ::testing::Test {
protected:
    SwarmFixture() : port(zvtest::freePort(100)) {}
    ~SwarmFixture() override { core.reset(); }

    // An engine seeding one plain package whose files are already in place.
    void startSeed(size_t size = 300000)
    {
        if (getenv("ZV_TEST_DEBUG"))
            ZVLog_logLevels(true, true, true, true);
        ASSERT_TRUE(zvtest::haveTool("python3")) << "python3 is needed";
        // Once per process, as the engine's start-up does: the extended
        // handshake (with "reqq") needs it.
        static const ZVResult registered = ZVExtensionManager::initApp();
        (void)registered;
        makeSeedPackage(size);
        listener = new zvtest::RecordingCoreListener();
        core.reset(ZVCore::create(listener, nullptr, (dir / "data").wstring(), port, 0, false, std::vector<char>(),
                                  zvtest::seedingOptions()));
        ASSERT_NE(nullptr, core);
        unsigned int id = 0;
        ZVMetaInfoTorrentArgs args;
        args.packageFile = package.packageFile;
        args.destDir = dir / "dest";
        ASSERT_EQ(ZV_OK, core->createTorrent(args, &id));
        core->startTorrent(id, true, false);
        zvtest::CoreEvent e;
        ASSERT_TRUE(listener->waitFor("started", id, 20000, &e));
        ASSERT_EQ(size, e.value) << "the files in place make a complete transfer";
        target = core->getSwarmPort();
    }
    void makeSeedPackage(size_t size = 300000)
    {
        package = zvtest::makePackage(dir / "src", L"Seed", {size}, 7, true);
        ASSERT_FALSE(package.packageFile.empty());
        // The transfer's store: one container holding the package's bytes.
        fs::create_directories(dir / "dest");
        zvtest::writeFile(dir / "dest" / "Seed", package.contents[0]);
        zvtest::writeFile(dir / "peer.py", std::string(zvtest::PEER_WIRE_PY) + PEER);
    }
    std::string peer(const std::string& scenario, const std::string& extra = std::string())
    {
        int status = -1;
        const std::string out = zvtest::run(closeBound + "python3 " + (dir / "peer.py").string() + " " +
                                                std::to_string(target) + " " + package.hash.shortHex() + " " +
                                                package.packageFile.string() + " " + scenario + " " + extra +
                                                " 2>&1",
                                            &status);
        EXPECT_EQ(0, status) << out;
        seen += out;
        return out;
    }

    // What an engine that serves, bans and drops must show; each is also
    // run against peers that do neither, where it must fail.
    void checkServed()
    {
        const std::string out = peer("serve");
        EXPECT_NE(std::string::npos, out.find("handshake ok")) << out;
        EXPECT_NE(std::string::npos, out.find("unchoke yes")) << out;
        EXPECT_EQ("closed", fact(out, "duplicate")) << out;
        EXPECT_EQ("closed", fact(out, "overrun")) << out;
        EXPECT_EQ(std::string::npos, out.find("none")) << out;
        const std::string& content = package.contents[0];
        EXPECT_EQ(zvtest::toHex(content.substr(0, 16384)), fact(out, "block0"));
        EXPECT_EQ("e0", fact(out, "bitfield")) << "three pieces, all held";
        const size_t pieceLength = std::stoul("0" + fact(out, "piecelen"));
        ASSERT_GT(pieceLength, 16384u);
        EXPECT_EQ(zvtest::toHex(content.substr(pieceLength - 100, 100)), fact(out, "tail"));
    }
    void checkBadRequestsClose()
    {
        EXPECT_EQ("closed", fact(peer("badindex", "1000"), "badindex"));
        EXPECT_EQ("closed", fact(peer("zerolength"), "zerolength"));
        EXPECT_EQ("closed", fact(peer("unknownhash"), "unknownhash"));
    }
    void checkSeedToSeedCloses() { EXPECT_EQ("closed", fact(peer("seedtoseed"), "seedtoseed")); }
    void checkLinksCapped()
    {
        const std::string out = peer("flood");
        EXPECT_EQ("silent", fact(out, "ninth")) << out;
        EXPECT_EQ(8u, count(out, "held open")) << out;
        EXPECT_EQ("open", fact(out, "ninthlater")) << out;
    }
    static size_t count(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    zvtest::ScratchDir dir;
    uint16_t port;
    uint16_t target = 0;
    // The peer's verdict bound, as a shell prefix; empty for the default.
    std::string closeBound;
    std::string seen;
    zvtest::MadePackage package;
    zvtest::RecordingCoreListener* listener = nullptr;
    std::unique_ptr<ZVCore> core;
};

typedef SwarmFixture ZVSwarmConnConcurrencyTest;

// The same checks against tests/data/peerwire/unresponsive_peer.py, which
// never closes a link.
class UnresponsivePeerFixture : public SwarmFixture {
protected:
    void startFake(const char* mode)
    {
        ASSERT_TRUE(zvtest::haveTool("python3")) << "python3 is needed";
        makeSeedPackage();
        ASSERT_TRUE(fake.start({"python3", std::string(ZV_TEST_DATA_DIR) + "/peerwire/unresponsive_peer.py", mode,
                                package.hash.shortHex()}));
        target = static_cast<uint16_t>(std::stoul("0" + fake.readLine()));
        ASSERT_NE(0, target);
        // A close comes at once: a short bound keeps the silent verdicts quick.
        closeBound = "ZV_CLOSE_BOUND=0.5 ";
    }
    void expectEveryCheckFails(const std::vector<std::string>& silentFacts)
    {
        EXPECT_NE("", zvtest::failuresOf([this] { checkServed(); }));
        EXPECT_NE("", zvtest::failuresOf([this] { checkBadRequestsClose(); }));
        EXPECT_NE("", zvtest::failuresOf([this] { checkSeedToSeedCloses(); }));
        EXPECT_NE("", zvtest::failuresOf([this] { checkLinksCapped(); }));
        // Where the peer waited for a close that never came, it says so.
        for (const std::string& f : silentFacts)
            EXPECT_NE(std::string::npos, seen.find(f + " silent\n")) << f << "\n" << seen;
        EXPECT_EQ(std::string::npos, seen.find(" closed\n")) << seen;
    }

    zvtest::ChildProcess fake;
};

typedef UnresponsivePeerFixture ZVSwarmConnFixtureTest;

}  // namespace

// A python peer downloads from the engine's seed: handshake, a full bitfield,
// unchoke on interest, blocks byte for byte up to the piece's end; a second
// link from the same peer is refused and a request past the end closes.
TEST_F(ZVSwarmConnConcurrencyTest, PythonPeerIsServedByTheSeed)
{
    startSeed();
    checkServed();
}

// Requests the peer must not survive, and a handshake naming no transfer.
TEST_F(ZVSwarmConnConcurrencyTest, BadRequestsClose)
{
    startSeed();
    checkBadRequestsClose();
}

// A flood of requests is held to the queue's bound of 2048 waiting requests
// (what the extended handshake's "reqq" says) and the rest refused; the link survives it and serves the next request.
TEST_F(ZVSwarmConnConcurrencyTest, RequestFloodIsBoundedAndTheLinkSurvives)
{
    startSeed();
    const std::string out = peer("requestflood");
    const unsigned long pieces = std::stoul("0" + fact(out, "floodpieces"));
    const unsigned long buffered = std::stoul("0" + fact(out, "buffered"));
    ASSERT_GT(buffered, 0u) << out;
    // Every waiting request is served in the end, so a full queue comes
    // back whole; above it only the six reads in flight and what the
    // sockets' buffers took while the peer read nothing.
    EXPECT_GE(pieces, 2048u) << out;
    EXPECT_LE(pieces, 2048u + 6u + buffered / 16384 + 1) << out;
    EXPECT_EQ("served", fact(out, "afterflood")) << out;
}

// Clients that keep many requests in flight: within the advertised "reqq"
// (what the queue holds) none is refused, past it every request is answered
// or visibly refused (a choke, then an unchoke at once), and the deepest
// pipelines fetch the transfer no slower than a shallow one.
TEST_F(ZVSwarmConnConcurrencyTest, DeepPipelinesAreAnsweredOrRefused)
{
    const size_t size = 48u << 20;   // 3,072 blocks
    startSeed(size);
    const std::string total = std::to_string(size);
    const std::string reqq = std::to_string(ZVUpload::MAX_QUEUED_REQUESTS);
    const struct {
        std::string depth;
        bool refused;
    } cases[] = {{"250", false}, {"2000", false}, {reqq, false}, {"4000", true}};
    std::vector<double> seconds;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        const std::string out = peer("pipeline", c.depth + " " + total);
        EXPECT_EQ(reqq, fact(out, "reqq")) << out;
        const std::string blocks = fact(out, "blocks");
        EXPECT_EQ(blocks.substr(blocks.rfind(' ') + 1), blocks.substr(0, blocks.find(' '))) << "blocks got of all: "
                                                                                          << out;
        const unsigned long chokes = std::stoul("0" + fact(out, "chokes"));
        if (c.refused)
            EXPECT_GT(chokes, 0u) << out;
        else
            EXPECT_EQ(0u, chokes) << "within the queue nothing is refused: " << out;
        seconds.push_back(std::stod("0" + fact(out, "seconds")));
        // Blocks keep coming while requests are out: a queue that holds
        // requests back until something else wakes it shows as a gap of
        // seconds, not the milliseconds between blocks.
        EXPECT_LT(std::stod("0" + fact(out, "maxgap")), 5.0) << out;
    }
    std::printf("48 MiB to a python peer, seconds with 250 / 2000 / %s / 4000 in flight: %.3f %.3f %.3f %.3f\n",
                reqq.c_str(), seconds[0], seconds[1], seconds[2], seconds[3]);
    // The python peer's own parsing sets the pace, so a deeper pipeline is
    // no slower than a shallow one; the slack is for a loaded machine under
    // a sanitizer, where one run of the four can take twice the time of
    // another; a stall (20 s) stays far beyond it.
    for (size_t i = 1; i < seconds.size(); ++i)
        EXPECT_LE(seconds[i], seconds[0] * 2.5 + 1.5) << cases[i].depth;
}

// A peer that has every piece, like us: the link serves nobody and closes.
TEST_F(ZVSwarmConnConcurrencyTest, SeedToSeedCloses)
{
    startSeed();
    checkSeedToSeedCloses();
}

// Accepted links that send nothing cannot pile up from one address: past
// eight, a link waits unread for its turn.
TEST_F(ZVSwarmConnConcurrencyTest, AcceptedLinksPerAddressAreCapped)
{
    startSeed();
    checkLinksCapped();
}

// The checks above prove something only if a peer that never closes a link
// fails them: a listener that accepts and never answers, and a peer that
// answers the handshake and then ignores everything.
TEST_F(ZVSwarmConnFixtureTest, ANeverClosingListenerFailsTheChecks)
{
    ASSERT_NO_FATAL_FAILURE(startFake("listener"));
    expectEveryCheckFails({"unknownhash", "ninth"});
}

TEST_F(ZVSwarmConnFixtureTest, AnIgnoringPeerFailsTheChecks)
{
    ASSERT_NO_FATAL_FAILURE(startFake("ignorer"));
    expectEveryCheckFails({"duplicate", "overrun", "badindex", "zerolength", "seedtoseed", "ninthlater"});
}

}  // namespace ZV_UNIT_ID

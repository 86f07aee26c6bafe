#include "ZVLiveConnListener.h"

#include <sys/resource.h>

#include <atomic>
#include <functional>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "ZVConnMan.h"
#include "ZVCore.h"
#include "ZVCoreTestSupport.h"
#include "ZVCoreThread.h"
#include "ZVDownloader.h"
#include "ZVExtensionManager.h"
#include "ZVHttpTestServers.h"
#include "ZVLiveStreamLayout.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVPackageTestSupport.h"
#include "ZVPeerWireTestSupport.h"
#include "ZVPexListener.h"
#include "ZVPieceManager.h"
#include "ZVRuntime.h"
#include "ZVSockTestUtil.h"
#include "ZVStorage.h"
#include "ZVTorrent.h"
#include "ZVTrackerResponse.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;
using zvtest::fact;

namespace {

// A live-stream peer in python: it opens links to the engine's swarm port
// and offers "ZV_livestream1" in its extended handshake. HOSTILE then sends
// one hostile message a link and reports whether the engine closed the link
// or still answers a piece-size request sent behind it; TWO_ASKS asks for a
// size twice, the second time once a gate file exists.
const char* PEER = R"PY(
import os, socket, struct, sys, time

port, infohash = int(sys.argv[1]), bytes.fromhex(sys.argv[2])
OUR_LIVE_ID = 7

def connect(n):
    try:
        return handshake(n)
    except Silent:
        return None, None

def handshake(n):
    s = dial(port)
    reserved = bytearray(8)
    reserved[5] = 0x10
    pid = b'-PY0001-%012d' % n
    s.sendall(bytes([19]) + b'BitTorrent protocol' + bytes(reserved) + infohash + pid)
    if recv_exact(s, 68) is None:
        return None, None
    hs = b'd1:md14:ZV_livestream1i%dee1:v6:pypeere' % OUR_LIVE_ID
    s.sendall(struct.pack('>IBB', len(hs) + 2, 20, 0) + hs)
    # The engine's extended handshake names its id for the live messages.
    while True:
        m = read_msg(s)
        if m is None:
            return None, None
        if m[0] == 20 and m[1][0] == 0:
            text = m[1][1:]
            at = text.find(b'14:ZV_livestream1i')
            if at < 0:
                return s, None
            at += len(b'14:ZV_livestream1i')
            return s, int(text[at:text.index(b'e', at)])

def live(s, engine_id, payload):
    s.sendall(struct.pack('>IBB', len(payload) + 2, 20, engine_id) + payload)

ASK_ONE_SIZE = b's' + struct.pack('>II', 0, 1) + b'\x00'

def probe(s, engine_id):
    # A piece-size request behind the message: an answer means the link lives.
    try:
        live(s, engine_id, ASK_ONE_SIZE)
    except OSError:
        return 'closed'
    return answered(s)

def answered(s):
    # 'open' once a piece-size answer arrives, 'closed' when the link ends.
    return verdict(s, lambda m: m[0] == 20 and m[1][0] == OUR_LIVE_ID and m[1][1:2] == b'S')
)PY";

// Hostile messages, one scenario a link.
const char* HOSTILE = R"PY(
def header(offset, cont, size, flags):
    return b'\x01' + struct.pack('>QQII', offset, cont, size, flags)

cases = [
    ('bitfield_huge', b'b' + struct.pack('>II', 0xFFFFFFF8, 0xFFFFFFF0) + b'\xff'),
    ('bitfield_zeros_above_bits', b'b' + struct.pack('>II', 8, 16)),
    ('bitfield_zeros_not_bytes', b'b' + struct.pack('>II', 20, 4) + b'\xff\xff'),
    ('bitfield_ok', b'b' + struct.pack('>II', 20, 8) + b'\xff\xf0'),
    # The engine asks a new live peer for the sizes of its newest 256 pieces
    # at once: the unasked ones lie beyond them.
    ('sizes_unasked', b'S' + b''.join(struct.pack('>IQI', i, i * 1000, 1000) for i in range(1000, 1004))),
    ('sizes_ragged', b'S' + b'\x00' * 15),
    ('lastpiece_unasked', b'R' + struct.pack('>IIII', 0, 10, 0, 9) + header(0, 0, 25, 1)),
    ('exthave_unasked', b'h' + struct.pack('>IQI', 1005, 5000, 1000)),
    ('sizes_request_257', b's' + struct.pack('>II', 0, 257) + b'\x00' * 33),
    ('sizes_request_256', b's' + struct.pack('>II', 0, 256) + b'\x00' * 32),
    ('empty', b''),
    ('unknown_type', b'x'),
]
for n, (name, payload) in enumerate(cases):
    s, engine_id = connect(n + 1)
    if s is None or engine_id is None:
        print('%s nohandshake' % name)
        continue
    live(s, engine_id, payload)
    if name == 'sizes_request_256':
        # Its own answer proves it was taken; the probe is then too soon.
        print('%s %s' % (name, answered(s)))
    else:
        print('%s %s' % (name, probe(s, engine_id)))
    s.close()
)PY";

const char* TWO_ASKS = R"PY(
gate = sys.argv[3]
s, engine_id = connect(1)
live(s, engine_id, ASK_ONE_SIZE)
print('first %s' % answered(s), flush=True)
while not os.path.exists(gate):
    time.sleep(0.01)
try:
    live(s, engine_id, ASK_ONE_SIZE)
    second = answered(s)
except OSError:
    second = 'closed'
print('second %s' % second, flush=True)
)PY";

// Holds pieces 0..1023 (an extended bitfield), reports the lowest index the
// engine sends, then drops its own pieces below 900 in turn; the unchoke
// that its interest behind that earns tells it the engine has read it.
const char* LOWEST = R"PY(
s, engine_id = connect(1)
live(s, engine_id, b'b' + struct.pack('>II', 1024, 0) + b'\xff' * 128)
live(s, engine_id, ASK_ONE_SIZE)
print('ready %s' % ('open' if answered(s) else 'closed'), flush=True)
while True:
    m = read_msg(s)
    if m is None:
        print('lost closed', flush=True)
        sys.exit(0)
    if m[0] == 20 and m[1][0] == OUR_LIVE_ID and m[1][1:2] == b'l':
        print('lost %d' % struct.unpack('>I', m[1][2:6])[0], flush=True)
        break
gate = sys.argv[3]
while not os.path.exists(gate):
    time.sleep(0.01)
live(s, engine_id, b'l' + struct.pack('>I', 900))
s.sendall(struct.pack('>IB', 1, 2))
while True:
    m = read_msg(s)
    if m is None:
        print('dropped closed', flush=True)
        break
    if m[0] == 1:
        print('dropped open', flush=True)
        break
# The link stays until the engine ends it: closing it would take the peer's
# pieces off the record the test reads.
while read_msg(s) is not None:
    pass
)PY";

// Asks for piece 0 in tenths (the transfer's denominator) once unchoked and
// withdraws "ZV_livestream1" in the same breath, so that the request is
// still queued; once the engine has let the block go (a gate file), it
// offers the extension again and reads what comes: the engine's extended
// bitfield must be the next message, not the block's bytes. A second link
// asks for the piece in one unit, a denominator of its own.
const char* WITHDRAW = R"PY(
def unchoked(s):
    s.sendall(struct.pack('>IB', 1, 2))
    while True:
        m = read_msg(s)
        if m is None:
            return False
        if m[0] == 1:
            return True

def next_live(s):
    # The type of the next live message; 'garbage' for a frame no peer
    # would send (the block's bytes read as a length).
    while True:
        head = recv_exact(s, 4)
        if head is None:
            return 'closed'
        (length,) = struct.unpack('>I', head)
        if length > 2048000:
            return 'garbage'
        if length == 0:
            continue
        body = recv_exact(s, length)
        if body is None:
            return 'closed'
        # Piece-size questions and answers may come at any time.
        if body[0] == 20 and body[1] == OUR_LIVE_ID and body[2:3] not in (b's', b'S'):
            return chr(body[2])

s, engine_id = connect(1)
if not unchoked(s):
    print('withdraw nounchoke', flush=True)
    sys.exit(0)
gone = b'd1:md14:ZV_livestream1i0eee'
s.sendall(struct.pack('>IBB', 17 + 2, 20, engine_id) + b'r' + struct.pack('>IIII', 0, 10, 0, 9) +
          struct.pack('>IBB', len(gone) + 2, 20, 0) + gone)
print('withdrawn', flush=True)
gate = sys.argv[3]
while not os.path.exists(gate):
    time.sleep(0.01)
back = b'd1:md14:ZV_livestream1i%deee' % OUR_LIVE_ID
s.sendall(struct.pack('>IBB', len(back) + 2, 20, 0) + back)
print('withdraw %s' % next_live(s), flush=True)

s, engine_id = connect(2)
if not unchoked(s):
    print('denominator nounchoke', flush=True)
    sys.exit(0)
live(s, engine_id, b'r' + struct.pack('>IIII', 0, 1, 0, 0))
print('denominator %s' % ('served' if next_live(s) == 'R' else 'closed'), flush=True)
)PY";

// A super peer (its id begins with "ZSP"): reports each token message.
const char* SUPER_PEER = R"PY(
s = dial(port)
reserved = bytearray(8)
reserved[5] = 0x10
s.sendall(bytes([19]) + b'BitTorrent protocol' + bytes(reserved) + infohash + b'ZSP' + b'0' * 17)
if recv_exact(s, 68) is None:
    print('closed', flush=True)
    sys.exit(0)
print('ready', flush=True)
while True:
    m = read_msg(s)
    if m is None:
        print('closed', flush=True)
        break
    if m[0] == 103:
        print('token %s' % m[1].hex(), flush=True)
)PY";

std::atomic<int64_t> g_now(0);
int64_t movedClock() { return g_now.load(); }

long maxRssKb()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

ZVTorrentHash liveHash()
{
    unsigned char b[20];
    for (int i = 0; i < 20; ++i)
        b[i] = static_cast<unsigned char>(0x31 + i);
    return ZVTorrentHash(b);
}

class LivePeerFixture : public ::testing::Test {
protected:
    LivePeerFixture()
    {
        EXPECT_EQ(ZV_OK, ZVExtensionManager::initApp());
        ZVExtensionManager::registerCallback(ZVPexListener::NAME, new ZVPexListener());
        ZVExtensionManager::registerCallback(ZVLiveConnListener::NAME, new ZVLiveConnListener());
    }
    ~LivePeerFixture() override
    {
        core.reset();
        ZVExtensionManager::endApp();
    }

    // An engine with one started live transfer, `t`, under `hash`; the
    // python peer `script` (PEER and the scenario) written to peer.py.
    void startLive(const char* script)
    {
        if (getenv("ZV_TEST_DEBUG"))
            ZVLog_logLevels(true, true, true, true);
        ASSERT_TRUE(zvtest::haveTool("python3")) << "python3 is needed";
        fs::create_directories(dir / "dest");
        zvtest::RecordingCoreListener* listener = new zvtest::RecordingCoreListener();
        core.reset(ZVCore::create(listener, nullptr, (dir / "data").wstring(), zvtest::freePort(100), 0, false,
                                  std::vector<char>(), zvtest::seedingOptions()));
        ASSERT_NE(nullptr, core);
        unsigned int id = 0;
        ZVLiveStreamTorrentArgs args;
        args.hash = hash;
        args.destDir = dir / "dest";
        args.pieceRateMs = 2000;
        args.blockDivisor = 10;
        args.serviceDelayMs = 10000;
        ASSERT_EQ(ZV_OK, core->createLiveStreamTorrent(args, &id));
        core->startTorrent(id, false, false);
        ASSERT_TRUE(listener->waitFor("started", id, 20000));
        t = core->lookupTorrent(id);
        ASSERT_NE(nullptr, t);
        zvtest::writeFile(dir / "peer.py", std::string(zvtest::PEER_WIRE_PY) + PEER + script);
    }

    void onCore(const std::function<void()>& f) { core->getCoreThread()->getNetCore().schedBlock(f, false); }
    // The peer's have count of piece p as the engine's piece manager keeps it.
    unsigned int haveCount(unsigned int p)
    {
        unsigned int n = 0;
        onCore([&] { n = t->getDownloader()->getPieceManager().haveCount(p); });
        return n;
    }

    zvtest::ScratchDir dir;
    std::unique_ptr<ZVCore> core;
    const ZVTorrentHash hash = liveHash();
    ZVTorrent* t = nullptr;
};

typedef LivePeerFixture ZVLiveConnListenerConcurrencyTest;

const struct {
    const char* name;
    const char* verdict;
} HOSTILE_VERDICTS[] = {
    {"bitfield_huge", "open"},     {"bitfield_zeros_above_bits", "closed"},
    {"bitfield_zeros_not_bytes", "closed"}, {"bitfield_ok", "open"},
    {"sizes_unasked", "open"},     {"sizes_ragged", "closed"},
    {"lastpiece_unasked", "open"}, {"exthave_unasked", "open"},
    {"sizes_request_257", "closed"}, {"sizes_request_256", "open"},
    {"empty", "closed"},           {"unknown_type", "closed"},
};

void expectHostileVerdicts(const std::string& out)
{
    for (const auto& c : HOSTILE_VERDICTS)
        EXPECT_EQ(c.verdict, fact(out, c.name)) << c.name << "\n" << out;
}

} // namespace

// Hostile live messages from a swarm peer: sizes and the stream's end are
// taken only in answer to our own questions, a place from an extended have
// only within the stream's reach (ten service delays past what is known,
// while the stream's clock is unknown), a bit field is built only up
// to the window past the stream's sane end, and malformed messages close the
// link. Afterwards the layout knows nothing and the process did not grow.
TEST_F(ZVLiveConnListenerConcurrencyTest, HostileMessagesChangeNeitherLayoutNorMemory)
{
    ASSERT_NO_FATAL_FAILURE(startLive(HOSTILE));

    const long before = maxRssKb();
    int status = -1;
    const std::string out = zvtest::run("python3 " + (dir / "peer.py").string() + " " +
                                            std::to_string(core->getSwarmPort()) + " " + hash.shortHex() + " 2>&1",
                                        &status);
    ASSERT_EQ(0, status) << out;
    expectHostileVerdicts(out);

    // 0xFFFFFFF8 bits would have been half a gigabyte of zeros.
    EXPECT_LT(maxRssKb() - before, 64 * 1024);
    unsigned int known = 1;
    bool final = true;
    core->getCoreThread()->getNetCore().schedBlock(
        [&] {
            ZVLiveStreamLayout* live = dynamic_cast<ZVLiveStreamLayout*>(t->getLayout());
            ASSERT_NE(nullptr, live);
            known = live->knownPieceCount();
            final = live->pieceCountFinal();
        },
        false);
    EXPECT_EQ(0u, known);
    EXPECT_FALSE(final);
}

// A peer may ask for piece sizes once every five seconds (on the transfer's
// clock, moved by the test): a second question 4 s after the first closes
// the link, 6 s after it is answered.
TEST_F(ZVLiveConnListenerConcurrencyTest, PieceSizesAreAskedForAtMostEveryFiveSeconds)
{
    ASSERT_NO_FATAL_FAILURE(startLive(TWO_ASKS));
    // An hour ahead of the links' own start, so that a first question is
    // never too soon.
    g_now = PR_Now() + 3600 * int64_t(1000000);
    core->getCoreThread()->getNetCore().schedBlock([this] { t->getConnMan()->setClock(&movedClock); }, false);
    const struct {
        int64_t gapUs;
        const char* second;
    } cases[] = {{4000000, "second closed"}, {6000000, "second open"}};
    int n = 0;
    for (const auto& c : cases) {
        const fs::path gate = dir / ("gate" + std::to_string(n++));
        zvtest::ChildProcess peer;
        ASSERT_TRUE(peer.start({"python3", (dir / "peer.py").string(), std::to_string(core->getSwarmPort()),
                                hash.shortHex(), gate.string()}));
        EXPECT_EQ("first open", peer.readLine(20000)) << c.gapUs;
        g_now += c.gapUs;
        zvtest::writeFile(gate, "");
        EXPECT_EQ(c.second, peer.readLine(20000)) << c.gapUs;
    }
}

// Expiry moves the engine's lowest piece to 768: the connected peer hears
// it at once. The peer's own lowest index (900) makes the engine forget that
// the peer holds anything below it, so it is asked for none of those pieces,
// while what the peer still holds above stays on record.
TEST_F(ZVLiveConnListenerConcurrencyTest, ExpiryTellsPeersTheLowestIndexAndAPeersLowestIndexIsHeeded)
{
    ASSERT_NO_FATAL_FAILURE(startLive(LOWEST));
    // The tracker's highest piece lets the peer's bit field reach 1024.
    const boost::shared_ptr<ZVTrackerResponse> reply =
        ZVTrackerResponse::createFromTcp(ZVByteRange(std::string("d8:intervali60e5:peers0:15:highestPieceNumi2000ee")));
    ASSERT_TRUE(reply);
    onCore([&] { t->processTrackerResponse(reply); });
    const fs::path gate = dir / "gate";
    zvtest::ChildProcess peer;
    ASSERT_TRUE(peer.start({"python3", (dir / "peer.py").string(), std::to_string(core->getSwarmPort()),
                            hash.shortHex(), gate.string()}));
    ASSERT_EQ("ready open", peer.readLine(20000));
    EXPECT_EQ(1u, haveCount(800));
    EXPECT_EQ(1u, haveCount(1000));

    onCore([&] { t->expirePiecesBefore(1000); });
    EXPECT_EQ("lost 768", peer.readLine(20000));

    zvtest::writeFile(gate, "");
    ASSERT_EQ("dropped open", peer.readLine(20000));
    EXPECT_EQ(0u, haveCount(800)) << "the engine would still ask the peer for a piece it dropped";
    EXPECT_EQ(1u, haveCount(1000));
    EXPECT_EQ(1u, haveCount(1023));
}

// A block whose request was queued when its peer withdrew the live
// extension has no frame to go in: it is not sent, and the link stays
// readable. A request in units of another size than the transfer's closes
// the link instead of being served as a different cut of the piece.
TEST_F(ZVLiveConnListenerConcurrencyTest, WithdrawnExtensionAndForeignDenominator)
{
    ASSERT_NO_FATAL_FAILURE(startLive(WITHDRAW));
    const std::string piece(4000, '\xff');
    ZVResult stored = ZV_FAILURE;
    onCore([&] {
        t->addPiece(0, 0, static_cast<unsigned int>(piece.size()));
        stored = t->getStorage()->storePiece(0, ZVByteRange(piece), false);
        // Written pieces count as held once a flush round has recorded them.
        std::vector<ZVResult> synced;
        t->getStorage()->syncPieces(std::vector<unsigned int>(1, 0u), &synced);
        if (stored == ZV_OK && (synced.size() != 1 || synced[0] != ZV_OK))
            stored = ZV_FAILURE;
    });
    ASSERT_EQ(ZV_OK, stored);
    const fs::path gate = dir / "gate";
    zvtest::ChildProcess peer;
    ASSERT_TRUE(peer.start({"python3", (dir / "peer.py").string(), std::to_string(core->getSwarmPort()),
                            hash.shortHex(), gate.string()}));
    ASSERT_EQ("withdrawn", peer.readLine(20000));
    // The upload counts the block once it has let it go, sent or not.
    ASSERT_TRUE(zvtest::pollUntil([&] { return t->getBytesSent() >= piece.size(); }, 20000));
    zvtest::writeFile(gate, "");
    EXPECT_EQ("withdraw b", peer.readLine(20000));
    EXPECT_EQ("denominator closed", peer.readLine(20000));
}

// A new super-peer token goes to the connected super peer at once; the same
// token again sends nothing, and an empty one is kept without a message.
TEST_F(ZVLiveConnListenerConcurrencyTest, SuperPeerTokensReachEstablishedPeers)
{
    ASSERT_NO_FATAL_FAILURE(startLive(SUPER_PEER));
    zvtest::ChildProcess peer;
    ASSERT_TRUE(peer.start({"python3", (dir / "peer.py").string(), std::to_string(core->getSwarmPort()),
                            hash.shortHex()}));
    ASSERT_EQ("ready", peer.readLine(20000));
    const unsigned int id = core->lookupTorrentId(t);
    // Sent only once the link is established: wait for it on the core.
    ASSERT_TRUE(zvtest::pollUntil([&] {
        std::size_t n = 0;
        onCore([&] { n = t->getConnMan()->establishedConnCount(); });
        return n == 1;
    }, 20000));
    core->setSpToken(id, "00ff10");
    EXPECT_EQ("token 00ff10", peer.readLine(20000));
    core->setSpToken(id, "00ff10");
    core->setSpToken(id, "");
    core->setSpToken(id, "abcd");
    EXPECT_EQ("token abcd", peer.readLine(20000));
}

// The verdicts above need the engine to act: a peer that answers the
// handshakes and then ignores every message (it never closes a link, never
// answers a question) fails them, each close it was to make reading silent.
TEST(ZVLiveConnFixtureTest, AnIgnoringPeerFailsTheHostileChecks)
{
    ASSERT_TRUE(zvtest::haveTool("python3")) << "python3 is needed";
    zvtest::ScratchDir dir;
    const ZVTorrentHash hash = liveHash();
    zvtest::ChildProcess fake;
    ASSERT_TRUE(fake.start({"python3", std::string(ZV_TEST_DATA_DIR) + "/peerwire/unresponsive_peer.py", "ignorer",
                            hash.shortHex()}));
    const std::string port = fake.readLine();
    ASSERT_NE("", port);
    zvtest::writeFile(dir / "peer.py", std::string(zvtest::PEER_WIRE_PY) + PEER + HOSTILE);
    int status = -1;
    const std::string out = zvtest::run("ZV_CLOSE_BOUND=0.3 python3 " + (dir / "peer.py").string() + " " + port +
                                            " " + hash.shortHex() + " 2>&1",
                                        &status);
    ASSERT_EQ(0, status) << out;
    EXPECT_NE("", zvtest::failuresOf([&] { expectHostileVerdicts(out); }));
    for (const auto& c : HOSTILE_VERDICTS)
        EXPECT_EQ("silent", fact(out, c.name)) << c.name << "\n" << out;
}

}  // namespace ZV_UNIT_ID

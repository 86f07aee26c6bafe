// A player's session (connect, createStream, play; then, if the input says,
// seek, pause, unpause and deleteStream) against a real RTMP connection whose
// media manager is one of the three real ones (FLV file, MP4 file, live
// stream) playing the fuzz input as its media. The player takes all that is
// sent. The manager never reads outside the file nor past a piece's end,
// keeps the connection's unsent bytes bounded, and once the connection has
// gone leaves no read outstanding nor any state behind.
//
// Input: the first byte picks the manager ((& 3) % 3: FLV, MP4, live) and
// whether the session's end is played (& 4); the rest is the media file, in
// 16 KiB pieces that are all there. Reads complete from steps of their own, as the disk's would.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "ZVBuf.h"
#include "ZVFuzzFakeSock.h"
#include "ZVLiveMediaSource.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVRtmpConn.h"
#include "ZVRtmpFlvManager.h"
#include "ZVRtmpLiveManager.h"
#include "ZVRtmpMp4Manager.h"
#include "ZVRtmpServer.h"
#include "ZVRtmpServerListener.h"
#include "ZVRtmpTorrentAccess.h"
#include "ZVTorrentHash.h"

namespace {

// The session of the RTMP connection target's play_session seed, cut where
// its seek begins; CONNECT_END ends its connect.
const unsigned char PLAY[] = {
    0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0xb7, 0x14, 0x00, 0x00, 0x00, 0x00,
    0x02, 0x00, 0x07, 0x63, 0x6f, 0x6e, 0x6e, 0x65, 0x63, 0x74, 0x00, 0x3f,
    0xf0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x03, 0x61, 0x70,
    0x70, 0x02, 0x00, 0x03, 0x61, 0x70, 0x70, 0x00, 0x05, 0x74, 0x63, 0x55,
    0x72, 0x6c, 0x02, 0x00, 0x72, 0x72, 0x74, 0x6d, 0x70, 0x3a, 0x2f, 0x2f,
    0x31, 0x32, 0x37, 0x2e, 0x30, 0x2e, 0x30, 0x2e, 0x31, 0x2f, 0x61, 0x70,
    0x70, 0x3f, 0x6d, 0x69, 0x6d, 0x65, 0x54, 0x79, 0x70, 0x65, 0x3d, 0x76,
    0x69, 0x64, 0x65, 0x6f, 0x2f, 0x6d, 0x70, 0x34, 0x26, 0x74, 0x6f, 0x72,
    0x72, 0x65, 0x6e, 0x74, 0x49, 0x64, 0x3d, 0x30, 0x30, 0x30, 0x30, 0x30,
    0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30,
    0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x31, 0x31, 0x31, 0x31, 0x31,
    0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0xc3, 0x31, 0x31, 0x31,
    0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31,
    0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31,
    0x00, 0x0e, 0x6f, 0x62, 0x6a, 0x65, 0x63, 0x74, 0x45, 0x6e, 0x63, 0x6f,
    0x64, 0x69, 0x6e, 0x67, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x09, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x19, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x0c, 0x63, 0x72, 0x65, 0x61, 0x74,
    0x65, 0x53, 0x74, 0x72, 0x65, 0x61, 0x6d, 0x00, 0x40, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x05, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21,
    0x14, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x04, 0x70, 0x6c, 0x61, 0x79,
    0x00, 0x40, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x02, 0x00,
    0x04, 0x63, 0x6c, 0x69, 0x70, 0x00, 0x40, 0xb3, 0x88, 0x00, 0x00, 0x00,
    0x00, 0x00,
};
const unsigned char AFTER[] = {
    0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1a, 0x14, 0x01, 0x00, 0x00, 0x00,
    0x02, 0x00, 0x04, 0x73, 0x65, 0x65, 0x6b, 0x00, 0x40, 0x10, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x40, 0x9f, 0x40, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1d, 0x14, 0x01, 0x00,
    0x00, 0x00, 0x02, 0x00, 0x05, 0x70, 0x61, 0x75, 0x73, 0x65, 0x00, 0x40,
    0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x01, 0x01, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x1d, 0x14, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x05, 0x70, 0x61,
    0x75, 0x73, 0x65, 0x00, 0x40, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x22, 0x14, 0x00, 0x00, 0x00, 0x00,
    0x02, 0x00, 0x0c, 0x64, 0x65, 0x6c, 0x65, 0x74, 0x65, 0x53, 0x74, 0x72,
    0x65, 0x61, 0x6d, 0x00, 0x40, 0x1c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x05, 0x00, 0x3f, 0xf0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40,
};

// The first 196 bytes of PLAY go out with the handshake and the rest once that has settled, so
// this offset has to move with any edit to the bytes before it.
constexpr size_t CONNECT_END = 196;
// Every piece has this length except a shorter last one: a 40000-byte file has pieces of 16384,
// 16384 and 7232 bytes.
constexpr uint32_t PIECE = 16384;
// More than any manager keeps queued for a player that reads everything.
constexpr size_t UNSENT_CAP = 8u << 20;

// Serves the input as the media file. A read is only queued here; its callback runs later, when
// the target calls complete(), so a manager is not re-entered from inside its own read() call.
class Source : public ZVLiveMediaSource {
public:
    explicit Source(const std::string& bytes) : m_bytes(bytes) {}
    uint64_t fileLength() override { return m_bytes.size(); }
    uint32_t pieceForOffset(uint64_t offset) override { return static_cast<uint32_t>(offset / PIECE); }
    uint64_t pieceOffset(uint32_t piece) override { return uint64_t(piece) * PIECE; }
    // A piece starting at or past the end has length 0, which also keeps the subtraction from
    // wrapping. For 40000 bytes, piece 2 gives 40000 - 32768 = 7232 and piece 3 gives 0.
    uint32_t pieceLength(uint32_t piece) override
    {
        const uint64_t at = pieceOffset(piece);
        if (at >= m_bytes.size())
            return 0;
        return static_cast<uint32_t>(std::min<uint64_t>(PIECE, m_bytes.size() - at));
    }
    bool hasPiece(uint32_t piece) override { return pieceOffset(piece) < m_bytes.size(); }
    // Every piece is present from the start, so there is no download order to steer.
    void setSequentialStart(uint64_t, bool) override {}
    void read(uint32_t piece, uint32_t begin, uint32_t length, void* tag, ReadDone const& done) override
    {
        const uint64_t at = pieceOffset(piece) + begin;
        // The sums are made in 64 bits so that a huge begin or length cannot wrap round and pass.
        // In a 40000-byte file, 300 bytes at 7000 in piece 2 stay within PIECE but end at 40068,
        // past the file, and trap.
        if (begin + uint64_t(length) > PIECE || at + length > m_bytes.size())
            __builtin_trap();  // outside the piece or the file
        pending.push_back(Read{at, length, tag, done});
    }
    // Drops the queued reads that carry this tag, so their callbacks do not run after their
    // manager has gone. Reads under other tags stay in order.
    void cancelReads(void* tag) override
    {
        for (std::deque<Read>::iterator it = pending.begin(); it != pending.end();)
            it = it->tag == tag ? pending.erase(it) : it + 1;
    }
    uint64_t pieceRateUs() override { return 40000; }
    uint32_t firstLive() override { return 0; }
    uint32_t highPlayableIndex() override
    {
        // Index of the piece holding the last byte, so 39999 / 16384 = 2 for 40000 bytes. The
        // empty case is split off because size() - 1 would wrap.
        return m_bytes.empty() ? 0 : static_cast<uint32_t>((m_bytes.size() - 1) / PIECE);
    }
    void fetchHeaderPiece(const HeaderDone& done) override
    {
        // One header request is held at a time; complete() answers it with piece 0.
        headerDone = done;
    }
    void setSequentialStartPiece(uint32_t, bool) override {}

    // Completes what was asked so far; false when nothing was.
    bool complete()
    {
        bool any = false;
        if (headerDone) {
            const HeaderDone done = headerDone;
            // Cleared before the call, on a copy, so that a callback asking for the header again
            // leaves a new request that is not wiped afterwards.
            headerDone.clear();
            done(ZV_OK, ZVByteRange(m_bytes.data(), pieceLength(0)));
            any = true;
        }
        std::deque<Read> now;
        // Callbacks may call read(), which appends to pending; walking a swapped-out batch keeps
        // the iteration valid and leaves new reads for the next call.
        now.swap(pending);
        for (const Read& r : now) {
            r.done(ZV_OK, boost::make_shared<ZVBuf>(m_bytes.data() + r.at, r.length));
            any = true;
        }
        return any;
    }

    struct Read {
        uint64_t at;
        uint32_t length;
        void* tag;
        ReadDone done;
    };
    // Public because the target checks at the end that it is empty.
    std::deque<Read> pending;
    HeaderDone headerDone;

private:
    std::string m_bytes;
};

class Keeper : public ZVRtmpConnListener {
public:
    explicit Keeper(boost::shared_ptr<ZVRtmpConn>& held) : m_held(held) {}
    void onClose(ZVRtmpConn&) override
    {
        // The member is emptied first, and the reference is dropped when dead leaves scope. If
        // that destroys the connection, whatever its destructor runs already finds m_held null.
        boost::shared_ptr<ZVRtmpConn> dead;
        dead.swap(m_held);
    }
    void onClosing(ZVRtmpConn&) override {}

private:
    boost::shared_ptr<ZVRtmpConn>& m_held;
};

// Binds the connection to the chosen manager. held keeps the connection alive from addConn until
// Keeper's onClose or the target's teardown clears it.
class Access : public ZVRtmpTorrentAccess {
public:
    Access(int k, const boost::shared_ptr<Source>& s) : kind(k), source(s) {}
    int64_t getLastPlayTime(ZVTorrent*) override { return 0; }
    ZVResult addConn(ZVTorrent*, boost::shared_ptr<ZVRtmpConn>& conn) override
    {
        conn->setListener(boost::make_shared<Keeper>(held));
        held = conn;
        return ZV_OK;
    }
    // The media is declared plain to match Source, which hands out the input bytes as they are.
    bool encryptsOnDisk(ZVTorrent*) override { return false; }
    std::vector<char> getEncStart(ZVTorrent*) override { return std::vector<char>(); }
    ZVResult checkKey(ZVTorrent*, ZVStreamEncrypter*) override { return ZV_OK; }
    uint64_t getTotalSize(ZVTorrent*) override { return source->fileLength(); }
    ZVDiskWork* getDiskWork(ZVTorrent*) override { return 0; }
    boost::shared_ptr<ZVRtmpMediaManager> createMediaManager(const std::string&, ZVNetCore& core, ZVTorrent*,
                                                             ZVStreamEncrypter*, const ZVRtmpLiveStart&,
                                                             const boost::shared_ptr<ZVRtmpMediaManagerListener>& l) override
    {
        // Counted so that the target can trap if one session makes a second manager.
        ++managers;
        if (kind == 0)
            return boost::make_shared<ZVRtmpFlvManager>(core, source, l);
        if (kind == 1)
            return boost::make_shared<ZVRtmpMp4Manager>(core, source, l);
        return boost::make_shared<ZVRtmpLiveManager>(core, source, false, l);
    }
    int kind;
    boost::shared_ptr<Source> source;
    boost::shared_ptr<ZVRtmpConn> held;
    unsigned managers = 0;
};

class Owner : public ZVRtmpServerListener {
public:
    void onTorrentLookup(const ZVTorrentHash&, ZVTorrent** t, bool* active) override
    {
        // Only the address is used, as a non-null torrent; Access ignores its torrent arguments,
        // so nothing here reads through the pointer.
        static char token;
        *t = reinterpret_cast<ZVTorrent*>(&token);
        *active = true;
    }
    void onPackageUrl(uint64_t, ZVUrlParser&) override {}
};

// One core serves every input in the process and is not torn down between them, so each run has to
// remove its own work before it returns.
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
    // Values 0 and 3 both give FLV, 1 gives MP4 and 2 gives live. A first byte of 6 is therefore
    // live, with the ending played.
    const int kind = (data[0] & 3) % 3;
    const bool ending = (data[0] & 4) != 0;
    // An input of one byte is allowed and gives an empty media file.
    const boost::shared_ptr<Source> source =
        boost::make_shared<Source>(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    boost::shared_ptr<ZVRtmpServerListener> owner = boost::make_shared<Owner>();
    const boost::shared_ptr<Access> access = boost::make_shared<Access>(kind, source);
    ZVRtmpConnTiming timing;
    timing.assignRetryMs = 0;
    timing.assignSeconds = 4;
    const boost::shared_ptr<zvfuzz::Wire> wire = boost::make_shared<zvfuzz::Wire>();
    ZVRtmpServer* server = nullptr;
    // Weak, so that the target does not keep the socket alive itself; expiry after the teardown
    // then shows that the others have let go of it.
    boost::weak_ptr<zvfuzz::FakeSock> weak;

    // The client's whole handshake in one go: version byte 3, then two zero-filled blocks of
    // HANDSHAKE_SIZE.
    std::string hello(1 + 2 * ZVRtmpConn::HANDSHAKE_SIZE, '\0');
    hello[0] = 3;
    const char* script = reinterpret_cast<const char*>(PLAY);
    const std::string connect = hello + std::string(script, CONNECT_END);
    // A player sends these once its connect has been answered.
    const std::string play(script + CONNECT_END, sizeof(PLAY) - CONNECT_END);
    const std::string after(reinterpret_cast<const char*>(AFTER), sizeof(AFTER));

    // Server, socket and source are touched only in blocks run by the core. The blocks capture
    // locals by reference, which relies on schedBlock returning after the block has run.
    core().schedBlock(
        [&] {
            server = new ZVRtmpServer(core(), owner, access, timing);
            const boost::shared_ptr<zvfuzz::FakeSock> sock = boost::make_shared<zvfuzz::FakeSock>(core(), wire, 1935);
            weak = sock;
            server->takeSocket(sock);
            sock->start();
            sock->feed(connect.data(), connect.size());
        },
        false);

    // The player takes everything; reads complete; what they posted runs.
    // The rest of the session goes in once the previous part has been
    // answered and what it started has settled.
    const std::string* parts[] = {&play, ending ? &after : nullptr};
    size_t next = 0;
    // The bound ends a run whose manager always has more to do; later parts of the session may
    // then go unsent.
    for (int round = 0; round < 64; ++round) {
        bool busy = false;
        core().schedBlock(
            [&] {
                if (const boost::shared_ptr<zvfuzz::FakeSock> sock = weak.lock()) {
                    // Measured before the player takes anything this round, while the backlog
                    // still stands.
                    if (sock->writeChain.size() > UNSENT_CAP)
                        __builtin_trap();
                    while (sock->complete())
                        busy = true;
                    // Nothing here reads what was sent, so it is dropped each round to keep memory
                    // from growing with the media.
                    wire->out.clear();
                }
                if (source->complete())
                    busy = true;
            },
            false);
        // A part is fed only after a round in which neither the socket nor the source had anything
        // to complete.
        if (busy)
            continue;
        // Testing next == 2 first keeps parts from being read past its end. Without the ending,
        // parts[1] is null and the loop stops at the second quiet round.
        if (next == 2 || !parts[next])
            break;
        const std::string* part = parts[next++];
        core().schedBlock(
            [&] {
                // The connection may have closed by now and taken the socket with it; the part is
                // then skipped.
                if (const boost::shared_ptr<zvfuzz::FakeSock> sock = weak.lock())
                    sock->feed(part->data(), part->size());
            },
            false);
    }

    core().schedBlock(
        [&] {
            // The session plays once, so more than one manager means that a seek or pause built
            // another.
            if (access->managers > 1)
                __builtin_trap();
            // Both the held connection and the server must go before the weak pointer is tested,
            // as either may keep the socket alive.
            access->held.reset();
            delete server;
            server = nullptr;
        },
        false);
    // An empty turn lets work posted during the teardown run before the checks below.
    core().schedBlock([] {}, false);
    // The connection went with its manager, which took its reads back.
    if (!weak.expired() || !source->pending.empty())
        __builtin_trap();
    return 0;
}

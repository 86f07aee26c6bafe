// Playing a complete 100 MiB H.264 + AAC stream (ZV_BENCH_SMALL: 4 MiB) to
// `ffmpeg -f null` over RTMP. Side by side in the same run:
// - BM_OurServerFromTransfer: our server, the FLV file a complete transfer in
//   storage (256 KiB pieces), read by the FLV media manager through the
//   transfer's piece source on the storage manager's disk threads;
// - BM_OurServer: our server, the same tags handed out from memory by a
//   manager that gives one stored tag per request, so what it measures is the
//   connection's pacing, chunking and socket path alone;
// - BM_FfmpegServer: ffmpeg's own RTMP server (`-listen 1`) serving the file;
// - BM_FfmpegReadsFile: ffmpeg reading the file itself, no network at all.
// Reported per run: MB/s, messages per second, the server side's CPU seconds
// (ours: this process; ffmpeg's: its server process; the file reader: the
// reading ffmpeg) and, for ours, socket writes per message.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/thread/thread.hpp>

#include <openssl/sha.h>

#include "ZVBenchChild.h"
#include "ZVLog.h"
#include "ZVMetaInfo.h"
#include "ZVMetaInfoChecker.h"
#include "ZVMetaInfoLayout.h"
#include "ZVNetCore.h"
#include "ZVRtmpConn.h"
#include "ZVRtmpConnListener.h"
#include "ZVRtmpFlvManager.h"
#include "ZVRtmpMediaManager.h"
#include "ZVRtmpServer.h"
#include "ZVRtmpServerListener.h"
#include "ZVRtmpTorrentAccess.h"
#include "ZVTcpServ.h"
#include "ZVTcpServListener.h"
#include "ZVStorage.h"
#include "ZVStorageManager.h"
#include "ZVTcpSock.h"
#include "ZVTorrentHash.h"
#include "ZVTorrentPieceSource.h"
#include "ZVFakeStreamTransfer.h"

namespace ZV_UNIT_ID {

namespace {

using boost::asio::ip::tcp;

// The body leaves out the 11-byte tag header and the 4-byte size that follows each tag in the
// file; the timestamp is in milliseconds with its extension byte already joined in.
struct Tag {
    int type;
    uint32_t timestamp;
    std::string body;
};

// Reads until end of stream without asking for the file's size, which also suits /proc files that
// report a size of zero. A path that cannot be opened gives an empty string.
std::string readFile(const std::string& path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Walks the FLV tag by tag: 13 bytes come first, the 9-byte file header and the 4-byte size field
// before the first tag. Shorter input gives no tags.
std::vector<Tag> readTags(const std::string& file)
{
    std::vector<Tag> tags;
    if (file.size() < 13)
        return tags;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(file.data());
    size_t at = 13;
    while (at + 11 <= file.size()) {
        // The body size is a 24-bit big-endian number: bytes 00 01 2C give 300.
        const size_t size = p[at + 1] << 16 | p[at + 2] << 8 | p[at + 3];
        // A tag cut off by the end of the file is dropped and ends the walk, so substr below never
        // returns a shortened body.
        if (at + 11 + size > file.size())
            break;
        // The mask keeps the five type bits. FLV stores the low 24 bits of the timestamp first and
        // the high byte after them, so bytes 00 00 28 01 at offsets 4 to 7 mean 0x01000028, not
        // 0x00002801.
        Tag t = {p[at] & 0x1F, (uint32_t(p[at + 7]) << 24) | p[at + 4] << 16 | p[at + 5] << 8 | p[at + 6],
                 file.substr(at + 11, size)};
        tags.push_back(t);
        // Steps over the header, the body and the trailing size field; a 100-byte body moves on by
        // 115.
        at += 11 + size + 4;
    }
    return tags;
}

// The clip repeated until the stream holds `bytes` of media, timestamps
// running on; header tags only once.
std::vector<Tag> loopTo(const std::vector<Tag>& clip, uint64_t bytes, uint64_t* total)
{
    // Both loops test the total, so the stream may end in the middle of a round and passes the
    // target by less than one tag body. The total counts bodies alone, without FLV headers or size
    // fields.
    std::vector<Tag> out;
    uint32_t base = 0, last = 0;
    *total = 0;
    for (int round = 0; *total < bytes; ++round) {
        for (size_t i = 0; i < clip.size() && *total < bytes; ++i) {
            const Tag& t = clip[i];
            // Type 18 is script data. In H.264 and AAC tags the second body byte is 1 for real
            // media, so a video body starting 17 00 is a decoder header and 17 01 is a frame.
            // Repeating the headers in later rounds would restart the setup in mid-stream.
            const bool header = t.type == 18 || (t.body.size() > 1 && t.body[1] != 1);
            if (header && round > 0)
                continue;
            Tag c = t;
            c.timestamp += base;
            last = std::max(last, c.timestamp);
            *total += c.body.size();
            out.push_back(c);
        }
        // The next round starts 40 ms, one frame at 25 fps, after the highest timestamp so far. If
        // that is 1980, the clip's tag at 0 becomes 2020. The value replaces the old base instead
        // of adding to it, because last already includes it.
        base = last + 40;
    }
    return out;
}

// Writes the layout that readTags reads, so the file and the tags kept in memory carry the same
// stream.
void writeFlv(const std::vector<Tag>& tags, const std::string& path)
{
    std::ofstream f(path.c_str(), std::ios::binary);
    // The length is given because the literal contains zero bytes. Flags 5 announce audio and
    // video, 9 is the header size, and the last four bytes are the size field before the first
    // tag.
    f.write("FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00", 13);
    for (const Tag& t : tags) {
        const uint32_t n = static_cast<uint32_t>(t.body.size());
        // Size and timestamp are split back into bytes, with the timestamp's high byte after its
        // low three; the final three zeros are the stream id.
        const char h[11] = {static_cast<char>(t.type), char(n >> 16), char(n >> 8), char(n), char(t.timestamp >> 16),
                            char(t.timestamp >> 8), char(t.timestamp), char(t.timestamp >> 24), 0, 0, 0};
        f.write(h, 11);
        f.write(t.body.data(), n);
        // The size field counts the header with the body: 100 bytes of body give 111, stored as 00
        // 00 00 6F.
        const uint32_t prev = n + 11;
        const char p[4] = {char(prev >> 24), char(prev >> 16), char(prev >> 8), char(prev)};
        f.write(p, 4);
    }
}

// One stored tag per request, then the end of the stream.
class MemoryManager : public ZVRtmpMediaManager {
public:
    MemoryManager(ZVNetCore& core, const std::vector<Tag>& tags, const boost::shared_ptr<ZVRtmpMediaManagerListener>& l)
        : m_core(core), m_tags(tags), m_listener(l), m_next(0), m_done(false)
    {
        // The first request for data goes through the scheduler and not straight from here,
        // because createMediaManager has not yet returned this object to the connection that is to
        // call getNextFrame.
        m_core.sched([this] { m_listener->sendBWDone(); }, 0, this);
    }
    // The scheduled lambda holds a raw pointer to this object, so it is withdrawn under the same
    // tag before the object goes away.
    ~MemoryManager() override { m_core.unschedule(this, true); }
    // The listener pulls: each call sends one tag, the first call after the last tag reports the
    // end, and later calls do nothing.
    void getNextFrame(bool) override
    {
        if (m_next < m_tags.size()) {
            // The index moves on before send is called, so a listener that asks again from inside
            // send gets the next tag and not the same one. m_done is set before sendComplete for
            // the same reason.
            const Tag& t = m_tags[m_next++];
            boost::shared_ptr<ZVRtmp::Object> m;
            if (t.type == 9)
                m = boost::make_shared<ZVRtmp::VideoData>(5, t.timestamp, false, 1, ZVByteRange(t.body));
            else if (t.type == 8)
                m = boost::make_shared<ZVRtmp::AudioData>(6, t.timestamp, false, 1, ZVByteRange(t.body));
            else
                m = boost::make_shared<ZVRtmp::Notify>(4, t.timestamp, false, 1, ZVByteRange(t.body));
            // The tag's timestamp doubles as its play offset: 2000 is sent as two seconds into the
            // stream, which gives the connection what it needs for pacing.
            m_listener->send(m, boost::posix_time::milliseconds(t.timestamp));
        } else if (!m_done) {
            m_done = true;
            m_listener->sendComplete();
        }
    }
    // Seeking is ignored, so each play runs from the first tag to the last; arriving pieces mean
    // nothing here because the tags are already in memory.
    void seek(double) override {}
    void pieceArrived(uint32_t) override {}

private:
    ZVNetCore& m_core;
    // Held by reference, as copying up to 100 MiB of tags per connection would disturb the
    // measurement; the owner of the tags must outlive the manager.
    const std::vector<Tag>& m_tags;
    boost::shared_ptr<ZVRtmpMediaManagerListener> m_listener;
    size_t m_next;
    bool m_done;
};

// Counts the socket's write completions on the way to the connection.
class CountingSockListener : public ZVTcpSockListener {
public:
    // The counter belongs to Access and is held by reference, so Access has to outlive each socket
    // that carries this listener.
    CountingSockListener(const boost::shared_ptr<ZVTcpSockListener>& inner, uint64_t& writes) : m_inner(inner), m_writes(writes) {}
    ZVSocketStatus onBytesSent(unsigned long sent, unsigned long queued) override
    {
        // Counts completions and not bytes. The inner listener's status is returned unchanged, so
        // counting does not alter how the connection steers its socket.
        ++m_writes;
        return m_inner->onBytesSent(sent, queued);
    }
    ZVSocketStatus onData(ZVBufChain& in) override { return m_inner->onData(in); }
    void onClose(ZVBufChain& in, ZVResult r, const std::string& t) override { m_inner->onClose(in, r, t); }

private:
    boost::shared_ptr<ZVTcpSockListener> m_inner;
    uint64_t& m_writes;
};

// Drops the reference that Access::addConn stored, matching the connection by address. Without it,
// closed connections would pile up in the list from run to run.
class Closer : public ZVRtmpConnListener {
public:
    explicit Closer(std::vector<boost::shared_ptr<ZVRtmpConn> >& held) : m_held(held) {}
    void onClose(ZVRtmpConn& c) override
    {
        for (size_t i = 0; i < m_held.size(); ++i)
            if (m_held[i].get() == &c) {
                // This copy keeps the connection alive while erase shifts the vector, so its
                // destructor cannot run in the middle of that. The search then stops, because the
                // indices have changed.
                boost::shared_ptr<ZVRtmpConn> dead = m_held[i];
                m_held.erase(m_held.begin() + i);
                return;
            }
    }
    void onClosing(ZVRtmpConn&) override {}

private:
    std::vector<boost::shared_ptr<ZVRtmpConn> >& m_held;
};

// Counts the messages a media manager hands to its connection.
class CountingManagerListener : public ZVRtmpMediaManagerListener {
public:
    // Sits between the media manager and the connection for both kinds of manager, so the message
    // counts of the two benchmarks are comparable.
    CountingManagerListener(const boost::shared_ptr<ZVRtmpMediaManagerListener>& inner, uint64_t& messages)
        : m_inner(inner), m_messages(messages)
    {
    }
    void onInitialized() override { m_inner->onInitialized(); }
    void sendBWDone() override { m_inner->sendBWDone(); }
    void send(const boost::shared_ptr<ZVRtmp::Object>& m, const boost::posix_time::time_duration& offset) override
    {
        ++m_messages;
        m_inner->send(m, offset);
    }
    void sendComplete() override { m_inner->sendComplete(); }
    void onError() override { m_inner->onError(); }
    void onSeek(double ms) override { m_inner->onSeek(ms); }

private:
    boost::shared_ptr<ZVRtmpMediaManagerListener> m_inner;
    uint64_t& m_messages;
};

// Serves the tags from memory, or with `transfer` set, the transfer's FLV
// file through the FLV media manager.
class Access : public ZVRtmpTorrentAccess {
public:
    // A null transfer selects playing from memory. Both the tags and the transfer are borrowed and
    // must outlive this object.
    explicit Access(const std::vector<Tag>& tags, ZVStoredTransfer* transfer = 0)
        : tags(tags), transfer(transfer), writes(0), messages(0)
    {
    }
    int64_t getLastPlayTime(ZVTorrent*) override { return 0; }
    ZVResult addConn(ZVTorrent*, boost::shared_ptr<ZVRtmpConn>& conn) override
    {
        // The stored reference keeps the connection alive until Closer removes it or the teardown
        // clears the list.
        conn->setListener(boost::make_shared<Closer>(held));
        // The listener already on the socket becomes the inner one, so this must run after the
        // connection has installed its own; otherwise there would be nothing to forward to.
        conn->getSocket()->listener = boost::make_shared<CountingSockListener>(conn->getSocket()->listener, writes);
        held.push_back(conn);
        return ZV_OK;
    }
    bool encryptsOnDisk(ZVTorrent*) override { return false; }
    std::vector<char> getEncStart(ZVTorrent*) override { return std::vector<char>(16); }
    ZVResult checkKey(ZVTorrent*, ZVStreamEncrypter*) override { return ZV_OK; }
    uint64_t getTotalSize(ZVTorrent*) override { return 0; }
    ZVDiskWork* getDiskWork(ZVTorrent*) override { return 0; }
    boost::shared_ptr<ZVRtmpMediaManager> createMediaManager(const std::string&, ZVNetCore& core, ZVTorrent*,
                                                             ZVStreamEncrypter* decrypter, const ZVRtmpLiveStart&,
                                                             const boost::shared_ptr<ZVRtmpMediaManagerListener>& l) override
    {
        const boost::shared_ptr<ZVRtmpMediaManagerListener> counted =
            boost::make_shared<CountingManagerListener>(l, messages);
        // The transfer pointer alone decides which manager is made; the string and the live start
        // passed in are ignored.
        if (transfer)
            manager = boost::make_shared<ZVRtmpFlvManager>(
                core, boost::make_shared<ZVTorrentPieceSource>(*transfer, decrypter), counted);
        else
            manager = boost::make_shared<MemoryManager>(core, tags, counted);
        // Access keeps a reference as well, so a manager can outlive its connection until the next
        // one replaces it or the teardown resets it.
        return manager;
    }

    const std::vector<Tag>& tags;
    ZVStoredTransfer* transfer;
    std::vector<boost::shared_ptr<ZVRtmpConn> > held;
    boost::shared_ptr<ZVRtmpMediaManager> manager;
    // Raised by the counting listeners and set back to zero before each run.
    uint64_t writes;
    uint64_t messages;
};

// Reports an active transfer for whatever hash is looked up, so the id in the client's URL need
// not match anything.
class Owner : public ZVRtmpServerListener {
public:
    void onTorrentLookup(const ZVTorrentHash&, ZVTorrent** t, bool* active) override
    {
        // The address serves purely as a non-null handle. There is no ZVTorrent behind it, so it
        // must not be dereferenced; Access ignores the pointer wherever it receives it.
        static char token;
        *t = reinterpret_cast<ZVTorrent*>(&token);
        *active = true;
    }
    void onPackageUrl(uint64_t, ZVUrlParser&) override {}
};

// Hands each accepted socket to the RTMP server, which it holds by reference; the listening socket
// must therefore be destroyed before the server.
class Acceptor : public ZVTcpServListener {
public:
    explicit Acceptor(ZVRtmpServer& s) : m_server(s) {}
    void onConn(const boost::shared_ptr<ZVTcpSock>& sock) override { m_server.takeSocket(sock); }

private:
    ZVRtmpServer& m_server;
};

// Adds user and system time: 2.5 s and 0.25 s give 2.75. RUSAGE_SELF covers the process with all
// its threads, while RUSAGE_CHILDREN counts a child only once it has ended and been waited for.
double cpuSeconds(int who)
{
    rusage u;
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// Prepares the input in a fresh temporary directory: a two-second clip made by ffmpeg, lengthened
// by repetition, so that a long stream costs little encoding time.
struct Media {
    Media()
    {
        const bool small = getenv("ZV_BENCH_SMALL") != 0;
        dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("zvrtmpbench-%%%%-%%%%");
        boost::filesystem::create_directories(dir);
        const std::string clip = (dir / "clip.flv").string();
        // With 25 frames per second and a key frame interval of 50, the two-second clip has its
        // key frame at the start, so each repetition can be decoded from its first frame.
        ZVBenchChild::outputOf(
            "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi"
            " -i sine=frequency=440:sample_rate=44100 -t 2 -c:v libx264 -preset ultrafast -b:v 8M -g 50"
            " -pix_fmt yuv420p -c:a aac -b:a 128k '" + clip + "' 2>&1");
        // The target is 4194304 or 104857600 bytes; bytes receives the total actually reached,
        // which the throughput figures use.
        tags = loopTo(readTags(readFile(clip)), small ? (4u << 20) : (100u << 20), &bytes);
        flv = (dir / "stream.flv").string();
        writeFlv(tags, flv);
    }
    ~Media()
    {
        // The overload with an error code does not throw for a file system error, which matters
        // inside a destructor.
        boost::system::error_code ec;
        boost::filesystem::remove_all(dir, ec);
    }
    boost::filesystem::path dir;
    std::vector<Tag> tags;
    uint64_t bytes;
    std::string flv;
};

// Built on the first call and shared by the benchmarks, so the clip is made once per process; the
// directory is removed when the program exits normally.
Media& media()
{
    static Media m;
    return m;
}

// The stream's FLV file as a complete single-file transfer: verified
// pieces in storage, read on the storage manager's disk threads.
struct Transfer {
    static const unsigned int PIECE = 256 * 1024;

    // Describes the FLV file as a transfer. The name and the layout's root directory together
    // point at the stream.flv that Media has already written, so no second copy is needed.
    explicit Transfer(const Media& m) : layout(0)
    {
        const std::string file = readFile(m.flv);
        info.m_info.m_name = L"stream.flv";
        info.m_info.m_length = file.size();
        info.m_info.m_pieceLength = PIECE;
        // One SHA-1 per piece, the last piece being as short as the file leaves it: 600000 bytes
        // give pieces of 262144, 262144 and 75712 and 60 bytes of digests.
        for (size_t at = 0; at < file.size(); at += PIECE) {
            unsigned char d[SHA_DIGEST_LENGTH];
            SHA1(reinterpret_cast<const unsigned char*>(file.data()) + at, std::min<size_t>(PIECE, file.size() - at), d);
            info.m_info.m_pieces.putn(reinterpret_cast<const char*>(d), SHA_DIGEST_LENGTH);
        }
        // Created after the loop because the checker and the layout are built from the finished
        // description.
        checker.reset(new ZVMetaInfoChecker(info));
        boost::filesystem::create_directories(m.dir / "fr");
        layout = new ZVMetaInfoLayout(info, boost::filesystem::wpath(m.dir.wstring()));
    }
    // This body runs before the members are destroyed, and the storage was given the layout by
    // reference. close() must therefore have released the storage first.
    ~Transfer() { delete layout; }

    // Core thread: opens the storage with every piece there.
    void open(ZVNetCore& core, const Media& m)
    {
        boost::shared_ptr<ZVStorageListener> none;
        storage.reset(new ZVStorage(core, *layout, checker, manager, boost::filesystem::wpath((m.dir / "fr").wstring()),
                                    false, true, &abort, none, 0, false));
        // The piece source reaches the storage through this raw pointer, which is why close()
        // clears it before it releases the storage.
        torrent.storage = storage.get();
        torrent.storageManager = &manager;
    }
    // Core thread.
    void close()
    {
        torrent.storage = nullptr;
        storage.reset();
    }

    ZVMetaInfo info;
    boost::shared_ptr<ZVPieceChecker> checker;
    ZVMetaInfoLayout* layout;
    ZVStorageManager manager;
    boost::shared_ptr<ZVStorage> storage;
    // The transfer as its piece source reads it.
    zvtest::FakeStreamTransfer torrent;
    // Passed to the storage by address and left false throughout.
    bool abort = false;
};

// Returns wall-clock seconds for the whole client run, so process start and connection setup count
// too. Stream copy into the null muxer avoids decoding, which would otherwise dominate. The extra
// options stand before -i because they apply to the input.
double playWithFfmpeg(unsigned short port, const std::string& extra)
{
    const boost::posix_time::ptime start = boost::posix_time::microsec_clock::universal_time();
    ZVBenchChild::outputOf("ffmpeg -hide_banner -loglevel error " + extra + " -i 'rtmp://127.0.0.1:" +
                           std::to_string(port) + "/app/stream' -c copy -f null - 2>&1");
    return (boost::posix_time::microsec_clock::universal_time() - start).total_microseconds() / 1e6;
}

// Builds the server on the core thread, plays the stream once per iteration with an ffmpeg client,
// and takes everything down on the core thread again. The flag chooses between stored pieces and
// tags in memory.
void playFromOurServer(benchmark::State& state, bool fromTransfer)
{
    ZVLog_logLevels(true, false, false, false);
    Media& m = media();
    if (m.tags.empty()) {
        state.SkipWithError("ffmpeg made no clip");
        return;
    }
    boost::scoped_ptr<ZVNetCore> core(ZVNetCore::create(0, boost::shared_ptr<ZVNetCoreListener>()));
    boost::scoped_ptr<Transfer> transfer(fromTransfer ? new Transfer(m) : 0);
    if (transfer)
        core->schedBlock([&] { transfer->open(*core, m); }, true);
    boost::shared_ptr<Access> access = boost::make_shared<Access>(m.tags, transfer ? &transfer->torrent : 0);
    boost::shared_ptr<ZVRtmpServerListener> owner = boost::make_shared<Owner>();
    boost::scoped_ptr<ZVRtmpServer> server;
    boost::scoped_ptr<ZVTcpServ> listen;
    unsigned short port = 0;
    // The port is written inside the call and read right after it, so the call has to wait for the
    // core thread to finish.
    core->schedBlock(
        [&] {
            server.reset(new ZVRtmpServer(*core, owner, access));
            // Port 0 lets the system pick a free port, and getPort tells which one it was.
            listen.reset(new ZVTcpServ(*core, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0),
                                       boost::make_shared<Acceptor>(*server)));
            port = listen->getPort();
        },
        true);
    const std::string tc = "-rtmp_tcurl 'rtmp://127.0.0.1:" + std::to_string(port) + "/app?mimeType=" +
                           (transfer ? "video/x-flv" : "video/mp4") + "&torrentId=" + std::string(40, 'A') + "'";
    double seconds = 0, cpu = 0, clientCpu = 0, messages = 0, writes = 0;
    for (auto _ : state) {
        access->writes = 0;
        access->messages = 0;
        // Our server runs inside this process and the client is a child, so the two kinds of usage
        // separate their CPU time. The server figure includes the core and disk threads.
        const double cpu0 = cpuSeconds(RUSAGE_SELF);
        const double child0 = cpuSeconds(RUSAGE_CHILDREN);
        const double s = playWithFfmpeg(port, tc);
        cpu += cpuSeconds(RUSAGE_SELF) - cpu0;
        clientCpu += cpuSeconds(RUSAGE_CHILDREN) - child0;
        seconds += s;
        state.SetIterationTime(s);
        // The listeners count on the core thread, so the values are fetched there, after the work
        // already done by it.
        core->schedBlock([&] { messages += access->messages; writes += access->writes; }, true);
    }
    // The order matters: first no new sockets, then the connections, then the manager they pull
    // from, then the server that the acceptor refers to, and last the storage that the FLV manager
    // reads.
    core->schedBlock(
        [&] {
            listen.reset();
            access->held.clear();
            access->manager.reset();
            server.reset();
            if (transfer)
                transfer->close();
        },
        true);
    state.SetBytesProcessed(static_cast<int64_t>(m.bytes * state.iterations()));
    // Decimal megabytes of tag bodies, without protocol overhead: three runs of 104857600 bytes in
    // 6 s give about 52.4.
    state.counters["MB_per_s"] = m.bytes * state.iterations() / seconds / 1e6;
    state.counters["messages_per_s"] = messages / seconds;
    state.counters["server_cpu_s"] = cpu / state.iterations();
    state.counters["client_cpu_s"] = clientCpu / state.iterations();
    // Below 1 means several messages shared a write: 300 writes for 1200 messages give 0.25. With
    // no messages the ratio is reported as 0.
    state.counters["writes_per_message"] = messages ? writes / messages : 0;
}

void BM_OurServerFromTransfer(benchmark::State& state) { playFromOurServer(state, true); }
// The time is the one set by hand per run, and the fixed count of three keeps the library from
// choosing its own number of these long plays.
BENCHMARK(BM_OurServerFromTransfer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OurServer(benchmark::State& state) { playFromOurServer(state, false); }
BENCHMARK(BM_OurServer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// With -listen 1 ffmpeg serves a single client and exits, so each iteration starts a server of its
// own.
void BM_FfmpegServer(benchmark::State& state)
{
    Media& m = media();
    if (m.tags.empty()) {
        state.SkipWithError("ffmpeg made no clip");
        return;
    }
    double seconds = 0, cpu = 0, clientCpu = 0;
    for (auto _ : state) {
        // A free port for the listening ffmpeg.
        boost::asio::io_context io;
        // Binding to port 0 finds a free port; the probe is then closed so that the child can bind
        // the same number.
        tcp::acceptor probe(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        const unsigned short port = probe.local_endpoint().port();
        probe.close();
        const pid_t pid = fork();
        if (pid == 0) {
            const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/app/stream";
            execlp("ffmpeg", "ffmpeg", "-hide_banner", "-loglevel", "error", "-i", m.flv.c_str(), "-c", "copy", "-f",
                   "flv", "-listen", "1", url.c_str(), static_cast<char*>(0));
            // Reached when exec fails. Unlike exit, _exit skips static destructors; Media's would
            // delete the directory that the parent is still using.
            _exit(127);
        }
        // Wait until it listens; a probing connection would be taken as its
        // one client, so look at the kernel's table instead.
        char want[16];
        // The kernel prints ports as four hex digits, so 1935 becomes :078F.
        std::snprintf(want, sizeof want, ":%04X", port);
        // Polls for at most 4000 sleeps of 5 ms, about 20 s, then tries to play regardless.
        for (int i = 0; i < 4000; ++i) {
            const std::string table = readFile("/proc/net/tcp");
            const size_t at = table.find(std::string("0100007F") + want + " 00000000:0000 0A");
            if (at != std::string::npos)
                break;
            boost::this_thread::sleep(boost::posix_time::milliseconds(5));
        }
        const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
        const double s = playWithFfmpeg(port, "");
        const double cpu1 = cpuSeconds(RUSAGE_CHILDREN);
        int status = 0;
        // Must come after cpu1 is taken. The client has been reaped by then and the server has
        // not, so cpu1 - cpu0 is the client's time and the growth across this wait is the
        // server's.
        waitpid(pid, &status, 0);
        clientCpu += cpu1 - cpu0;
        cpu += cpuSeconds(RUSAGE_CHILDREN) - cpu1;
        seconds += s;
        state.SetIterationTime(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(m.bytes * state.iterations()));
    state.counters["MB_per_s"] = m.bytes * state.iterations() / seconds / 1e6;
    // ffmpeg's messages cannot be counted from here, so the number of tags in the file stands in
    // for them.
    state.counters["messages_per_s"] = m.tags.size() * state.iterations() / seconds;
    state.counters["server_cpu_s"] = cpu / state.iterations();
    state.counters["client_cpu_s"] = clientCpu / state.iterations();
}
BENCHMARK(BM_FfmpegServer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The baseline for the client's own cost: the same file and the same copy to the null muxer, so
// what the served runs take beyond this comes from serving and receiving.
void BM_FfmpegReadsFile(benchmark::State& state)
{
    Media& m = media();
    if (m.tags.empty()) {
        state.SkipWithError("ffmpeg made no clip");
        return;
    }
    double seconds = 0, cpu = 0;
    for (auto _ : state) {
        const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
        const boost::posix_time::ptime start = boost::posix_time::microsec_clock::universal_time();
        ZVBenchChild::outputOf("ffmpeg -hide_banner -loglevel error -i '" + m.flv + "' -c copy -f null - 2>&1");
        const double s = (boost::posix_time::microsec_clock::universal_time() - start).total_microseconds() / 1e6;
        // One child does all the work here, so its CPU time is reported as the client's and there
        // is no server figure.
        cpu += cpuSeconds(RUSAGE_CHILDREN) - cpu0;
        seconds += s;
        state.SetIterationTime(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(m.bytes * state.iterations()));
    state.counters["MB_per_s"] = m.bytes * state.iterations() / seconds / 1e6;
    state.counters["messages_per_s"] = m.tags.size() * state.iterations() / seconds;
    state.counters["client_cpu_s"] = cpu / state.iterations();
}
BENCHMARK(BM_FfmpegReadsFile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

} // namespace ZV_UNIT_ID

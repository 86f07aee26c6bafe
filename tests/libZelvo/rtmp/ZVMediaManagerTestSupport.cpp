/*
 * Lets a test drive an RTMP media manager on made-up input. FakeSource answers piece reads from a
 * string, on a core of its own, and can delay or fail them; Recorder stores what the manager emits
 * as events and, when driving, asks for the next frame. Tests then wait on the recorded events.
 * Both classes guard their shared lists with a mutex and release it before handing work to a core.
 * The remaining functions make FLV and MP4 samples with ffmpeg, cache them on disk and walk FLV
 * tags as a reference.
 */
#include "ZVMediaManagerTestSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>

#include <boost/bind/bind.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/functional/hash.hpp>

#include "Mp4TestMedia.h"

#include "ZVRtmpUtil.h"

namespace mediatest {

namespace {

void runAndCount(std::function<void()> const& f, boost::mutex* lock, boost::condition_variable* cond, bool* done)
{
    f();
    // The notify happens with the lock held because the condition variable lives on the stack of
    // Core::run: once the lock is free, the waiter may see done, return and destroy it.
    boost::mutex::scoped_lock l(*lock);
    *done = true;
    cond->notify_all();
}

}  // namespace

Core::Core() : core(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>())) {}

Core::~Core()
{
    core->stopPolling();
}

void Core::run(std::function<void()> const& f)
{
    boost::mutex lock;
    boost::condition_variable cond;
    bool done = false;
    core->schedImmediate(boost::bind(&runAndCount, f, &lock, &cond, &done), 0);
    boost::mutex::scoped_lock l(lock);
    while (!done)
        cond.wait(l);
}

// A virtualLength above the size of bytes makes a longer file whose tail reads as zeros; a smaller
// one has no effect. m_fileLength is only what fileLength() reports: setFileLength changes it
// without moving the piece layout, which follows m_length.
FakeSource::FakeSource(std::string const& bytes, uint64_t virtualLength)
    : m_bytes(bytes),
      m_length(std::max<uint64_t>(bytes.size(), virtualLength)),
      m_fileLength(m_length),
      m_failures(0),
      m_hold(false),
      m_disk(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>()))
{
}

FakeSource::~FakeSource()
{
    // Scheduled reads carry a bare this pointer, so the disk core is stopped before the members
    // are destroyed.
    m_disk->stopPolling();
}

uint64_t FakeSource::fileLength()
{
    boost::mutex::scoped_lock l(m_lock);
    return m_fileLength;
}

uint32_t FakeSource::pieceCount() const
{
    // Rounds up: a length of PIECE + 1 gives two pieces, a length of 0 none.
    return uint32_t((m_length + PIECE - 1) / PIECE);
}

uint32_t FakeSource::pieceForOffset(uint64_t offset)
{
    return offset < m_length ? uint32_t(offset / PIECE) : ZV_NO_PIECE;
}

uint64_t FakeSource::pieceOffset(uint32_t piece)
{
    return uint64_t(piece) * PIECE;
}

uint32_t FakeSource::pieceLength(uint32_t piece)
{
    const uint64_t start = uint64_t(piece) * PIECE;
    // The last piece may be shorter than PIECE. A piece past the end has length 0, a case taken
    // first so that the subtraction cannot wrap.
    return start >= m_length ? 0 : uint32_t(std::min<uint64_t>(PIECE, m_length - start));
}

bool FakeSource::hasPiece(uint32_t piece)
{
    boost::mutex::scoped_lock l(m_lock);
    return m_have.count(piece) != 0;
}

void FakeSource::setSequentialStart(uint64_t offset, bool burst)
{
    boost::mutex::scoped_lock l(m_lock);
    m_starts.push_back(std::make_pair(offset, burst));
}

void FakeSource::read(uint32_t piece, uint32_t begin, uint32_t length, void* tag, ReadDone const& done)
{
    {
        boost::mutex::scoped_lock l(m_lock);
        ReadRecord r = {piece, begin, length};
        // Logged before a hold, failure or cancellation can take effect, so reads() lists
        // requests, not completed reads.
        m_reads.push_back(r);
        if (m_hold) {
            Held h = {piece, begin, length, tag, done};
            m_held.push_back(h);
            return;
        }
    }
    m_disk->schedImmediate(boost::bind(&FakeSource::doRead, this, piece, begin, length, done), tag);
}

void FakeSource::doRead(uint32_t piece, uint32_t begin, uint32_t length, ReadDone done)
{
    bool fail = false;
    const uint64_t start = uint64_t(piece) * PIECE + begin;
    {
        boost::mutex::scoped_lock l(m_lock);
        // A planned failure is used up by the next read to run, even one that would have failed
        // anyway.
        if (m_failures > 0) {
            --m_failures;
            fail = true;
        }
        // Every piece the read covers must be there, its own included.
        for (uint64_t p = piece; m_across && length > 0 && p <= (start + length - 1) / PIECE; ++p)
            fail = fail || m_have.count(uint32_t(p)) == 0;
    }
    // With m_across set, a read may run into later pieces, say 20 bytes from PIECE - 10, provided
    // each piece it touches was given. Without it, the read must end inside its own piece, but
    // that piece need not have been given. In both cases it must not pass m_length.
    if (fail || start + length > m_length || (!m_across && begin + length > pieceLength(piece))) {
        done(ZV_ERR_IO_ERROR, boost::shared_ptr<ZVBuf>());
        return;
    }
    boost::shared_ptr<ZVBuf> buf(new ZVBuf(length, ZVBuf::SET_LENGTH));
    // Zeros stand for the part of the range beyond m_bytes; the copy below takes just the overlap.
    std::memset(buf->data, 0, length);
    if (start < m_bytes.size())
        std::memcpy(buf->data, m_bytes.data() + start,
                    size_t(std::min<uint64_t>(length, m_bytes.size() - start)));
    done(ZV_OK, buf);
}

void FakeSource::cancelReads(void* tag)
{
    {
        boost::mutex::scoped_lock l(m_lock);
        // Walks backwards so that an erase does not shift entries still to be visited. A held read
        // dropped here never has its done callback called.
        for (size_t i = m_held.size(); i-- > 0;)
            if (m_held[i].tag == tag)
                m_held.erase(m_held.begin() + i);
    }
    m_disk->unschedule(tag, false);
}

void FakeSource::give(uint32_t piece)
{
    boost::mutex::scoped_lock l(m_lock);
    m_have.insert(piece);
}

void FakeSource::giveAll()
{
    // No lock is taken here: give() locks for itself, and one thread cannot lock a boost::mutex
    // twice.
    for (uint32_t p = 0; p < pieceCount(); ++p)
        give(p);
}

void FakeSource::failReads(unsigned n)
{
    boost::mutex::scoped_lock l(m_lock);
    m_failures = n;
}

void FakeSource::setFileLength(uint64_t length)
{
    boost::mutex::scoped_lock l(m_lock);
    m_fileLength = length;
}

void FakeSource::holdReads()
{
    boost::mutex::scoped_lock l(m_lock);
    m_hold = true;
}

void FakeSource::release()
{
    std::vector<Held> held;
    {
        boost::mutex::scoped_lock l(m_lock);
        m_hold = false;
        // The held reads are moved out under the lock and scheduled after its release, with their
        // own tags so that cancelReads can still find them. A read made meanwhile may overtake
        // them, as m_hold is already off.
        held.swap(m_held);
    }
    for (size_t i = 0; i < held.size(); ++i)
        m_disk->schedImmediate(boost::bind(&FakeSource::doRead, this, held[i].piece, held[i].begin,
                                           held[i].length, held[i].done),
                               held[i].tag);
}

std::vector<ReadRecord> FakeSource::reads()
{
    boost::mutex::scoped_lock l(m_lock);
    return m_reads;
}

std::vector<std::pair<uint64_t, bool> > FakeSource::sequentialStarts()
{
    boost::mutex::scoped_lock l(m_lock);
    return m_starts;
}

Recorder::Recorder(ZVNetCore& core, bool drive) : m_core(core), m_drive(drive), m_manager(0) {}

Recorder::~Recorder()
{
    m_core.unschedule(this, false);
}

void Recorder::setManager(ZVRtmpMediaManager* manager)
{
    m_manager = manager;
}

void Recorder::setDrive(bool drive)
{
    {
        boost::mutex::scoped_lock l(m_lock);
        m_drive = drive;
    }
    // Posts a first request, because otherwise nothing would be asked for until another event
    // arrived.
    if (drive)
        m_core.schedImmediate(boost::bind(&Recorder::ask, this), this);
}

void Recorder::ask()
{
    if (m_manager)
        m_manager->getNextFrame(false);
}

// Stores the event, wakes the waiters and, when driving, posts the next frame request, so that
// each message pulls the one after it. With drive off, the test has to ask for frames itself. The
// flag is copied under the lock because setDrive may change it from another thread.
void Recorder::add(Event const& e, bool askNext)
{
    bool drive;
    {
        boost::mutex::scoped_lock l(m_lock);
        m_events.push_back(e);
        drive = m_drive;
        m_changed.notify_all();
    }
    if (askNext && drive)
        m_core.schedImmediate(boost::bind(&Recorder::ask, this), this);
}

void Recorder::onInitialized()
{
    Event e = {Event::INITIALIZED, 0, 0, 0, std::string(), false, 0};
    add(e, true);
}

void Recorder::sendBWDone()
{
    Event e = {Event::BW_DONE, 0, 0, 0, std::string(), false, 0};
    add(e, true);
}

void Recorder::send(boost::shared_ptr<ZVRtmp::Object> const& message,
                    boost::posix_time::time_duration const& offset)
{
    // The body is copied by length, so zero bytes survive and the event does not depend on the
    // message. A special offset, such as not_a_date_time, is recorded as absent with value 0.
    Event e = {Event::SEND,
               message->contentType(),
               message->chunkStreamId,
               uint32_t(message->timestamp),
               std::string(message->body.data, message->body.length),
               !offset.is_special(),
               offset.is_special() ? 0 : int64_t(offset.total_milliseconds())};
    // A seek marker is answered by the seek's own read; asking after it
    // would only race the test's next step.
    add(e, true);
}

void Recorder::sendComplete()
{
    Event e = {Event::COMPLETE, 0, 0, 0, std::string(), false, 0};
    add(e, false);
}

void Recorder::onError()
{
    Event e = {Event::ERROR, 0, 0, 0, std::string(), false, 0};
    add(e, false);
}

void Recorder::onSeek(double ms)
{
    Event e = {Event::SEEK, 0, 0, uint32_t(ms), std::string(), false, 0};
    add(e, false);
}

std::vector<Event> Recorder::events()
{
    boost::mutex::scoped_lock l(m_lock);
    return m_events;
}

bool Recorder::waitFor(std::function<bool(std::vector<Event> const&)> const& pred, unsigned timeoutMs)
{
    boost::mutex::scoped_lock l(m_lock);
    // The deadline is fixed once, so repeated wake-ups do not extend the wait. The predicate runs
    // with m_lock held and must not call events() or count(), which lock it again. After a timeout
    // it is tried one last time.
    const boost::system_time until = boost::get_system_time() + boost::posix_time::milliseconds(timeoutMs);
    while (!pred(m_events))
        if (!m_changed.timed_wait(l, until))
            return pred(m_events);
    return true;
}

bool Recorder::waitForEnd(unsigned timeoutMs)
{
    return waitFor(
        [](std::vector<Event> const& ev) {
            for (size_t i = 0; i < ev.size(); ++i)
                if (ev[i].kind == Event::COMPLETE || ev[i].kind == Event::ERROR)
                    return true;
            return false;
        },
        timeoutMs);
}

size_t Recorder::count(Event::Kind kind)
{
    boost::mutex::scoped_lock l(m_lock);
    size_t n = 0;
    for (size_t i = 0; i < m_events.size(); ++i)
        n += m_events[i].kind == kind;
    return n;
}

namespace {

void giveOne(FakeSource* source, ZVRtmpMediaManager* manager, uint32_t piece)
{
    // The piece must be present before the manager hears of it, since the manager may then look
    // for it or read it at once.
    source->give(piece);
    manager->pieceArrived(piece);
}

}  // namespace

// Pieces arrive in separate tasks, so other work on the core can fall between them, and the seed
// fixes the order. The tasks keep raw pointers: source and manager must outlive them.
void givePiecesShuffled(ZVNetCore& core, FakeSource& source, ZVRtmpMediaManager* manager, unsigned seed)
{
    std::vector<uint32_t> order;
    for (uint32_t p = 0; p < source.pieceCount(); ++p)
        order.push_back(p);
    std::mt19937 rng(seed);
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t i = 0; i < order.size(); ++i)
        core.sched(boost::bind(&giveOne, &source, manager, order[i]), 0u, &source);
}

// The key alone names the directory, so a change to what make writes needs a new key, or an
// earlier result is used again.
std::string mediaCache(std::string const& key, std::function<void(std::string const& dir)> const& make)
{
    char name[64];
    std::snprintf(name, sizeof name, "zelvo-test-media-%016llx",
                  (unsigned long long)boost::hash<std::string>()(key));
    const boost::filesystem::path dir = boost::filesystem::temp_directory_path() / name;
    const std::string done = (dir / "complete").string();
    if (boost::filesystem::exists(done))
        return dir.string();
    const std::string work = mp4test::makeTempDir();
    try {
        make(work);
    } catch (...) {
        mp4test::run("rm -rf '" + work + "'");
        throw;
    }
    // The marker is written last and the filled directory is then renamed into place, so another
    // process finds either a finished cache or none.
    mp4test::writeFile(work + "/complete", key);
    boost::system::error_code ec;
    boost::filesystem::rename(work, dir, ec);
    if (ec)  // another process was first; its copy is as good
        mp4test::run("rm -rf '" + work + "'");
    if (!boost::filesystem::exists(done))
        throw std::runtime_error("the media cache could not be filled");
    return dir.string();
}

static uint32_t be24(std::string const& s, size_t p)
{
    // The bytes go through uint8_t because plain char may be signed, and 0xFF would then spread
    // into the upper bits.
    return (uint32_t(uint8_t(s[p])) << 16) | (uint32_t(uint8_t(s[p + 1])) << 8) | uint8_t(s[p + 2]);
}

std::vector<FlvTag> walkTags(std::string const& file)
{
    std::vector<FlvTag> tags;
    // Bytes 5..8 hold the header length, usually 9, which is where the first previous-tag size
    // stands. Each round starts on such a 4-byte field; with the 11-byte tag header after it, the
    // data begins at p + 15.
    size_t p = (uint32_t(uint8_t(file[5])) << 24) | be24(file, 6);
    while (p + 15 <= file.size()) {
        FlvTag t;
        t.pos = p + 4;
        t.type = uint8_t(file[p + 4]);
        const uint32_t size = be24(file, p + 5);
        // The top byte of the timestamp follows the lower three: 00 00 28, then 01, gives
        // 0x01000028.
        t.timestamp = be24(file, p + 8) | (uint32_t(uint8_t(file[p + 11])) << 24);
        if (p + 15 + size > file.size())
            break;
        t.data = file.substr(p + 15, size);
        tags.push_back(t);
        p += 15 + size;
    }
    return tags;
}

std::string const& sampleFlv(bool index)
{
    static std::string files[2];
    std::string& file = files[index ? 1 : 0];
    if (file.empty()) {
        if (!mp4test::haveFfmpeg())
            throw std::runtime_error("ffmpeg and ffprobe are needed");
        // The command without its output path is the cache key, so the two variants get separate
        // directories. At 25 frames per second, -g 50 allows at most two seconds between
        // keyframes.
        const std::string cmd =
            std::string("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                        "sine=frequency=440:sample_rate=44100 -t 10 -c:v libx264 -preset ultrafast -g 50 "
                        "-c:a aac -b:a 64k ") +
            (index ? "-flvflags add_keyframe_index " : "") + "-f flv";
        const std::string dir = mediaCache(cmd, [&cmd](std::string const& work) {
            const std::string path = work + "/sample.flv";
            if (mp4test::run(cmd + " '" + path + "'") != 0)
                throw std::runtime_error("ffmpeg could not make the FLV sample");
            // The reference walker must agree with ffprobe on every packet.
            std::vector<mp4test::ProbePacket> probed = mp4test::probePackets(path);
            std::vector<FlvTag> tags = walkTags(mp4test::readFile(path));
            size_t t = 0;
            for (size_t i = 0; i < probed.size(); ++i) {
                // Tags that ffprobe does not report as packets, such as metadata, are passed over
                // by position. Since t only moves forward, both lists must be in file order.
                while (t < tags.size() && tags[t].pos != probed[i].pos)
                    ++t;
                if (t == tags.size() || int64_t(tags[t].timestamp) != probed[i].dts)
                    throw std::runtime_error("the FLV walker disagrees with ffprobe");
            }
        });
        file = mp4test::readFile(dir + "/sample.flv");
    }
    return file;
}

std::string const& sampleMp4Dir()
{
    static std::string made;
    if (made.empty()) {
        if (!mp4test::haveFfmpeg())
            throw std::runtime_error("ffmpeg and ffprobe are needed");
        const std::string cmd =
            "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
            "sine=frequency=440:sample_rate=44100 -t 10 -map 0:v -map 1:a -c:v libx264 -preset veryfast -g 50 "
            "-c:a aac -b:a 64k -f tee ";
        const char* const variants[] = {"plain", "faststart", "negative"};
        // One encode feeds all three files through tee, so they carry the same coded streams and
        // differ only in how the container is written. The ffprobe output is stored beside each
        // movie for tests to compare against.
        made = mediaCache(cmd, [&](std::string const& work) {
            if (mp4test::run(cmd + "'[f=mp4]" + work + "/plain.mp4|[f=mp4:movflags=+faststart]" + work +
                             "/faststart.mp4|[f=mp4:movflags=negative_cts_offsets]" + work + "/negative.mp4'") != 0)
                throw std::runtime_error("ffmpeg could not make the movies");
            for (const char* v : variants) {
                const std::string path = work + "/" + v + ".mp4";
                std::string packets, streams;
                const std::string packetsCommand =
                    "ffprobe -v error -show_entries stream=index,codec_type,time_base:packet=stream_index,pts,dts,"
                    "pos,size,flags -of compact=p=0 '" + path + "'";
                if (mp4test::run(packetsCommand, &packets) != 0 ||
                    mp4test::run(mp4test::probeStreamsCommand(path), &streams) != 0)
                    throw std::runtime_error("ffprobe failed");
                mp4test::writeFile(path + ".packets", packets);
                mp4test::writeFile(path + ".streams", streams);
            }
        });
    }
    return made;
}

std::vector<Event> messages(std::vector<Event> const& events)
{
    std::vector<Event> out;
    for (size_t i = 0; i < events.size(); ++i)
        if (events[i].kind == Event::SEND)
            out.push_back(events[i]);
    return out;
}

}  // namespace mediatest

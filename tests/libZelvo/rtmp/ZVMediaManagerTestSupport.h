#pragma once

// Fakes for the media manager tests: a store of pieces that arrive when the
// test says so and are read on a "disk" thread of their own, and a listener
// that records every call and, like a connection whose socket always drains,
// asks for the next message after each one.

#include <stdint.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <gtest/gtest.h>

#include "ZVMediaPieceSource.h"
#include "ZVNetCore.h"
#include "ZVRtmpMediaManager.h"

namespace mediatest {

static const uint32_t PIECE = 64 * 1024;

// A network core that the test owns and stops.
struct Core {
    Core();
    ~Core();
    // Runs f on the core's thread and waits for it.
    void run(std::function<void()> const& f);
    boost::scoped_ptr<ZVNetCore> core;
};

struct ReadRecord {
    uint32_t piece, begin, length;
    uint64_t offset() const { return uint64_t(piece) * PIECE + begin; }
};

// The bytes of one transfer cut into PIECE-sized pieces. Beyond the given
// bytes, up to `virtualLength`, it reads zeros, so a huge file costs nothing.
class FakeSource : public ZVMediaPieceSource {
public:
    explicit FakeSource(std::string const& bytes, uint64_t virtualLength = 0);
    ~FakeSource() override;

    uint64_t fileLength() override;
    uint32_t pieceForOffset(uint64_t offset) override;
    uint64_t pieceOffset(uint32_t piece) override;
    uint32_t pieceLength(uint32_t piece) override;
    bool hasPiece(uint32_t piece) override;
    void setSequentialStart(uint64_t offset, bool burst) override;
    void read(uint32_t piece, uint32_t begin, uint32_t length, void* tag, ReadDone const& done) override;
    bool readsAcrossPieces() override { return m_across; }
    void cancelReads(void* tag) override;

    // Reads may run on into the pieces after their own, which must all be
    // there; set before the first read.
    void readAcrossPieces() { m_across = true; }
    uint32_t pieceCount() const;
    void give(uint32_t piece);
    void giveAll();
    // The next `n` reads fail.
    void failReads(unsigned n);
    // The played file ends here although the transfer goes on.
    void setFileLength(uint64_t length);
    // Reads stay queued until release() (to catch a manager with a read
    // queued); cancelReads drops them.
    void holdReads();
    void release();
    std::vector<ReadRecord> reads();
    std::vector<std::pair<uint64_t, bool> > sequentialStarts();

private:
    void doRead(uint32_t piece, uint32_t begin, uint32_t length, ReadDone done);

    std::string m_bytes;
    uint64_t m_length;
    uint64_t m_fileLength;
    boost::mutex m_lock;
    struct Held {
        uint32_t piece, begin, length;
        void* tag;
        ReadDone done;
    };
    std::vector<Held> m_held;
    std::set<uint32_t> m_have;
    unsigned m_failures;
    bool m_hold;
    bool m_across = false;
    std::vector<ReadRecord> m_reads;
    std::vector<std::pair<uint64_t, bool> > m_starts;
    boost::scoped_ptr<ZVNetCore> m_disk;  // the "disk thread"
};

struct Event {
    enum Kind { INITIALIZED, BW_DONE, SEND, COMPLETE, ERROR, SEEK } kind;
    int type;             // message content type
    int chunkStream;
    uint32_t timestamp;
    std::string body;
    bool hasOffset;
    int64_t offsetMs;
};

// Records the manager's calls. With `drive` set it asks for the next
// message (posted, as a connection does when its socket drains) after the
// manager said it is ready and after every message.
class Recorder : public ZVRtmpMediaManagerListener {
public:
    Recorder(ZVNetCore& core, bool drive);
    ~Recorder() override;

    void onInitialized() override;
    void sendBWDone() override;
    void send(boost::shared_ptr<ZVRtmp::Object> const& message,
              boost::posix_time::time_duration const& offset) override;
    void sendComplete() override;
    void onError() override;
    void onSeek(double ms) override;

    void setManager(ZVRtmpMediaManager* manager);
    // Stops or resumes asking for messages.
    void setDrive(bool drive);
    std::vector<Event> events();
    // Waits until pred(events) holds; false after the time-out.
    bool waitFor(std::function<bool(std::vector<Event> const&)> const& pred, unsigned timeoutMs = 20000);
    bool waitForEnd(unsigned timeoutMs = 20000);  // COMPLETE or ERROR
    size_t count(Event::Kind kind);

private:
    void add(Event const& e, bool askNext);
    void ask();

    ZVNetCore& m_core;
    boost::mutex m_lock;
    boost::condition_variable m_changed;
    std::vector<Event> m_events;
    bool m_drive;
    ZVRtmpMediaManager* m_manager;  // core thread only
};

// A directory that `make` filled once per machine: media files made by
// ffmpeg and ffprobe's listings of them, kept under the temporary directory
// by the hash of `key` so that every test process reuses them. `make` works
// in a directory of its own, which is renamed into place when it returns,
// so processes that race lose nothing. `make` throws when it fails.
std::string mediaCache(std::string const& key, std::function<void(std::string const& dir)> const& make);

// Gives every piece of `source`, in a random order (fixed seed), each in its
// own core op, so that arrivals interleave with the manager's reads.
void givePiecesShuffled(ZVNetCore& core, FakeSource& source, ZVRtmpMediaManager* manager, unsigned seed);

// One tag of an FLV file.
struct FlvTag {
    uint64_t pos;  // of the tag header, behind its previous tag size
    int type;
    uint32_t timestamp;
    std::string data;
};

// The file's tags as an FLV reader of our own finds them.
std::vector<FlvTag> walkTags(std::string const& file);

// Ten seconds of 25 fps H.264 with a key frame every 2 s, AAC beside it,
// and the key frame index in its "onMetaData" (or, with `index` false,
// without one); about 300 KB, five pieces. Made once per machine.
std::string const& sampleFlv(bool index = true);

// The directory of ffmpeg's default MP4 encode of ten seconds (H.264 with
// B-frames and an edit list, AAC with its priming edit, key frames every
// 2 s), muxed three ways: plain.mp4 (the movie box at the end),
// faststart.mp4 (in front) and negative.mp4 (signed composition offsets),
// each with ffprobe's packet (".packets") and stream (".streams") listings
// beside it. Made once per machine.
std::string const& sampleMp4Dir();

// Only the SEND events.
std::vector<Event> messages(std::vector<Event> const& events);

// A manager over a fake store, played by a recorder (driving it: asking
// for the next message after each one, unless `drive` is false).
template <class Manager>
struct ManagerPlayer {
    explicit ManagerPlayer(std::string const& bytes, bool drive = true, uint64_t virtualLength = 0)
        : source(boost::make_shared<FakeSource>(bytes, virtualLength)),
          recorder(boost::make_shared<Recorder>(*core.core, drive))
    {
    }
    ~ManagerPlayer()
    {
        core.core->unschedule(source.get(), false);
        core.run([this] { manager.reset(); });
    }
    void start(ZVMediaReadRetry retry = ZVMediaReadRetry())
    {
        core.run([this, retry] {
            manager.reset(new Manager(*core.core, source, recorder, retry));
            recorder->setManager(manager.get());
        });
    }
    void arrive(uint32_t piece)
    {
        core.run([this, piece] {
            source->give(piece);
            manager->pieceArrived(piece);
        });
    }
    void arriveAll()
    {
        for (uint32_t p = 0; p < source->pieceCount(); ++p)
            arrive(p);
    }
    std::vector<Event> events() { return recorder->events(); }
    // Plays a file the manager cannot play (after `failedReads` failed reads)
    // to its end: exactly one error, and nothing more happens whatever the
    // connection asks afterwards.
    void expectOneErrorThenSilence(unsigned failedReads)
    {
        source->failReads(failedReads);
        source->giveAll();
        ZVMediaReadRetry quick;
        quick.retryDelayMs = 1;
        start(quick);
        ASSERT_TRUE(recorder->waitForEnd());
        EXPECT_EQ(Event::ERROR, recorder->events().back().kind);
        EXPECT_EQ(1u, recorder->count(Event::ERROR));
        core.run([this] {
            manager->getNextFrame(false);
            manager->pieceArrived(0);
            manager->seek(1000);
        });
        EXPECT_EQ(1u, recorder->count(Event::ERROR));
        EXPECT_EQ(0u, recorder->count(Event::COMPLETE));
    }

    Core core;
    boost::shared_ptr<FakeSource> source;
    boost::shared_ptr<Recorder> recorder;
    boost::scoped_ptr<Manager> manager;
};

}  // namespace mediatest

/*
 * Plays an MP4 file as a run of RTMP messages. start scans the top-level boxes for the moov box,
 * and gotMoov turns it into the frame table and tells the listener. The first getNextFrame after
 * that sends the metadata, and later ones read and send one frame at a time. loadPiece asks for
 * bytes, dataRead routes them by m_loadState, and pieceArrived takes up a read that had to wait.
 * m_readOffset, m_remaining and m_pending_frame describe the read in progress; seek drops it and
 * moves m_current.
 */
#include "ZVRtmpMp4Manager.h"

#include <cmath>

#include <boost/make_shared.hpp>

#include "ZVAmf0.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVResultException.h"
#include "ZVRtmpUtil.h"
#include "ZVTorrentPieceSource.h"

namespace {

// Hands the moov scan's events to the manager; copies refer to the same one.
class ZVRtmpMp4ManagerMoovParserListener : public ZVMp4ParserListener {
public:
    explicit ZVRtmpMp4ManagerMoovParserListener(ZVRtmpMp4Manager& m) : m_manager(m) {}
    int onStartBox(uint64_t size, std::string const& type) override
    {
        return m_manager.onStartBox(size, type);
    }
    int onBox(boost::shared_ptr<ZVMp4Box>& box) override { return m_manager.onBox(box); }

private:
    // A plain reference, so the manager must outlive any use of this listener.
    ZVRtmpMp4Manager& m_manager;
};

// Milliseconds of a time in seconds, rounded, within what an RTMP
// timestamp holds; times from the file never reach a conversion unchecked.
uint32_t toMs(double seconds)
{
    // 1.0416 s gives 1041.6, plus 0.5 is 1042.1, floored to 1042.
    const double ms = std::floor(1000 * seconds + 0.5);
    // Written as a negated test so that NaN, which fails every comparison, also gives 0.
    if (!(ms > 0))
        return 0;
    // Casting a double beyond the range of uint32_t is undefined, hence the cap.
    return ms >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(ms);
}

}  // namespace

ZVRtmpMp4Manager::ZVRtmpMp4Manager(ZVNetCore& netCore, ZVTorrent& torrent, ZVStreamEncrypter* decrypter,
                                   boost::shared_ptr<ZVRtmpMediaManagerListener> const& listener)
    : ZVRtmpMp4Manager(netCore, boost::make_shared<ZVTorrentPieceSource>(torrent, decrypter), listener)
{
}

ZVRtmpMp4Manager::ZVRtmpMp4Manager(ZVNetCore& netCore, boost::shared_ptr<ZVMediaPieceSource> const& source,
                                   boost::shared_ptr<ZVRtmpMediaManagerListener> const& listener,
                                   ZVMediaReadRetry const& retry)
    : ZVRtmpMediaManagerBase(netCore, source, listener, retry),
      m_loadState(LoadState::None),
      m_boxStart(0),
      m_readOffset(0),
      m_moovPosition(0),
      m_parserListener(new ZVRtmpMp4ManagerMoovParserListener(*this)),
      m_skipBox(false),
      m_scanError(0),
      m_initialized(false),
      m_current(m_frames.end()),
      m_remaining(0),
      m_timestamp(0),
      m_frameType(Frame::VIDEO),
      m_audioCount(0),
      m_videoCount(0),
      m_basetime(0)
{
    postStart();
}

ZVRtmpMp4Manager::~ZVRtmpMp4Manager()
{
    // Cancels reads while this class's members still exist; the base destructor runs after they
    // are gone.
    resetDiskLoading();
}

// Builds the FLV-style prefix that goes before the sample bytes: five bytes for AVC video, two for
// AAC audio. The second byte is 1 for sample data; loadFrame builds the configuration messages
// itself, with 0 there.
std::vector<char> ZVRtmpMp4Manager::get_payload_header(Frame::FrameType type, bool key, int32_t compositionMs)
{
    std::vector<char> h;
    if (type == Frame::VIDEO) {
        // Keeps the low 24 bits of the two's complement value, sent high byte first: -40 becomes
        // FF FF D8.
        const uint32_t cts = uint32_t(compositionMs) & 0xFFFFFF;
        h.push_back(key ? char(0x17) : char(0x27));
        h.push_back(0x01);
        h.push_back(char(cts >> 16));
        h.push_back(char(cts >> 8));
        h.push_back(char(cts));
    } else if (type == Frame::AUDIO) {
        h.push_back(char(0xAF));
        h.push_back(0x01);
    }
    return h;
}

// ---- the moov scan ---------------------------------------------------------

void ZVRtmpMp4Manager::start()
{
    m_loadState = LoadState::Moov;
    m_boxStart = m_readOffset = 0;
    m_parser = boost::make_shared<ZVMp4Parser>(m_parserListener, "moov");
    m_burst = true;
    loadPiece();
}

// Returns 1 to stop the push, leaving the reason in m_scanError or m_skipBox for moovData to act
// on, and 0 to let the moov box be parsed.
int ZVRtmpMp4Manager::onStartBox(uint64_t size, std::string const& type)
{
    const uint64_t fileLen = m_source->fileLength();
    // The first test keeps the subtraction from wrapping, and subtracting instead of adding keeps
    // a huge size from overflowing. With a file of 1000 bytes and a box at 900, size 100 passes
    // and 101 is refused. An unknown length skips the check.
    if (fileLen != ZV_UNKNOWN_LENGTH && (m_boxStart > fileLen || size > fileLen - m_boxStart)) {
        m_scanError = type == "moov" ? "the movie box runs past the end of the file"
                                     : "a box runs past the end of the file";
        return 1;
    }
    if (type != "moov") {
        // Jump over the box: its bytes (the media data among them) are never
        // read. The parser is replaced once its push has returned.
        m_boxStart += size;
        // After a 32-byte box at offset 0 the next read starts at 32, however far the last read
        // went.
        m_readOffset = m_boxStart;
        m_skipBox = true;
        return 1;
    }
    m_moovPosition = m_boxStart;
    return 0;
}

int ZVRtmpMp4Manager::onBox(boost::shared_ptr<ZVMp4Box>& box)
{
    if (box->type != "moov")
        return 0;
    // The cast is unchecked and relies on the parser building a ZVMp4MoovBox for this type.
    // moovData finds m_moov set once the push has stopped.
    m_moov = boost::static_pointer_cast<ZVMp4MoovBox>(box);
    return 1;
}

void ZVRtmpMp4Manager::gotMoov()
{
    m_mp4Data = boost::make_shared<Mp4Data>(m_moov, m_source->fileLength());
    m_moov.reset();
    m_parser.reset();  // and the movie box's bytes with it
    // Until getNextFrame sets Frames, dataRead and pieceArrived do nothing.
    m_loadState = LoadState::None;
    if (ZVLog_logDebug)
        ZVLOG_OBJ_DEBUG(this, "movie box at %llu read",
                    (unsigned long long)m_moovPosition);
    listener()->sendBWDone();
}

// ---- reading ---------------------------------------------------------------

void ZVRtmpMp4Manager::loadPiece()
{
    if (m_failed || readBusy())
        return;
    const uint64_t fileLen = m_source->fileLength();
    if (fileLen != ZV_UNKNOWN_LENGTH && m_readOffset >= fileLen) {
        if (m_loadState == LoadState::Moov)
            fail("the file holds no movie box");
        else if (m_loadState == LoadState::Frames)
            fail("a frame lies past the end of the file");
        return;
    }
    // The scan cannot know how much it needs, so it sets no real limit; a frame asks just for the
    // bytes it still lacks.
    readFrom(m_readOffset, m_loadState != LoadState::Moov ? m_remaining : UINT32_MAX);
}

void ZVRtmpMp4Manager::dataRead(boost::shared_ptr<ZVBuf> const& buf)
{
    // Taken before the push, which gets the buffer handle by non-const reference; moovData needs
    // the length afterwards to advance m_readOffset.
    const uint32_t length = buf->length;
    boost::shared_ptr<ZVBuf> bytes = buf;
    if (m_loadState == LoadState::Moov)
        moovData(length, bytes);
    else if (m_loadState == LoadState::Frames)
        frameData(length, buf);
}

void ZVRtmpMp4Manager::moovData(uint32_t length, boost::shared_ptr<ZVBuf>& buf)
{
    const uint64_t fileLen = m_source->fileLength();
    // True when this buffer reaches the end of the file, as with 100 bytes read at 900 of 1000. It
    // stays false while the length is unknown.
    const bool final = fileLen != ZV_UNKNOWN_LENGTH && m_readOffset + length >= fileLen;
    // Held here: the scan replaces m_parser only after the push returned.
    boost::shared_ptr<ZVMp4Parser> parser = m_parser;
    ZVParseResult pushed = ZV_PARSE_DONE;
    try {
        pushed = parser->push(buf, final);
    } catch (std::exception const& e) {
        // From our own box handlers; the parser throws nothing.
        ZVLOG_OBJ_ERROR(this, "parser failed: %s", e.what());
        fail("the movie box cannot be read");
        return;
    }
    if (pushed == ZV_PARSE_MORE) {
        // The same parser goes on with the bytes right behind these.
        m_readOffset += length;
        loadPiece();
        return;
    }
    if (pushed == ZV_PARSE_BAD) {
        ZVLOG_OBJ_ERROR(this, "parser refused the file: %s", ZVParseReason_name(parser->badReason()));
        fail("the movie box cannot be read");
        return;
    }
    if (m_scanError) {
        fail(m_scanError);
        return;
    }
    if (m_moov) {
        gotMoov();
        return;
    }
    if (m_skipBox) {
        m_skipBox = false;
        // The next bytes begin at a new box header and do not continue what the old parser was
        // fed.
        m_parser = boost::make_shared<ZVMp4Parser>(m_parserListener, "moov");
    }
    if (m_loadState == LoadState::Moov)
        loadPiece();
}

void ZVRtmpMp4Manager::frameData(uint32_t length, boost::shared_ptr<ZVBuf> const& buf)
{
    // Surplus bytes must not reach the message or make m_remaining wrap. A 5000-byte frame
    // arriving as 4096 and then 904 bytes takes m_remaining from 5000 to 904 to 0.
    const uint32_t n = length < m_remaining ? length : m_remaining;
    m_pending_frame.insert(m_pending_frame.end(), buf->data, buf->data + n);
    m_remaining -= n;
    if (m_remaining > 0) {
        m_readOffset += n;
        loadPiece();
        return;
    }
    finishFrame();
}

// ---- playing ---------------------------------------------------------------

void ZVRtmpMp4Manager::getNextFrame(bool)
{
    if (m_failed)
        return;
    if (!m_mp4Data) {
        // Nothing to play before the movie box is in; the connection asks
        // again once it has heard sendBWDone.
        if (ZVLog_logDebug)
            ZVLOG_OBJ_DEBUG(this, "frame asked for before the movie box is read");
        return;
    }
    m_loadState = LoadState::Frames;
    if (!m_initialized) {
        if (ZVLog_logDebug)
            ZVLOG_OBJ_DEBUG(this, "initializing and sending metadata");
        m_frames = m_mp4Data->get_frames();
        // An iterator into m_frames, so it has to be set again after the table is assigned.
        m_current = m_frames.begin();
        m_basetime = 0;
        m_audioCount = m_videoCount = 0;
        if (m_frames.empty()) {
            // A fragmented movie keeps its samples in fragments this reader
            // does not follow; its tables are empty.
            fail("the movie has no frames to play");
            return;
        }
        try {
            // Called for its exception alone, so that sendMetaData can call it again without a try
            // block.
            m_mp4Data->get_avc1_track_index();
        } catch (ZVResultException const&) {
            // The player needs the video's size and configuration first.
            fail("no avc1 track");
            return;
        }
        m_initialized = true;
        sendMetaData();
        return;
    }
    // A frame already being read is sent once its data is in, so this call starts no second one.
    if (!m_reader.reading()) {
        loadFrame();
    } else if (ZVLog_logDebug) {
        ZVLOG_OBJ_DEBUG(this, "m_pieceState is %d, (not PIECE_IDLE) skipping", int(PieceState::Busy));
    }
}

void ZVRtmpMp4Manager::loadFrame()
{
    if (m_failed || m_reader.retryPending())
        return;
    // A non-empty buffer marks a frame in progress, since it holds the payload header even before
    // the first sample byte. Such a frame is continued, not begun again.
    if (!m_pending_frame.empty()) {
        loadPiece();
        return;
    }
    // Skip what no RTMP message can carry.
    while (m_current != m_frames.end() && m_current->m_size > MAX_SAMPLE_SIZE) {
        if (ZVLog_logWarn)
            ZVLOG_OBJ_WARN(this, "frame of %u bytes at %.3f s refused",
                       m_current->m_size, m_current->m_timecode);
        ++m_current;
    }
    // Also reached when the frames just skipped were the last ones. Repeated calls here stay
    // silent until a seek clears m_completed.
    if (m_current == m_frames.end()) {
        complete("end of the frame table");
        return;
    }
    Frame const& f = *m_current;
    if (ZVLog_logDebug)
        ZVLOG_OBJ_DEBUG(this, "loading frame, timecode %f, size %u, basetime %f",
                    f.m_timecode, f.m_size, m_basetime);
    m_timestamp = toMs(f.m_timecode);
    // The decoder configuration must come before the first audio frame, in a message of its own at
    // time 0. A seek leaves the count alone, so the message is not repeated.
    if (f.m_type == Frame::AUDIO && m_audioCount == 0) {
        std::vector<char> body(1, char(0xAF));
        body.push_back(0x00);
        const std::vector<char> config = m_mp4Data->get_audio_extra();
        body.insert(body.end(), config.begin(), config.end());
        ++m_audioCount;
        send(ZVRtmp::rawMessage<ZVRtmp::AudioData>(ZVRtmp::CHUNK_STREAM_AUDIO, 0, ZVByteRange(body)));
    }
    // The same for video: after the key frame byte, the four zeros are packet type 0 and a 24-bit
    // composition time of 0.
    if (f.m_type == Frame::VIDEO && m_videoCount == 0) {
        std::vector<char> body(1, char(0x17));
        body.insert(body.end(), 4, char(0));
        const std::vector<char> config = m_mp4Data->get_video_extra();
        body.insert(body.end(), config.begin(), config.end());
        ++m_videoCount;
        send(ZVRtmp::rawMessage<ZVRtmp::VideoData>(ZVRtmp::CHUNK_STREAM_VIDEO, 0, ZVByteRange(body)));
    }
    int32_t composition = 0;
    if (f.m_type == Frame::VIDEO && std::isfinite(f.m_composition)) {
        // Rounds the display time as a whole and subtracts the rounded timestamp, so the two add
        // up to the right millisecond. A timecode of 0.0334 s and a composition of 0.0333 s give
        // 67 - 33 = 34, where rounding the composition alone would give 33.
        const double cts = std::floor(1000 * (f.m_timecode + f.m_composition) + 0.5) - double(m_timestamp);
        // Clamped to a signed 24-bit range; a value outside it would be changed by the masking in
        // get_payload_header.
        composition = cts < -8388608.0 ? -8388608 : cts > 8388607.0 ? 8388607 : int32_t(cts);
    }
    m_readOffset = f.m_offset;
    m_remaining = f.m_size;
    m_frameType = f.m_type;
    m_pending_frame = get_payload_header(f.m_type, f.m_key, composition);
    // An empty sample needs no read, and its message is just the payload header.
    if (m_remaining == 0) {
        finishFrame();
        return;
    }
    loadPiece();
}

void ZVRtmpMp4Manager::finishFrame()
{
    boost::shared_ptr<ZVRtmp::Object> message;
    if (m_frameType == Frame::VIDEO) {
        message = ZVRtmp::rawMessage<ZVRtmp::VideoData>(ZVRtmp::CHUNK_STREAM_VIDEO, m_timestamp, ZVByteRange(m_pending_frame));
        ++m_videoCount;
    } else {
        message = ZVRtmp::rawMessage<ZVRtmp::AudioData>(ZVRtmp::CHUNK_STREAM_AUDIO, m_timestamp, ZVByteRange(m_pending_frame));
        ++m_audioCount;
    }
    // Cleared and advanced before the send, so that a listener asking for a frame from within it
    // would start on the next one.
    m_pending_frame.clear();
    ++m_current;
    sendRtmpObject(message);
}

void ZVRtmpMp4Manager::sendRtmpObject(boost::shared_ptr<ZVRtmp::Object> const& message)
{
    const uint32_t base = m_basetime >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(m_basetime);
    // The offset counts from the last seek position, while the message keeps its absolute
    // timestamp. After landing on 5000 ms, a frame stamped 5040 goes out with an offset of 40 ms.
    send(message, boost::posix_time::milliseconds(int64_t(uint32_t(m_timestamp - base))));
}

void ZVRtmpMp4Manager::sendMetaData()
{
    const size_t video = m_mp4Data->get_avc1_track_index();
    ZVAmf0::ECMAArray meta;
    const uint32_t scale = m_mp4Data->timescale();
    // The duration is in timescale units: 90000 at a scale of 600 is 150 s. A zero scale gives 0
    // instead of a division by zero.
    meta.addProperty("duration", scale ? double(m_mp4Data->duration()) / double(scale) : 0.0);
    meta.addProperty("moovPosition", double(m_moovPosition));
    meta.addProperty("audiocodecid", "mp4a");
    meta.addProperty("width", m_mp4Data->track_width(video));
    meta.addProperty("height", m_mp4Data->track_height(video));
    meta.addProperty("videocodecid", "avc1");
    ZVBuf body;
    // The event name has to come before the array that is its argument.
    body.put(*ZVAmf0::String("onMetaData").emit());
    body.put(*meta.emit());
    send(ZVRtmp::rawMessage<ZVRtmp::Notify>(ZVRtmp::CHUNK_STREAM_NOTIFY, 0, ZVByteRange(body)));
}

// ---- seeking ---------------------------------------------------------------

void ZVRtmpMp4Manager::scanForKeyFrame(double ms)
{
    // The last frame at or before the time, then back to a video key frame;
    // a time before the first frame lands on the first one.
    m_current = std::isnan(ms) ? m_frames.begin() : m_frames.upper_bound(ms / 1000);
    // upper_bound gives the first frame later than the time, so one step back is the frame wanted.
    // With frames at 0, 1, 2 and 3 s and video keys at 0 and 2, 2500 ms finds 3 and settles on 2,
    // while 1500 ms finds 2 and walks back through 1 to 0.
    if (m_current != m_frames.begin())
        --m_current;
    // Audio entries are passed over too. The walk stops at the first entry even if that is no key
    // frame.
    while (m_current != m_frames.begin() && (m_current->m_type != Frame::VIDEO || !m_current->m_key))
        --m_current;
}

void ZVRtmpMp4Manager::seek(double ms)
{
    if (m_failed)
        return;
    if (!m_initialized) {
        // No frame table yet: playback has not begun.
        if (ZVLog_logDebug)
            ZVLOG_OBJ_DEBUG(this, "seek before playback ignored");
        return;
    }
    // Comes before m_current moves, because the bytes gathered so far belong to the old position.
    resetDiskLoading();
    scanForKeyFrame(ms);
    m_burst = true;
    // Lets a stream that had already ended report its end again.
    m_completed = false;
    m_reader.resetFailures();
    // m_current is valid here: m_initialized implies a table with frames, and scanForKeyFrame does
    // not leave it at the end.
    const uint32_t marker = toMs(m_current->m_timecode);
    // The base is the frame landed on, not the time asked for: 2500 ms with the key frame at 2000
    // gives 2000.
    m_basetime = marker;
    if (ZVLog_logDebug)
        ZVLOG_OBJ_DEBUG(this, "seek to %.0f ms lands on %u ms", ms, marker);
    // No frame is read here; playback goes on with the next getNextFrame.
    sendStartMarker(marker);
}

// The piece number is ignored: any arrival tries the waiting read again, and it simply waits on if
// its own data is still not there.
void ZVRtmpMp4Manager::pieceArrived(uint32_t)
{
    if (m_reader.reading())
        return;
    if (m_loadState == LoadState::Moov)
        loadPiece();
    else if (m_loadState == LoadState::Frames && !m_pending_frame.empty())
        loadPiece();  // the frame in progress waits for this piece
}

void ZVRtmpMp4Manager::resetDiskLoading()
{
    // An empty buffer also tells loadFrame and pieceArrived that no frame is in progress.
    m_pending_frame.clear();
    cancelReads();
}

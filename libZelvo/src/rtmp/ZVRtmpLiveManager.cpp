#include "ZVRtmpLiveManager.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <boost/make_shared.hpp>

#include "ZVException.h"
#include "ZVKillFlag.h"
#include "ZVKillGuard.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVResultException.h"
#include "ZVRuntime.h"
#include "ZVTorrentLiveSource.h"

namespace {

// A source timestamp this far from the expected stream time re-anchors the
// source's timing.
const int64_t ZV_LIVE_MAX_DRIFT_MS = 20000;
// An established channel that jumped lands this long after its previous frame.
const int64_t ZV_LIVE_REANCHOR_GAP_MS = 40;
// Pieces back from the newest playable one where a viewer at the end starts.
const uint32_t ZV_LIVE_START_BACK = 5;

// RTMP carries 32-bit timestamps that wrap; our own arithmetic stays in 64
// bits and only the value on the wire is cut.
int32_t liveWireTime(int64_t ms) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(ms))); }

int64_t liveAbs(int64_t v) { return v < 0 ? -v : v; }

// (found, section) of the first key frame of a piece that is neither
// backfilled nor the last one.
std::pair<bool, uint32_t> searchPieceForKeyFrame(const ZVLivePiece& piece)
{
    if (piece.m_flags != 0) {
        ZVLOG_OBJ_DEBUG(&piece, "this is a backfilled piece (or last piece), skipping");
        return std::make_pair(false, 0u);
    }
    const std::vector<ZVLiveChunk>& chunks = piece.chunks();
    for (uint32_t i = 0; i < chunks.size(); ++i) {
        if (chunks[i].m_kind != ZVLiveChunk::KIND_RTMP_FRAME)
            continue;
        const ZVLiveRtmpFrame frame(chunks[i].m_data);
        if (frame.m_messageType != ZVRtmp::VIDEO_DATA)
            continue;
        const ZVRtmp::VideoData video(ZVRtmp::CHUNK_STREAM_VIDEO, 0, false, frame.m_messageStreamId, frame.m_payload);
        if (video.frameType == 1)
            return std::make_pair(true, i);
    }
    return std::make_pair(false, 0u);
}

}  // namespace

ZVRtmpLiveManager::ZVRtmpLiveManager(ZVNetCore& core, ZVTorrent& torrent, ZVStreamEncrypter* encrypter,
                                     bool startAtEnd, long long, bool,
                                     boost::shared_ptr<ZVRtmpMediaManagerListener> const& listener)
    : ZVRtmpLiveManager(core, boost::make_shared<ZVTorrentLiveSource>(torrent, encrypter), startAtEnd, listener)
{
}

ZVRtmpLiveManager::ZVRtmpLiveManager(ZVNetCore& core, boost::shared_ptr<ZVLiveMediaSource> const& source,
                                     bool startAtEnd,
                                     boost::shared_ptr<ZVRtmpMediaManagerListener> const& listener,
                                     ZVMediaReadRetry const& retry)
    : ZVRtmpMediaManagerBase(core, source, listener, retry),
      m_live(*source),
      m_killFlag(boost::make_shared<ZVKillFlag>()),
      m_keyFrameFound(false),
      m_initialized(false),
      m_pieceState(IDLE),
      m_pieceNum(0),
      m_nextSection(0),
      m_startAtEnd(startAtEnd),
      m_metadataSent(false),
      m_sequenceHeaderSent(false),
      m_rebase(true),
      m_headerHandled(false),
      m_frameWanted(false),
      m_videoNotAvc(false),
      m_startPiece(0),
      m_startTime(0),
      m_baseTime(0),
      m_timestampOffset(0)
{
    start();
}

ZVRtmpLiveManager::~ZVRtmpLiveManager()
{
    m_killFlag->set();
    resetDiskLoading();
}

void ZVRtmpLiveManager::start()
{
    ZVRtmpLiveManager* self = this;
    m_live.fetchHeaderPiece(ZVKillFlag_guard(
        m_killFlag, [self](ZVResult result, const ZVByteRange& bytes) { self->handleHeaderPiece(result, bytes); }));
    if (!chooseStartPiece())
        m_pieceState = NO_START_PIECE;
}

// Picks the start piece and its stream time; false while the live timing
// is not known.
bool ZVRtmpLiveManager::chooseStartPiece()
{
    const uint32_t first = m_live.firstLive();
    if (m_startAtEnd) {
        const uint32_t h = m_live.highPlayableIndex();
        if (h == ZV_NO_PIECE)
            return false;
        m_pieceNum = h > ZV_LIVE_START_BACK ? h - ZV_LIVE_START_BACK : 0;
        if (first != ZV_NO_PIECE && first > m_pieceNum)
            m_pieceNum = first;
    } else {
        m_pieceNum = first == ZV_NO_PIECE ? 0 : first;
    }
    m_startPiece = m_pieceNum;
    m_startTime = static_cast<int64_t>(m_pieceNum) * static_cast<int64_t>(m_live.pieceRateUs() / 1000);
    m_baseTime = m_startTime;
    ZVLOG_OBJ_DEBUG(this, "set m_baseTime to %lld", static_cast<long long>(m_baseTime));
    ZVLOG_OBJ_DEBUG(this, "starting at %s, piecenum = %u", m_startAtEnd ? "end" : "begin", m_pieceNum);
    return true;
}

uint32_t ZVRtmpLiveManager::timestamp2Index(double ms) const
{
    const double perPiece = static_cast<double>(m_live.pieceRateUs()) / 1000.0;
    if (perPiece <= 0)
        return 0;
    const double index = ms / perPiece;
    if (!(index > 0))
        return 0;
    if (index >= 4294967295.0)
        return 0xFFFFFFFFu;
    return static_cast<uint32_t>(index);
}

void ZVRtmpLiveManager::notifyTracker()
{
    if (m_failed || (m_pieceState != NO_START_PIECE && m_pieceState != WAITING_FOR_TRACKER))
        return;
    const bool wanted = m_pieceState == WAITING_FOR_TRACKER;
    if (!chooseStartPiece())
        return;
    m_pieceState = IDLE;
    if (m_headerHandled || wanted)
        searchForKeyFrame();
}

bool ZVRtmpLiveManager::waitingForPieces() const
{
    return m_pieceState == WAITING_FOR_PIECE || m_pieceState == NO_START_PIECE ||
           m_pieceState == WAITING_FOR_TRACKER;
}

void ZVRtmpLiveManager::handleHeaderPiece(ZVResult result, const ZVByteRange& bytes)
{
    if (m_failed)
        return;
    if (result != ZV_OK || bytes.length == 0) {
        fail("failed to load header piece");
        return;
    }
    try {
        readHeaderPiece(bytes);
    } catch (const ZVException& e) {
        ZVLOG_OBJ_ERROR(this, "Exception: %s", e.toStr().c_str());
        fail("the header piece cannot be read");
    } catch (const std::exception& e) {
        ZVLOG_OBJ_ERROR(this, "Exception: %s", e.what());
        fail("the header piece cannot be read");
    }
}

void ZVRtmpLiveManager::readHeaderPiece(const ZVByteRange& bytes)
{
    const ZVLivePiece header(bytes);
    for (const ZVLiveChunk& chunk : header.chunks()) {
        if (chunk.m_kind != ZVLiveChunk::KIND_RTMP_FRAME)
            continue;
        const ZVLiveRtmpFrame frame(chunk.m_data);
        if (frame.m_messageType == ZVRtmp::NOTIFY && !m_metadataObject) {
            ZVRtmp::Notify notify(static_cast<unsigned char>(frame.m_chunkStreamId),
                                  static_cast<int32_t>(frame.m_timestamp), false, frame.m_messageStreamId,
                                  frame.m_payload);
            notify.parse();
            const ZVAmf0::DataList& v = notify.values;
            if (v.size() >= 2 && v[0] && v[0]->type() == ZVAmf0::STRING_MARKER &&
                static_cast<const ZVAmf0::String&>(*v[0]).text == "onMetaData" && v[1] &&
                v[1]->type() == ZVAmf0::OBJECT_MARKER) {
                ZVLOG_OBJ_DEBUG(this, "found metainfo in header piece, saving data");
                m_metadataName = v[0];
                m_metadataObject = v[1];
            }
        } else if (frame.m_messageType == ZVRtmp::VIDEO_DATA) {
            boost::shared_ptr<ZVRtmp::VideoData> video = boost::make_shared<ZVRtmp::VideoData>(
                ZVRtmp::CHUNK_STREAM_VIDEO, static_cast<int32_t>(frame.m_timestamp), false, frame.m_messageStreamId,
                frame.m_payload);
            if (video->codecId == 7 && video->avcPacketType == 0) {
                m_sequenceHeader = video;
                m_decoderConfiguration = ZVAvc::parseAVCDecoderConfiguration(
                    frame.m_payload.sub(5, frame.m_payload.length > 5 ? frame.m_payload.length - 5 : 0));
            } else if (video->codecId != 7) {
                m_videoNotAvc = true;
            }
        }
        if (m_metadataObject && (m_videoNotAvc || m_sequenceHeader)) {
            m_headerHandled = true;
            if (!m_keyFrameFound)
                searchForKeyFrame();
            else if (m_frameWanted) {
                m_frameWanted = false;
                getNextFrame(false);
            }
            return;
        }
    }
    fail("failed to find metainfo and/or avcDecoderConfigurationRecord in header piece");
}

void ZVRtmpLiveManager::loadPiece()
{
    if (m_pieceState != IDLE || m_failed)
        return;
    // No piece past the last one will ever be published: waiting for one
    // would leave the player with silence for good.
    const uint32_t last = m_live.lastPiece();
    if (last != ZV_NO_PIECE && m_pieceNum > last) {
        endOfStream("playback reached past the stream's last piece");
        return;
    }
    catchUpWithTheWindow();
    ZVLOG_OBJ_DEBUG(this, "loadPiece, m_pieceNum %u", m_pieceNum);
    m_live.setSequentialStartPiece(m_pieceNum, m_burst);
    m_burst = false;
    if (m_reader.readPiece(m_pieceNum) == ZVMediaReader::Start::Waiting) {
        m_pieceState = WAITING_FOR_PIECE;
        if (m_waitingSinceUs == 0)
            m_waitingSinceUs = PR_Now();
        return;
    }
    m_waitingSinceUs = 0;
    m_pieceState = LOADING;
}

void ZVRtmpLiveManager::catchUpWithTheWindow()
{
    // A viewer that fell behind the stream's window (a player or a machine
    // too slow for a while) would ask for pieces that expired, fetched no
    // more and their files taken away, and its reads would fail until the
    // stream ended for it: it goes on from the oldest piece still live
    // instead, at a key frame there, as a seek before the window does. A
    // stream whose pieces never expire is played on as it is.
    if (m_pieceNum >= m_live.expiredBelow())
        return;
    const uint32_t first = m_live.firstLive();
    if (first == ZV_NO_PIECE || m_pieceNum >= first)
        return;
    ZVLOG_OBJ_INFO(this, "piece %u has left the stream's window: playing on from piece %u", m_pieceNum, first);
    dropPiece();
    m_pieceNum = first;
    m_startPiece = first;
    m_keyFrameFound = false;
    m_waitingSinceUs = 0;
    m_reader.resetFailures();
}

bool ZVRtmpLiveManager::skipMissingPiece(uint32_t arrived)
{
    // A piece that later pieces overtake for this long is one no peer had
    // (older than what the stream's first peer started from): waiting on
    // would leave the player with silence for good, while the pieces after
    // it are there to play.
    const uint64_t rate = m_live.pieceRateUs();
    const int64_t patience = std::max<int64_t>(SKIP_AFTER_US, rate != 0 ? 10 * static_cast<int64_t>(rate) : 0);
    if (arrived <= m_pieceNum || m_waitingSinceUs == 0 || PR_Now() - m_waitingSinceUs < patience)
        return false;
    uint32_t next = m_pieceNum + 1;
    // Searching back from the start piece, the search met the hole: no piece
    // from it up to the start holds a key frame, so the search goes on
    // forward past the start rather than back into the hole again.
    if (!m_keyFrameFound && m_pieceNum < m_startPiece)
        next = m_startPiece + 1;
    while (next < arrived && !m_live.hasPiece(next))
        ++next;
    ZVLOG_OBJ_INFO(this, "piece %u never came while piece %u did: playing on from piece %u", m_pieceNum, arrived,
                   next);
    m_pieceNum = next;
    // The search for a key frame goes on forward from here, never back to
    // the pieces given up (it goes back only from pieces up to the start).
    if (!m_keyFrameFound && m_startPiece < next)
        m_startPiece = next - 1;
    m_waitingSinceUs = 0;
    return true;
}

void ZVRtmpLiveManager::dataRead(boost::shared_ptr<ZVBuf> const& buf)
{
    ZVLOG_OBJ_DEBUG(this, "loaded piece idx %u", m_pieceNum);
    m_pieceState = IDLE;
    try {
        m_pieceBytes = buf;
        m_piece = boost::make_shared<ZVLivePiece>(ZVByteRange(*buf));
        getNextFrame(false);
    } catch (const ZVException& e) {
        ZVLOG_OBJ_ERROR(this, "Exception: %s", e.toStr().c_str());
        fail("the piece cannot be read");
    } catch (const std::exception& e) {
        ZVLOG_OBJ_ERROR(this, "Exception: %s", e.what());
        fail("the piece cannot be read");
    }
}

void ZVRtmpLiveManager::readAgain()
{
    m_pieceState = IDLE;
    loadPiece();
}

void ZVRtmpLiveManager::pieceArrived(uint32_t piece)
{
    ZVLOG_OBJ_DEBUG(this, "pieceArrived, m_pieceState = %d", static_cast<int>(m_pieceState));
    if (m_pieceState == NO_START_PIECE || m_pieceState == WAITING_FOR_TRACKER) {
        // A piece that arrives may be the first one the timing lets us play.
        notifyTracker();
        return;
    }
    if (m_pieceState == WAITING_FOR_PIECE) {
        m_pieceState = IDLE;
        skipMissingPiece(piece);
        loadPiece();
    }
}

void ZVRtmpLiveManager::searchForKeyFrame()
{
    if (m_pieceState != IDLE || m_failed)
        return;
    if (!m_piece) {
        m_pieceNum = m_startPiece;
        loadPiece();
        return;
    }
    const std::pair<bool, uint32_t> found = searchPieceForKeyFrame(*m_piece);
    if (found.first) {
        keyFrameAt(found.second);
        return;
    }
    const uint32_t first = m_live.firstLive();
    const uint32_t floor = first == ZV_NO_PIECE ? 0 : first;
    const bool back = m_pieceNum > floor && m_pieceNum <= m_startPiece;
    if (!back && m_piece->isLast()) {
        endOfStream("no key frame before the stream's last piece");
        return;
    }
    if (back)
        --m_pieceNum;
    else if (m_pieceNum > floor && m_pieceNum > m_startPiece)
        ++m_pieceNum;
    else
        m_pieceNum = m_startPiece + 1;
    dropPiece();
    loadPiece();
}

void ZVRtmpLiveManager::keyFrameAt(uint32_t section)
{
    ZVLOG_OBJ_DEBUG(this, "found a keyframe at piece %u, chunk %u", m_pieceNum, section);
    m_nextSection = section;
    m_keyFrameFound = true;
    if (!m_initialized) {
        m_initialized = true;
        listener()->onInitialized();
    } else {
        // Found again after a seek: playback goes on from here.
        getNextFrame(false);
    }
}

void ZVRtmpLiveManager::getNextFrame(bool resume)
{
    if (m_failed)
        return;
    if (m_pieceState == NO_START_PIECE) {
        m_pieceState = WAITING_FOR_TRACKER;
        ZVLOG_OBJ_DEBUG(this, "waiting for tracker data");
        return;
    }
    if (m_pieceState == WAITING_FOR_TRACKER || m_pieceState == STREAM_ENDED)
        return;
    if (!m_keyFrameFound) {
        searchForKeyFrame();
        return;
    }
    ZVLOG_OBJ_DEBUG(this, "calling getNextFrame");
    if (resume)
        m_rebase = true;
    if (!m_metadataSent) {
        if (!m_headerHandled) {
            // Nothing to describe the stream with yet; the header piece's
            // arrival goes on from here.
            m_frameWanted = true;
            return;
        }
        ZVLOG_OBJ_DEBUG(this, "sending metaData");
        m_metadataSent = true;
        send(makeMetaData());
        return;
    }
    if (!m_sequenceHeaderSent && m_sequenceHeader) {
        if (m_startTime != 0) {
            listener()->onSeek(static_cast<double>(m_startTime));
            sendStartMarker(static_cast<uint32_t>(liveWireTime(m_startTime)));
        }
        ZVLOG_OBJ_DEBUG(this, "sending avcDecoderConfigurationRecord");
        m_sequenceHeaderSent = true;
        m_sequenceHeader->timestamp = liveWireTime(m_startTime);
        m_sequenceHeader->relative = false;
        send(m_sequenceHeader);
    }
    // Sections that give no message are passed over in a loop, not by
    // recursion: a piece may hold many of them.
    for (;;) {
        ZVLiveChunk chunk;
        if (!getNextChunk(&chunk))
            return;
        if (chunk.m_kind != ZVLiveChunk::KIND_RTMP_FRAME)
            continue;
        const ZVLiveRtmpFrame frame(chunk.m_data);
        int64_t stamp = 0;
        boost::shared_ptr<ZVRtmp::Object> message = makeRtmpObject(frame, &stamp);
        if (!message)
            continue;
        sendChunk(message, stamp);
        return;
    }
}

boost::shared_ptr<ZVRtmp::Object> ZVRtmpLiveManager::makeMetaData() const
{
    ZVAmf0::DataList values;
    values.push_back(m_metadataName);
    values.push_back(m_metadataObject);
    ZVBuf body;
    for (const ZVAmf0::DataPtr& v : values) {
        const boost::shared_ptr<ZVBuf> bytes = v->emit();
        body.put(ZVByteRange(*bytes));
    }
    boost::shared_ptr<ZVRtmp::Notify> notify = boost::make_shared<ZVRtmp::Notify>(
        ZVRtmp::CHUNK_STREAM_NOTIFY, 0, false, ZVRtmp::MESSAGE_STREAM, ZVByteRange(body));
    notify->parse();
    return notify;
}

bool ZVRtmpLiveManager::getNextChunk(ZVLiveChunk* chunk)
{
    if (!m_piece) {
        loadPiece();
        return false;
    }
    if (m_piece->isLast() && (m_piece->isBackfilled() || m_nextSection >= m_piece->chunks().size())) {
        // A last piece that is also backfilled has nothing to play.
        endOfStream("the stream's last piece has been played");
        return false;
    }
    if (m_piece->isBackfilled()) {
        // A continuation that does not lie ahead would replay or loop.
        const uint64_t next = m_piece->m_continuation;
        const uint32_t target = next > m_pieceNum && next < ZV_NO_PIECE ? static_cast<uint32_t>(next)
                                                                          : m_pieceNum + 1;
        ZVLOG_OBJ_DEBUG(this, "got a backfilled piece at piece %u, jumping to piece %u", m_pieceNum, target);
        dropPiece();
        m_pieceNum = target;
        loadPiece();
        return false;
    }
    const std::vector<ZVLiveChunk>& chunks = m_piece->chunks();
    if (m_nextSection < chunks.size()) {
        ZVLOG_OBJ_DEBUG(this, "creating chunk from piece %u, chunk %u", m_pieceNum, m_nextSection);
        *chunk = chunks[m_nextSection++];
        return true;
    }
    dropPiece();
    ++m_pieceNum;
    loadPiece();
    return false;
}

boost::shared_ptr<ZVRtmp::Object> ZVRtmpLiveManager::makeRtmpObject(const ZVLiveRtmpFrame& frame, int64_t* stamp)
{
    const bool absolute = frame.isAbsolute();
    ZVLOG_OBJ_DEBUG(this, "from liveframe, timestamp %u (%s), contentType %u", frame.m_timestamp,
                    absolute ? "absolute" : "relative", frame.m_messageType);
    const int64_t ts = frame.m_timestamp;
    const int64_t S = m_startTime;
    const uint8_t c = static_cast<uint8_t>(frame.m_chunkStreamId);
    std::map<uint8_t, ChannelTiming>::iterator it = m_channels.find(c);
    if (it == m_channels.end()) {
        int64_t base = 0;
        if (absolute) {
            if (liveAbs(ts - m_timestampOffset - S) > ZV_LIVE_MAX_DRIFT_MS) {
                m_timestampOffset = ts - S;
                ZVLOG_OBJ_WARN(this, "timestamp was off the pieceNum by %lld (new)",
                               static_cast<long long>(m_timestampOffset));
            }
            base = ts - m_timestampOffset;
        } else {
            base = S - m_timestampOffset + ts;
        }
        it = m_channels.insert(std::make_pair(c, ChannelTiming(base))).first;
    } else if (absolute) {
        ChannelTiming& t = it->second;
        const int64_t previous = t.base + t.accumulated;
        if (liveAbs(ts - m_timestampOffset - previous) > ZV_LIVE_MAX_DRIFT_MS) {
            m_timestampOffset = ts - previous - ZV_LIVE_REANCHOR_GAP_MS;
            ZVLOG_OBJ_WARN(this, "timestamp was off the pieceNum by %lld (established)",
                           static_cast<long long>(m_timestampOffset));
        }
        t.base = ts - m_timestampOffset;
        t.accumulated = 0;
        t.breakouts.clear();
    } else {
        it->second.accumulated += ts;
    }
    ChannelTiming& t = it->second;
    unsigned char k = ZVRtmp::CHUNK_STREAM_VIDEO;
    if (frame.m_messageType == ZVRtmp::AUDIO_DATA)
        k = ZVRtmp::CHUNK_STREAM_AUDIO;
    else if (frame.m_messageType == ZVRtmp::NOTIFY)
        k = ZVRtmp::CHUNK_STREAM_NOTIFY;
    bool relative = false;
    std::map<uint8_t, int64_t>::iterator b = t.breakouts.find(k);
    if (b == t.breakouts.end()) {
        *stamp = t.base + t.accumulated;
        t.breakouts[k] = t.accumulated;
    } else {
        *stamp = t.accumulated - b->second;
        relative = true;
        b->second = t.accumulated;
    }
    const int32_t wire = liveWireTime(*stamp);
    switch (frame.m_messageType) {
    case ZVRtmp::VIDEO_DATA:
        return boost::make_shared<ZVRtmp::VideoData>(k, wire, relative, ZVRtmp::MESSAGE_STREAM,
                                                     frame.m_payload);
    case ZVRtmp::AUDIO_DATA:
        return boost::make_shared<ZVRtmp::AudioData>(k, wire, relative, ZVRtmp::MESSAGE_STREAM,
                                                     frame.m_payload);
    case ZVRtmp::NOTIFY: {
        boost::shared_ptr<ZVRtmp::Notify> n =
            boost::make_shared<ZVRtmp::Notify>(k, wire, relative, ZVRtmp::MESSAGE_STREAM, frame.m_payload);
        n->parse();
        return n;
    }
    case ZVRtmp::FLV_TAGS:
        return boost::make_shared<ZVRtmp::FlvTags>(k, static_cast<uint32_t>(wire), relative,
                                                   ZVRtmp::MESSAGE_STREAM, frame.m_payload);
    default:
        return boost::shared_ptr<ZVRtmp::Object>();
    }
}

void ZVRtmpLiveManager::sendChunk(boost::shared_ptr<ZVRtmp::Object> const& message, int64_t stamp)
{
    ZVLOG_OBJ_DEBUG(this, "chunk has objectId %u, timestamp %d", message->chunkStreamId, message->timestamp);
    const uint8_t k = message->chunkStreamId;
    std::map<uint8_t, int64_t>::iterator last = m_lastTimestamp.find(k);
    int64_t time = stamp;
    if (last != m_lastTimestamp.end() && message->relative)
        time = last->second + stamp;
    m_lastTimestamp[k] = time;
    if (m_rebase) {
        m_baseTime = time;
        ZVLOG_OBJ_DEBUG(this, "set m_baseTime to %lld", static_cast<long long>(m_baseTime));
        m_rebase = false;
    }
    send(message, boost::posix_time::milliseconds(time - m_baseTime));
}

void ZVRtmpLiveManager::seek(double ms)
{
    resetDiskLoading();
    m_startTime = static_cast<int64_t>(ms);
    m_channels.clear();
    m_lastTimestamp.clear();
    uint32_t piece = timestamp2Index(ms);
    const uint32_t high = m_live.highPlayableIndex();
    if (high != ZV_NO_PIECE && piece > high) {
        ZVLOG_OBJ_DEBUG(this, "capping piece to highPlayable %u", high);
        piece = high;
    }
    const uint32_t first = m_live.firstLive();
    if (first != ZV_NO_PIECE && piece < first) {
        ZVLOG_OBJ_DEBUG(this, "using firstLive piece %u", first);
        piece = first;
    }
    ZVLOG_OBJ_DEBUG(this, "seek setting piece to %u", piece);
    // The old piece goes, and playback starts again at a key frame of the
    // sought piece: a player cannot decode from an arbitrary frame.
    dropPiece();
    m_pieceNum = piece;
    m_startPiece = piece;
    m_nextSection = 0;
    m_keyFrameFound = false;
    m_rebase = true;
    m_reader.resetFailures();
}

void ZVRtmpLiveManager::dropPiece()
{
    m_piece.reset();
    m_pieceBytes.reset();
    m_nextSection = 0;
}

void ZVRtmpLiveManager::endOfStream(const char* what)
{
    dropPiece();
    if (!m_initialized) {
        // The player has not even had its connect answer: there is no
        // stream to end, only a refusal.
        fail("the stream ended before a key frame to start from");
        return;
    }
    m_pieceState = STREAM_ENDED;
    ZVLOG_OBJ_INFO(this, "%s (piece %u): the player hears the end of the stream", what, m_pieceNum);
    complete(what);
}

void ZVRtmpLiveManager::resetDiskLoading()
{
    cancelReads();
    m_pieceState = IDLE;
}

#include "ZVRtmpFlvManager.h"

#include <algorithm>
#include <cmath>

#include <boost/make_shared.hpp>

#include "ZVAmf0.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVResultException.h"
#include "ZVRtmpUtil.h"
#include "ZVTorrentPieceSource.h"

namespace {

// The FLV file header: signature, version, flags and the data offset.
const uint32_t FLV_HEADER_SIZE = 9;
// Bytes of the previous tag size that stands before every tag.
const uint32_t FLV_PREVIOUS_TAG_SIZE = 4;
// The tag header that follows the previous tag size: type, data size,
// timestamp and stream id.
const uint32_t FLV_TAG_HEADER_SIZE = 11;
// Largest file position a double names exactly; metadata beyond it is not a
// position in any real file.
const double FLV_MAX_POSITION = 9007199254740992.0;
// The kinds of configuration a player needs before the first frame.
const unsigned CONFIG_SCRIPT = 1;
const unsigned CONFIG_VIDEO = 2;
const unsigned CONFIG_AUDIO = 4;
// FLV codes of the first payload bytes (video: frame type and codec; audio:
// sound format) and of the packet type byte behind them.
const unsigned FLV_CODEC_AVC = 7;
const unsigned FLV_SOUND_AAC = 10;
const uint8_t FLV_PACKET_SEQUENCE_HEADER = 0;
const uint8_t FLV_PACKET_AVC_NALU = 1;
// Files for audio alone are sought to the audio tag at most this far
// before the asked time; and a search for a key frame reads this far past
// the time, since the two streams' tags lie a little apart in a file.
const uint32_t FLV_AUDIO_POINT_MS = 1000;
const uint32_t FLV_FIND_MARGIN_MS = 1000;

#define ZV_FLV_NO_INDEX(text) ZV_THROW((text), ZV_FAILURE)

// Hands the parser's tags to the manager; owned by the parser, which the
// manager owns.
class ZVRtmpFlvManagerTagParserListener : public ZVFlvTagParserListener {
public:
    explicit ZVRtmpFlvManagerTagParserListener(ZVRtmpFlvManager& m) : m_manager(m) {}
    bool onTag(boost::shared_ptr<ZVFlv::Tag> const& tag) override { return m_manager.onTag(tag); }

private:
    ZVRtmpFlvManager& m_manager;
};

ZVAmf0::Data const* element(ZVAmf0::StrictArray const& array, size_t i)
{
    return i < array.elements.size() ? array.elements[i].get() : 0;
}

}  // namespace

ZVRtmpFlvManager::ZVRtmpFlvManager(ZVNetCore& core, ZVTorrent& torrent, ZVStreamEncrypter* encrypter,
                                   boost::shared_ptr<ZVRtmpMediaManagerListener> const& listener)
    : ZVRtmpFlvManager(core, boost::make_shared<ZVTorrentPieceSource>(torrent, encrypter), listener)
{
}

ZVRtmpFlvManager::ZVRtmpFlvManager(ZVNetCore& core, boost::shared_ptr<ZVMediaPieceSource> const& source,
                                   boost::shared_ptr<ZVRtmpMediaManagerListener> const& listener,
                                   ZVMediaReadRetry const& retry)
    : ZVRtmpMediaManagerBase(core, source, listener, retry),
      m_state(State::ReadingHeader),
      m_readPos(0),
      m_dataOffset(0),
      m_parsePos(0),
      m_configSent(0),
      m_seekPending(false),
      m_pendingMs(0),
      m_findMs(0),
      m_sawVideo(false),
      m_indexedTo(0),
      m_indexedTime(0)
{
    boost::shared_ptr<ZVFlvTagParserListener> l(new ZVRtmpFlvManagerTagParserListener(*this));
    m_parser = boost::make_shared<ZVFlvTagParser>(l);
    postStart();
}

ZVRtmpFlvManager::~ZVRtmpFlvManager()
{
    resetDiskLoading();
}

void ZVRtmpFlvManager::start()
{
    loadPiece();
}

bool ZVRtmpFlvManager::atEnd()
{
    const uint64_t length = m_source->fileLength();
    return length != ZV_UNKNOWN_LENGTH && m_readPos >= length;
}

void ZVRtmpFlvManager::loadPiece()
{
    if (m_failed || readBusy())
        return;
    if (atEnd()) {
        if (m_state == State::ReadingHeader) {
            fail("the file ends inside the FLV header");
        } else if (m_state == State::FindingScriptTag) {
            if (m_config.empty() || m_config.front().kind != CONFIG_SCRIPT)
                fail("the file holds no script data tag");
            else
                initialized();
        } else if (m_state == State::FindingKeyFrame) {
            const Point p = indexedPoint(m_findMs);
            playFrom(p.time, p.position);
        }
        return;
    }
    readFrom(m_readPos);
}

void ZVRtmpFlvManager::dataRead(boost::shared_ptr<ZVBuf> const& buf)
{
    const uint32_t length = buf->length;
    m_readPos += length;

    if (m_state == State::ReadingHeader) {
        m_header.insert(m_header.end(), buf->data, buf->data + length);
        if (m_header.size() < FLV_HEADER_SIZE) {
            loadPiece();
            return;
        }
        m_dataOffset = ZVFlv::getDataOffset(ZVByteRange(m_header.data(), FLV_HEADER_SIZE));
        if (m_dataOffset == 0) {
            fail("the FLV header's data offset is 0");
            return;
        }
        m_state = State::FindingScriptTag;
        m_header.clear();
        resetCursor();
        m_indexedTo = m_dataOffset;
        loadPiece();
        return;
    }

    const State before = m_state;
    ZVParseResult pushed = ZV_PARSE_MORE;
    try {
        pushed = m_parser->push(buf);
    } catch (ZVResultException const& e) {
        // Our tag handlers decode the tags' media headers, which throw.
        ZVLOG_OBJ_ERROR(this, "unreadable tag: %s", e.toStr().c_str());
        fail("unreadable tag");
        return;
    } catch (std::exception const& e) {
        ZVLOG_OBJ_ERROR(this, "unreadable tag: %s", e.what());
        fail("unreadable tag");
        return;
    }
    if (pushed == ZV_PARSE_BAD) {
        ZVLOG_OBJ_ERROR(this, "unreadable tag: %s", ZVParseReason_name(m_parser->badReason()));
        fail("unreadable tag");
        return;
    }
    const bool more = pushed == ZV_PARSE_MORE;
    if (before == State::FindingScriptTag && m_state == State::SendingTags) {
        initialized();
        return;
    }
    if (m_state == State::FindingKeyFrame) {
        if (more) {
            loadPiece();
        } else {
            const Point p = indexedPoint(m_findMs);
            playFrom(p.time, p.position);
        }
        return;
    }
    if (more)
        getNextFrame(false);
}

void ZVRtmpFlvManager::initialized()
{
    // The first script data tag and the sequence headers are in: play from
    // the first tag on, those included.
    m_state = State::SendingTags;
    resetCursor();
    listener()->onInitialized();
    if (m_seekPending && !m_failed) {
        m_seekPending = false;
        seek(m_pendingMs);
    }
}

unsigned ZVRtmpFlvManager::configKind(ZVFlv::Tag const& tag) const
{
    if (tag.type() == ZVFlv::Tag::SCRIPT_DATA)
        return CONFIG_SCRIPT;
    if (tag.type() == ZVFlv::Tag::VIDEO) {
        ZVBuf const& d = static_cast<ZVFlv::VideoTag const&>(tag).data;
        if (d.length >= 2 && (uint8_t(d.data[0]) & 0x0F) == FLV_CODEC_AVC &&
            uint8_t(d.data[1]) == FLV_PACKET_SEQUENCE_HEADER)
            return CONFIG_VIDEO;
    } else if (tag.type() == ZVFlv::Tag::AUDIO) {
        ZVBuf const& d = static_cast<ZVFlv::AudioTag const&>(tag).data;
        if (d.length >= 2 && (uint8_t(d.data[0]) >> 4) == FLV_SOUND_AAC &&
            uint8_t(d.data[1]) == FLV_PACKET_SEQUENCE_HEADER)
            return CONFIG_AUDIO;
    }
    return 0;
}

void ZVRtmpFlvManager::indexTag(ZVFlv::Tag const& tag, uint64_t position)
{
    // Only a reading without gaps from the first tag tells where every key
    // frame up to a time is.
    if (position != m_indexedTo)
        return;
    m_indexedTo = position + FLV_PREVIOUS_TAG_SIZE + FLV_TAG_HEADER_SIZE + tag.dataSize;
    m_indexedTime = std::max(m_indexedTime, tag.timestamp);
    if (configKind(tag) != 0)
        return;
    const Point point = {tag.timestamp, position};
    if (tag.type() == ZVFlv::Tag::VIDEO) {
        m_sawVideo = true;
        ZVBuf const& d = static_cast<ZVFlv::VideoTag const&>(tag).data;
        const bool key = d.length >= 1 && (uint8_t(d.data[0]) >> 4) == ZVFlv::VideoTag::KEYFRAME &&
                         ((uint8_t(d.data[0]) & 0x0F) != FLV_CODEC_AVC ||
                          (d.length >= 2 && uint8_t(d.data[1]) == FLV_PACKET_AVC_NALU));
        if (key && (m_keyFrames.empty() || tag.timestamp >= m_keyFrames.back().time))
            m_keyFrames.push_back(point);
    } else if (tag.type() == ZVFlv::Tag::AUDIO) {
        if (m_audioPoints.empty() || tag.timestamp >= uint64_t(m_audioPoints.back().time) + FLV_AUDIO_POINT_MS)
            m_audioPoints.push_back(point);
    }
}

bool ZVRtmpFlvManager::indexCovers(double ms)
{
    if (m_indexedTime > ms + FLV_FIND_MARGIN_MS)
        return true;
    const uint64_t length = m_source->fileLength();
    return length != ZV_UNKNOWN_LENGTH && m_indexedTo + FLV_PREVIOUS_TAG_SIZE + FLV_TAG_HEADER_SIZE > length;
}

ZVRtmpFlvManager::Point ZVRtmpFlvManager::indexedPoint(double ms) const
{
    // The key frame at or before the time, the first one when none is (as
    // with an index); a file without video goes by its audio; a file
    // without either plays from its first tag.
    std::vector<Point> const& points = m_sawVideo ? m_keyFrames : m_audioPoints;
    if (points.empty()) {
        const Point start = {0, m_dataOffset};
        return start;
    }
    Point best = points.front();
    for (size_t i = 1; i < points.size() && points[i].time <= ms; ++i)
        best = points[i];
    return best;
}

bool ZVRtmpFlvManager::onTag(boost::shared_ptr<ZVFlv::Tag> const& tag)
{
    const uint64_t position = m_parsePos;
    m_parsePos += FLV_PREVIOUS_TAG_SIZE + FLV_TAG_HEADER_SIZE + tag->dataSize;
    indexTag(*tag, position);
    if (m_state == State::FindingKeyFrame)
        return tag->timestamp <= m_findMs + FLV_FIND_MARGIN_MS;
    if (m_state != State::FindingScriptTag) {
        m_tags.push_back(tag);
        return true;
    }
    const bool haveScript = !m_config.empty() && m_config.front().kind == CONFIG_SCRIPT;
    const unsigned kind = configKind(*tag);
    if (kind == CONFIG_SCRIPT) {
        if (haveScript)
            return true;
        if (ZVLog_logDebug)
            ZVLOG_OBJ_DEBUG(this, "Sending RTMP Script Data");
        boost::shared_ptr<ZVFlv::ScriptDataTag> script = boost::static_pointer_cast<ZVFlv::ScriptDataTag>(tag);
        if (!script->values.empty() && script->values[0] &&
            script->values[0]->type() == ZVAmf0::STRING_MARKER &&
            static_cast<ZVAmf0::String const&>(*script->values[0]).text == "onMetaData")
            m_metadata = script;
        const ConfigTag c = {tag, position, kind};
        m_config.insert(m_config.begin(), c);
        return true;
    }
    if (kind != 0) {
        // Sequence headers, the first of each kind.
        for (ConfigTag const& c : m_config)
            if (c.kind == kind)
                return true;
        const ConfigTag c = {tag, position, kind};
        m_config.push_back(c);
        return true;
    }
    // A frame: once the script data tag is in, the configuration stands
    // before it.
    if (!haveScript)
        return true;
    m_state = State::SendingTags;
    return false;
}

void ZVRtmpFlvManager::getNextFrame(bool)
{
    if (m_failed)
        return;
    if (!m_tags.empty()) {
        boost::shared_ptr<ZVFlv::Tag> tag = m_tags.front();
        m_tags.pop_front();
        sendTag(tag);
        return;
    }
    if (readBusy())
        return;
    if (m_state == State::SendingTags && atEnd()) {
        complete("end of the file");
        return;
    }
    loadPiece();
}

void ZVRtmpFlvManager::sendTag(boost::shared_ptr<ZVFlv::Tag> const& tag)
{
    boost::shared_ptr<ZVRtmp::Object> message;
    switch (tag->type()) {
    case ZVFlv::Tag::VIDEO:
        message = ZVRtmp::rawMessage<ZVRtmp::VideoData>(ZVRtmp::CHUNK_STREAM_VIDEO, tag->timestamp,
                                                ZVByteRange(static_cast<ZVFlv::VideoTag&>(*tag).data));
        break;
    case ZVFlv::Tag::SCRIPT_DATA:
        message = ZVRtmp::rawMessage<ZVRtmp::Notify>(ZVRtmp::CHUNK_STREAM_NOTIFY, tag->timestamp,
                                             ZVByteRange(static_cast<ZVFlv::ScriptDataTag&>(*tag).data));
        break;
    case ZVFlv::Tag::AUDIO:
        message = ZVRtmp::rawMessage<ZVRtmp::AudioData>(ZVRtmp::CHUNK_STREAM_AUDIO, tag->timestamp,
                                                ZVByteRange(static_cast<ZVFlv::AudioTag&>(*tag).data));
        break;
    default:
        return;
    }
    m_configSent |= configKind(*tag);
    send(message);
}

std::pair<double, double> ZVRtmpFlvManager::findFilePosition(double ms) const
{
    if (!m_metadata || m_metadata->values.size() < 2 || !m_metadata->values[1] ||
        m_metadata->values[1]->type() != ZVAmf0::ECMA_ARRAY_MARKER)
        ZV_FLV_NO_INDEX("no metainfo stored");
    ZVAmf0::ECMAArray const& meta = static_cast<ZVAmf0::ECMAArray const&>(*m_metadata->values[1]);
    ZVAmf0::Data const* keyframes = meta.lookupProperty("keyframes");
    if (!keyframes || keyframes->type() != ZVAmf0::OBJECT_MARKER)
        ZV_FLV_NO_INDEX("no keyframes in metainfo");
    ZVAmf0::Object const& index = static_cast<ZVAmf0::Object const&>(*keyframes);
    ZVAmf0::Data const* timesData = ZVAmf0::lookupProp(index, "times");
    if (!timesData || timesData->type() != ZVAmf0::STRICT_ARRAY_MARKER)
        ZV_FLV_NO_INDEX("no times in keyframes");
    ZVAmf0::StrictArray const& times = static_cast<ZVAmf0::StrictArray const&>(*timesData);
    if (times.elements.empty())
        ZV_FLV_NO_INDEX("Times Array is empty");

    size_t chosen = times.elements.size() - 1;
    for (size_t i = 0; i < times.elements.size(); ++i) {
        ZVAmf0::Data const* t = element(times, i);
        if (!t || t->type() != ZVAmf0::NUMBER_MARKER ||
            !std::isfinite(static_cast<ZVAmf0::Number const*>(t)->value))
            ZV_FLV_NO_INDEX("Non number in times");
        if (static_cast<ZVAmf0::Number const*>(t)->value > ms / 1000) {
            chosen = i == 0 ? 0 : i - 1;
            break;
        }
    }
    const double time = 1000 * static_cast<ZVAmf0::Number const*>(element(times, chosen))->value;

    ZVAmf0::Data const* positionsData = ZVAmf0::lookupProp(index, "filepositions");
    if (!positionsData || positionsData->type() != ZVAmf0::STRICT_ARRAY_MARKER)
        ZV_FLV_NO_INDEX("no filepositions in keyframes");
    ZVAmf0::Data const* position =
        element(static_cast<ZVAmf0::StrictArray const&>(*positionsData), chosen);
    if (!position || position->type() != ZVAmf0::NUMBER_MARKER)
        ZV_FLV_NO_INDEX("Bad filepositions data");
    const double where = static_cast<ZVAmf0::Number const*>(position)->value;
    if (!std::isfinite(where) || where < 0 || where > FLV_MAX_POSITION)
        ZV_FLV_NO_INDEX("Bad filepositions data");
    return std::make_pair(time, where);
}

void ZVRtmpFlvManager::seek(double ms)
{
    if (m_failed)
        return;
    if (m_state == State::ReadingHeader || m_state == State::FindingScriptTag) {
        // A player may ask for its start with the play, before the file's
        // start is in: the seek waits for it.
        if (ZVLog_logDebug)
            ZVLOG_OBJ_DEBUG(this, "seek to %.0f ms waits for the metadata", ms);
        m_seekPending = true;
        m_pendingMs = ms;
        return;
    }
    try {
        const std::pair<double, double> found = findFilePosition(ms);
        const uint64_t length = m_source->fileLength();
        const uint64_t tagStart = uint64_t(found.second + 0.5);
        if (tagStart >= uint64_t(m_dataOffset) + FLV_PREVIOUS_TAG_SIZE &&
            (length == ZV_UNKNOWN_LENGTH || tagStart < length)) {
            playFrom(found.first, tagStart - FLV_PREVIOUS_TAG_SIZE);
            return;
        }
        if (ZVLog_logWarn)
            ZVLOG_OBJ_WARN(this, "key frame position %.0f lies outside the tags; reading the tags instead", found.second);
    } catch (ZVResultException const& e) {
        if (ZVLog_logDebug)
            ZVLOG_OBJ_DEBUG(this, "no key frame index, reading the tags: %s", e.toStr().c_str());
    }
    findKeyFrame(ms);
}

void ZVRtmpFlvManager::findKeyFrame(double ms)
{
    if (indexCovers(ms)) {
        const Point p = indexedPoint(ms);
        playFrom(p.time, p.position);
        return;
    }
    // Read on from where the tags are known, sending nothing, until a tag
    // lies past the time (or the file ends).
    resetDiskLoading();
    m_tags.clear();
    m_state = State::FindingKeyFrame;
    m_findMs = ms;
    m_readPos = m_parsePos = m_indexedTo;
    m_burst = true;
    m_completed = false;
    m_reader.resetFailures();
    if (ZVLog_logDebug)
        ZVLOG_OBJ_DEBUG(this, "looking for the key frame of %.0f ms from %llu", ms, (unsigned long long)m_readPos);
    loadPiece();
}

void ZVRtmpFlvManager::playFrom(double time, uint64_t position)
{
    const double clamped = time < 0 ? 0 : (time > 4294967295.0 ? 4294967295.0 : time);

    resetDiskLoading();
    m_tags.clear();
    m_state = State::SendingTags;
    // The decoders' configuration that stands before the position and that
    // the player has not had goes first, on the new time line.
    for (ConfigTag const& c : m_config) {
        if (c.position < position && !(m_configSent & c.kind)) {
            c.tag->timestamp = uint32_t(clamped);
            m_tags.push_back(c.tag);
        }
    }
    m_readPos = m_parsePos = position;
    m_burst = true;
    m_completed = false;
    m_reader.resetFailures();
    if (ZVLog_logDebug)
        ZVLOG_OBJ_DEBUG(this, "Seeking - next position is %llu",
                    (unsigned long long)m_readPos);
    sendStartMarker(uint32_t(clamped));
    loadPiece();
}

void ZVRtmpFlvManager::pieceArrived(uint32_t)
{
    // Only a manager that waits for bytes reads; one that still holds tags
    // reads when they are sent, so a paused player does not pile up the file.
    if (m_tags.empty())
        loadPiece();
}

void ZVRtmpFlvManager::resetCursor()
{
    m_parser->chain.clear();
    m_readPos = m_dataOffset;
    m_parsePos = m_dataOffset;
}

void ZVRtmpFlvManager::resetDiskLoading()
{
    cancelReads();
    m_parser->chain.clear();
}

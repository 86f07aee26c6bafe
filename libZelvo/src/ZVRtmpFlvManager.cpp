/*
 * Plays an FLV file out of a piece source as RTMP messages. Bytes read by m_reader arrive in
 * dataRead, which first collects the file header, then feeds the parser until the first script
 * data tag turns up, and finally rewinds to send the tags from the start. Parsed tags come back
 * through onTag into m_tags, and the listener draws them one at a time with getNextFrame. When the
 * queue is empty, loadPiece reads on from m_readPos, with at most one read or retry outstanding. A
 * seek drops everything in flight and moves m_readPos, using the key frame index of the metadata
 * when there is a usable one.
 */
#include "ZVRtmpFlvManager.h"

#include <cmath>

#include <boost/bind/bind.hpp>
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
// Largest file position a double names exactly; metadata beyond it is not a
// position in any real file.
const double FLV_MAX_POSITION = 9007199254740992.0;

// Leaves findFilePosition with an exception, which seek catches in order to play from the start.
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

// Returns null for an index past the end as well as for an empty slot, so callers need a single
// check. The array keeps ownership.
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

// The reader's callbacks hold a bare this: bytes go to dataRead, the second callback tries
// loadPiece again, and the last gives up through fail. That is why the destructor has to cancel
// the reader.
ZVRtmpFlvManager::ZVRtmpFlvManager(ZVNetCore& core, boost::shared_ptr<ZVMediaPieceSource> const& source,
                                   boost::shared_ptr<ZVRtmpMediaManagerListener> const& listener,
                                   ZVMediaReadRetry const& retry)
    : m_core(core),
      m_source(source),
      m_listener(listener),
      m_reader(core, *source, retry, this,
               [this](boost::shared_ptr<ZVBuf> const& buf) { dataRead(buf); },
               [this] { loadPiece(); }, [this] { fail("storage reads keep failing"); }),
      m_state(State::ReadingHeader),
      m_failed(false),
      m_completed(false),
      m_seekStart(true),
      m_readPos(0),
      m_dataOffset(0)
{
    boost::shared_ptr<ZVFlvTagParserListener> l(new ZVRtmpFlvManagerTagParserListener(*this));
    m_parser = boost::make_shared<ZVFlvTagParser>(l);
    // Posted, so that the connection has finished wiring before it hears
    // anything from us.
    m_core.schedImmediate(boost::bind(&ZVRtmpFlvManager::start, this), this);
}

ZVRtmpFlvManager::~ZVRtmpFlvManager()
{
    resetDiskLoading();
}

void ZVRtmpFlvManager::start()
{
    loadPiece();
}

// While the length is unknown there is no end, and reading goes on.
bool ZVRtmpFlvManager::atEnd()
{
    const uint64_t length = m_source->fileLength();
    return length != ZV_UNKNOWN_LENGTH && m_readPos >= length;
}

// May be called at any time: it does nothing while a read or a retry is pending, so dataRead sees
// the bytes in file order. Reaching the end is an error only before playback; in SendingTags it
// returns quietly and getNextFrame reports completion.
void ZVRtmpFlvManager::loadPiece()
{
    if (m_failed || m_reader.reading() || m_reader.retryPending())
        return;
    if (atEnd()) {
        if (m_state == State::ReadingHeader)
            fail("the file ends inside the FLV header");
        else if (m_state == State::FindingScriptTag)
            fail("the file holds no script data tag");
        return;
    }
    // Even a read that must wait points the download at where we play.
    m_source->setSequentialStart(m_readPos, m_seekStart);
    // Set for the first read after construction or a seek only; later reads continue the same run.
    m_seekStart = false;
    if (m_reader.readAt(m_readPos) == ZVMediaReader::Start::BadLayout)
        fail("the layout does not hold the read position");
}

// The position moves first, so every later step in here may overwrite it or read on from it.
void ZVRtmpFlvManager::dataRead(boost::shared_ptr<ZVBuf> const& buf)
{
    const uint32_t length = buf->length;
    m_readPos += length;

    if (m_state == State::ReadingHeader) {
        // The header may arrive in several short reads, so it is collected until 9 bytes are
        // there.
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
        // Goes back to the data offset although more may have been read: after a first read of
        // 4096 bytes with a data offset of 9, m_readPos returns from 4096 to 9 and the tags are
        // read afresh.
        resetCursor();
        loadPiece();
        return;
    }

    // push calls onTag, which can change m_state, so the state before it is kept for the
    // comparison below.
    const State before = m_state;
    bool more = false;
    try {
        more = m_parser->push(buf);
    } catch (ZVResultException const& e) {
        ZVLOG_OBJ_ERROR(this, "unreadable tag: %s", e.toStr().c_str());
        fail("unreadable tag");
        return;
    } catch (std::exception const& e) {
        ZVLOG_OBJ_ERROR(this, "unreadable tag: %s", e.what());
        fail("unreadable tag");
        return;
    }
    if (before == State::FindingScriptTag && m_state == State::SendingTags) {
        // The first script data tag is in: play from the first tag on, that
        // one included.
        resetCursor();
        // The local copy keeps the listener alive through the call, even if m_listener is released
        // meanwhile.
        boost::shared_ptr<ZVRtmpMediaManagerListener> listener = m_listener;
        listener->onInitialized();
        return;
    }
    // While the script tag is still being sought the queue is empty, and getNextFrame ends up in
    // loadPiece.
    if (more)
        getNextFrame(false);
}

// Before playback tags are dropped until the first script data tag, which returns false because
// dataRead then rewinds and parses it again. Afterwards every tag is queued.
bool ZVRtmpFlvManager::onTag(boost::shared_ptr<ZVFlv::Tag> const& tag)
{
    if (m_state != State::FindingScriptTag) {
        m_tags.push_back(tag);
        return true;
    }
    if (tag->type() != ZVFlv::Tag::SCRIPT_DATA)
        return true;
    if (ZVLog_logDebug)
        ZVLOG_OBJ_DEBUG(this, "Sending RTMP Script Data");
    boost::shared_ptr<ZVFlv::ScriptDataTag> script = boost::static_pointer_cast<ZVFlv::ScriptDataTag>(tag);
    // Playback starts with any script tag, but only one that begins with the string "onMetaData"
    // is kept as the source of the seek index.
    if (!script->values.empty() && script->values[0] &&
        script->values[0]->type() == ZVAmf0::STRING_MARKER &&
        static_cast<ZVAmf0::String const&>(*script->values[0]).text == "onMetaData")
        m_metadata = script;
    m_state = State::SendingTags;
    return false;
}

// Sends at most one tag per call. If a read is already under way it just returns, since dataRead
// comes back here once the bytes are parsed.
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
    if (m_reader.reading() || m_reader.retryPending())
        return;
    if (m_state == State::SendingTags && atEnd()) {
        // Completion is announced once; only a seek arms it again.
        if (!m_completed) {
            m_completed = true;
            if (ZVLog_logDebug)
                ZVLOG_OBJ_DEBUG(this, "end of the file");
            boost::shared_ptr<ZVRtmpMediaManagerListener> listener = m_listener;
            listener->sendComplete();
        }
        return;
    }
    loadPiece();
}

// Passes the tag's data on without re-encoding it, under the tag's own timestamp.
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
    boost::shared_ptr<ZVRtmpMediaManagerListener> listener = m_listener;
    listener->send(message, boost::posix_time::not_a_date_time);
}

// Finds the last key frame at or before ms and returns its time in milliseconds and its file
// position. The two arrays are parallel, and times holds ascending seconds: with 0, 2 and 5, a
// seek to 3000 stops at 5, chooses index 1 and returns 2000 with the second position. A target
// before the first entry takes the first, one past the last entry takes the last.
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
    // Keeps the conversion to an unsigned integer in seek within range.
    if (!std::isfinite(where) || where < 0 || where > FLV_MAX_POSITION)
        ZV_FLV_NO_INDEX("Bad filepositions data");
    return std::make_pair(time, where);
}

void ZVRtmpFlvManager::seek(double ms)
{
    if (m_failed)
        return;
    if (m_state != State::SendingTags) {
        // Without the metadata there is no index, and playback has not begun.
        if (ZVLog_logDebug)
            ZVLOG_OBJ_DEBUG(this, "seek before the metadata is in ignored");
        return;
    }
    double time = 0;
    uint64_t position = m_dataOffset;
    try {
        const std::pair<double, double> found = findFilePosition(ms);
        const uint64_t length = m_source->fileLength();
        // The index names the tag itself, but reading starts at the 4-byte size field in front of
        // it: position 1000 is read from 996. With a data offset of 9 the first possible tag start
        // is therefore 13.
        const uint64_t tagStart = uint64_t(found.second + 0.5);
        if (tagStart >= uint64_t(m_dataOffset) + FLV_PREVIOUS_TAG_SIZE &&
            (length == ZV_UNKNOWN_LENGTH || tagStart < length)) {
            time = found.first;
            position = tagStart - FLV_PREVIOUS_TAG_SIZE;
        } else if (ZVLog_logWarn) {
            ZVLOG_OBJ_WARN(this, "key frame position %.0f lies outside the tags; playing from the start", found.second);
        }
    } catch (ZVResultException const& e) {
        if (ZVLog_logDebug)
            ZVLOG_OBJ_DEBUG(this, "no key frame index, playing from the start: %s", e.toStr().c_str());
    }
    // The time comes from the file's metadata and must fit the 32-bit message timestamp.
    const double clamped = time < 0 ? 0 : (time > 4294967295.0 ? 4294967295.0 : time);

    // Pending reads are cancelled before the position changes; bytes from the old place would
    // otherwise reach the parser and advance the new m_readPos.
    resetDiskLoading();
    m_tags.clear();
    m_readPos = position;
    m_seekStart = true;
    m_completed = false;
    m_reader.resetFailures();
    if (ZVLog_logDebug)
        ZVLOG_OBJ_DEBUG(this, "Seeking - next position is %llu",
                    (unsigned long long)m_readPos);

    // An empty audio message carries the new timestamp ahead of the first tag from the new
    // position; it is 0 when playback restarts from the beginning.
    boost::shared_ptr<ZVRtmp::Object> marker =
        ZVRtmp::rawMessage<ZVRtmp::AudioData>(ZVRtmp::CHUNK_STREAM_AUDIO, uint32_t(clamped), ZVByteRange());
    m_listener->send(marker, boost::posix_time::not_a_date_time);
    loadPiece();
}

void ZVRtmpFlvManager::pieceArrived(uint32_t)
{
    // Only a manager that waits for bytes reads; one that still holds tags
    // reads when they are sent, so a paused player does not pile up the file.
    if (m_tags.empty())
        loadPiece();
}

// Buffered bytes and position change together, because a partial tag left in the chain would be
// joined to bytes from elsewhere in the file.
void ZVRtmpFlvManager::resetCursor()
{
    m_parser->chain.clear();
    m_readPos = m_dataOffset;
}

// Also removes work scheduled under this, such as the start posted by the constructor. The caller
// sets the next position.
void ZVRtmpFlvManager::resetDiskLoading()
{
    m_reader.cancel();
    m_core.unschedule(this, true);
    m_parser->chain.clear();
}

// Final: m_failed is not cleared again, so the listener hears of one error and later seeks, reads
// and frame requests do nothing.
void ZVRtmpFlvManager::fail(char const* why)
{
    if (m_failed)
        return;
    m_failed = true;
    ZVLOG_OBJ_ERROR(this, "%s", why);
    m_reader.cancel();
    boost::shared_ptr<ZVRtmpMediaManagerListener> listener = m_listener;
    listener->onError();
}

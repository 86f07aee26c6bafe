/*
 * Turns buffered RTMP bytes back into messages. parse reads one chunk per pass, joins its payload
 * to the unfinished message of the same chunk stream in m_streams, and once the body is complete
 * decodes it and hands it to the listener. A chunk is consumed only when it has arrived whole, so
 * the caller keeps unread bytes in the chain and calls again after ZV_PARSE_MORE. ZV_PARSE_BAD is
 * final, with the cause kept in m_reason; ZV_PARSE_DONE means that a handler asked to stop.
 */
#include "ZVRtmpPacketParser.h"

#include "ZVAmf0.h"
#include "ZVFlow.h"
#include "ZVException.h"
#include "ZVLog.h"
#include "ZVResult.h"

namespace {

const uint32_t ZV_RTMP_DEFAULT_CHUNK_SIZE = 128;
// Indexed by the top two bits of a chunk's first byte; each length counts that byte too. A first
// byte of 0x43 gives index 1, so an 8 byte header, and chunk stream 3.
const unsigned long headerLengths[4] = {12, 8, 4, 1};
const unsigned long ZV_RTMP_EXTENDED_TIMESTAMP_LENGTH = 4;

} // namespace

ZVRtmpPacketParser::ZVRtmpPacketParser(const boost::shared_ptr<ZVRtmpPacketParserListener>& listener)
    : chunkSize(ZV_RTMP_DEFAULT_CHUNK_SIZE), maxMessageLength(ZV_RTMP_MAX_CLIENT_MESSAGE),
      maxPartialBytes(ZV_RTMP_MAX_CLIENT_PARTIAL), m_listener(listener), m_reason(ZV_PARSE_REASON_NONE)
{
}

ZVParseResult ZVRtmpPacketParser::fail(ZVParseReason reason, const char* what)
{
    ZVLOG_OBJ_DEBUG(this, "stream refused (%s): %s", ZVParseReason_name(reason), what);
    m_reason = reason;
    return ZV_PARSE_BAD;
}

// Finished messages stay in m_streams but add 0, as parse clears their body after dispatch. The
// chunk stream id has six bits, so the walk covers at most 64 entries.
uint64_t ZVRtmpPacketParser::partialBytes() const
{
    uint64_t held = 0;
    for (const auto& stream : m_streams)
        if (stream.second.object)
            held += stream.second.object->body.length;
    return held;
}

ZVParseResult ZVRtmpPacketParser::parse(ZVBufChain& chain)
{
    // The first refusal sticks: later calls return here without looking at the chain.
    if (m_reason != ZV_PARSE_REASON_NONE)
        return ZV_PARSE_BAD;
    // chunkSize is read afresh on each pass, so a value changed during dispatch applies from the
    // next chunk.
    while (chain.size() > 0) {
        // With chunks that carry no data no message would ever complete.
        if (chunkSize == 0)
            return fail(ZV_PARSE_REASON_UNSUPPORTED, "chunk size 0");

        const unsigned char basic = static_cast<unsigned char>(chain.at(0));
        const unsigned long h = headerLengths[basic >> 6];
        const unsigned char id = basic & 0x3F;
        if (chain.size() < h)
            return ZV_PARSE_MORE;
        const boost::shared_ptr<ZVBuf> headerBuf = chain.buf(0, h);
        const ZVByteRange header(*headerBuf);

        std::map<unsigned char, ChunkStream>::iterator found = m_streams.find(id);
        ChunkStream* stream = found == m_streams.end() ? 0 : &found->second;
        const boost::shared_ptr<ZVRtmp::Object> prev = stream ? stream->object : boost::shared_ptr<ZVRtmp::Object>();

        bool extended = false;
        uint32_t timestamp = 0;
        if (h > 1) {
            timestamp = header.sub(1, 3).toUint32();
            // The marker value in the three byte field says that the real timestamp follows the
            // header in four more bytes.
            extended = timestamp == ZVRtmp::ZV_RTMP_EXTENDED_TIMESTAMP;
        } else {
            // A one byte header has no timestamp field, so it goes by the last longer header on
            // this chunk stream. Its four extra bytes are skipped, not read; if they were not
            // counted they would be taken for payload.
            extended = stream && stream->extendedTimestamp;
        }
        const unsigned long extra = extended ? ZV_RTMP_EXTENDED_TIMESTAMP_LENGTH : 0;
        if (chain.size() < h + extra)
            return ZV_PARSE_MORE;
        if (extended && h > 1) {
            const boost::shared_ptr<ZVBuf> ext = chain.buf(h, ZV_RTMP_EXTENDED_TIMESTAMP_LENGTH);
            timestamp = ZVByteRange(*ext).toUint32();
        }

        if (h == 1 && !prev)
            ZVLOG_OBJ_ERROR(this, "no timestamp for this object");

        uint32_t length = 0;
        int type = 0;
        if (h >= 8) {
            length = header.sub(4, 3).toUint32();
            type = header.sub(7, 1).toUint8();
            if (ZVRtmp::mapContentType(static_cast<unsigned char>(type)) == 255) {
                ZVLOG_OBJ_ERROR(this, "unexpected contentType %u", static_cast<unsigned int>(type));
                return fail(ZV_PARSE_REASON_UNSUPPORTED, "unexpected contentType");
            }
            // Refused on the declared length, before an object is created or any payload is
            // stored.
            if (length > maxMessageLength) {
                ZVLOG_OBJ_ERROR(this, "message of %u bytes on chunk stream %u refused",
                                static_cast<unsigned int>(length), static_cast<unsigned int>(id));
                return fail(ZV_PARSE_REASON_TOO_LARGE, "message too long");
            }
        } else if (!prev) {
            ZVLOG_OBJ_ERROR(this, "no objectLength or contentType for this object");
        }

        uint32_t streamId = 0;
        if (h == 12)
            streamId = header.sub(8, 4).toUint32LE();
        else if (!prev)
            ZVLOG_OBJ_ERROR(this, "no streamId for this object");

        // Nothing changes until the whole chunk is here: a header read again
        // once more bytes arrive must find the state it found the first time,
        // or where the stream was cut would decide what is read.
        const bool continues = prev && (h < 8 || prev->contentType() == type);
        // A chunk stream's object is reused while the content type stays the same; another type
        // needs a fresh one, because dispatchObject casts by type. The fresh object stays local
        // until the chunk is known to be complete.
        boost::shared_ptr<ZVRtmp::Object> fresh;
        uint32_t held = 0, total = 0;
        if (continues) {
            // A full header starts a new message: whatever an earlier one
            // left unfinished is dropped rather than glued to it.
            held = h > 1 ? 0 : prev->body.length;
            total = h >= 8 ? length : prev->length;
        } else {
            fresh = ZVRtmp::create(id, static_cast<int32_t>(timestamp), h < 12, length, type, streamId);
            held = fresh->body.length;
            total = fresh->length;
        }
        // Mirrors the clearBuf further down for a body longer than the message, and keeps the
        // subtraction below from wrapping.
        if (held > total)
            held = 0;
        // With a length of 300 and a chunkSize of 128, held is 0, 128 and 256 on successive
        // chunks, so missing is 300, 172 and 44, and n is 128, 128 and 44.
        const uint32_t missing = total - held;
        const uint32_t n = missing < chunkSize ? missing : chunkSize;
        if (chain.size() < h + extra + n)
            return ZV_PARSE_MORE;
        // A message completed by this chunk is dispatched and freed at once,
        // so only one that stays unfinished counts.
        if (n && n < missing && partialBytes() + n > maxPartialBytes) {
            ZVLOG_OBJ_ERROR(this, "unfinished messages would hold more than %u bytes",
                            static_cast<unsigned int>(maxPartialBytes));
            return fail(ZV_PARSE_REASON_TOO_LARGE, "too many bytes in unfinished messages");
        }

        boost::shared_ptr<ZVRtmp::Object> obj;
        if (continues) {
            obj = prev;
            // A longer header replaces the timestamp and discards any leftover body; a one byte
            // header just continues the message. After a completed message, whose body is empty,
            // it starts another with the same length, type and timestamp.
            if (h > 1) {
                obj->timestamp = static_cast<int32_t>(timestamp);
                obj->relative = h < 12;
                if (obj->body.length)
                    obj->clearBuf();
            }
            if (h >= 8)
                obj->length = length;
            if (h == 12)
                obj->streamId = streamId;
        } else {
            obj = fresh;
            m_streams[id].object = obj;
        }
        // Kept for the one byte headers that follow, which must know whether four timestamp bytes
        // come after them.
        if (h > 1)
            m_streams[id].extendedTimestamp = extended;
        if (obj->body.length > obj->length)
            obj->clearBuf();
        chain.consume(h + extra);
        if (n) {
            boost::shared_ptr<ZVBuf> data = chain.buf(0, n);
            obj->body.put(*data);
            chain.consume(n);
        }

        // A message of length 0 has no payload to wait for and is dispatched on its header alone.
        if (obj->body.length == obj->length) {
            ZVLOG_OBJ_DEBUG(this, "dispatching object, channel %d", static_cast<int>(id));
            // Decoded first, so that a message that does not decode is
            // refused here, before any handler runs.
            const ZVParseReason refused = decode(*obj);
            if (refused != ZV_PARSE_REASON_NONE)
                return fail(refused, refused == ZV_PARSE_REASON_TOO_LARGE ? "message holds too many values"
                                                                         : "message does not decode");
            const int status = dispatchObject(*obj);
            // The handler may have ended the connection and this parser with
            // it: only the object, held here, is touched.
            obj->clearBuf();
            // Leaves without touching a member, as the parser may be gone; bytes still in the
            // chain stay unread.
            if (ZVFlow_fromStopCode(status) == ZV_STOP)
                return ZV_PARSE_DONE;
        }
    }
    return ZV_PARSE_MORE;
}

// Maps the outcome of decoding to a refusal reason. Too many values is told apart from the rest,
// while a false result and the other caught exceptions count as syntax errors.
ZVParseReason ZVRtmpPacketParser::decode(ZVRtmp::Object& object)
{
    // The message decoders throw on malformed bodies; nothing of that
    // leaves the parser.
    try {
        return object.decode() ? ZV_PARSE_REASON_NONE : ZV_PARSE_REASON_SYNTAX;
    } catch (const ZVAmf0::TooManyValues& e) {
        ZVLOG_OBJ_DEBUG(this, "%s", e.toStr().c_str());
        return ZV_PARSE_REASON_TOO_LARGE;
    } catch (const ZVException& e) {
        ZVLOG_OBJ_DEBUG(this, "%s", e.toStr().c_str());
    } catch (const std::exception& e) {
        ZVLOG_OBJ_DEBUG(this, "%s", e.what());
    }
    return ZV_PARSE_REASON_SYNTAX;
}

// Hands a decoded message to the handler for its content type. The casts are unchecked and rely on
// ZVRtmp::create having built the class that matches contentType(). Invoke and FlexMessage pass on
// their handler's result, which can stop parse; the other cases return 0.
int ZVRtmpPacketParser::dispatchObject(ZVRtmp::Object& object)
{
    switch (object.contentType()) {
    case ZVRtmp::CHUNK_SIZE: {
        ZVRtmp::ChunkSize& m = static_cast<ZVRtmp::ChunkSize&>(object);
        ZVLOG_OBJ_DEBUG(this, "got ChunkSize: %s", m.dump().c_str());
        m_listener->onChunkSize(m.size);
        return 0;
    }
    case ZVRtmp::BYTES_READ: {
        ZVRtmp::BytesRead& m = static_cast<ZVRtmp::BytesRead&>(object);
        ZVLOG_OBJ_DEBUG(this, "got BytesRead: %s", m.dump().c_str());
        m_listener->onRtmpBytesRead(m.count);
        return 0;
    }
    case ZVRtmp::PING: {
        ZVRtmp::Ping& m = static_cast<ZVRtmp::Ping&>(object);
        ZVLOG_OBJ_DEBUG(this, "got Ping: %s", m.dump().c_str());
        m_listener->onPing(m);
        return 0;
    }
    case ZVRtmp::SERVER_BW: {
        // Players announce their acknowledgement window too.
        const uint32_t size = ZVByteRange(object.body).sub(0, 4).toUint32();
        ZVLOG_OBJ_DEBUG(this, "got window acknowledgement size %u", static_cast<unsigned int>(size));
        m_listener->onWindowAckSize(size);
        return 0;
    }
    case ZVRtmp::AUDIO_DATA: {
        ZVRtmp::AudioData& m = static_cast<ZVRtmp::AudioData&>(object);
        ZVLOG_OBJ_DEBUG(this, "got audio: %s", m.dump().c_str());
        m_listener->onAudioData(m);
        return 0;
    }
    case ZVRtmp::VIDEO_DATA: {
        ZVRtmp::VideoData& m = static_cast<ZVRtmp::VideoData&>(object);
        ZVLOG_OBJ_DEBUG(this, "got video: %s", m.dump().c_str());
        m_listener->onVideoData(m);
        return 0;
    }
    case ZVRtmp::FLEX_MESSAGE: {
        ZVRtmp::FlexMessage& m = static_cast<ZVRtmp::FlexMessage&>(object);
        if (ZVLog_logDebug) {
            const std::string listing =
                "Action " + m.action + "\n" + ZVRtmp::listValues("FlexMessage field: ", m.arguments) + "end FlexMessage";
            ZVLOG_OBJ_DEBUG(this, "got FlexMessage:\n%s", listing.c_str());
        }
        return m_listener->onFlexMessage(m.action, m.arguments);
    }
    case ZVRtmp::NOTIFY:
        ZVLOG_OBJ_DEBUG(this, "got notify");
        m_listener->onNotify(static_cast<ZVRtmp::Notify&>(object));
        return 0;
    case ZVRtmp::INVOKE: {
        const ZVAmf0::DataList& values = static_cast<ZVRtmp::Invoke&>(object).values;
        if (ZVLog_logDebug) {
            const std::string listing = ZVRtmp::listValues("Data:", values);
            ZVLOG_OBJ_DEBUG(this, "got Invoke:\n%s", listing.c_str());
        }
        return m_listener->onInvoke(values);
    }
    case ZVRtmp::FLV_TAGS:
        ZVLOG_OBJ_DEBUG(this, "got FLV tags");
        m_listener->onFlvTags(static_cast<ZVRtmp::FlvTags&>(object));
        return 0;
    // Types that pass the header check but have no case here are logged and dropped. Their bytes
    // are already consumed, so parsing goes on at the next chunk.
    default:
        ZVLOG_OBJ_WARN(this, "got unhandled object of content type %d", object.contentType());
        return 0;
    }
}

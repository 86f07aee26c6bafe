/*
 * Turns RTMP messages into typed objects and back into bytes. On the way in, create() picks a
 * class from the content type, and once the body buffer is filled, parse() or decode() reads the
 * fields out of it. On the way out, emitBody() gives the payload and genHeader() the chunk header
 * that goes before it. Control messages and commands are rebuilt from their fields, while audio,
 * video and FLV tags go out as the stored body. The fields and the body are separate state:
 * changing one does not update the other.
 */
#include "ZVRtmpUtil.h"

#include <sstream>

#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>

#include "ZVAvc.h"
#include "ZVResultException.h"
#include "ZVFlv.h"
#include "ZVLivePiece.h"
#include "ZVLog.h"
#include "ZVResult.h"

// Encodes each value just to measure it, so a call costs about as much as building the body. An
// absent entry counts as one byte.
unsigned long ZVRtmpUtil_length(const std::vector<boost::shared_ptr<ZVAmf0::Data> >& values)
{
    unsigned long total = 0;
    for (size_t i = 0; i < values.size(); ++i)
        total += values[i] ? values[i]->emit()->length : 1;
    return total;
}

namespace ZVRtmp {

namespace {

const unsigned char ZV_RTMP_CONTROL_CHUNK_STREAM = 2;

boost::shared_ptr<ZVBuf> copyOf(const ZVBuf& body)
{
    return boost::make_shared<ZVBuf>(body);
}

// The four-byte body that chunk size, bytes read and server bandwidth messages share.
boost::shared_ptr<ZVBuf> uint32Body(uint32_t value)
{
    boost::shared_ptr<ZVBuf> buf = boost::make_shared<ZVBuf>();
    buf->putUint32(value);
    return buf;
}

// The body of a command or a notify made of `values`, which must all be
// present (`what` names the message in the throw).
boost::shared_ptr<ZVBuf> emitValues(const ZVAmf0::DataList& values, const char* what)
{
    boost::shared_ptr<ZVBuf> buf = boost::make_shared<ZVBuf>();
    for (size_t i = 0; i < values.size(); ++i) {
        // Throwing beats skipping: a command's arguments are told apart by position, so a gap
        // would shift those behind it.
        if (!values[i])
            ZV_THROW(std::string("absent value in ") + what, ZV_FAILURE);
        buf->put(*values[i]->emit());
    }
    return buf;
}

// Makes the list within one expression, because a delegating constructor has to pass it before any
// body of its own runs.
std::vector<uint32_t> pingValues(uint32_t type, uint32_t value)
{
    std::vector<uint32_t> v;
    v.push_back(type);
    v.push_back(value);
    return v;
}

} // namespace

void parseValues(const ZVByteRange& range, ZVAmf0::DataList& values)
{
    // One budget for the whole message: a command holds a handful of
    // values, and a megabyte of one-byte nulls would otherwise become some
    // fifty megabytes of heap.
    ZVAmf0::ParseState state(range.length, ZVAmf0::ZV_AMF0_COMMAND_MAX_VALUES,
                             ZVAmf0::ZV_AMF0_COMMAND_MAX_VALUE_BYTES);
    // Values lie back to back with no count in front, so reading goes on until the range is used
    // up. Results are appended: a caller that reuses its list must empty it first, as
    // Invoke::decode() does.
    unsigned long pos = 0;
    while (pos < range.length) {
        unsigned long used = 0;
        ZVAmf0::DataPtr value = ZVAmf0::readValue(range.sub(pos, range.length), &used, &state);
        values.push_back(value);
        // A reader that consumed nothing would keep this loop on the same byte forever. The value
        // it returned is already in the list by then.
        if (used == 0)
            break;
        pos += used;
    }
}

// One line per value. An absent one is shown rather than refused, so a list that emitValues()
// would throw on can still be logged.
std::string listValues(const char* prefix, const ZVAmf0::DataList& values)
{
    std::string out;
    for (size_t i = 0; i < values.size(); ++i) {
        out += prefix;
        out += values[i] ? values[i]->dump() : std::string("<absent>");
        out += "\n";
    }
    return out;
}

// ---- Object ----

Object::Object(unsigned char id, int32_t ts, bool rel, uint32_t len, uint32_t sid)
    : chunkStreamId(id), timestamp(ts), relative(rel), length(len), streamId(sid)
{
}

Object::~Object() {}

void Object::clearBuf()
{
    body.init(16);
}

// The default for classes whose payload is passed on unread, such as audio, video and FLV tags.
boost::shared_ptr<ZVBuf> Object::emitBody() const { return copyOf(body); }

// A headerLength of 12 gives the full header, 8 leaves out the stream id, and any other value
// gives the one-byte continuation form. The four bytes of an extended timestamp come on top of
// that, so take the real size from the returned buffer. The timestamp is written as stored and
// `relative` is not looked at: in the 8-byte form the peer reads it as a delta, so the caller must
// have stored a difference.
boost::shared_ptr<ZVBuf> Object::genHeader(unsigned long headerLength, unsigned long bodyLength) const
{
    // User control messages always start with the 8-byte form; their
    // continuation chunks (only with tiny chunk sizes) stay 1-byte headers, or
    // the peer would read a new message in the middle of this one.
    if (contentType() == PING && headerLength != 1)
        headerLength = 8;
    // A negative time has no place on the wire; players take it as a huge one.
    const uint32_t ts = timestamp < 0 ? 0 : static_cast<uint32_t>(timestamp);
    // The header has only 24 bits for the time. A time of 20,000,000 does not fit, so the field
    // carries the marker value and 0x01312D00 follows behind the header.
    const bool extended = ts >= ZV_RTMP_EXTENDED_TIMESTAMP;

    boost::shared_ptr<ZVBuf> buf = boost::make_shared<ZVBuf>();
    // The top two bits tell the peer which header form follows, the low six are the chunk stream
    // id. Id 2 gives 0x02, 0x42 or 0xC2. Ids must stay within 2 to 63: the mask would turn 64 into
    // 0, which the protocol reserves for a longer basic header.
    char basic;
    if (headerLength == 12)
        basic = static_cast<char>(chunkStreamId & 0x3F);
    else if (headerLength == 8)
        basic = static_cast<char>(0x40 | (chunkStreamId & 0x3F));
    else
        basic = static_cast<char>(0xC0 | (chunkStreamId & 0x3F));
    buf->putn(&basic, 1);

    if (headerLength == 12 || headerLength == 8) {
        const uint32_t field = extended ? ZV_RTMP_EXTENDED_TIMESTAMP : ts;
        // Time and body length are three bytes each, high byte first: a length of 300 is written
        // 00 01 2C. A body of 16 MiB or more would lose its upper bits here.
        char b[7];
        b[0] = static_cast<char>((field >> 16) & 0xFF);
        b[1] = static_cast<char>((field >> 8) & 0xFF);
        b[2] = static_cast<char>(field & 0xFF);
        b[3] = static_cast<char>((bodyLength >> 16) & 0xFF);
        b[4] = static_cast<char>((bodyLength >> 8) & 0xFF);
        b[5] = static_cast<char>(bodyLength & 0xFF);
        b[6] = static_cast<char>(contentType());
        buf->putn(b, 7);
        if (headerLength == 12) {
            // The stream id is the one little-endian field of the header: stream 1 is written 01
            // 00 00 00.
            char s[4];
            s[0] = static_cast<char>(streamId & 0xFF);
            s[1] = static_cast<char>((streamId >> 8) & 0xFF);
            s[2] = static_cast<char>((streamId >> 16) & 0xFF);
            s[3] = static_cast<char>((streamId >> 24) & 0xFF);
            buf->putn(s, 4);
        }
    }
    // Players expect the extended field behind every chunk header of such a
    // message, continuation chunks included.
    if (extended)
        buf->putUint32(ts);
    return buf;
}

// ---- ChunkSize ----

ChunkSize::ChunkSize(uint32_t s) : Object(ZV_RTMP_CONTROL_CHUNK_STREAM, 0, false, 4, 0), size(s) {}

std::string ChunkSize::dump() const
{
    return "CHUNK_SIZE: " + boost::lexical_cast<std::string>(size);
}

boost::shared_ptr<ZVBuf> ChunkSize::emitBody() const { return uint32Body(size); }

void ChunkSize::parse() { size = ZVByteRange(body).toUint32(); }

// ---- BytesRead ----

BytesRead::BytesRead(unsigned char id, int32_t ts, bool rel, uint32_t len, uint32_t sid)
    : Object(id, ts, rel, len, sid), count(0)
{
}

std::string BytesRead::dump() const
{
    return "BYTES_READ:" + boost::lexical_cast<std::string>(count);
}

boost::shared_ptr<ZVBuf> BytesRead::emitBody() const { return uint32Body(count); }

void BytesRead::parse() { count = ZVByteRange(body).toUint32(); }

// ---- Ping ----

Ping::Ping(int32_t ts, bool rel, uint32_t len, const std::vector<uint32_t>& v)
    : Object(ZV_RTMP_CONTROL_CHUNK_STREAM, ts, rel, len, 0), values(v)
{
}

// Names the event, then lists the raw numbers, type first. A buffer time event of type 3 for
// stream 1 with 3000 ms reads "PING: BUFFER_TIME: time 3000 ms 3,1,3000".
std::string Ping::dump() const
{
    std::string out = "PING: ";
    // The switch below reads the first two entries, so a shorter list must stop here. emitBody()
    // throws on the same condition.
    if (values.size() < 2)
        return out + "<bad format>";
    switch (values[0]) {
    case CLEAR_STREAM: out += "CLEAR_STREAM "; break;
    case CLEAR_BUFFER: out += "CLEAR_BUFFER "; break;
    case RESET_STREAM: out += "RESET_STREAM "; break;
    case BUFFER_TIME:
        out += "BUFFER_TIME: ";
        if (values.size() > 2)
            out += "time " + boost::lexical_cast<std::string>(values[2]) + " ms ";
        else
            out += "<missing time field> ";
        break;
    case PING_TIME: out += "PING: time " + boost::lexical_cast<std::string>(values[1]) + " "; break;
    case PONG_TIME: out += "PONG: time " + boost::lexical_cast<std::string>(values[1]) + " "; break;
    default: out += "UNKNOWN PING "; break;
    }
    for (size_t i = 0; i < values.size(); ++i) {
        if (i)
            out += ",";
        out += boost::lexical_cast<std::string>(values[i]);
    }
    return out;
}

// The list has to go with the body, since emitBody() and dump() work from it and would otherwise
// repeat the previous event.
void Ping::clearBuf()
{
    Object::clearBuf();
    values.clear();
}

// Two bytes of event type and four for each value after it: two entries make 6 bytes, three make
// 10, four make 14. Entries past the fourth are not sent.
boost::shared_ptr<ZVBuf> Ping::emitBody() const
{
    if (values.size() < 2)
        ZV_THROW("ping without a value", ZV_FAILURE);
    boost::shared_ptr<ZVBuf> buf = boost::make_shared<ZVBuf>();
    buf->putUint16(static_cast<uint16_t>(values[0]));
    buf->putUint32(values[1]);
    if (values.size() > 2)
        buf->putUint32(values[2]);
    if (values.size() > 3)
        buf->putUint32(values[3]);
    return buf;
}

// The mirror of emitBody(): the body's length decides how many entries there are, so a 10-byte
// body yields three, the event type and two values.
void Ping::parse()
{
    const ZVByteRange b(body);
    values.clear();
    values.push_back(b.sub(0, 2).toUint16());
    values.push_back(b.sub(2, 4).toUint32());
    if (b.length > 6)
        values.push_back(b.sub(6, 4).toUint32());
    if (b.length > 10)
        values.push_back(b.sub(10, 4).toUint32());
}

// The length of 6 is the two-byte event type plus one four-byte value, matching what emitBody()
// writes for two entries.
Ping::Ping(EventType event, uint32_t value, int32_t ts, bool rel) : Ping(ts, rel, 6, pingValues(event, value)) {}

// ---- ServerBW ----

ServerBW::ServerBW(unsigned char id, int32_t ts, bool rel, uint32_t len, uint32_t sid)
    : Object(id, ts, rel, len, sid), bandwidth(0)
{
}

std::string ServerBW::dump() const
{
    return "SERVER_BW: Bandwidth " + boost::lexical_cast<std::string>(bandwidth);
}

boost::shared_ptr<ZVBuf> ServerBW::emitBody() const { return uint32Body(bandwidth); }

// ---- AudioData ----

AudioData::AudioData(unsigned char id, int32_t ts, bool rel, uint32_t len, uint32_t sid)
    : Object(id, ts, rel, len, sid), format(255)
{
}

// Takes a finished payload: the length comes from the bytes, and the format is read at once, so no
// separate parse() call is needed.
AudioData::AudioData(unsigned char id, int32_t ts, bool rel, uint32_t sid, const ZVByteRange& bytes)
    : Object(id, ts, rel, bytes.length, sid), format(255)
{
    body.put(bytes);
    parse();
}

std::string AudioData::dump() const
{
    std::ostringstream out;
    out << "AUDIO_DATA: format " << ZVFlv::AudioTag::formatStr(static_cast<ZVFlv::AudioTag::SoundFormat>(format))
        << " size " << body.length << " <data not shown>";
    return out.str();
}

void AudioData::parse()
{
    // An empty message has no format byte; format keeps its earlier value, 255 on a new object.
    if (body.length == 0)
        return;
    // The upper four bits of the first byte hold the FLV sound format: 0xAF has 10 there, which is
    // AAC.
    format = ZVFlv::AudioTag::mapFormat(ZVByteRange(body).toUint8(0, 4));
}

// ---- VideoData ----

VideoData::VideoData(unsigned char id, int32_t ts, bool rel, uint32_t len, uint32_t sid)
    : Object(id, ts, rel, len, sid), frameType(0), codecId(255), avcPacketType(0)
{
}

VideoData::VideoData(unsigned char id, int32_t ts, bool rel, uint32_t sid, const ZVByteRange& bytes)
    : Object(id, ts, rel, bytes.length, sid), frameType(0), codecId(255), avcPacketType(0)
{
    body.put(bytes);
    if (bytes.length)
        parse();
}

std::string VideoData::dump() const
{
    std::ostringstream out;
    out << "VIDEO_DATA: codec " << ZVFlv::VideoTag::codecStr(static_cast<ZVFlv::VideoTag::CodecID>(codecId))
        << " type " << ZVFlv::VideoTag::frameTypeStr(static_cast<ZVFlv::VideoTag::FrameType>(frameType))
        << " size " << body.length << " <data not shown>";
    return out.str();
}

// FLV defines 0 as the sequence header, 1 as NAL units and 2 as the end of the sequence. The
// constructor that takes bytes calls parse(), so a throw there means that no object is made.
uint32_t VideoData::mapAVCPacketType(unsigned char value)
{
    if (value > 2)
        ZV_THROW("unknown AVC packet type", ZV_FAILURE);
    return value;
}

// Reads the leading flag bytes and leaves the body whole for sending. A body starting 0x17 0x01
// gives frame type 1 (key frame), codec 7 (AVC) and packet type 1 (NAL units).
void VideoData::parse()
{
    if (body.length == 0)
        return;
    const ZVByteRange b(body);
    frameType = ZVFlv::VideoTag::mapFrameType(b.toUint8(0, 4));
    codecId = ZVFlv::VideoTag::mapCodecID(b.toUint8(4, 4));
    // In a command frame the next byte is the command, not an AVC packet type, and must not go
    // through the check below.
    if (frameType == ZVFlv::VideoTag::COMMAND)
        return;
    // A body of one byte has no packet type to read. NAL data starts at offset 5, behind the flags
    // byte, the packet type and three bytes of composition time.
    if (codecId == ZVFlv::VideoTag::AVC && b.length > 1) {
        avcPacketType = mapAVCPacketType(static_cast<unsigned char>(b[1]));
        // The NAL unit is read for its debug line only, so skip the work on
        // every frame unless someone reads that line.
        if (avcPacketType == 1 && ZVLog_logDebug)
            ZVAvc::parse_nal_unit(b.sub(5, b.length));
    }
}

// ---- FlexMessage ----

FlexMessage::FlexMessage(unsigned char id, int32_t ts, bool rel, uint32_t len, uint32_t sid)
    : Object(id, ts, rel, len, sid)
{
}

std::string FlexMessage::dump() const { return "Flex message, action " + action; }

void FlexMessage::clearBuf()
{
    Object::clearBuf();
    action.clear();
    arguments.clear();
}

// Gives an empty payload whatever action and arguments hold: a parsed flex message is not written
// back.
boost::shared_ptr<ZVBuf> FlexMessage::emitBody() const { return boost::make_shared<ZVBuf>(); }

// Skips the first byte and reads the rest as AMF0 values: the first must be a string, the action,
// and the others become its arguments. A message of another shape is logged and answered with
// false, leaving action and arguments untouched.
bool FlexMessage::parse()
{
    const ZVByteRange b(body);
    if (b.length < 3 || b[1] != ZVAmf0::STRING_MARKER) {
        ZVLOG_OBJ_ERROR(this, "unexpected flex message");
        return false;
    }
    ZVAmf0::DataList values;
    parseValues(b.sub(1, b.length), values);
    // The cast gives null for an absent value as well as for one of another type, so both end in
    // the refusal below.
    const ZVAmf0::String* name = values.empty() ? 0 : dynamic_cast<const ZVAmf0::String*>(values[0].get());
    if (!name) {
        ZVLOG_OBJ_ERROR(this, "unexpected flex message");
        return false;
    }
    action = name->text;
    // Skips the action's own entry. Arguments are added to those already held, so call clearBuf()
    // before parsing another message into the same object.
    arguments.insert(arguments.end(), values.begin() + 1, values.end());
    return true;
}

// ---- Notify ----

Notify::Notify(unsigned char id, int32_t ts, bool rel, uint32_t len, uint32_t sid) : Object(id, ts, rel, len, sid)
{
}

// The body stays empty, which is what makes emitBody() encode the values.
Notify::Notify(unsigned char id, int32_t ts, bool rel, uint32_t sid, const ZVAmf0::DataList& v)
    : Object(id, ts, rel, ZVRtmpUtil_length(v), sid), values(v)
{
}

// Keeps the bytes unread: values stays empty until parse() is called, and dump() then shows no
// data.
Notify::Notify(unsigned char id, int32_t ts, bool rel, uint32_t sid, const ZVByteRange& bytes)
    : Object(id, ts, rel, bytes.length, sid)
{
    body.put(bytes);
}

std::string Notify::dump() const
{
    if (values.empty())
        return "NOTIFY: <data not shown>";
    return "NOTIFY:\n" + listValues("", values) + "End NOTIFY";
}

// Stored bytes win over values, so a notify that came in as bytes goes out unchanged. Editing
// values has no effect on the output while the body is filled.
boost::shared_ptr<ZVBuf> Notify::emitBody() const
{
    return body.length ? copyOf(body) : emitValues(values, "notify");
}

void Notify::parse()
{
    parseValues(ZVByteRange(body), values);
}

// ---- Invoke ----

Invoke::Invoke(unsigned char id, int32_t ts, bool rel, uint32_t len, uint32_t sid, const ZVAmf0::DataList& v)
    : Object(id, ts, rel, len, sid), values(v)
{
}

std::string Invoke::dump() const { return "INVOKE:\n" + listValues("", values) + "End INVOKE"; }

void Invoke::clearBuf()
{
    Object::clearBuf();
    values.clear();
}

// Unlike Notify, the stored body is ignored here. An invoke that was received must go through
// decode() before it can be emitted again.
boost::shared_ptr<ZVBuf> Invoke::emitBody() const { return emitValues(values, "invoke"); }

// Replaces what was decoded before, so calling it twice does not double the list. The result is
// true whenever the call returns.
bool Invoke::decode()
{
    values.clear();
    parseValues(ZVByteRange(body), values);
    return true;
}

// ---- FlvTags ----

FlvTags::FlvTags(unsigned char id, int32_t ts, bool rel, uint32_t len, uint32_t sid) : Object(id, ts, rel, len, sid)
{
}

// A time above 2,147,483,647 turns negative in the cast, and genHeader() then writes it as 0.
FlvTags::FlvTags(unsigned char id, uint32_t ts, bool rel, uint32_t sid, const ZVByteRange& bytes)
    : Object(id, static_cast<int32_t>(ts), rel, bytes.length, sid)
{
    body.put(bytes);
}

std::string FlvTags::dump() const { return "FLV TAGS"; }

// ---- Dummy ----

Dummy::Dummy(unsigned char id, int32_t ts, bool rel, uint32_t len, int t, uint32_t sid)
    : Object(id, ts, rel, len, sid), type(t)
{
}

std::string Dummy::dump() const
{
    return "Dummy object of content type " + boost::lexical_cast<std::string>(type);
}

// Only the type number is kept for an unknown message, so there is no payload to give back.
boost::shared_ptr<ZVBuf> Dummy::emitBody() const { return boost::make_shared<ZVBuf>(); }

// ---- factory ----

ObjectPtr create(unsigned char id, int32_t ts, bool rel, uint32_t len, int type, uint32_t sid)
{
    // The new object knows just what the chunk header said; fields that live in the payload keep
    // their defaults until the body is filled and parsed.
    switch (type) {
    // Of the header's values none is kept: the constructor fixes control chunk stream 2, time 0,
    // length 4 and stream 0.
    case CHUNK_SIZE: return boost::make_shared<ChunkSize>(0);
    case BYTES_READ: return boost::make_shared<BytesRead>(id, ts, rel, len, sid);
    // Takes time and length from the header but always sits on control chunk stream 2 and message
    // stream 0.
    case PING: return boost::make_shared<Ping>(ts, rel, len, std::vector<uint32_t>());
    case SERVER_BW: return boost::make_shared<ServerBW>(id, ts, rel, len, sid);
    case AUDIO_DATA: return boost::make_shared<AudioData>(id, ts, rel, len, sid);
    case VIDEO_DATA: return boost::make_shared<VideoData>(id, ts, rel, len, sid);
    case FLEX_MESSAGE: return boost::make_shared<FlexMessage>(id, ts, rel, len, sid);
    case NOTIFY: return boost::make_shared<Notify>(id, ts, rel, len, sid);
    case INVOKE: return boost::make_shared<Invoke>(id, ts, rel, len, sid, ZVAmf0::DataList());
    case FLV_TAGS: return boost::make_shared<FlvTags>(id, ts, rel, len, sid);
    default: {
        // An unknown type still yields an object, never null, so the caller can handle the message
        // like others.
        ObjectPtr dummy = boost::make_shared<Dummy>(id, ts, rel, len, type, sid);
        ZVLOG_OBJ_WARN(dummy.get(), "got unhandled object of content type %d", type);
        return dummy;
    }
    }
}

unsigned char mapContentType(unsigned char type)
{
    // A live frame carries the same message types: one table for both.
    return ZVLiveRtmpFrame::messageType(type);
}

} // namespace ZVRtmp

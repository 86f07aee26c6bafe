/*
 * Takes FLV tags one at a time from the front of a buffer chain. Tag::parse() waits until a whole
 * tag is present, builds the audio, video or script object for its type, and removes the bytes
 * from the chain only on success. Audio and video payloads are stored undecoded, while script data
 * is split into AMF0 values by ScriptDataTag::decode(). The map functions turn raw codes into enum
 * values, and the string functions name them.
 */
#include "ZVFlv.h"

#include <utility>

#include <boost/make_shared.hpp>

#include "ZVResultException.h"
#include "ZVLog.h"
#include "ZVResult.h"

namespace ZVFlv {

namespace {

// Previous tag size (4) + tag header (11).
const uint32_t ZV_FLV_TAG_OVERHEAD = 15;

} // namespace

// Reads the four-byte offset field at byte 5 of the FLV file header; a standard header holds 9
// there.
uint32_t getDataOffset(const ZVByteRange& header)
{
    return header.sub(5, 4).toUint32();
}

Tag::Tag() : dataSize(0), timestamp(0), streamId(0) {}

Tag::~Tag() {}

// On ZV_PARSE_MORE and ZV_PARSE_BAD the chain keeps its bytes and *out is null. A caller can
// therefore add data after ZV_PARSE_MORE and call again from the same position.
ZVParseResult Tag::parse(ZVBufChain& chain, TagPtr* out, ZVParseReason* why)
{
    out->reset();
    *why = ZV_PARSE_REASON_NONE;
    // This test also keeps the subtraction from chain.size() below from wrapping.
    if (chain.size() < ZV_FLV_TAG_OVERHEAD)
        return ZV_PARSE_MORE;
    // Starts at 4 to step over the previous tag size, which is not checked.
    boost::shared_ptr<ZVBuf> headerBuf = chain.buf(4, 11);
    const ZVByteRange header(*headerBuf);
    const uint32_t dataSize = header.sub(1, 3).toUint32();
    // With dataSize 100, a chain of 114 bytes leaves 99 and waits, while 115 is enough. The size
    // field after the payload is not waited for, as it is taken together with the next tag.
    if (dataSize > chain.size() - ZV_FLV_TAG_OVERHEAD)
        return ZV_PARSE_MORE;

    boost::shared_ptr<ZVBuf> dataBuf = chain.buf(ZV_FLV_TAG_OVERHEAD, dataSize);
    const ZVByteRange data(*dataBuf);
    // The timestamp is split: bytes 4 to 6 hold the low 24 bits and byte 7 the top eight. 00 00 10
    // with extension 01 gives 0x01000010.
    uint32_t timestamp = header.sub(4, 3).toUint32();
    const uint32_t extension = header.sub(7, 1).toUint8();
    if (extension)
        timestamp |= extension << 24;
    const uint32_t streamId = header.sub(8, 3).toUint32();

    boost::shared_ptr<Tag> tag;
    // The whole first byte is compared, without masking, so a type byte with extra flag bits set
    // does not match its plain type.
    const unsigned int tagType = header.toUint8();
    switch (tagType) {
    case VIDEO: {
        boost::shared_ptr<VideoTag> v = boost::make_shared<VideoTag>();
        ZVLOG_OBJ_DEBUG(v.get(), "Parsing FLV Video Tag");
        v->data.put(data);
        tag = v;
        break;
    }
    case SCRIPT_DATA: {
        boost::shared_ptr<ScriptDataTag> d = boost::make_shared<ScriptDataTag>();
        ZVLOG_OBJ_DEBUG(d.get(), "Parsing Script Data Tag");
        *why = d->decode(data);
        if (*why != ZV_PARSE_REASON_NONE) {
            ZVLOG_OBJ_DEBUG(d.get(), "Script data of %u bytes refused: %s", dataSize, ZVParseReason_name(*why));
            // Returns before consume(), so the refused tag stays at the front of the chain.
            return ZV_PARSE_BAD;
        }
        tag = d;
        break;
    }
    case AUDIO: {
        boost::shared_ptr<AudioTag> a = boost::make_shared<AudioTag>();
        ZVLOG_OBJ_DEBUG(a.get(), "Parsing FLV Audio Tag");
        a->data.put(data);
        tag = a;
        break;
    }
    default:
        // An unknown type is an error and is not skipped, although its size is known.
        ZVLOG_DEBUG("Unexpected Data Tag Type %u, size %u", tagType, dataSize);
        *why = ZV_PARSE_REASON_UNSUPPORTED;
        return ZV_PARSE_BAD;
    }
    tag->dataSize = dataSize;
    tag->timestamp = timestamp;
    tag->streamId = streamId;
    // Comes after the last failure exit, which is what keeps a failed parse from losing bytes.
    chain.consume(ZV_FLV_TAG_OVERHEAD + dataSize);
    *out = tag;
    return ZV_PARSE_DONE;
}

// Parses AMF0 values back to back until the bytes run out, working from the tag's own data member.
// Values read before a failure remain in the list.
ZVParseReason ScriptDataTag::decode(const ZVByteRange& bytes)
{
    data.put(bytes);
    const ZVByteRange d(data);
    // One budget for the whole tag, not one for each of its values.
    ZVAmf0::ParseState state(d.length);
    unsigned long pos = 0;
    while (pos < d.length) {
        unsigned long used = 0;
        ZVAmf0::DataPtr value;
        ZVParseReason why = ZV_PARSE_REASON_NONE;
        // Only ZV_PARSE_BAD stops here. After any other result the value is stored, even if null,
        // and dump() prints a null one as "<absent>".
        if (ZVAmf0::parse(d.sub(pos, d.length), &used, &value, &why, &state) == ZV_PARSE_BAD)
            return why;
        values.push_back(std::move(value));
        if (used == 0)
            break;   // a value that takes no bytes would repeat forever
        pos += used;
    }
    return ZV_PARSE_REASON_NONE;
}

std::string ScriptDataTag::dump() const
{
    std::string out = "SCRIPT DATA TAG\n";
    for (size_t i = 0; i < values.size(); ++i) {
        out += values[i] ? values[i]->dump() : std::string("<absent>");
        out += "\n";
    }
    return out + "Enc SCRIPT DATA TAG\n";
}

// Accepts 0 to 11, 14 and 15; 12 and 13 have no format and throw, like anything above 15.
AudioTag::SoundFormat AudioTag::mapFormat(unsigned char value)
{
    if (value <= 11 || value == 14 || value == 15)
        return static_cast<SoundFormat>(value);
    ZV_THROW("unknown sound format type", ZV_FAILURE);
}

std::string AudioTag::formatStr(SoundFormat format)
{
    switch (format) {
    case LINEAR_PCM_PLATFORM_ENDIAN: return "LINEAR_PCM_PLATFORM_ENDIAN";
    case ADPCM: return "ADPCM";
    case MP3: return "MP3";
    case LINEAR_PCM_LITTLE_ENDIAN: return "LINEAR_PCM_LITTLE_ENDIAN";
    case NELLYMOSER_16: return "NELLYMOSER_16";
    case NELLYMOSER_8: return "NELLYMOSER_8";
    case NELLYMOSER: return "NELLYMOSER";
    case G711_A_LAW: return "G711_A_LAW";
    case G711_MU_LAW: return "G711_MU_LAW";
    case RESERVED: return "RESERVED";
    case AAC: return "AAC";
    case SPEEX: return "SPEEX";
    case MP3_8: return "MP3_8";
    case DEVICE_SPECIFIC: return "DEVICE_SPECIFIC";
    case UNKNOWN_FORMAT: return "UNKNOWN FORMAT";
    }
    return "UNEXPECTED";
}

// Codes outside 1 to 7 are logged and mapped to UNKNOWN_CODEC, so unlike mapFormat() and
// mapFrameType() this does not throw.
VideoTag::CodecID VideoTag::mapCodecID(unsigned char value)
{
    if (value >= 1 && value <= 7)
        return static_cast<CodecID>(value);
    ZVLOG_WARN("unknown codec %d", static_cast<int>(value));
    return UNKNOWN_CODEC;
}

// Accepts 1 to 5. Zero and larger values throw, since the names below include no unknown frame
// type to return.
VideoTag::FrameType VideoTag::mapFrameType(unsigned char value)
{
    if (value >= 1 && value <= 5)
        return static_cast<FrameType>(value);
    ZV_THROW("unknown frame type", ZV_FAILURE);
}

std::string VideoTag::codecStr(CodecID codec)
{
    switch (codec) {
    case JPEG: return "JPEG";
    case SORENSON_H263: return "SORENSON_H263";
    case SCREEN_VIDEO: return "SCREEN_VIDEO";
    case ON2_VP6: return "ON2_VP6";
    case ON2_VP6_ALPHA: return "ON2_VP6_ALPHA";
    case SCREEN_VIDEO_2: return "SCREEN_VIDEO_2";
    case AVC: return "AVC";
    case UNKNOWN_CODEC: break;
    }
    // Reached for UNKNOWN_CODEC and for a value outside the enum.
    return "UNKNOWN_CODEC";
}

std::string VideoTag::frameTypeStr(FrameType frameType)
{
    switch (frameType) {
    case KEYFRAME: return "KEYFRAME";
    case INTERFRAME: return "INTERFRAME";
    case DISPOSABLE: return "DISPOSABLE";
    case GENERATED: return "GENERATED";
    case COMMAND: return "COMMAND";
    }
    return "UNKNOWN_FRAME_TYPE";
}

} // namespace ZVFlv

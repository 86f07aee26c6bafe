#pragma once

#include <stdint.h>

#include <string>

#include <boost/shared_ptr.hpp>

#include "ZVAmf0.h"
#include "ZVBuf.h"
#include "ZVBufChain.h"
#include "ZVByteRange.h"
#include "ZVParseResult.h"

// FLV files: the header's data offset, the tags behind it, and the FLV code
// tables that RTMP audio and video messages decode their first byte with.
namespace ZVFlv {

// Big-endian bytes 5..8 of the file header (fewer when the range is short).
uint32_t getDataOffset(const ZVByteRange& header);

class Tag {
public:
    enum TagType { AUDIO = 8, VIDEO = 9, SCRIPT_DATA = 18 };

    Tag();
    virtual int type() const = 0;
    virtual ~Tag();

    // Reads the tag at the front of the chain, starting at the 4-byte
    // previous tag size. ZV_PARSE_DONE: *tag holds it and its 15 + data size
    // bytes are consumed. ZV_PARSE_MORE: the tag is incomplete; nothing is
    // consumed. ZV_PARSE_BAD: a tag type other than 8, 9 and 18
    // (unsupported) or script data that does not decode (*why says how);
    // nothing is consumed either. Throws nothing.
    static ZVParseResult parse(ZVBufChain& chain, boost::shared_ptr<Tag>* tag, ZVParseReason* why);

    uint32_t dataSize;
    uint32_t timestamp;   // milliseconds, extension byte as bits 24..31
    uint32_t streamId;
};

typedef boost::shared_ptr<Tag> TagPtr;

class AudioTag : public Tag {
public:
    enum SoundFormat {
        LINEAR_PCM_PLATFORM_ENDIAN = 0,
        ADPCM = 1,
        MP3 = 2,
        LINEAR_PCM_LITTLE_ENDIAN = 3,
        NELLYMOSER_16 = 4,
        NELLYMOSER_8 = 5,
        NELLYMOSER = 6,
        G711_A_LAW = 7,
        G711_MU_LAW = 8,
        RESERVED = 9,
        AAC = 10,
        SPEEX = 11,
        MP3_8 = 14,
        DEVICE_SPECIFIC = 15,
        UNKNOWN_FORMAT = 255
    };

    int type() const override { return AUDIO; }

    static SoundFormat mapFormat(unsigned char value);
    static std::string formatStr(SoundFormat format);

    ZVBuf data;
};

class VideoTag : public Tag {
public:
    enum CodecID {
        JPEG = 1,
        SORENSON_H263 = 2,
        SCREEN_VIDEO = 3,
        ON2_VP6 = 4,
        ON2_VP6_ALPHA = 5,
        SCREEN_VIDEO_2 = 6,
        AVC = 7,
        UNKNOWN_CODEC = 255
    };
    // Fixed type: the file's four bits may hold any value, named or not.
    enum FrameType : int { KEYFRAME = 1, INTERFRAME = 2, DISPOSABLE = 3, GENERATED = 4, COMMAND = 5 };

    int type() const override { return VIDEO; }

    static CodecID mapCodecID(unsigned char value);
    static FrameType mapFrameType(unsigned char value);
    static std::string codecStr(CodecID codec);
    static std::string frameTypeStr(FrameType frameType);

    ZVBuf data;
};

class ScriptDataTag : public Tag {
public:
    int type() const override { return SCRIPT_DATA; }
    // Keeps bytes and decodes them into AMF0 values; the reason they do not
    // decode, or ZV_PARSE_REASON_NONE.
    ZVParseReason decode(const ZVByteRange& bytes);
    std::string dump() const;

    ZVAmf0::DataList values;
    ZVBuf data;
};

} // namespace ZVFlv

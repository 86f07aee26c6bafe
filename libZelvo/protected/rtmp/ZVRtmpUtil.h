#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVAmf0.h"
#include "ZVBuf.h"
#include "ZVByteRange.h"

// Encoded length of a list of values: the body length of a command message.
unsigned long ZVRtmpUtil_length(const std::vector<boost::shared_ptr<ZVAmf0::Data> >& values);

// The RTMP message kinds that the local RTMP server reads or writes. Objects
// belong to one connection (core thread); the reader and the writer never
// share one.
namespace ZVRtmp {

enum Type {
    CHUNK_SIZE = 1,
    BYTES_READ = 3,
    PING = 4,
    SERVER_BW = 5,
    AUDIO_DATA = 8,
    VIDEO_DATA = 9,
    FLEX_MESSAGE = 17,
    NOTIFY = 18,
    INVOKE = 20,
    FLV_TAGS = 22
};

// Timestamps from this value up do not fit the 3-byte header field and travel
// in the 4-byte extended field.
static const uint32_t ZV_RTMP_EXTENDED_TIMESTAMP = 0xFFFFFF;

class Object {
public:
    Object(unsigned char chunkStreamId, int32_t timestamp, bool relative, uint32_t length, uint32_t streamId);
    virtual ~Object();
    virtual int contentType() const = 0;
    virtual std::string dump() const = 0;
    // Empties the body (a fresh 16-byte buffer) for the next message on the
    // same chunk stream.
    virtual void clearBuf();
    // The body to send: by default the bytes as they stand; a message that
    // keeps its content in fields encodes them.
    virtual boost::shared_ptr<ZVBuf> emitBody() const;
    // Reads the fields of a received body; false when the message is to be
    // refused. May throw on a malformed body.
    virtual bool decode() { return true; }

    unsigned char objectId() const { return chunkStreamId; }

    // The chunk header of this message for a header length of 12, 8 or 1,
    // followed by the extended timestamp when the timestamp needs one.
    boost::shared_ptr<ZVBuf> genHeader(unsigned long headerLength, unsigned long bodyLength) const;

    unsigned char chunkStreamId;
    int32_t timestamp;
    bool relative;     // timestamp is a delta to the previous message of this chunk stream
    uint32_t length;   // announced body length of a received message
    uint32_t streamId; // message stream id
    ZVBuf body;
};

typedef boost::shared_ptr<Object> ObjectPtr;

class ChunkSize : public Object {
public:
    explicit ChunkSize(uint32_t size);
    int contentType() const override { return CHUNK_SIZE; }
    std::string dump() const override;
    boost::shared_ptr<ZVBuf> emitBody() const override;
    // Chunks that carry no data would never complete a message.
    bool decode() override { parse(); return size != 0; }
    void parse();

    uint32_t size;
};

class BytesRead : public Object {
public:
    BytesRead(unsigned char chunkStreamId, int32_t timestamp, bool relative, uint32_t length, uint32_t streamId);
    int contentType() const override { return BYTES_READ; }
    std::string dump() const override;
    boost::shared_ptr<ZVBuf> emitBody() const override;
    bool decode() override { parse(); return true; }
    void parse();

    uint32_t count;
};

class Ping : public Object {
public:
    enum EventType {
        CLEAR_STREAM = 0,
        CLEAR_BUFFER = 1,
        BUFFER_TIME = 3,
        RESET_STREAM = 4,
        PING_TIME = 6,
        PONG_TIME = 7
    };

    Ping(int32_t timestamp, bool relative, uint32_t length, const std::vector<uint32_t>& values);
    // The event with its one value (a stream id, or the time a pong echoes).
    Ping(EventType event, uint32_t value, int32_t timestamp = 0, bool relative = false);
    int contentType() const override { return PING; }
    std::string dump() const override;
    void clearBuf() override;
    // Needs at least the event type and one value.
    boost::shared_ptr<ZVBuf> emitBody() const override;
    bool decode() override { parse(); return true; }
    void parse();

    std::vector<uint32_t> values;
};

class ServerBW : public Object {
public:
    ServerBW(unsigned char chunkStreamId, int32_t timestamp, bool relative, uint32_t length, uint32_t streamId);
    int contentType() const override { return SERVER_BW; }
    std::string dump() const override;
    boost::shared_ptr<ZVBuf> emitBody() const override;

    uint32_t bandwidth;
};

class AudioData : public Object {
public:
    AudioData(unsigned char chunkStreamId, int32_t timestamp, bool relative, uint32_t length, uint32_t streamId);
    // Copies the payload and decodes its first byte (may throw).
    AudioData(unsigned char chunkStreamId, int32_t timestamp, bool relative, uint32_t streamId,
              const ZVByteRange& bytes);
    int contentType() const override { return AUDIO_DATA; }
    std::string dump() const override;
    bool decode() override { parse(); return true; }
    void parse();

    unsigned int format;   // FLV sound format; 255 until parsed
};

class VideoData : public Object {
public:
    VideoData(unsigned char chunkStreamId, int32_t timestamp, bool relative, uint32_t length, uint32_t streamId);
    // Copies the payload and, when there is one, decodes its header (may throw).
    VideoData(unsigned char chunkStreamId, int32_t timestamp, bool relative, uint32_t streamId,
              const ZVByteRange& bytes);
    int contentType() const override { return VIDEO_DATA; }
    std::string dump() const override;
    bool decode() override { parse(); return true; }
    void parse();

    // 0 sequence header, 1 NAL units, 2 end of sequence; anything else throws.
    static uint32_t mapAVCPacketType(unsigned char value);

    uint32_t frameType;
    uint32_t codecId;
    uint32_t avcPacketType;
};

class FlexMessage : public Object {
public:
    FlexMessage(unsigned char chunkStreamId, int32_t timestamp, bool relative, uint32_t length, uint32_t streamId);
    int contentType() const override { return FLEX_MESSAGE; }
    std::string dump() const override;
    void clearBuf() override;
    boost::shared_ptr<ZVBuf> emitBody() const override;
    // A body that is not a Flex command still reaches the listener, with
    // no action.
    bool decode() override { parse(); return true; }
    // Returns false (after logging) when the body is not a Flex command.
    bool parse();

    std::string action;
    ZVAmf0::DataList arguments;
};

class Notify : public Object {
public:
    Notify(unsigned char chunkStreamId, int32_t timestamp, bool relative, uint32_t length, uint32_t streamId);
    Notify(unsigned char chunkStreamId, int32_t timestamp, bool relative, uint32_t streamId,
           const ZVAmf0::DataList& values);
    Notify(unsigned char chunkStreamId, int32_t timestamp, bool relative, uint32_t streamId,
           const ZVByteRange& bytes);
    int contentType() const override { return NOTIFY; }
    std::string dump() const override;
    boost::shared_ptr<ZVBuf> emitBody() const override;
    void parse();

    ZVAmf0::DataList values;
};

class Invoke : public Object {
public:
    Invoke(unsigned char chunkStreamId, int32_t timestamp, bool relative, uint32_t length, uint32_t streamId,
           const ZVAmf0::DataList& values);
    int contentType() const override { return INVOKE; }
    std::string dump() const override;
    void clearBuf() override;
    // Every value must be present; an absent one throws.
    boost::shared_ptr<ZVBuf> emitBody() const override;
    // The received body's values.
    bool decode() override;

    ZVAmf0::DataList values;
};

class FlvTags : public Object {
public:
    FlvTags(unsigned char chunkStreamId, int32_t timestamp, bool relative, uint32_t length, uint32_t streamId);
    FlvTags(unsigned char chunkStreamId, uint32_t timestamp, bool relative, uint32_t streamId,
            const ZVByteRange& bytes);
    int contentType() const override { return FLV_TAGS; }
    std::string dump() const override;
};

class Dummy : public Object {
public:
    Dummy(unsigned char chunkStreamId, int32_t timestamp, bool relative, uint32_t length, int type,
          uint32_t streamId);
    int contentType() const override { return type; }
    std::string dump() const override;
    boost::shared_ptr<ZVBuf> emitBody() const override;

    int type;
};

// A new, empty message of the class for `type` (a Dummy for types without one).
ObjectPtr create(unsigned char chunkStreamId, int32_t timestamp, bool relative, uint32_t length, int type,
                 uint32_t streamId);

// The byte when it is a message type (1..20, 22), else 255.
unsigned char mapContentType(unsigned char type);

// Decodes AMF0 values one after another until the range is used up.
void parseValues(const ZVByteRange& range, ZVAmf0::DataList& values);
// One line per value, each behind `prefix`, for the debug log.
std::string listValues(const char* prefix, const ZVAmf0::DataList& values);

// The chunk streams and the message stream a media manager plays on.
const unsigned char CHUNK_STREAM_NOTIFY = 4;
const unsigned char CHUNK_STREAM_VIDEO = 5;
const unsigned char CHUNK_STREAM_AUDIO = 6;
const uint32_t MESSAGE_STREAM = 1;

// A media message whose body is `bytes` as they stand: the bytes are the
// file's, so nothing is decoded on the way.
template <class Message>
boost::shared_ptr<Object> rawMessage(unsigned char chunkStream, uint32_t timestamp, ZVByteRange const& bytes)
{
    boost::shared_ptr<Message> m =
        boost::make_shared<Message>(chunkStream, int32_t(timestamp), false, bytes.length, MESSAGE_STREAM);
    m->body.put(bytes);
    return m;
}

} // namespace ZVRtmp

/*
 * Checks the RTMP message classes against hand-written wire bytes, in both directions: bodies
 * built from values must encode to exact bytes, and bytes put into a body must parse to the
 * expected values. It also pins the dump texts, the factory's choice of class by type number and
 * the errors raised for malformed input. No socket is involved; each test builds its messages
 * directly.
 */
#include "ZVRtmpUtil.h"

#include <string>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "ZVLog.h"
#include "ZVResultException.h"

namespace ZV_UNIT_ID {

namespace {

// Copies by length, since the bodies compared here contain zero bytes.
std::string bytes(const ZVBuf& b) { return std::string(b.data, b.length); }

// Returns "" when nothing is thrown, so comparing with the expected message also catches a missing
// exception. The parameter is a plain function pointer, so lambdas passed in cannot capture
// anything.
std::string errorOf(void (*f)())
{
    try {
        f();
    } catch (const ZVResultException& e) {
        return e.message;
    }
    return "";
}

} // namespace

TEST(ZVRtmpUtilTest, ControlMessageBodies)
{
    ZVRtmp::ChunkSize cs(65536);
    // 65536 is 0x00010000, sent high byte first. The explicit length is needed because the literal
    // starts with a zero byte.
    EXPECT_EQ(std::string("\x00\x01\x00\x00", 4), bytes(*cs.emitBody()));
    EXPECT_EQ(2, cs.objectId());
    EXPECT_EQ(0, cs.timestamp);
    EXPECT_EQ(4u, cs.length);
    EXPECT_EQ(0u, cs.streamId);
    EXPECT_EQ("CHUNK_SIZE: 65536", cs.dump());

    // A ping body is a two-byte type followed by four-byte values, so one value makes 2 + 4 = 6
    // bytes; 1000 is 0x3E8.
    EXPECT_EQ(std::string("\x00\x01\x00\x00\x00\x01", 6), bytes(*ZVRtmp::Ping(ZVRtmp::Ping::CLEAR_BUFFER, 1).emitBody()));
    EXPECT_EQ(std::string("\x00\x07\x00\x00\x03\xE8", 6), bytes(*ZVRtmp::Ping(ZVRtmp::Ping::PONG_TIME, 1000).emitBody()));
    EXPECT_EQ(6u, ZVRtmp::Ping(ZVRtmp::Ping::RESET_STREAM, 1).length);

    ZVRtmp::ServerBW bw(2, 0, false, 4, 0);
    bw.bandwidth = 2500000;
    // 2500000 is 0x002625A0.
    EXPECT_EQ(std::string("\x00\x26\x25\xA0", 4), bytes(*bw.emitBody()));
    EXPECT_EQ("SERVER_BW: Bandwidth 2500000", bw.dump());
    ZVRtmp::BytesRead br(2, 0, false, 4, 0);
    br.count = 7;
    EXPECT_EQ("BYTES_READ:7", br.dump());
}

TEST(ZVRtmpUtilTest, PingParseAndDump)
{
    struct Case {
        std::string body;
        std::vector<uint32_t> values;
    };
    // The body length decides how many values follow the type: 6, 10 and 14 bytes give one, two
    // and three. In the last case only two bytes remain, and they are read as the shorter number
    // 0x0102.
    const Case cases[] = {
        {std::string("\x00\x06\x00\x00\x00\x09", 6), {6, 9}},
        {std::string("\x00\x03\x00\x00\x00\x01\x00\x00\x00\x64", 10), {3, 1, 100}},
        {std::string("\x00\x03\x00\x00\x00\x01\x00\x00\x00\x64\x00\x00\x00\x05", 14), {3, 1, 100, 5}},
        {std::string("\x00\x06\x01\x02", 4), {6, 0x102}},
    };
    for (const Case& c : cases) {
        ZVRtmp::Ping p(0, false, c.body.size(), std::vector<uint32_t>());
        p.body.put(c.body);
        p.parse();
        EXPECT_EQ(c.values, p.values);
    }
    std::vector<uint32_t> bt;
    bt.push_back(3);
    bt.push_back(1);
    bt.push_back(100);
    EXPECT_EQ("PING: BUFFER_TIME: time 100 ms 3,1,100", ZVRtmp::Ping(0, false, 10, bt).dump());
    // The vector holds one element of value 6, a type with no time after it.
    EXPECT_EQ("PING: <bad format>", ZVRtmp::Ping(0, false, 2, std::vector<uint32_t>(1, 6)).dump());
    EXPECT_EQ("PING: PONG: time 5 7,5", ZVRtmp::Ping(ZVRtmp::Ping::PONG_TIME, 5).dump());
    EXPECT_EQ("PING: UNKNOWN PING 9,5", ZVRtmp::Ping(0, false, 6, std::vector<uint32_t>{9, 5}).dump());
}

TEST(ZVRtmpUtilTest, FactoryAndTypeMap)
{
    // Type 6 has no class of its own here: the factory returns a Dummy that remembers the type
    // number and encodes to an empty body.
    ZVRtmp::ObjectPtr d = ZVRtmp::create(3, 0, false, 0, 6, 1);
    EXPECT_EQ(6, d->contentType());
    EXPECT_EQ(0u, d->emitBody()->length);
    EXPECT_TRUE(dynamic_cast<ZVRtmp::Dummy*>(d.get()));
    // control messages belong on chunk stream 2 whatever the header said
    EXPECT_EQ(2, ZVRtmp::create(5, 0, false, 4, 4, 3)->objectId());
    EXPECT_EQ(2, ZVRtmp::create(5, 0, false, 4, 1, 3)->objectId());
    const int kinds[] = {1, 3, 4, 5, 8, 9, 17, 18, 20, 22};
    for (int k : kinds)
        EXPECT_EQ(k, ZVRtmp::create(3, 0, false, 0, k, 1)->contentType());

    // Unknown type numbers map to 255, including 21, which lies between two known ones; known
    // numbers map to themselves.
    EXPECT_EQ(255, ZVRtmp::mapContentType(0));
    EXPECT_EQ(255, ZVRtmp::mapContentType(21));
    EXPECT_EQ(255, ZVRtmp::mapContentType(23));
    EXPECT_EQ(255, ZVRtmp::mapContentType(255));
    EXPECT_EQ(1, ZVRtmp::mapContentType(1));
    EXPECT_EQ(20, ZVRtmp::mapContentType(20));
    EXPECT_EQ(22, ZVRtmp::mapContentType(22));
}

TEST(ZVRtmpUtilTest, MediaPayloadHeaders)
{
    // 0x17 holds frame type 1 in its high half and codec 7 in its low half. Then come packet type
    // 1, three bytes of composition time, a four-byte NAL length of 2 and the two NAL bytes: 1 + 1
    // + 3 + 4 + 2 = 11.
    const std::string avc = std::string("\x17\x01\x00\x00\x00\x00\x00\x00\x02\x65\x88", 11);
    ZVRtmp::VideoData v(6, 40, false, 1, ZVByteRange(avc));
    EXPECT_EQ(1u, v.frameType);
    EXPECT_EQ(7u, v.codecId);
    EXPECT_EQ(1u, v.avcPacketType);
    EXPECT_EQ(avc, bytes(*v.emitBody()));
    EXPECT_EQ("VIDEO_DATA: codec AVC type KEYFRAME size 11 <data not shown>", v.dump());

    // the NAL unit is only looked at for the debug log
    ZVLog_logDebug = true;
    ZVRtmp::VideoData dbg(6, 40, false, 1, ZVByteRange(avc));
    // The flag is global, so it is reset at once to keep debug logging out of the checks that
    // follow.
    ZVLog_logDebug = false;
    EXPECT_EQ(1u, dbg.avcPacketType);

    // The second byte, 3, is past the AVC packet types 0 to 2; the next check has 0 in the frame
    // type half of 0x07.
    EXPECT_EQ("unknown AVC packet type",
              errorOf([] { ZVRtmp::VideoData(6, 0, false, 1, ZVByteRange(std::string("\x17\x03", 2))); }));
    EXPECT_EQ("unknown frame type",
              errorOf([] { ZVRtmp::VideoData(6, 0, false, 1, ZVByteRange(std::string("\x07\x00", 2))); }));
    // 0x52 is frame type 5 with codec 2. The codec is not AVC, so the 9 is not taken as a packet
    // type and the field stays 0.
    ZVRtmp::VideoData cmd(6, 0, false, 1, ZVByteRange(std::string("\x52\x09", 2)));
    EXPECT_EQ(5u, cmd.frameType);
    EXPECT_EQ(2u, cmd.codecId);
    EXPECT_EQ(0u, cmd.avcPacketType);
    // An empty payload has no header byte to read and is accepted without an error.
    ZVRtmp::VideoData empty(6, 0, false, 1, ZVByteRange());
    EXPECT_EQ(0u, empty.body.length);

    // The sound format is the high half of the first byte: 0xAF gives 10, AAC, while 0xC0 below
    // gives 12, which is refused.
    ZVRtmp::AudioData a(4, 0, false, 1, ZVByteRange(std::string("\xAF\x01\x21", 3)));
    EXPECT_EQ(10u, a.format);
    EXPECT_EQ("AUDIO_DATA: format AAC size 3 <data not shown>", a.dump());
    EXPECT_EQ("unknown sound format type",
              errorOf([] { ZVRtmp::AudioData(4, 0, false, 1, ZVByteRange(std::string("\xC0", 1))); }));
}

TEST(ZVRtmpUtilTest, NotifyAndInvokeBodies)
{
    ZVAmf0::DataList values;
    values.push_back(boost::make_shared<ZVAmf0::String>("onMetaData"));
    values.push_back(boost::make_shared<ZVAmf0::Number>(1.0));
    // The expected body is simply each value's own encoding, one after the other.
    const std::string enc = bytes(*values[0]->emit()) + bytes(*values[1]->emit());

    ZVRtmp::Notify fromValues(5, 0, false, 1, values);
    // This constructor is given no length and works it out from the values.
    EXPECT_EQ(enc.size(), fromValues.length);
    EXPECT_EQ(enc, bytes(*fromValues.emitBody()));
    EXPECT_EQ(enc.size(), ZVRtmpUtil_length(values));

    // A string marker, the length 1, "x" and a null marker: 1 + 2 + 1 + 1 = 5 bytes.
    const std::string raw = std::string("\x02\x00\x01" "x" "\x05", 5);
    ZVRtmp::Notify fromBytes(5, 0, false, 1, ZVByteRange(raw));
    fromBytes.parse();
    ASSERT_EQ(2u, fromBytes.values.size());
    EXPECT_EQ(raw, bytes(*fromBytes.emitBody()));
    EXPECT_EQ("NOTIFY:\nSTRING: x\nNULL:\nEnd NOTIFY", fromBytes.dump());

    ZVRtmp::Invoke inv(3, 0, false, ZVRtmpUtil_length(values), 0, values);
    EXPECT_EQ(enc, bytes(*inv.emitBody()));
    // A null entry in the list makes encoding fail with an exception instead of being skipped.
    values.push_back(ZVAmf0::DataPtr());
    ZVRtmp::Invoke bad(3, 0, false, 0, 0, values);
    EXPECT_THROW(bad.emitBody(), ZVResultException);
    EXPECT_THROW(ZVRtmp::Ping(0, false, 2, std::vector<uint32_t>(1, 6)).emitBody(), ZVResultException);
}

TEST(ZVRtmpUtilTest, FlexMessages)
{
    ZVRtmp::FlexMessage m(3, 0, false, 0, 1);
    // One leading byte comes before the AMF0 data: the string "play" (1 + 2 + 4 bytes), then a
    // number (1 + 8 bytes), 17 in all.
    m.body.put(std::string("\x00\x02\x00\x04" "play" "\x00\x00\x00\x00\x00\x00\x00\x00\x00", 17));
    EXPECT_TRUE(m.parse());
    EXPECT_EQ("play", m.action);
    ASSERT_EQ(1u, m.arguments.size());
    EXPECT_EQ(ZVAmf0::NUMBER_MARKER, m.arguments[0]->type());
    EXPECT_EQ("Flex message, action play", m.dump());
    // Clearing drops the action, the arguments and the raw bytes, so the same object can take the
    // next message.
    m.clearBuf();
    EXPECT_TRUE(m.action.empty());
    EXPECT_TRUE(m.arguments.empty());
    EXPECT_EQ(0u, m.body.length);

    // After the leading byte comes an AMF null where the action string belongs, so parsing fails,
    // with or without a further value.
    m.body.put(std::string("\x00\x05", 2));
    EXPECT_FALSE(m.parse());
    m.clearBuf();
    m.body.put(std::string("\x00\x05\x05", 3));
    EXPECT_FALSE(m.parse());
    EXPECT_EQ(0u, m.emitBody()->length);
}

}  // namespace ZV_UNIT_ID

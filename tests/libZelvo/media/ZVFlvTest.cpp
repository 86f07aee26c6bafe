/*
 * Checks how FLV tags, script data and numeric codes are read. The tests build tags with tagBytes,
 * put them into a ZVBufChain whole or in pieces, and read them back through parseTag, which takes
 * BAD as a test failure; the test of refused tags calls the parser directly instead. The state of
 * the chain matters as much as the tag, since an incomplete or refused tag has to leave its bytes
 * there.
 */
#include "ZVFlv.h"

#include <string>

#include <gtest/gtest.h>

#include "ZVResultException.h"

namespace ZV_UNIT_ID {

namespace {

// One tag as it stands in a file, previous tag size first.
std::string tagBytes(unsigned char type, const std::string& data, const std::string& ts = std::string("\x00\x00\x00\x00", 4),
                     const std::string& prevSize = std::string(4, '\0'))
{
    // In front of the data stand 15 bytes: 4 of previous tag size, 1 of type, 3 of data size, 4 of
    // timestamp and 3 of stream id.
    std::string t = prevSize;
    t += static_cast<char>(type);
    t += static_cast<char>((data.size() >> 16) & 0xFF);
    t += static_cast<char>((data.size() >> 8) & 0xFF);
    t += static_cast<char>(data.size() & 0xFF);
    t += ts;
    t += std::string("\x00\x00\x00", 3);
    return t + data;
}

// The tag parse reads, empty while it wants more; a BAD fails the test.
boost::shared_ptr<ZVFlv::Tag> parseTag(ZVBufChain& chain)
{
    boost::shared_ptr<ZVFlv::Tag> tag;
    ZVParseReason why = ZV_PARSE_REASON_NONE;
    const ZVParseResult r = ZVFlv::Tag::parse(chain, &tag, &why);
    // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which a function
    // returning a tag cannot do.
    EXPECT_NE(ZV_PARSE_BAD, r) << ZVParseReason_name(why);
    EXPECT_EQ(r == ZV_PARSE_DONE, tag != nullptr);
    return tag;
}

} // namespace

TEST(ZVFlvTest, ReadsTagsOnlyWhenComplete)
{
    ZVBufChain chain;
    const std::string empty = tagBytes(9, "");
    // An empty tag is 15 bytes long, so 14 leave it one short.
    chain.put(ZVByteRange(empty.substr(0, 14)));
    EXPECT_FALSE(parseTag(chain));
    chain.put(ZVByteRange(empty.substr(14)));
    boost::shared_ptr<ZVFlv::Tag> tag = parseTag(chain);
    ASSERT_TRUE(tag);
    EXPECT_EQ(ZVFlv::Tag::VIDEO, tag->type());
    EXPECT_EQ(0u, tag->dataSize);
    EXPECT_EQ(15u, chain.consumed());

    // one byte short, then complete; the previous tag size is never checked
    const std::string audio = tagBytes(8, "\xAF\x01xyz", std::string("\x12\x34\x56\x01", 4), "\xde\xad\xbe\xef");
    // This resets consumed too; the 15 bytes of the first tag would otherwise spoil the check for
    // 0 below.
    chain.clear();
    chain.put(ZVByteRange(audio.substr(0, audio.size() - 1)));
    EXPECT_FALSE(parseTag(chain));
    EXPECT_EQ(0u, chain.consumed());
    chain.put(ZVByteRange(audio.substr(audio.size() - 1)));
    tag = parseTag(chain);
    ASSERT_TRUE(tag);
    EXPECT_EQ(ZVFlv::Tag::AUDIO, tag->type());
    // The low 24 bits come first and the top byte last: 12 34 56 01 gives 0x01123456.
    EXPECT_EQ(0x01123456u, tag->timestamp);
    EXPECT_EQ("\xAF\x01xyz", static_cast<ZVFlv::AudioTag&>(*tag).data.str());
    EXPECT_EQ(0u, chain.size());
}

// Refused tags: BAD with the reason, nothing thrown and nothing consumed.
TEST(ZVFlvTest, BadTagsAreRefusedAndConsumeNothing)
{
    struct Case {
        const char* name;
        std::string bytes;
        ZVParseReason why;
    };
    // 0x29 is type 9 with the filter bit 0x20 set. The last case announces a string of 0x0A
    // characters and holds only two, hence TRUNCATED instead of UNSUPPORTED.
    const Case cases[] = {
        {"filtered tag", tagBytes(0x29, "abc"), ZV_PARSE_REASON_UNSUPPORTED},
        {"unknown type", tagBytes(7, ""), ZV_PARSE_REASON_UNSUPPORTED},
        {"script data that ends inside a value", tagBytes(18, std::string("\x02\x00\x0AonMetaData\x04", 14)),
         ZV_PARSE_REASON_UNSUPPORTED},
        {"script string past the data", tagBytes(18, std::string("\x02\x00\x0Aon", 5)), ZV_PARSE_REASON_TRUNCATED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZVBufChain chain;
        chain.put(ZVByteRange(c.bytes));
        boost::shared_ptr<ZVFlv::Tag> tag;
        ZVParseReason why = ZV_PARSE_REASON_NONE;
        EXPECT_EQ(ZV_PARSE_BAD, ZVFlv::Tag::parse(chain, &tag, &why));
        EXPECT_EQ(c.why, why);
        EXPECT_FALSE(tag);
        EXPECT_EQ(c.bytes.size(), chain.size());
    }
}

TEST(ZVFlvTest, ScriptDataDecodesIntoValues)
{
    // A string of 10 characters, then an ECMA array: marker 08, count 1, key "w", number marker 00
    // with the double 40 59 00.. (100), and the end mark 00 00 09.
    const std::string data = std::string("\x02\x00\x0AonMetaData", 13) +
                             std::string("\x08\x00\x00\x00\x01\x00\x01w\x00\x40\x59\x00\x00\x00\x00\x00\x00\x00\x00\x09", 20);
    ZVBufChain chain;
    chain.put(ZVByteRange(tagBytes(18, data)));
    boost::shared_ptr<ZVFlv::Tag> tag = parseTag(chain);
    ASSERT_TRUE(tag);
    const ZVFlv::ScriptDataTag& s = static_cast<ZVFlv::ScriptDataTag&>(*tag);
    ASSERT_EQ(2u, s.values.size());
    EXPECT_EQ("STRING: onMetaData", s.values[0]->dump());
    EXPECT_EQ("SCRIPT DATA TAG\nSTRING: onMetaData\nECMA ARRAY:\nKey: w Value: NUMBER: 100\nEnd ECMA ARRAY\n"
              "Enc SCRIPT DATA TAG\n",
              s.dump());
    // values that run out of bytes read as absent ones; the loop still ends
    chain.put(ZVByteRange(tagBytes(18, std::string("\x00\x01\x02", 3))));
    // Marker 00 wants an 8-byte number but only 01 02 is left, so v[0] is empty; those two bytes
    // then read as a boolean and make v[1].
    tag = parseTag(chain);
    ASSERT_TRUE(tag);
    const ZVAmf0::DataList& v = static_cast<ZVFlv::ScriptDataTag&>(*tag).values;
    ASSERT_EQ(2u, v.size());
    EXPECT_FALSE(v[0]);
    EXPECT_TRUE(v[1]);
}

TEST(ZVFlvTest, CodeTables)
{
    EXPECT_EQ(9u, ZVFlv::getDataOffset(ZVByteRange(std::string("FLV\x01\x05\x00\x00\x00\x09", 9))));
    // With only two of the four offset bytes present, the value is built from those two; with none
    // it is 0.
    EXPECT_EQ(0x0102u, ZVFlv::getDataOffset(ZVByteRange(std::string("FLV\x01\x05\x01\x02", 7))));
    EXPECT_EQ(0u, ZVFlv::getDataOffset(ZVByteRange(std::string("FLV"))));
    EXPECT_EQ("UNKNOWN FORMAT", ZVFlv::AudioTag::formatStr(ZVFlv::AudioTag::UNKNOWN_FORMAT));
    EXPECT_EQ("UNEXPECTED", ZVFlv::AudioTag::formatStr(static_cast<ZVFlv::AudioTag::SoundFormat>(12)));
    EXPECT_EQ("AAC", ZVFlv::AudioTag::formatStr(ZVFlv::AudioTag::mapFormat(10)));
    EXPECT_EQ("UNKNOWN_CODEC", ZVFlv::VideoTag::codecStr(static_cast<ZVFlv::VideoTag::CodecID>(0)));
    // An unknown codec id maps to a value of its own, while unknown frame types and sound formats
    // throw.
    EXPECT_EQ(ZVFlv::VideoTag::UNKNOWN_CODEC, ZVFlv::VideoTag::mapCodecID(8));
    EXPECT_EQ(ZVFlv::VideoTag::AVC, ZVFlv::VideoTag::mapCodecID(7));
    // 0 and 6 lie just outside the valid frame types 1 to 5.
    EXPECT_THROW(ZVFlv::VideoTag::mapFrameType(0), ZVResultException);
    EXPECT_THROW(ZVFlv::VideoTag::mapFrameType(6), ZVResultException);
    EXPECT_EQ("COMMAND", ZVFlv::VideoTag::frameTypeStr(ZVFlv::VideoTag::mapFrameType(5)));
    EXPECT_EQ("UNKNOWN_FRAME_TYPE", ZVFlv::VideoTag::frameTypeStr(static_cast<ZVFlv::VideoTag::FrameType>(9)));
    EXPECT_THROW(ZVFlv::AudioTag::mapFormat(12), ZVResultException);
    EXPECT_THROW(ZVFlv::AudioTag::mapFormat(13), ZVResultException);
    EXPECT_THROW(ZVFlv::AudioTag::mapFormat(16), ZVResultException);
    EXPECT_EQ(ZVFlv::AudioTag::DEVICE_SPECIFIC, ZVFlv::AudioTag::mapFormat(15));
}

}  // namespace ZV_UNIT_ID

/*
 * Builds live pieces byte by byte and checks how they are parsed. A piece is a fixed header
 * followed by sections, and a section of the RTMP kind holds a frame with a small header of its
 * own. The helpers nest the same way, frame inside section after pieceHeader, so a test can damage
 * a single layer. Parsed pieces, chunks and frames point into the caller's string, which therefore
 * has to outlive them. Truncated input is reported by a ZVResultException.
 */
#include "ZVLivePiece.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "ZVResultException.h"

namespace ZV_UNIT_ID {

namespace {

// Writes the lowest `bytes` bytes of v, most significant first; higher bits are dropped.
// be(0x0102, 2) gives 01 02.
std::string be(uint64_t v, int bytes)
{
    std::string s;
    for (int i = bytes - 1; i >= 0; --i)
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

// The header takes 1 + 8 + 8 + 4 + 4 = 25 bytes, the 25 that the tests add to sizes and offsets.
// The size is passed in as is, so a test can make it disagree with the real length.
std::string pieceHeader(uint64_t offset, uint64_t continuation, uint32_t size, uint32_t flags, uint8_t version = 1)
{
    return std::string(1, static_cast<char>(version)) + be(offset, 8) + be(continuation, 8) + be(size, 4) +
           be(flags, 4);
}

// A section header is 6 bytes, a 2-byte kind and a 4-byte length, and the length counts the data
// alone.
std::string section(uint16_t kind, const std::string& data)
{
    return be(kind, 2) + be(data.size(), 4) + data;
}

// The frame header is 10 bytes. Its first byte packs two values: the top two bits are the header
// kind and the low six the chunk stream id.
std::string frame(uint8_t first, uint32_t ts, uint8_t type, uint32_t msid, const std::string& payload)
{
    return std::string(1, static_cast<char>(first)) + be(ts, 4) + std::string(1, static_cast<char>(type)) +
           be(msid, 4) + payload;
}

// Returns the exception's message, or an empty string if parsing went through. Both the
// constructor and chunks() run inside the try, because the sections are only reached through
// chunks().
std::string thrownText(const std::string& bytes)
{
    try {
        ZVLivePiece piece{ZVByteRange(bytes)};
        piece.chunks();
    } catch (const ZVResultException& e) {
        EXPECT_EQ(ZV_FAILURE, e.result);
        return e.message;
    }
    return "";
}

} // namespace

TEST(ZVLivePieceTest, HeaderFieldsAndSections)
{
    const std::string f1 = frame(0x06, 0x01020304, 9, 1, "\x17\x01xyz");
    // The middle section has an unknown kind and must be kept as a chunk, not end the walk. 0x45
    // is 01 000101 in binary: header kind 1, chunk stream 5.
    const std::string body = section(1, f1) + section(7, "abcdefgh") + section(1, frame(0x45, 40, 8, 1, ""));
    // The size field covers the header too, hence 25 + body.size(), which is what sizeMatches
    // compares with the full length. Flags 3 sets both the last and the backfilled bit.
    const std::string bytes = pieceHeader(0x0102030405060708ULL, 20, 25 + body.size(), 3) + body;
    ZVLivePiece piece{ZVByteRange(bytes)};
    EXPECT_EQ(1, piece.m_version);
    EXPECT_EQ(0x0102030405060708ULL, piece.m_streamOffset);
    EXPECT_EQ(20u, piece.m_continuation);
    EXPECT_TRUE(piece.isLast());
    EXPECT_TRUE(piece.isBackfilled());
    EXPECT_TRUE(piece.sizeMatches(bytes.size()));
    EXPECT_FALSE(piece.sizeMatches(bytes.size() - 1));

    const std::vector<ZVLiveChunk>& chunks = piece.chunks();
    ASSERT_EQ(3u, chunks.size());
    EXPECT_EQ(ZVLiveChunk::KIND_RTMP_FRAME, chunks[0].m_kind);
    EXPECT_EQ(ZVLiveChunk::KIND_UNKNOWN, chunks[1].m_kind);
    EXPECT_EQ("abcdefgh", chunks[1].m_data.toStr());
    // the sections are views into the caller's bytes
    EXPECT_EQ(bytes.data() + 25 + 6, chunks[0].m_data.data);

    const ZVLiveRtmpFrame key(chunks[0].m_data);
    EXPECT_EQ(0u, key.m_headerKind);
    EXPECT_TRUE(key.isAbsolute());
    EXPECT_EQ(6u, key.m_chunkStreamId);
    EXPECT_EQ(0x01020304u, key.m_timestamp);
    EXPECT_EQ(9u, key.m_messageType);
    EXPECT_EQ("\x17\x01xyz", key.m_payload.toStr());
    EXPECT_TRUE(key.isKeyFrame());

    const ZVLiveRtmpFrame audio(chunks[2].m_data);
    EXPECT_EQ(1u, audio.m_headerKind);
    EXPECT_EQ(5u, audio.m_chunkStreamId);
    EXPECT_EQ(0u, audio.m_payload.length);
    EXPECT_FALSE(audio.isKeyFrame());
}

TEST(ZVLivePieceTest, FrameTypesAndKeyFrames)
{
    // Types 0, 21 and 200 are reported as 255, while 22 is kept. A key frame needs type 9 and a
    // first payload byte such as 0x17: audio starting with 0x1f does not count, nor does an empty
    // video payload.
    const struct {
        uint8_t type;
        std::string payload;
        uint32_t mapped;
        bool key;
    } cases[] = {
        {9, "\x17\x01", 9, true},  {9, "\x27\x01", 9, false}, {9, "", 9, false},
        {8, "\x1f", 8, false},     {21, "", 255, false},      {22, "x", 22, false},
        {0, "", 255, false},       {200, "", 255, false},
    };
    for (const auto& c : cases) {
        // The frame views these bytes: they must outlive it.
        const std::string bytes = frame(0xC3, 0, c.type, 1, c.payload);
        const ZVLiveRtmpFrame f{ZVByteRange(bytes)};
        EXPECT_EQ(c.mapped, f.m_messageType) << int(c.type);
        EXPECT_EQ(c.key, f.isKeyFrame()) << int(c.type);
        // 0xC3 is 11 000011 in binary, so header kind and chunk stream id are both 3.
        EXPECT_EQ(3u, f.m_headerKind);
        EXPECT_EQ(3u, f.m_chunkStreamId);
    }
}

TEST(ZVLivePieceTest, MalformedInputThrows)
{
    // The size field says 0 although the header alone is 25 bytes. Parsing does not compare the
    // two; that is left to sizeMatches, so "header only" passes.
    const std::string head = pieceHeader(0, 0, 0, 0);
    const std::string ok = section(1, frame(0, 0, 9, 1, "\x17"));
    // Nine zero bytes first read as an empty 6-byte section of kind 0; the 3 bytes left are too
    // few for another section header, which gives the message expected there.
    const struct {
        const char* name;
        std::string bytes;
        const char* text;
    } cases[] = {
        {"24 bytes", head.substr(0, 24), "LivePiece missing header"},
        {"header only", head, ""},
        {"9 bytes after a section", head + ok + std::string(9, '\0'), "LiveSection missing header"},
        {"length 100 with 50 bytes", head + be(1, 2) + be(100, 4) + std::string(50, 'x'), "LiveSection missing data"},
        // would wrap to a 0..5-byte section in 32 bits and never advance
        {"length 0xFFFFFFFA", head + be(1, 2) + be(0xFFFFFFFAu, 4) + std::string(10, 'x'), "LiveSection missing data"},
        {"length 0xFFFFFFFF", head + be(1, 2) + be(0xFFFFFFFFu, 4) + std::string(10, 'x'), "LiveSection missing data"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, thrownText(c.bytes)) << c.name;

    try {
        // One byte short of the 10-byte frame header. Without ADD_FAILURE the test would pass
        // silently if nothing were thrown.
        const std::string nine(9, '\0');
        ZVLiveRtmpFrame f{ZVByteRange(nine)};
        ADD_FAILURE() << "a 9-byte frame parsed";
    } catch (const ZVResultException& e) {
        EXPECT_EQ("LiveRtmpFrame missing header", e.message);
    }
}

TEST(ZVLivePieceTest, EmptyBodyAndVersionKept)
{
    // A size of 25 is a piece with no body. Version 2 is stored and parsed like version 1, not
    // refused.
    const std::string bytes = pieceHeader(7, 0, 25, 0, 2);
    ZVLivePiece piece{ZVByteRange(bytes)};
    EXPECT_EQ(2, piece.m_version);
    EXPECT_TRUE(piece.chunks().empty());
    EXPECT_FALSE(piece.isLast());
    EXPECT_FALSE(piece.isBackfilled());
}

}  // namespace ZV_UNIT_ID

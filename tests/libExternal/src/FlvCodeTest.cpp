#include "FlvCode.h"

#include <zlib.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace ZV_UNIT_ID {

namespace {

uint32_t le32(const std::string& s, size_t at)
{
    return static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8 |
           static_cast<unsigned char>(s[at + 2]) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

TEST(FlvCodeTest, IsACompressedMovieWithAWellFormedTagList)
{
    const std::vector<char> swf = GetFlvPlayer();
    ASSERT_GT(swf.size(), 8u);
    const std::string head(swf.begin(), swf.begin() + 8);
    EXPECT_EQ("CWS", head.substr(0, 3));
    EXPECT_GE(head[3], 6);  // compressed movies need version 6 or later
    const uint32_t total = le32(head, 4);

    std::string body(total - 8, '\0');
    uLongf len = static_cast<uLongf>(body.size());
    ASSERT_EQ(Z_OK, uncompress(reinterpret_cast<Bytef*>(&body[0]), &len,
                               reinterpret_cast<const Bytef*>(swf.data() + 8), swf.size() - 8));
    ASSERT_EQ(body.size(), len);  // the header's length is the inflated length

    // Frame size: nbits in the top 5 bits, four fields, padded to a byte.
    const unsigned int nbits = static_cast<unsigned char>(body[0]) >> 3;
    size_t at = (5 + 4 * nbits + 7) / 8 + 4;  // then frame rate and frame count
    ASSERT_LT(at, body.size());
    EXPECT_GT(static_cast<unsigned char>(body[at - 4 + 1]), 0);  // a frame rate
    bool sawEnd = false, sawFrame = false;
    while (at + 2 <= body.size()) {
        const unsigned int code = (static_cast<unsigned char>(body[at]) |
                                   static_cast<unsigned char>(body[at + 1]) << 8);
        uint32_t tagLen = code & 0x3F;
        at += 2;
        if (tagLen == 0x3F) {
            ASSERT_LE(at + 4, body.size());
            tagLen = le32(body, at);
            at += 4;
        }
        ASSERT_LE(at + tagLen, body.size());
        at += tagLen;
        if ((code >> 6) == 1)
            sawFrame = true;
        if ((code >> 6) == 0) {
            sawEnd = true;
            break;
        }
    }
    EXPECT_TRUE(sawFrame);
    EXPECT_TRUE(sawEnd);
    EXPECT_EQ(body.size(), at);  // nothing after the End tag
}

TEST(FlvCodeTest, EachCallGivesAnIndependentCopy)
{
    std::vector<char> a = GetFlvPlayer();
    const std::vector<char> b = GetFlvPlayer();
    EXPECT_EQ(a, b);
    a[0] = 'X';
    EXPECT_EQ('C', GetFlvPlayer()[0]);
}

}  // namespace

}  // namespace ZV_UNIT_ID

/*
 * Checks the pure text and byte handling behind the HTTP streams by calling static functions
 * directly, with no server or socket. Each test walks a table of inputs and expected results and
 * names the current row with SCOPED_TRACE, so a failure tells which input caused it. The FLV test
 * builds small files in memory from flvTag() and asks which leading tags a reader needs when
 * playback starts at a later byte.
 */
#include "ZVHttpStreamOut.h"
#include "ZVFlvHttpStreamOut.h"

#include <gtest/gtest.h>

#include "ZVResultException.h"

namespace ZV_UNIT_ID {

TEST(ZVHttpStreamOutTest, ParsesTheFirstByteRange)
{
    struct Case {
        const char* value;
        bool ok;
        uint64_t first;
        // -1 stands for a range without a counted end, so it is also what a suffix range carries.
        int64_t last;
        bool suffix;
        uint64_t suffixLength;
    };
    // The limits differ by side: first is unsigned and stops at UINT64_MAX, so 2^64 becomes 2^64 -
    // 1, while last is signed, so 2^63 no longer fits and turns into -1. Of several ranges only
    // the first counts, and an end before its start, as in 9-5, is refused.
    const Case cases[] = {
        {"bytes=100-", true, 100, -1, false, 0},
        {"bytes=0-99", true, 0, 99, false, 0},
        {"bytes=5-5", true, 5, 5, false, 0},
        {"bytes=0-99,200-299", true, 0, 99, false, 0},
        {"x; bytes=7-8 trailing", true, 7, 8, false, 0},
        {"bytes=18446744073709551615-", true, UINT64_MAX, -1, false, 0},
        {"bytes=0-9223372036854775807", true, 0, INT64_MAX, false, 0},
        // Too large to count: past any file, or to its end.
        {"bytes=0-9223372036854775808", true, 0, -1, false, 0},
        {"bytes=18446744073709551616-", true, UINT64_MAX, -1, false, 0},
        {"bytes=-500", true, 0, -1, true, 500},
        {"bytes=-0", true, 0, -1, true, 0},
        {"bytes=-99999999999999999999", true, 0, -1, true, UINT64_MAX},
        {"bytes=9-5", false, 0, 0, false, 0},
        {"items=0-1", false, 0, 0, false, 0},
        {"bytes=", false, 0, 0, false, 0},
        {"bytes=-", false, 0, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        if (!c.ok) {
            // A refused row ends here, so the numbers in its other columns are never compared.
            EXPECT_THROW(ZVHttpStreamOut::parseRange(c.value), ZVResultException);
            continue;
        }
        const ZVHttpStreamOut::Range r = ZVHttpStreamOut::parseRange(c.value);
        EXPECT_EQ(c.first, r.first);
        EXPECT_EQ(c.last, r.last);
        EXPECT_EQ(c.suffix, r.suffix);
        EXPECT_EQ(c.suffixLength, r.suffixLength);
    }
}

TEST(ZVHttpStreamOutTest, ContentTypesArePlayableMediaOnly)
{
    // The whole string has to match. A trailing space, a parameter, a capital letter or a missing
    // subtype all fall back to application/octet-stream. A value with CR LF in it would otherwise
    // end the header line early and start another one.
    const std::pair<const char*, const char*> cases[] = {
        {"video/mp4", "video/mp4"},
        {"video/x-flv", "video/x-flv"},
        {"audio/mpeg", "audio/mpeg"},
        {"image/jpeg", "image/jpeg"},
        {"", "application/octet-stream"},
        {"text/html", "application/octet-stream"},
        {"application/javascript", "application/octet-stream"},
        {"image/svg+xml", "application/octet-stream"},
        {"image/SVG+XML", "application/octet-stream"},
        {"video/", "application/octet-stream"},
        {"video/mp4\r\nX: y", "application/octet-stream"},
        {"video/mp4 ", "application/octet-stream"},
        {"Video/mp4", "application/octet-stream"},
        {"video/mp4;codecs=avc1", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(c.second, ZVHttpStreamOut::safeContentType(c.first));
    }
}

}  // namespace ZV_UNIT_ID

namespace ZV_UNIT_ID {

namespace {

// One FLV tag with its previous tag size: type, data.
std::string flvTag(int type, const std::string& data)
{
    std::string t;
    t += static_cast<char>(type);
    // The size is stored big-endian in three bytes and counts the data alone. The closing four
    // bytes count the 11-byte tag header as well: 13 bytes of data give 24 there, and 28 bytes for
    // the whole string.
    const uint32_t n = static_cast<uint32_t>(data.size());
    t += static_cast<char>(n >> 16);
    t += static_cast<char>(n >> 8);
    t += static_cast<char>(n);
    t += std::string(7, '\0');  // timestamp, its extension, stream id
    t += data;
    const uint32_t all = n + 11;
    t += static_cast<char>(all >> 24);
    t += static_cast<char>(all >> 16);
    t += static_cast<char>(all >> 8);
    t += static_cast<char>(all);
    return t;
}

}  // namespace

TEST(ZVHttpStreamOutTest, FlvPrefixHoldsScriptDataAndSequenceHeaders)
{
    // The explicit lengths matter, because a plain literal would end at its first zero byte. These
    // 13 bytes are the 9-byte FLV header and the zero size before the first tag.
    const std::string header("FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00", 13);
    const std::string script = flvTag(18, std::string("\x02\x00\x0AonMetaData", 13));
    const std::string avc = flvTag(9, std::string("\x17\x00\x00\x00\x00\x01\x64", 7));
    const std::string aac = flvTag(8, std::string("\xAF\x00\x12\x10", 4));
    const std::string key = flvTag(9, std::string("\x17\x01\x00\x00\x00kkkk", 9));
    const std::string sound = flvTag(8, std::string("\xAF\x01sss", 5));
    const std::string inter = flvTag(9, std::string("\x27\x01\x00\x00\x00ii", 7));
    const std::string h264 = header + script + avc + aac + key + sound + inter + key;
    // The file has 172 bytes and its last key frame 24, so this is 148, the exact start of a tag.
    const uint64_t second = h264.size() - key.size();  // the second key frame
    const std::string flv1 = header + script + flvTag(9, "\x12pppp") + flvTag(9, "\x22qq") + flvTag(9, "\x12pppp");
    // Script, AVC and AAC tags follow the 13 header bytes directly: 28 + 22 + 19 = 69 bytes.
    const std::string configs = h264.substr(13, script.size() + avc.size() + aac.size());

    struct Case {
        const char* name;
        std::string start;  // the file's first bytes read so far
        uint64_t pos, length;
        bool decided;
        std::string tags;
        char flags;
    };
    // Undecided rows stop inside the header or a configuration tag, so more bytes could still
    // change the answer. Where no configuration is found the answer is decided but empty: even the
    // script tag is left out, and the flags are 0x01 although the header of flv1 says 0x05.
    const Case cases[] = {
        {"H.264 and AAC", h264, second, h264.size(), true, configs, 0x05},
        {"read up to the first frame is enough", h264.substr(0, 13 + configs.size() + 11 + 2), second, h264.size(),
         true, configs, 0x05},
        {"the configurations not all read yet", h264.substr(0, 13 + script.size() + 5), second, h264.size(), false,
         "", 0x01},
        {"the header not read yet", h264.substr(0, 5), second, h264.size(), false, "", 0x01},
        {"a position inside the configurations", h264, 13 + script.size() + avc.size(), h264.size(), true,
         script + avc, 0x05},
        {"a codec without configuration", flv1, flv1.size() - 20, flv1.size(), true, "", 0x01},
        {"not an FLV file", std::string(4000, 'x'), 3000, 5000, true, "", 0x01},
        {"a tag that runs past the file", header + script.substr(0, 20), 30, 33, true, "", 0x01},
        {"a file shorter than its header", "FL", 2, 2, true, "", 0x01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ZVFlvHttpStreamOut::Prefix p = ZVFlvHttpStreamOut::findPrefix(c.start, c.pos, c.length);
        EXPECT_EQ(c.decided, p.decided);
        // Tags and flags mean something only once decided is set, so they are not compared before
        // that.
        if (!c.decided)
            continue;
        EXPECT_TRUE(c.tags == p.tags) << p.tags.size() << " bytes";
        EXPECT_EQ(c.flags, p.flags);
    }
    // Audio alone: the flags say so.
    const std::string audioOnly = std::string("FLV\x01\x04\x00\x00\x00\x09\x00\x00\x00\x00", 13) + aac + sound + sound;
    // In the FLV flags 0x04 marks audio and 0x01 video, so a file without video must not get the
    // 0x01 of the fallback.
    const ZVFlvHttpStreamOut::Prefix a = ZVFlvHttpStreamOut::findPrefix(audioOnly, audioOnly.size() - sound.size(),
                                                                         audioOnly.size());
    EXPECT_TRUE(a.decided);
    EXPECT_EQ(aac, a.tags);
    EXPECT_EQ(0x04, a.flags);
}

}  // namespace ZV_UNIT_ID

/*
 * Checks two static helpers of the HTTP stream output against tables of inputs: the parser of a
 * Range header value and the filter that decides which content type is sent. Neither needs a
 * server or a stream, and SCOPED_TRACE names the input of a failing row.
 */
#include "ZVHttpStreamOut.h"

#include <gtest/gtest.h>

#include "ZVResultException.h"

namespace ZV_UNIT_ID {

TEST(ZVHttpStreamOutTest, ParsesTheFirstByteRange)
{
    struct Case {
        const char* value;
        bool ok;
        uint64_t first;
        int64_t last;
        bool suffix;
        uint64_t suffixLength;
    };
    // A last of -1 means an open end, and last is the number as written, so "bytes=0-99" gives 99.
    // Of several ranges the first counts: "bytes=0-99,200-299" gives 0 to 99. A first or suffix
    // length that overflows is held at UINT64_MAX, while a last above INT64_MAX becomes -1.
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
        // Rows that must throw leave their other fields unread.
        if (!c.ok) {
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
    // A type passes unchanged or is replaced as a whole, never trimmed or repaired: a trailing
    // space, a capital letter or a parameter after "video/mp4" each give the default.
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

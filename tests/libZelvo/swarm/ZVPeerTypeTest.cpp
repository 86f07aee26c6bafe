/*
 * Checks that each sampled peer kind's short name matches its enumerator, and that out-of-range
 * values get a fixed fallback.
 */
#include <gtest/gtest.h>

#include "ZVPeerType.h"

namespace ZV_UNIT_ID {

TEST(ZVPeerTypeTest, ShortNamesAndUnknownBeyondTheLastKind)
{
    EXPECT_STREQ("none", ZVPeerType_shortName(ZVPeerType::none));
    EXPECT_STREQ("udpIndependent", ZVPeerType_shortName(ZVPeerType::udpIndependent));
    EXPECT_STREQ("peerHttpLive", ZVPeerType_shortName(ZVPeerType::peerHttpLive));
    // 12 is just past the last kind, 11.
    EXPECT_STREQ("unknown", ZVPeerType_shortName((ZVPeerType)12));
    EXPECT_STREQ("unknown", ZVPeerType_shortName((ZVPeerType)0xFFFFFFFFu));
}

}  // namespace ZV_UNIT_ID

/*
 * Checks the 20-byte torrent hash: its 40-digit and 64-digit hex text, parsing back from either,
 * its ordering, and its part in the key that unwraps a stream key. The text and key tests start
 * from counting(), whose bytes 0 to 19 all differ, so a dropped or swapped byte shows up in the
 * result.
 */
#include "ZVTorrentHash.h"

#include <set>

#include <gtest/gtest.h>

#include "ZVPackageTestSupport.h"
#include "ZVResultException.h"

namespace ZV_UNIT_ID {

namespace {

ZVTorrentHash counting()
{
    unsigned char b[20];
    for (int i = 0; i < 20; ++i)
        b[i] = static_cast<unsigned char>(i);
    return ZVTorrentHash(b);
}

}  // namespace

TEST(ZVTorrentHashTest, TextForms)
{
    const ZVTorrentHash h = counting();
    EXPECT_EQ("000102030405060708090A0B0C0D0E0F10111213", h.shortHex());
    EXPECT_EQ(std::string(24, '0') + "000102030405060708090A0B0C0D0E0F10111213", h.longHex());

    ZVTorrentHash back;
    EXPECT_EQ(1u, back.fromHex(h.shortHex()));
    EXPECT_EQ(h, back);
    ZVTorrentHash fromLong;
    EXPECT_EQ(1u, fromLong.fromHex(h.longHex()));
    EXPECT_EQ(h, fromLong);
    ZVTorrentHash lower;
    EXPECT_EQ(1u, lower.fromHex("000102030405060708090a0b0c0d0e0f10111213"));
    EXPECT_EQ(h, lower);
    // The 24-character prefix of the long form is not looked at.
    ZVTorrentHash anyPrefix;
    EXPECT_EQ(1u, anyPrefix.fromHex(std::string(24, 'x') + h.shortHex()));
    EXPECT_EQ(h, anyPrefix);
}

TEST(ZVTorrentHashTest, RefusedTextLeavesTheHashUnchanged)
{
    const std::string good = counting().shortHex();
    // The fourth and the last text have an accepted length, 40 and 64 characters, so it is their
    // digits that must get them refused. The others fail on length alone.
    const std::string bad[] = {good.substr(0, 39), good + "0", std::string(63, '0'), "G" + good.substr(1), "",
                               std::string(24, '0') + "zz" + good.substr(2)};
    for (const std::string& text : bad) {
        SCOPED_TRACE(text);
        ZVTorrentHash h = counting();
        EXPECT_EQ(0u, h.fromHex(text));
        EXPECT_EQ(counting(), h);
    }
}

TEST(ZVTorrentHashTest, OrdersByUnsignedBytes)
{
    // Only the first byte is set, the other 19 are zero. Compared as signed bytes 0x80 would be
    // -128 and sort before 0x7F, so this pair tells the two orders apart.
    unsigned char a[20] = {0x7F};
    unsigned char b[20] = {0x80};
    const ZVTorrentHash ha(a), hb(b);
    EXPECT_TRUE(ha < hb);
    EXPECT_FALSE(hb < ha);
    std::set<ZVTorrentHash> s{hb, ha, ha};
    EXPECT_EQ(2u, s.size());
    EXPECT_EQ(ha, *s.begin());
}

TEST(ZVTorrentHashTest, DecryptsStreamKeysScrambledByOpenssl)
{
    const ZVTorrentHash h = counting();
    // 20 hash bytes, 11 letters and one zero byte make up the 32 bytes that an AES-256 key needs.
    const std::string keyHex = zvtest::toHex(std::string(reinterpret_cast<const char*>(h.data()), 20)) +
                               zvtest::toHex("ZelvoStream") + "00";
    const std::string plain = zvtest::toHex(zvtest::pseudoRandom(32, 9));   // 64 hex digits
    zvtest::ScratchDir dir;
    zvtest::writeFile(dir / "p", plain);
    int status = 0;
    zvtest::run("openssl enc -aes-256-cbc -K " + keyHex + " -iv 00000000000000000000000000000000 -in " +
                    (dir / "p").string() + " -out " + (dir / "c").string(),
                &status);
    ASSERT_EQ(0, status);
    const std::string c = zvtest::readFile(dir / "c");
    EXPECT_EQ(plain, ZVUtil_decryptSKey(std::vector<char>(c.begin(), c.end()), h));

    // Wrong hash, cut text, empty text: an exception, never garbage.
    unsigned char other[20] = {1};
    EXPECT_THROW(ZVUtil_decryptSKey(std::vector<char>(c.begin(), c.end()), ZVTorrentHash(other)), ZVResultException);
    // The 64 plain bytes plus a full block of padding encrypt to 80 bytes. Cutting 3 leaves 77,
    // which is not a multiple of the 16-byte block.
    EXPECT_THROW(ZVUtil_decryptSKey(std::vector<char>(c.begin(), c.end() - 3), h), ZVResultException);
    EXPECT_THROW(ZVUtil_decryptSKey(std::vector<char>(), h), ZVResultException);
}

}  // namespace ZV_UNIT_ID

// The attribute blob: each version read from fixtures written byte by byte,
// the exact-length rule, the older 5440-byte form, what a written record
// looks like byte for byte, and the mends: records naming no list refused,
// texts bounded and cut between characters, progress clamped.

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZVAppTestSupport.h"
#include "ZVAttributeBlobFixtures.h"
#include "ZVTransferAttributes.h"

namespace ZV_UNIT_ID {

using zvtest::ZVBlobRecord;
using zvtest::ZVBlobWriter;

// The count comes from the vector, so header and body agree; tests of a false length have to alter
// the result or use the writer directly.
std::string blobOf(uint32_t version, const std::vector<ZVBlobRecord>& records, bool older5 = false)
{
    ZVBlobWriter w(version, static_cast<uint32_t>(records.size()));
    for (const ZVBlobRecord& r : records)
        zvtest::appendRecord(w, version, r, older5);
    return w.bytes;
}

// Both records set the channel address, keep and queued, but only the second has the channel's
// direction 2, so the first shows that the reader drops them. The \xe9 is a one-byte é, as the
// versions before 5 store it.
std::vector<ZVBlobRecord> twoRecords()
{
    return {
        {1, 1, 0, 1000, 1000.5, "Andr\xe9 <a@b.c>", "/in/box", "http://ch/", true, true, true, 3},
        {2, 2, 20, 400, 2000.25, "chan", "/ch/x", "http://ch/", true, true, false, -1},
    };
}

TEST(ZVTransferAttributes, EveryVersionReads)
{
    struct Row {
        uint32_t version;
        bool older5;
        size_t recordSize;
    };
    // The sizes are the sums of the fields appendRecord writes. Version 1 is 32 common bytes +
    // 1024; version 5 is 32 + 4 flag and padding bytes + 4 for the count + 4096 + 1024 + 1 + 260 +
    // 3 + 4 + 4 = 5432, and its older form adds 8.
    for (Row row : {Row{1, false, 1056}, Row{2, false, 1320}, Row{3, false, 1324}, Row{4, false, 2360},
                    Row{5, false, 5432}, Row{5, true, 5440}}) {
        std::vector<ZVBlobRecord> in = twoRecords();
        if (row.version == 5)
            in[0].counterpart = "Andr\xc3\xa9 <a@b.c>"; // UTF-8 from version 5 on
        std::string blob = blobOf(row.version, in, row.older5);
        SCOPED_TRACE(testing::Message() << "version " << row.version << (row.older5 ? " (5440)" : ""));
        // Checks the fixture before the reader: version 3 must give 8 + 2 * 1324 = 2656 bytes. A
        // slip in appendRecord stops the test here instead of looking like a reading error.
        ASSERT_EQ(8 + 2 * row.recordSize, blob.size());
        std::vector<ZVTransferAttributes5_25> out;
        ASSERT_EQ(row.version, ZVReadTransferAttributes(blob, out));
        ASSERT_EQ(2u, out.size());
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(in[i].id, out[i].transferId);
            EXPECT_EQ(in[i].dir, out[i].direction);
            EXPECT_EQ(in[i].up, out[i].uploadProgress);
            EXPECT_EQ(in[i].down, out[i].downloadProgress);
            EXPECT_EQ(in[i].created, out[i].created);
            EXPECT_EQ(in[i].created + 1, out[i].completed);
            // The expected text is UTF-8 for every version, so the reader has to convert the
            // single-byte é of versions 1 to 4 and leave version 5 as it is.
            EXPECT_EQ(i == 0 ? "Andr\xc3\xa9 <a@b.c>" : "chan", std::string(out[i].counterpart));
            // A field its version does not store must come back with a default: an empty path and
            // no downloadedOnce in version 1, and a download count of -1, not 0, before version 3.
            EXPECT_EQ(row.version >= 2 ? in[i].path : "", std::string(out[i].path));
            EXPECT_EQ(row.version >= 2 && in[i].once, out[i].downloadedOnce != 0);
            EXPECT_EQ(row.version >= 3 ? in[i].downloads : -1, out[i].downloadCount);
        }
        // Channel fields count for the channel record only.
        bool channel = row.version >= 4;
        EXPECT_EQ("", std::string(out[0].channelAddress));
        EXPECT_EQ(0, out[0].keep);
        EXPECT_EQ(channel ? "http://ch/" : "", std::string(out[1].channelAddress));
        EXPECT_EQ(channel ? 1 : 0, out[1].keep);
        EXPECT_EQ(channel ? 1u : 0u, out[1].queued);
    }
}

TEST(ZVTransferAttributes, LengthMustMatchTheCount)
{
    std::vector<ZVTransferAttributes5_25> out;
    std::vector<ZVTransferAttributes3> v3;
    std::string three = blobOf(3, twoRecords());
    EXPECT_TRUE(ZVLoadAttributes3(three, v3));
    EXPECT_FALSE(ZVLoadAttributes3(three + "x", v3));
    // The vector still held two records from the load before, so a refused blob has to empty it
    // and not merely leave it alone.
    EXPECT_TRUE(v3.empty());
    // The version is returned even when the records are refused. A caller therefore can't take a
    // nonzero result as proof that anything was read.
    EXPECT_EQ(3u, ZVReadTransferAttributes(three + "x", out));
    EXPECT_TRUE(out.empty());

    // Count 0 is the 8-byte header alone.
    EXPECT_EQ(5u, ZVReadTransferAttributes(blobOf(5, {}), out));
    EXPECT_TRUE(out.empty());
    // 2^29 + 1 records of 5432 bytes are one record's bytes modulo 2^32: a
    // length check that wraps would take this blob.
    ZVBlobWriter huge(5, 0x20000001u);
    // The sum works out because 5432 is 8 * 679: 2^29 records add 679 * 2^32 bytes, which vanish
    // in 32 bits and leave exactly the 5432 zeros appended here.
    EXPECT_EQ(5u, ZVReadTransferAttributes(huge.bytes + std::string(5432, '\0'), out));
    EXPECT_TRUE(out.empty());

    struct Row {
        std::string blob;
        uint32_t version;
    };
    // Versions 0 and 6 lie outside the known range and give 0, as does a blob too short to hold a
    // version. The last row has four bytes, enough to tell version 5 but not to hold a count, so
    // it yields the version and no records. The strings with a stated length need it, since a bare
    // literal would end at its first NUL.
    for (const Row& row : {Row{"", 0}, Row{"\x05\0\0", 0}, Row{std::string("\x06\0\0\0\0\0\0\0", 8), 0},
                           Row{std::string("\0\0\0\0\0\0\0\0", 8), 0}, Row{std::string("\x05\0\0\0", 4), 5}}) {
        EXPECT_EQ(row.version, ZVAttributeVersion(row.blob));
        EXPECT_EQ(row.version, ZVReadTransferAttributes(row.blob, out));
        EXPECT_TRUE(out.empty());
    }
}

// Four records make a wrong step visible, because the error grows by 8 bytes a record: at 5432 a
// step, the second record would start in the first one's tail and the fourth 24 bytes early. Every
// field differs per record, so a repeated or shifted one shows.
TEST(ZVTransferAttributes, OlderFormStepsByItsOwnRecordSize)
{
    std::vector<ZVBlobRecord> in;
    for (uint32_t i = 1; i <= 4; ++i)
        in.push_back({i, 1, 0, 100 * i, 100.0 * i, "c" + std::to_string(i), "/p" + std::to_string(i), "", false,
                      false, false, static_cast<int32_t>(i)});
    std::vector<ZVTransferAttributes5_25> out;
    ASSERT_TRUE(ZVLoadAttributes5_25(blobOf(5, in, true), out));
    ASSERT_EQ(4u, out.size());
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(i + 1, out[i].transferId);
        EXPECT_EQ(100 * (i + 1), out[i].downloadProgress);
        EXPECT_EQ("c" + std::to_string(i + 1), std::string(out[i].counterpart));
        EXPECT_EQ("/p" + std::to_string(i + 1), std::string(out[i].path));
        EXPECT_EQ(static_cast<int32_t>(i + 1), out[i].downloadCount);
    }
}

TEST(ZVTransferAttributes, StoredRecordsAreMadeSafe)
{
    // Direction 4 is just past the lists, and 0xFFFFFFFF would be -1 if taken as signed, so the
    // range check has to hold at both ends. The third record's texts fill their fields with no
    // NUL, and copying them unbounded would run on into the next field.
    std::vector<ZVBlobRecord> in = {
        {1, 4, 0, 0, 1.0, "nobody", "", "", false, false, false, 0},
        {2, 0xFFFFFFFFu, 0, 0, 1.0, "nobody", "", "", false, false, false, 0},
        {3, 1, 5000, 1001, 1.0, std::string(4096, 'x'), std::string(260, 'p'), "", false, false, false, 0},
    };
    std::vector<ZVTransferAttributes5_25> out;
    uint32_t refused = 0;
    ASSERT_EQ(5u, ZVReadTransferAttributes(blobOf(5, in), out, &refused));
    // Refused records are counted and skipped, while the good one after them is still read and the
    // result stays 5. Its progress of 5000 and 1001 is clamped to 1000, and each text gives up its
    // last byte to a NUL: 4096 becomes 4095 and 260 becomes 259.
    EXPECT_EQ(2u, refused);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(3u, out[0].transferId);
    EXPECT_EQ(1000u, out[0].uploadProgress);
    EXPECT_EQ(1000u, out[0].downloadProgress);
    EXPECT_EQ(4095u, std::string(out[0].counterpart).size());
    EXPECT_EQ(259u, std::string(out[0].path).size());
}

// The order of the members matters: app is built from fake.log and pointed at fake, so fake must
// be constructed first and destroyed last.
struct BlobFixture : public ::testing::Test {
    BlobFixture() : app(fake.log) { app.SetFacade(&fake); }
    zvtest::ZVAppCiFake fake;
    zvtest::ZVAppRecorder app;
};

std::string hexdump(const std::string& bytes, size_t from, size_t n)
{
    std::string out;
    char line[8];
    for (size_t i = from; i < from + n && i < bytes.size(); ++i) {
        // Without the cast a byte above 7f could be sign-extended and print as ffffffc3 instead of
        // c3.
        std::snprintf(line, sizeof line, "%02x", static_cast<unsigned char>(bytes[i]));
        out += line;
    }
    return out;
}

TEST_F(BlobFixture, WrittenRecordByteForByte)
{
    ZVTransferState* t = new ZVTransferState(L"J\u00f6rg", L"pkg", L"/d/\u00e9", L"", 250, 750, 3, 100,
                                             ZVTransferState::ZV_CHANNEL, ZVTransferState::ZV_ACTIVE, true, 9, 2);
    // 1.5 and 2.0 are exact in binary, so their stored bytes can be written out by hand.
    t->m_created = 1.5;
    t->m_completed = 2.0;
    t->m_forwarded = true;
    t->m_downloadCount = 7;
    t->m_channelAddress = "http://c/";
    t->m_keep = true;
    t->m_queued = true;
    // The first flag makes AddTransfer save at once, which is why the blob can be looked up on the
    // next line. All fields of the record must be set before this call.
    app.AddTransfer(t, true, false);
    const std::string& blob = fake.localAttributes.at({9, "transferAttributes"});
    ASSERT_EQ(8u + 5432u, blob.size());
    EXPECT_EQ("0500000001000000", hexdump(blob, 0, 8));
    // id 2, direction 2, upload 750, download 250, 1.5, 2.0, once, forwarded,
    // not from a plug-in, padding, 7 downloads, "Jörg".
    EXPECT_EQ("0200000002000000ee020000fa000000000000000000f83f0000000000000040"
              "0101000007000000"
              "4ac3b67267000000",
              hexdump(blob, 8, 48));
    // The offsets follow from the widths: 4136 is 32 + 4 + 4 + 4096, the channel address ends at
    // 5160, keep takes one byte there, and the path's 260 bytes end at 5421. The last 11 bytes are
    // 3 of padding, queued and 4 zeros, which makes 5432.
    EXPECT_EQ("687474703a2f2f632f00", hexdump(blob, 8 + 4136, 10));
    EXPECT_EQ("01" "2f642fc3a900", hexdump(blob, 8 + 5160, 7));
    EXPECT_EQ("000000" "01000000" "00000000", hexdump(blob, 8 + 5421, 11));
    // Everything else is zero.
    std::string rest = blob.substr(8 + 45, 4136 - 45) + blob.substr(8 + 4145, 5160 - 4145) +
                       blob.substr(8 + 5166, 5421 - 5166);
    // Each gap starts where a text ends: 45 is 40 plus the five bytes of "Jörg", 4145 is 4136 plus
    // nine, and 5166 is 5160 plus keep and five. Leftover memory in the tail of a field would fail
    // here.
    EXPECT_EQ(std::string(rest.size(), '\0'), rest);
}

TEST_F(BlobFixture, SaveCutsTextsBetweenCharactersAndReadsBack)
{
    // 259 bytes of either path would end inside an "é": 258 are kept.
    std::wstring path = L"/x";
    for (int i = 0; i < 130; ++i)
        path += L"\u00e9";
    // 2048 two-byte characters are 4096 bytes. With a NUL, 4095 fit, which would split the last é,
    // so 2047 characters or 4094 bytes remain.
    std::wstring counterpart(2048, L'\u00e9');
    ZVTransferState* t = new ZVTransferState(counterpart, L"", path, L"", 0, 0, 0, 100,
                                             ZVTransferState::ZV_SENT, ZVTransferState::ZV_ACTIVE, false, 3, 1);
    t->m_channelAddress = std::string(1500, 'c');
    app.AddTransfer(t, true, false);
    std::vector<ZVTransferAttributes5_25> out;
    ASSERT_EQ(5u, app.ReadTransferAttributes(3, out));
    ASSERT_EQ(1u, out.size());
    std::string p = out[0].path;
    EXPECT_EQ(258u, p.size());
    // 130 wide characters are "/x" and 128 times é, that is 2 + 256 = 258 bytes.
    EXPECT_EQ(path.substr(0, 130), ZVUtf8ToWide(p));
    EXPECT_EQ(counterpart.substr(0, 2047), ZVUtf8ToWide(out[0].counterpart));

    // The channel address is cut to 1023 bytes in the stored form.
    const std::string& blob = fake.localAttributes.at({3, "transferAttributes"});
    // This is a sent record, whose channel address the reader leaves empty, so the cut has to be
    // checked in the raw blob.
    EXPECT_EQ(std::string(1023, 'c') + '\0', blob.substr(8 + 4136, 1024));
}

TEST_F(BlobFixture, SavedAsWholeAndRefusedWrites)
{
    for (uint32_t id = 1; id <= 3; ++id)
        app.AddTransfer(new ZVTransferState(L"", L"", L"", L"", 0, 0, 0, 100, ZVTransferState::ZV_SENT,
                                            ZVTransferState::ZV_ACTIVE, false, 4, id),
                        false, false);
    // The records were added without saving, so this one call must write all three into a single
    // blob for torrent 4.
    EXPECT_TRUE(app.SaveAttributes5(4));
    std::vector<ZVTransferAttributes5_25> out;
    ASSERT_TRUE(app.LoadAttributes5_25(4, out));
    ASSERT_EQ(3u, out.size());
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(i + 1, out[i].transferId);
    EXPECT_EQ(5u, app.GetAttributeVersion(4));
    // A torrent with no stored attributes has version 0, the same answer as for an unreadable
    // blob.
    EXPECT_EQ(0u, app.GetAttributeVersion(5));
    fake.refuseLocal = true;
    EXPECT_FALSE(app.SaveAttributes5(4));

    fake.log.clear();
    fake.refuseLocal = false;
    app.SaveAllAttributes();
    // The state is saved last, after the attributes it should include. RestTorrents is written
    // even though this test made no such record.
    EXPECT_EQ("saveState()", fake.log.back());
    EXPECT_EQ(1u, fake.globalAttributes.count("RestTorrents"));
}

TEST_F(BlobFixture, RestTorrentsStoredForm)
{
    ZVTorrentHash a, b;
    ASSERT_TRUE(b.fromHex("FF00000000000000000000000000000000000002"));
    ASSERT_TRUE(a.fromHex("0A00000000000000000000000000000000000001"));
    // Asking by hash creates the record when there is none, and the second call finds the same
    // one. The record for b is made first, yet a comes first in the stored form, so the order is
    // that of the hashes and not of creation.
    app.GetRestTorrentData(b)->second.zoneNeedsAuth = true;
    app.GetRestTorrentData(b)->second.zoneAuthUrl = "http://z/?a<b";
    app.GetRestTorrentData(a)->second.blacklisted = true;
    app.GetRestTorrentData(a)->second.mustRunP2P = true;
    // Each record ends with a NUL, added as a char because one inside a literal would end the
    // string there. The address is stored as it is, with its < unescaped.
    std::string expected = std::string("<rt><hash>0A00000000000000000000000000000000000001</hash><b>1</b><e>0</e>"
                                       "<e2>0</e2><fc>0</fc><zik>0</zik><zna>0</zna><mrp>1</mrp><zau></zau></rt>") +
                           '\0' +
                           "<rt><hash>FF00000000000000000000000000000000000002</hash><b>0</b><e>0</e><e2>0</e2>"
                           "<fc>0</fc><zik>0</zik><zna>1</zna><mrp>0</mrp><zau>http://z/?a<b</zau></rt>" +
                           '\0';
    EXPECT_EQ(expected, app.RestTorrentsStoredForm());
    app.SaveRestTorrents();
    EXPECT_EQ(expected, fake.globalAttributes.at("RestTorrents"));

    // The record's result: first set flag in order wins; mustRunP2P counts not.
    ZVApp::RestTorrentData d;
    d.mustRunP2P = true;
    EXPECT_EQ(ZV_OK, ZVApp::RestTorrentResult(d));
    // Flags are added from the weakest up, so each new one must displace the result before it:
    // zone, then file conflict, then blacklisted.
    d.zoneNeedsAuth = true;
    d.fileConflict = true;
    EXPECT_EQ(ZV_ERR_FILE_CREATE, ZVApp::RestTorrentResult(d));
    d.blacklisted = true;
    EXPECT_EQ(ZV_ERR_TORRENT_BLOCKED, ZVApp::RestTorrentResult(d));

    // An unknown torrent number yields no record.
    EXPECT_TRUE(app.GetRestTorrentData(42u) == app.GetRestTorrentMap().end());
    // A number is turned into a hash by the facade first; once 42 maps to a, the lookup reaches
    // the record made by hash above.
    fake.hashes[42] = a;
    EXPECT_TRUE(app.GetRestTorrentData(42u)->second.blacklisted);
}

} // namespace ZV_UNIT_ID

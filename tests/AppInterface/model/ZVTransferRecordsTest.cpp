// Transfer records in the model: the four lists newest first (with equal
// times after the ones already there, checked against a stable sort), the
// map's lookups, and the text helpers.

#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "ZVAppTestSupport.h"
#include "ZVPackageFile.h"

namespace ZV_UNIT_ID {

struct RecordsFixture : public ::testing::Test {
    RecordsFixture() : app(fake.log) { app.SetFacade(&fake); }

    // The time has to be set before the record is added, since AddTransfer places it in its list
    // by m_created.
    ZVTransferState* make(uint32_t torNo, uint32_t id, ZVTransferState::ZVTransferDirection dir, double created,
                          bool forwarded = false)
    {
        ZVTransferState* t = new ZVTransferState(L"", L"", L"", L"", 0, 0, 0, 100, dir, ZVTransferState::ZV_ACTIVE,
                                                 false, torNo, id);
        t->m_created = created;
        t->m_forwarded = forwarded;
        return t;
    }

    zvtest::ZVAppCiFake fake;
    zvtest::ZVAppRecorder app;
};

TEST_F(RecordsFixture, ListsAreNewestFirstLikeAStableDescendingSort)
{
    // A fixed seed repeats the same arrivals on every run, so a failing round can be reproduced.
    std::mt19937 random(57);
    for (int round = 0; round < 20; ++round) {
        zvtest::ZVAppCiFake f;
        zvtest::ZVAppRecorder a(f.log);
        a.SetFacade(&f);
        std::vector<ZVTransferState*> arrivals;
        // Few distinct times, so that many are equal.
        std::uniform_int_distribution<int> time(0, 8);
        for (uint32_t i = 0; i < 60; ++i) {
            // Each record gets its own torrent number, so all 60 have distinct keys in the map
            // even though their transfer ids are the same.
            ZVTransferState* t = make(i + 1, 1, ZVTransferState::ZV_RECEIVED, time(random));
            arrivals.push_back(t);
            // The index holds only until the next insertion, so it is checked at once. Times 5, 3,
            // 5 give 0, 1 and 1: the second 5 goes behind the first and pushes the 3 down.
            int index = a.AddTransfer(t, false, false);
            const auto& list = *a.GetTransfers(ZVTransferState::ZV_RECEIVED);
            ASSERT_EQ(t, list[static_cast<size_t>(index)]);
        }
        std::vector<ZVTransferState*> expected = arrivals;
        // The comparison is strict, so equal times count as equivalent and keep their order of
        // arrival, which is the rule AddTransfer has to match.
        std::stable_sort(expected.begin(), expected.end(),
                         [](const ZVTransferState* x, const ZVTransferState* y) { return x->m_created > y->m_created; });
        EXPECT_EQ(expected, *a.GetTransfers(ZVTransferState::ZV_RECEIVED)) << "round " << round;
        EXPECT_EQ(60u, a.GetTransferMap().size());
    }
}

TEST_F(RecordsFixture, AddTransferSideEffects)
{
    fake.paused = true;
    EXPECT_EQ(0, app.AddTransfer(make(1, 1, ZVTransferState::ZV_RECEIVED, 5), false, true));
    // The index is 0 again because the sent record goes to a list of its own.
    EXPECT_EQ(0, app.AddTransfer(make(2, 1, ZVTransferState::ZV_SENT, 5), true, false));
    // The whole log is compared, so any further call to the facade by either AddTransfer would
    // fail the test.
    EXPECT_EQ((std::vector<std::string>{"pauseAllTorrents(false)", "requestSeeds(2)"}), fake.log);
    EXPECT_EQ(1u, fake.localAttributes.count({2, "transferAttributes"}));
    EXPECT_EQ(nullptr, app.GetTransfers(static_cast<ZVTransferState::ZVTransferDirection>(4)));

    // A record of no list is not taken.
    ZVTransferState* stray = make(3, 1, static_cast<ZVTransferState::ZVTransferDirection>(4), 5);
    // A refused record gives -1, stays out of the map and still belongs to the caller, hence the
    // delete below.
    EXPECT_EQ(-1, app.AddTransfer(stray, false, false));
    EXPECT_EQ(2u, app.GetTransferMap().size());
    delete stray;
}

TEST_F(RecordsFixture, MapLookups)
{
    ZVTransferMap& none = const_cast<ZVTransferMap&>(app.GetTransferMap());
    // A torrent without records starts at id 1. The reference is to the live map, so it is empty
    // only up to the first add below.
    EXPECT_EQ(1u, GetNextTransID(none, 9));
    app.AddTransfer(make(9, 1, ZVTransferState::ZV_SENT, 1), false, false);
    app.AddTransfer(make(9, 4, ZVTransferState::ZV_SENT, 2, true), false, false);
    app.AddTransfer(make(9, 2, ZVTransferState::ZV_RECEIVED, 3), false, false);
    app.AddTransfer(make(10, 1, ZVTransferState::ZV_SENT, 3, true), false, false);
    app.AddTransfer(make(11, 1, ZVTransferState::ZV_SENT, 3, true), false, false);
    app.AddTransfer(make(11, 2, ZVTransferState::ZV_SENT, 3, false), false, false);
    const ZVTransferMap& map = app.GetTransferMap();
    // The next id is one above the highest, not one above the count: ids 1, 2 and 4 give 5, where
    // the count would give 4 and collide.
    EXPECT_EQ(5u, GetNextTransID(map, 9));
    EXPECT_EQ(3u, GetTransCount(map, 9));
    EXPECT_EQ(4u, GetTransferByID(map, 9, 4)->m_transferId);
    EXPECT_EQ(nullptr, GetTransferByID(map, 9, 3));
    // A received record wins over a sent one added before it.
    EXPECT_EQ(ZVTransferState::ZV_RECEIVED, FindOriginalTransfer(map, 9)->m_direction);
    // Torrent 10 has only a forwarded record and so no original. For torrent 11 the forwarded id 1
    // is passed over and id 2 is found.
    EXPECT_EQ(nullptr, FindOriginalTransfer(map, 10));
    EXPECT_EQ(2u, FindOriginalTransfer(map, 11)->m_transferId);

    app.RemoveTransfer(GetTransferByID(map, 9, 2));
    // Removal has to take the record out of both the map and its list; otherwise one of them would
    // keep a pointer to a record that is gone.
    EXPECT_EQ(2u, GetTransCount(map, 9));
    EXPECT_TRUE(app.GetTransfers(ZVTransferState::ZV_RECEIVED)->empty());
}

TEST_F(RecordsFixture, LookupByTorrentId)
{
    ZVTorrentHash h;
    ASSERT_TRUE(h.fromHex("00112233445566778899AABBCCDDEEFF00112233"));
    fake.hashes[5] = h;
    // Torrent 6 has no hash in the fake and comes first, so the lookup must pass over it and go
    // on.
    app.AddTransfer(make(6, 1, ZVTransferState::ZV_SENT, 1), false, false);
    app.AddTransfer(make(5, 1, ZVTransferState::ZV_CHANNEL, 1), false, false);
    EXPECT_EQ(5u, app.LookupTransferState("00112233445566778899AABBCCDDEEFF00112233")->m_torrentNumber);
    // The long form is 64 digits, 24 zeros in front of the usual 40, and finds the same record.
    EXPECT_EQ(5u, app.LookupTransferState(std::string(24, '0') + "00112233445566778899AABBCCDDEEFF00112233")
                      ->m_torrentNumber);
    // 39 digits are no id, and a full-length id that differs in its first byte matches nothing.
    EXPECT_EQ(nullptr, app.LookupTransferState("00112233445566778899AABBCCDDEEFF0011223"));
    EXPECT_EQ(nullptr, app.LookupTransferState("FF112233445566778899AABBCCDDEEFF00112233"));
}

// An image made of the bytes, when they start like a PNG.
class ImageApp : public zvtest::ZVAppRecorder {
public:
    explicit ImageApp(std::vector<std::string>& log) : ZVAppRecorder(log) {}
    struct Image : public ZVAppImage {
        explicit Image(const std::string& b) : bytes(b) {}
        std::string bytes;
    };

protected:
    std::shared_ptr<ZVAppImage> CreateImage(const std::string& bytes) override
    {
        // A string shorter than four bytes compares unequal here and is not read past its end.
        if (bytes.compare(0, 4, "\x89PNG") != 0)
            return std::shared_ptr<ZVAppImage>();
        return std::make_shared<Image>(bytes);
    }
};

TEST(ZVTransferImages, ThumbnailOrNone)
{
    zvtest::ZVAppCiFake fake;
    ImageApp app(fake.log);
    app.SetFacade(&fake);
    ZVTransferState t(L"", L"", L"", L"", 0, 0, 0, 100, ZVTransferState::ZV_RECEIVED, ZVTransferState::ZV_ACTIVE,
                      false, 3, 1);
    EXPECT_EQ(nullptr, app.GetImageFromTransfer(&t));
    fake.attributes[{3, "thumbnail"}] = "not an image";
    // The same record gives no image twice and then one, so a failed attempt is not remembered:
    // the attribute is asked for anew on each call.
    EXPECT_EQ(nullptr, app.GetImageFromTransfer(&t));
    fake.attributes[{3, "thumbnail"}] = "\x89PNG....";
    std::shared_ptr<ZVAppImage> image = app.GetImageFromTransfer(&t);
    ASSERT_NE(nullptr, image);
    EXPECT_EQ("\x89PNG....", static_cast<ImageApp::Image*>(image.get())->bytes);
    // The record shares the image it is given and lets the old one go.
    std::weak_ptr<ZVAppImage> held = image;
    t.SetImage(image);
    image.reset();
    // With the local pointer reset, the record alone keeps the image alive. That it expires once
    // the record lets go shows that the app kept no share of its own.
    EXPECT_FALSE(held.expired());
    t.SetImage(nullptr);
    EXPECT_TRUE(held.expired());
}

TEST(ZVTransferHelpers, FileNamesAskTheFileSystemSafely)
{
    // A random directory name keeps runs at the same time from using each other's files.
    boost::filesystem::path dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path();
    boost::filesystem::create_directories(dir);
    boost::filesystem::path file = dir / "a.tar.gz";
    {
        // The inner block closes the stream, so all 3000 bytes are on disk before the size is
        // asked.
        std::ofstream out(file.string());
        out << std::string(3000, 'x');
    }
    ZVFileName name(file.wstring());
    EXPECT_TRUE(name.Exist());
    EXPECT_EQ(3000u, name.GetSize());
    EXPECT_EQ(L"a.tar.gz", name.GetFileName());
    // Only the last extension is removed, so "a.tar.gz" keeps its ".tar".
    EXPECT_EQ(L"a.tar", name.GetFileRoot());
    EXPECT_EQ(dir.wstring(), name.GetRoot().wstring());
    // A directory has no size; a missing file neither size nor existence.
    EXPECT_EQ(0u, ZVFileName(dir.wstring()).GetSize());
    EXPECT_FALSE(ZVFileName((dir / "missing").wstring()).Exist());
    EXPECT_EQ(0u, ZVFileName((dir / "missing").wstring()).GetSize());
    boost::filesystem::remove_all(dir);
}

TEST(ZVTransferHelpers, Texts)
{
    // The check asks for an @ and a dot anywhere: a dot before the @ is enough, even "@." passes,
    // and "a@b" fails for want of a dot.
    EXPECT_TRUE(IsEmail(L"a.b@c"));
    EXPECT_TRUE(IsEmail(L"@."));
    EXPECT_FALSE(IsEmail(L"a@b"));
    // The service's list: no blanks around an address, none after the last.
    EXPECT_EQ(L"a@b.c, d@e.f", RemoveNonEmails(L"a@b.c; word; d@e.f"));
    EXPECT_EQ(L"d@e.f", RemoveNonEmails(L"word; d@e.f"));
    EXPECT_EQ(L"a@b.c, d@e.f", RemoveNonEmails(L"a@b.c, d@e.f, "));
    EXPECT_EQ(L"", RemoveNonEmails(L" , ;"));
    // The second argument is a set of single separators, and empty pieces between, before or after
    // them are dropped.
    EXPECT_EQ((std::vector<std::wstring>{L"a", L"b"}), tokenize(L",,a;;b,", L",;"));
    EXPECT_TRUE(tokenize(L";;", L";").empty());

    // Malformed UTF-8 becomes U+FFFD; nothing throws.
    EXPECT_EQ(L"a\uFFFDb", ZVUtf8ToWide(std::string("a\xc3" "b")));
    // The two bytes are an overlong form and give one U+FFFD together, not one each.
    EXPECT_EQ(L"\uFFFD", ZVUtf8ToWide(std::string("\xc0\xaf")));
    // U+1F600 needs four bytes in UTF-8, and two units where wchar_t has 16 bits, so the round
    // trip covers surrogate pairs there.
    EXPECT_EQ(L"\u00e9\U0001F600", ZVUtf8ToWide(ZVWideToUtf8(L"\u00e9\U0001F600")));
    // The é takes the third and fourth bytes. A limit of 3 falls inside it and goes back to 2,
    // while a limit of 4 keeps it whole.
    EXPECT_EQ(2u, ZVUtf8CutLength("ab\xc3\xa9", 3));
    EXPECT_EQ(4u, ZVUtf8CutLength("ab\xc3\xa9", 4));

    std::vector<ZVFileInfo> files;
    CopyTorrentFileNames(files, ZVPackageFile(L"in/a.txt", L"/abs/a.txt", 5000));
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(L"/abs/a.txt", files[0].GetFullPath().wstring());
    // The size in KB comes from the package entry, 5000 / 1024 rounded down to 4, while GetSize
    // and Exist ask the disk, where this path has no file.
    EXPECT_EQ(4u, files[0].GetSizeKB());
    EXPECT_EQ(L"a", files[0].GetFileRoot());
    EXPECT_EQ(0u, files[0].GetSize());
    EXPECT_FALSE(files[0].Exist());
    EXPECT_FALSE(ZVFileName().Exist());
}

} // namespace ZV_UNIT_ID

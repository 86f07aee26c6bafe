/*
 * Checks small desktop helpers: moving files to the home trash, string and path utilities, link
 * detection in styled text, and the drawing of plain views. The tests share only the fixture,
 * whose home folder holds the trash they inspect on disk. Views are drawn into a painter that
 * records its operations, so shapes and colours are compared as data and not as pixels.
 */
#include <gtest/gtest.h>

#include <regex>

#include "ClearWhiteBox.h"
#include "DesktopFixture.h"
#include "FileManagerAdditions.h"
#include "MutableAttributedStringAdditions.h"
#include "RecordingPainter.h"
#include "RoundedWindowView.h"

namespace ZV_UNIT_ID {

class CategoriesTest : public zvtest::DesktopFixture {};

TEST_F(CategoriesTest, TrashMovesIntoTheHomeTrashAndNeverReplaces)
{
    const std::string trash = home + "/.local/share/Trash";
    // A path that does not exist counts as success and creates no trash folder. This has to run
    // first: once a real file has been trashed, the files folder exists and the next check could
    // not hold.
    EXPECT_TRUE(FileManagerAdditions::trashFileAtPath(home + "/never there"));
    EXPECT_FALSE(exists(trash + "/files"));

    const std::string a = home + "/report 1.txt";
    zvtest::writeWholeFile(a, "first");
    ASSERT_TRUE(FileManagerAdditions::trashFileAtPath(a));
    EXPECT_FALSE(exists(a));
    EXPECT_EQ("first", zvtest::readWholeFile(trash + "/files/report 1.txt"));
    // The space in the name shows the two spellings: the trashed file keeps it as it is, while the
    // Path entry of its info file writes it as %20.
    const std::string info = zvtest::readWholeFile(trash + "/info/report 1.txt.trashinfo");
    EXPECT_NE(std::string::npos, info.find("[Trash Info]\nPath=" + home + "/report%201.txt\nDeletionDate=")) << info;

    // The same name again: six characters from the alphabet appended, the
    // first file kept.
    zvtest::writeWholeFile(a, "second");
    ASSERT_TRUE(FileManagerAdditions::trashFileAtPath(a));
    EXPECT_EQ("first", zvtest::readWholeFile(trash + "/files/report 1.txt"));
    const auto listing = zvtest::runCommand("ls '" + trash + "/files'").out;
    EXPECT_TRUE(std::regex_search(listing, std::regex("report 1\\.txt[0-9A-Z]{6}\n"))) << listing;

    // A folder goes whole.
    const std::string dir = home + "/folder";
    mkdir(dir.c_str(), 0755);
    zvtest::writeWholeFile(dir + "/inside", "x");
    ASSERT_TRUE(FileManagerAdditions::trashFileAtPath(dir));
    EXPECT_EQ("x", zvtest::readWholeFile(trash + "/files/folder/inside"));

    // An empty path fails, unlike the missing file above.
    EXPECT_FALSE(FileManagerAdditions::trashFileAtPath(""));
}

TEST_F(CategoriesTest, VolumePathsAndRandomTexts)
{
    const std::vector<std::string> volumes = {"/", "/boot", "/media/u/USB STICK", "/media", "/home"};
    // The deepest volume above the path wins, wherever it stands in the list: "/" comes first yet
    // loses to "/boot", and the stick wins although "/media" follows it. Matches end at a whole
    // path component, so "/bootleg/x" falls to "/". A path equal to a volume belongs to the one
    // above it: "/home" gives "/".
    const std::pair<const char*, const char*> cases[] = {
        {"/etc/passwd", "/"}, {"/boot/vmlinuz", "/boot"}, {"/media/u/USB STICK/a.mov", "/media/u/USB STICK"},
        {"/media/other", "/media"}, {"/bootleg/x", "/"}, {"/home", "/"}, {"/home/u/x", "/home"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, StringAdditions::volumePathIn(c.first, volumes)) << c.first;

    EXPECT_EQ("", StringAdditions::randomStringOfLength(0));
    const std::string r = StringAdditions::randomStringOfLength(40);
    EXPECT_TRUE(std::regex_match(r, std::regex("[0-9A-Z]{40}"))) << r;

    // A newline and a tab become a backslash and a letter, two characters each; the other special
    // characters keep themselves behind a backslash.
    EXPECT_EQ("it\\'s\\ \\$HOME\\!\\n\\t\\\"\\`x\\`\\\\", StringAdditions::stringByEscapingForShell("it's $HOME!\n\t\"`x`\\"));
    EXPECT_TRUE(std::regex_match(StringAdditions::dateString(), std::regex("\\[[01][0-9]:[0-5][0-9]:[0-6][0-9] (AM|PM)\\]:")));
}

TEST_F(CategoriesTest, DetectedLinks)
{
    ui::LinkedText text;
    text.setText("Get Zelvo at www.zelvo.test or ftp.zelvo.test, mail ann@example.test\n"
                 "mailto:bob@x.test zelvo:download?u https://a.test/p?q=1 gopher.x plain \"quoted\"://x");
    MutableAttributedStringAdditions::detectURLs(text, ui::Color(0, 0, 1), "http://www.zelvo.test");
    std::vector<std::pair<std::string, std::string> > links;
    for (const auto& run : text.runs())
        links.push_back(std::make_pair(text.text().substr(run.range.location, run.range.length), run.url));
    // Runs are expected in text order. The bare word Zelvo links to the given address with a slash
    // added, www and ftp names gain a scheme, and the mail address stays without one. "plain" and
    // the quoted word get no link.
    const std::vector<std::pair<std::string, std::string> > want = {
        {"Zelvo", "http://www.zelvo.test/"},
        {"www.zelvo.test", "http://www.zelvo.test"},
        {"ftp.zelvo.test,", "ftp://ftp.zelvo.test,"},
        {"ann@example.test", "ann@example.test"},
        {"mailto:bob@x.test", "mailto:bob@x.test"},
        {"zelvo:download?u", "zelvo:download?u"},
        {"https://a.test/p?q=1", "https://a.test/p?q=1"},
        {"gopher.x", "gopher://gopher.x"},
    };
    EXPECT_EQ(want, links);
    for (const auto& run : text.runs()) {
        EXPECT_TRUE(run.underlined);
        EXPECT_EQ(ui::Color(0, 0, 1), run.color);
    }
}

TEST_F(CategoriesTest, PlainViewsDrawTheirShapes)
{
    RoundedWindowView narrow;
    narrow.setBounds(ui::Rect(0, 0, 20, 50));
    ui::RecordingPainter p;
    narrow.drawRect(p, narrow.bounds());
    ASSERT_EQ(2u, p.ops.size());
    EXPECT_EQ(ui::Color::clear(), p.ops[0].color);
    int curves = 0;
    for (const auto& e : p.ops[1].path.elements())
        curves += e.kind == ui::Path::CurveTo;
    EXPECT_EQ(2, curves);   // both corners, overlapping at 20 points wide

    GreyBorderedView grey;
    grey.setBounds(ui::Rect(0, 0, 30, 20));
    ui::RecordingPainter g;
    grey.drawRect(g, grey.bounds());
    ASSERT_EQ(2u, g.ops.size());
    // One point is taken off each side: 30 by 20 becomes 28 by 18 at (1, 1).
    EXPECT_EQ(ui::Rect(1, 1, 28, 18), g.ops[1].rect);

    ClearWhiteBox box;
    box.setBounds(ui::Rect(0, 0, 100, 60));
    ui::RecordingPainter b;
    box.drawRect(b, box.bounds());
    ASSERT_EQ(1u, b.ops.size());
    EXPECT_EQ(ui::Color::white(0.97, 0.98), b.ops[0].color);

    FlippedImageView image;
    image.setImageSize(200, 100);
    image.setSuperviewSize(100, 100);
    // With -1 the image is fitted to its superview: 200 by 100 into 100 by 100 gives a scale of
    // 0.5, so 100 by 50.
    image.scaleFrameBy(-1.0);
    EXPECT_EQ(ui::Rect(0, 0, 100, 50), image.frame());
    // The factor applies to the image's own size, not to the current frame, which would shrink to
    // 50 by 25.
    image.scaleFrameBy(0.5);
    EXPECT_EQ(ui::Rect(0, 0, 100, 50), image.frame());
    image.resizeWithOldSuperviewSize(10, 10);
    EXPECT_EQ(ui::Rect(0, 0, 100, 50), image.frame());
    EXPECT_EQ(2, image.redisplays());
}

} // namespace ZV_UNIT_ID

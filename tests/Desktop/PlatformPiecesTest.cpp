/*
 * Tests the small platform pieces one by one: path handling, the autostart entry, the credential
 * file, the text form of window frames and the notification centre. The tests share
 * DesktopFixture, and the files they expect lie below its home folder. Where a piece writes
 * something, the test reads the result back from the disk, or through a second object, instead of
 * asking the writer.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "Autostart.h"
#include "DesktopFixture.h"
#include "FileCredentialStore.h"
#include "NotificationCenter.h"
#include "Paths.h"
#include "Window.h"

namespace ZV_UNIT_ID {

using plat::Paths;

class PlatformPiecesTest : public zvtest::DesktopFixture {};

TEST_F(PlatformPiecesTest, PathsAfterTheXdgRules)
{
    EXPECT_EQ(home, Paths::home());
    EXPECT_EQ(home + "/.local/share/Zelvo", Paths::applicationSupport());
    // The XDG rules ask for absolute folders, so a relative value counts as unset and the default
    // below home is used.
    saveEnv("XDG_DATA_HOME", "relative/not/taken");
    EXPECT_EQ(home + "/.local/share", Paths::dataHome());
    saveEnv("XDG_CONFIG_HOME", "/etc/xdg-of-the-test");
    EXPECT_EQ("/etc/xdg-of-the-test", Paths::configHome());

    // A slash at the end is ignored, so /a/b/ has the last part b. The root is its own parent,
    // while a bare name has an empty one. Neither a leading dot nor a dot in a folder name starts
    // an extension, and of several dots the last counts.
    const struct {
        const char* path;
        const char* last;
        const char* parent;
        const char* ext;
    } cases[] = {
        {"/a/b/c.txt", "c.txt", "/a/b", "txt"}, {"/a/b/", "b", "/a", ""}, {"/", "", "/", ""},
        {"name", "name", "", ""}, {"/x", "x", "/", ""}, {"/d.dir/file", "file", "/d.dir", ""},
        {"/a/.hidden", ".hidden", "/a", ""}, {"/a/b.tar.gz", "b.tar.gz", "/a", "gz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.last, Paths::lastComponent(c.path));
        EXPECT_EQ(c.parent, Paths::parent(c.path));
        EXPECT_EQ(c.ext, Paths::extension(c.path));
    }
    // Exactly one slash ends up between the parts; an empty first part adds none, so a relative
    // name stays relative.
    EXPECT_EQ("/a/b", Paths::join("/a/", "/b"));
    EXPECT_EQ("/b", Paths::join("/", "b"));
    EXPECT_EQ("b", Paths::join("", "b"));
}

// Names handed to the engine or to the copy already running are absolute:
// a relative one is taken from this process's working folder (it used to be
// passed on as typed, and the engine refused to seed it). Links stay links.
TEST_F(PlatformPiecesTest, RelativeNamesBecomeAbsoluteAndLinksStayAsGiven)
{
    char here[4096];
    ASSERT_NE(nullptr, getcwd(here, sizeof here));
    const std::string cwd = here;
    // The parent may be the root itself. The row that uses this calls join, since plain
    // concatenation would then expect two slashes.
    const std::string up = Paths::parent(cwd).empty() ? "/" : Paths::parent(cwd);
    // Dot parts are resolved in relative names only: /abs/./kept comes back unchanged. A slash at
    // the end survives, and an empty name stays empty instead of becoming the working folder.
    const struct {
        const char* given;
        std::string want;
    } cases[] = {
        {"big.bin", cwd + "/big.bin"},
        {"./big.bin", cwd + "/big.bin"},
        {"dir/./sub/../big.bin", cwd + "/dir/big.bin"},
        {"../big.bin", Paths::join(up, "big.bin")},
        {"folder/", cwd + "/folder/"},
        {"/abs/./kept", "/abs/./kept"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(c.want, Paths::absolute(c.given));
    }
    EXPECT_TRUE(Paths::isLink("zelvo:open?x=1"));
    EXPECT_TRUE(Paths::isLink("https://example.test/p.zelvo"));
    // A scheme starts with a letter and comes before any slash, so a file name with a colon, such
    // as /a:b, is not taken for a link.
    EXPECT_FALSE(Paths::isLink("big.bin"));
    EXPECT_FALSE(Paths::isLink("/a:b"));
    EXPECT_FALSE(Paths::isLink("1x:y"));
}

TEST_F(PlatformPiecesTest, AutostartEntryStartsThisProgramAndNothingElse)
{
    // Both texts carry characters that mean something in a desktop entry: a line break in the
    // name, and quotes, $ and % in the program path.
    plat::Autostart a("zelvo", "Zelvo\nExec=/bin/evil", "/opt/My \"Zelvo\" $HOME/zelvo%u");
    EXPECT_FALSE(a.isEnabled());
    ASSERT_TRUE(a.enable(true));
    EXPECT_TRUE(a.isEnabled());
    EXPECT_EQ(home + "/.config/autostart/zelvo.desktop", a.entryPath());
    const std::string entry = zvtest::readWholeFile(a.entryPath());
    // The line break became a space, so the name cannot add an Exec line of its own. In the
    // command, quotes and $ get a backslash and % is doubled, since a single one would start a
    // field code.
    EXPECT_EQ("[Desktop Entry]\nType=Application\nName=Zelvo Exec=/bin/evil\n"
              "Exec=\"/opt/My \\\"Zelvo\\\" \\$HOME/zelvo%%u\" --hidden\nX-GNOME-Autostart-enabled=true\n",
              entry);
    // Enabling again rewrites the existing entry, here without the --hidden argument.
    ASSERT_TRUE(a.enable(false));
    EXPECT_EQ(std::string::npos, zvtest::readWholeFile(a.entryPath()).find("--hidden"));
    EXPECT_TRUE(a.disable());
    EXPECT_FALSE(a.isEnabled());
    EXPECT_TRUE(a.disable());   // already off
}

TEST_F(PlatformPiecesTest, FileCredentialStoreIsPrivateAndReadsBackWhatItWrote)
{
    const std::string path = home + "/secrets";
    // With the umask at 0, the mode 0600 checked below has to come from the store itself. The
    // checks up to the restore are EXPECT, which does not leave the test early with the umask
    // changed.
    const mode_t old = umask(0);
    {
        // The store goes out of scope before another one reads the same path, so what is read back
        // comes from the file.
        plat::FileCredentialStore store(path);
        EXPECT_EQ(plat::CredentialStore::Ok, store.put("kZelvoClient", "ann\tx", "pa\\ss\nword\t"));
        EXPECT_EQ(plat::CredentialStore::Ok, store.put("kProxyPwd", "", ""));
        EXPECT_EQ(plat::CredentialStore::NotFound, store.remove("kProxyPwd", "nobody"));
    }
    umask(old);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    plat::FileCredentialStore again(path);
    std::string pw;
    ASSERT_TRUE(again.get("kZelvoClient", "ann\tx", pw));
    EXPECT_EQ("pa\\ss\nword\t", pw);
    ASSERT_TRUE(again.get("kProxyPwd", "", pw));
    EXPECT_EQ("", pw);

    // Lines that are not items are skipped, not taken in part.
    const auto items = plat::FileCredentialStore::parse("a\tb\tc\nbroken\nx\ty\tz\tw\nbad\\q\tb\tc\n\\t\t\t\n");
    // An item is three fields parted by tabs. Dropped are the line without tabs, the one with four
    // fields and the one with the unknown escape \q. The last line is an escaped tab followed by
    // two empty fields, which is a valid item.
    ASSERT_EQ(2u, items.size());
    EXPECT_EQ("c", items.at(std::make_pair(std::string("a"), std::string("b"))));
    EXPECT_EQ("", items.at(std::make_pair(std::string("\t"), std::string(""))));

    // A file others can read is not trusted.
    chmod(path.c_str(), 0644);
    plat::FileCredentialStore exposed(path);
    EXPECT_FALSE(exposed.get("kZelvoClient", "ann\tx", pw));
}

TEST_F(PlatformPiecesTest, WindowFramesAndNotifications)
{
    ui::Rect r;
    ASSERT_TRUE(ui::Window::frameFromText(ui::Window::frameToText(ui::Rect(10, 20, 640.5, 480)), r));
    EXPECT_EQ(ui::Rect(10, 20, 640.5, 480), r);
    // Too few or too many numbers, words, and a width of zero or less are all refused.
    const char* bad[] = {"", "1 2 3", "1 2 3 4 5", "1 2 0 4", "a b c d", "1 2 -3 4"};
    for (const char* b : bad)
        EXPECT_FALSE(ui::Window::frameFromText(b, r)) << b;

    plat::NotificationCenter c;
    std::vector<std::string> seen;
    // Declared ahead of the observers because the first one captures it by reference; it gets its
    // value when the second is added, before the post.
    plat::NotificationCenter::Token second = 0;
    c.addObserver("ZVLoginComplete", [&](const plat::SettingValue&) {
        seen.push_back("first");
        c.removeObserver(second);   // removed before its turn: not called
    });
    second = c.addObserver("ZVLoginComplete", [&](const plat::SettingValue&) { seen.push_back("second"); });
    c.addObserver("ZVLoginFailed", [&](const plat::SettingValue& v) { seen.push_back("failed " + v.toText()); });
    c.post("ZVLoginComplete");
    c.post("ZVLoginFailed", plat::SettingValue::integer(-10250));
    EXPECT_EQ((std::vector<std::string>{"first", "failed -10250"}), seen);
}

} // namespace ZV_UNIT_ID

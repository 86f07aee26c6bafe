/*
 * Exercises the PackageSafety functions that decide which URLs may be fetched, what a fetched file
 * or channel folder is called, which keyfile belongs to a transfer and which files are to be
 * revealed. Most tests walk a table of inputs with the expected answers, and the failing row is
 * named by SCOPED_TRACE or a streamed message. The two tests that touch the disk make a folder of
 * their own with mkdtemp and take it away again at the end.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "PackageSafety.h"

namespace ZV_UNIT_ID {

TEST(PackageSafetyTest, OnlyPublicHttpPackageUrlsAreFetched)
{
    const struct {
        const char* url;
        bool fetchable;
    } cases[] = {
        {"http://packages.example.com/a.zelvo", true},
        {"HTTPS://Example.com:8443/a.zelvo?x=1", true},
        {"http://93.184.216.34/a.zelvo", true},
        {"http://[2001:db8::1]/a.zelvo", true},
        {"ftp://example.com/a.zelvo", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"http:///a.zelvo", false},
        {"http://127.0.0.1:60513/api/shutdown", false},
        {"http://localhost/a", false},
        {"http://LOCALHOST./a", false},
        {"http://api.localhost/a", false},
        {"http://user@127.0.0.1/a", false},
        {"http://example.com@127.0.0.1/a", false},
        {"http://127.1/a", false},
        {"http://2130706433/a", false},
        {"http://0x7f000001/a", false},
        {"http://0/a", false},
        {"http://10.1.2.3/a", false},
        {"http://172.16.0.1/a", false},
        {"http://172.32.0.1/a", true},
        {"http://192.168.1.1/a", false},
        {"http://169.254.169.254/latest", false},
        {"http://100.64.0.1/a", false},
        {"http://224.0.0.1/a", false},
        {"http://[::1]/a", false},
        {"http://[::]/a", false},
        {"http://[::ffff:127.0.0.1]/a", false},
        {"http://[fd00::1]/a", false},
        {"http://[fe80::1]/a", false},
        {"http://[::1/a", false},
        {"http://exa mple.com/a", false},
        {"http://example.com\\@127.0.0.1/a", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(c.fetchable, PackageSafety::isFetchableUrl(c.url));
    }
    // User, password and port are cut off and the name is put in lower case, so later comparisons
    // need not care how the URL was typed.
    EXPECT_EQ("example.com", PackageSafety::urlHost("http://u:p@Example.COM:80/x"));
    // A host name is no address, so the answer is false here although URLs with such a name are
    // fetchable above. A false from isPublicAddress alone is therefore no ground to refuse a URL.
    EXPECT_FALSE(PackageSafety::isPublicAddress("example.com"));
    EXPECT_TRUE(PackageSafety::isPublicAddress("8.8.8.8"));
}

TEST(PackageSafetyTest, TemporaryPackageFilesArePrivateAndUnique)
{
    char dirTemplate[] = "/tmp/zvsafetyXXXXXX";
    // mkdtemp writes the final name over the six X, so the template has to be a writable array and
    // not a pointer to a literal.
    ASSERT_NE(nullptr, mkdtemp(dirTemplate));
    const std::string dir = dirTemplate;
    std::string a, b;
    // The return value is an open descriptor the caller must close; the path comes back through
    // the second argument.
    const int fa = PackageSafety::makeTempPackageFile(dir, a);
    const int fb = PackageSafety::makeTempPackageFile(dir, b);
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    EXPECT_NE(a, b);
    // With start position 0, rfind can match at the very beginning only, so this asks whether the
    // path starts with the prefix.
    EXPECT_EQ(0u, a.rfind(dir + "/zelvo", 0));
    struct stat st;
    ASSERT_EQ(0, fstat(fa, &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
    close(fa);
    close(fb);
    std::remove(a.c_str());
    std::remove(b.c_str());
    std::string none;
    // A folder that does not exist is an error, reported as -1; it is not created on the way.
    EXPECT_EQ(-1, PackageSafety::makeTempPackageFile(dir + "/missing", none));

    // Named, the file has a private folder of its own, which goes with it.
    std::string named;
    const int fn = PackageSafety::makeTempPackageFile(dir, named, "Holiday.zelvo");
    ASSERT_GE(fn, 0);
    close(fn);
    const std::string own = named.substr(0, named.rfind('/'));
    EXPECT_EQ("/Holiday.zelvo", named.substr(own.size()));
    EXPECT_EQ(0u, own.rfind(dir + "/zelvo", 0));
    ASSERT_EQ(0, stat(own.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777u);
    // A name with a folder part would place the file outside its private folder, so it is refused.
    EXPECT_EQ(-1, PackageSafety::makeTempPackageFile(dir, none, "../escape.zelvo"));
    PackageSafety::removeTempPackageFile(dir, named);
    EXPECT_NE(0, stat(own.c_str(), &st));
    // rmdir succeeds on an empty folder only, so this also shows that the refused calls above left
    // nothing behind.
    EXPECT_EQ(0, rmdir(dir.c_str())) << "something was left in " << dir;
}

TEST(PackageSafetyTest, FetchedPackagesAreKeptUnderTheNameTheirUrlGives)
{
    // The last path part gives the name, without query and fragment. The percent sign is replaced
    // and not decoded, hence Holiday_20Photos. Leading dots go, the ending becomes .zelvo in lower
    // case, and a URL that leaves no name gets "package".
    const struct {
        const char* url;
        const char* name;
    } cases[] = {
        {"http://packages.example.test/a/Holiday%20Photos.zelvo?x=1#y", "Holiday_20Photos.zelvo"},
        {"https://packages.example.test/Report.ZELVO", "Report.zelvo"},
        {"http://packages.example.test/get?id=7", "get.zelvo"},
        {"http://packages.example.test/", "package.zelvo"},
        {"http://packages.example.test", "package.zelvo"},
        {"http://packages.example.test/..", "package.zelvo"},
        {"http://packages.example.test/.hidden.zelvo", "hidden.zelvo"},
        {"http://packages.example.test/a\\..\\b", "a_.._b.zelvo"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.name, PackageSafety::packageFileNameOfUrl(c.url)) << c.url;
    // The 300 letters are cut to 100, and the six characters of .zelvo make 106.
    EXPECT_EQ(106u, PackageSafety::packageFileNameOfUrl("http://h.test/" + std::string(300, 'a')).size());
}

TEST(PackageSafetyTest, ChannelTitlesBecomeOneFolderName)
{
    // Slashes vanish instead of being replaced, so a/b becomes ab, while the single dot in v1.2
    // stays. A title with nothing left of it falls back to Channel, so the result is not an empty
    // folder name.
    const struct {
        const char* title;
        const char* folder;
    } cases[] = {
        {"Movies", "Movies"},     {"../../etc", "etc"},   {"a/b", "ab"},     {"..", "Channel"},
        {"...", "Channel"},       {"", "Channel"},        {"/", "Channel"},  {"v1.2 news", "v1.2 news"},
        {"..../x", "x"},          {"a../b", "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(c.folder, PackageSafety::channelFolderName(c.title));
    }
}

TEST(PackageSafetyTest, KeyfileMustBeAFileOfTheTransfer)
{
    // A keyfile has to be given just as the transfer lists it: Show/../Show/episode.mp4 is refused
    // although it would resolve to a listed file.
    const std::vector<std::string> files = {"Show/episode.mp4", "Show/readme.txt"};
    const struct {
        const char* keyfile;
        bool ok;
    } cases[] = {
        {"Show/episode.mp4", true}, {"Show/other.mp4", false}, {"../Show/episode.mp4", false},
        {"Show/../Show/episode.mp4", false}, {"/etc/passwd", false}, {"", false},
        {"Show\\..\\x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyfile);
        EXPECT_EQ(c.ok, PackageSafety::isFileOfTransfer(c.keyfile, files));
    }
}

TEST(PackageSafetyTest, ProgramsScriptsAndLaunchersAreRevealed)
{
    char dirTemplate[] = "/tmp/zvrevealXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dirTemplate));
    const std::string dir = dirTemplate;
    const auto write = [&dir](const std::string& name, const std::string& body, mode_t mode) {
        const std::string path = dir + "/" + name;
        // The stream is a temporary, so the file is written and closed at the end of this
        // statement, before anything reads it.
        std::ofstream(path, std::ios::binary) << body;
        // Setting the mode afterwards makes it exact, whatever the umask is.
        chmod(path.c_str(), mode);
        return path;
    };
    // Either the name, the mode or the content is enough: install.SH has no execute bit, tool has
    // nothing but that bit, and script-no-mode shows itself by its first bytes. The ELF literal is
    // split because \x7fE would be read as one longer hex escape, and its length of 5 is given
    // explicitly.
    const struct {
        std::string path;
        bool reveal;
    } cases[] = {
        {write("movie.mp4", "....", 0644), false},
        {write("notes.txt", "hello", 0644), false},
        {write("Game.desktop", "[Desktop Entry]\n", 0644), true},
        {write("install.SH", "echo", 0644), true},
        {write("tool", "plain", 0755), true},
        {write("script-no-mode", "#!/bin/sh\nrm -rf ~\n", 0644), true},
        {write("prog-no-mode", std::string("\x7f" "ELF\x02", 5), 0644), true},
        {write("setup.exe", "MZ", 0644), true},
        {dir + "/missing.mp4", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.reveal, PackageSafety::mustReveal(c.path));
    }
    // The missing file makes remove fail without harm; the others must be gone before rmdir can
    // work.
    for (const auto& c : cases)
        std::remove(c.path.c_str());
    rmdir(dir.c_str());
}

} // namespace ZV_UNIT_ID

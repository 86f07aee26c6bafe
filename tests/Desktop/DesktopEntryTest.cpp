/*
 * Puts the desktop resources through the system's real tools instead of parsing them here: the
 * package type through update-mime-database, the launcher entry through desktop-file-validate and
 * xdg-mime. A resource is copied into the temporary home, the tool runs, and the test reads what
 * it wrote or printed. The fixture's HOME and XDG variables keep these runs away from the user's
 * own settings.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "DesktopFixture.h"
#include "ZVTestCommand.h"

namespace ZV_UNIT_ID {

// The launcher entry and the package document type as installed: the
// system's own tools read them, in a data folder of the test's own.
class DesktopEntryTest : public zvtest::DesktopFixture {
protected:
    std::string resource(const char* name) { return std::string(ZV_SOURCE_DIR) + "/Desktop/resources/" + name; }
    static bool haveTool(const std::string& tool)
    {
        // The shell itself answers "command -v"; only the exit code counts, so the output is
        // dropped.
        return zvtest::runCommand("command -v " + tool + " >/dev/null 2>&1").exitCode == 0;
    }
};

TEST_F(DesktopEntryTest, PackageTypeIsKnownToSharedMimeInfo)
{
    // A missing tool fails the test here rather than skipping it.
    ASSERT_TRUE(haveTool("update-mime-database"));
    ASSERT_TRUE(haveTool("xmllint"));
    EXPECT_EQ(0, zvtest::runCommand("xmllint --noout '" + resource("zelvo-mime.xml") + "' 2>&1").exitCode);
    const std::string mime = home + "/mime";
    // The tool reads type descriptions from a folder named packages and writes its results beside
    // it, hence this layout.
    const auto r = zvtest::runCommand("mkdir -p '" + mime + "/packages' && cp '" + resource("zelvo-mime.xml") +
                                      "' '" + mime + "/packages/zelvo.xml' && update-mime-database '" + mime +
                                      "' 2>&1");
    ASSERT_EQ(0, r.exitCode) << r.out;
    const std::string globs = zvtest::readWholeFile(mime + "/globs2");
    // A globs2 line starts with a weight, which the search leaves out.
    EXPECT_NE(std::string::npos, globs.find("application/x-zelvo:*.zelvo")) << globs;
    const std::string described = zvtest::readWholeFile(mime + "/application/x-zelvo.xml");
    EXPECT_NE(std::string::npos, described.find("Zelvo Meta-File")) << described;
}

TEST_F(DesktopEntryTest, LauncherHandlesTheSchemeAndThePackageType)
{
    const std::string entry = zvtest::readWholeFile(resource("zelvo.desktop"));
    // The newlines on both sides force a match of the whole line, so an added argument would fail.
    EXPECT_NE(std::string::npos, entry.find("\nExec=zelvo %u\n"));
    EXPECT_NE(std::string::npos, entry.find("\nMimeType=application/x-zelvo;x-scheme-handler/zelvo;\n"));
    ASSERT_TRUE(haveTool("desktop-file-validate"));
    const auto r = zvtest::runCommand("desktop-file-validate '" + resource("zelvo.desktop") + "' 2>&1");
    EXPECT_EQ(0, r.exitCode) << r.out;
    // The validator can print hints and still exit with 0, so the output has to be empty too.
    EXPECT_EQ("", r.out);
    ASSERT_TRUE(haveTool("xdg-mime"));
    // xdg-mime answers from the applications folder of XDG_DATA_HOME.
    const std::string apps = home + "/.local/share/applications";
    ASSERT_EQ(0, zvtest::runCommand("mkdir -p '" + apps + "' && cp '" + resource("zelvo.desktop") + "' '" + apps +
                                    "/zelvo.desktop'")
                     .exitCode);
    // The generic desktop name keeps xdg-mime from handing the request to the tools of whichever
    // desktop runs the tests.
    const auto set = zvtest::runCommand("XDG_CURRENT_DESKTOP=X-Generic xdg-mime default zelvo.desktop "
                                        "x-scheme-handler/zelvo application/x-zelvo 2>&1");
    ASSERT_EQ(0, set.exitCode) << set.out;
    for (const char* type : {"x-scheme-handler/zelvo", "application/x-zelvo"}) {
        SCOPED_TRACE(type);
        const auto q = zvtest::runCommand(std::string("XDG_CURRENT_DESKTOP=X-Generic xdg-mime query default ") +
                                          type + " 2>&1");
        EXPECT_EQ("zelvo.desktop\n", q.out);
    }
}

} // namespace ZV_UNIT_ID

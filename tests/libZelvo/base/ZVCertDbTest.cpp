/*
 * Checks that the built-in certificate is written to a folder, that its path lands in the global
 * g_certFileName, and that files, links and permissions already there cannot change the result.
 * The tests share that global and the process umask, so the fixture saves both, clears the name
 * before each test and restores them afterwards. Each test works under its own random temporary
 * folder.
 */
#include "ZVCertDb.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;

namespace {

// g_certFileName is process-wide and the first call wins; each test starts
// from a process that has not written the file yet.
class ZVCertDbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The saved name goes back in TearDown, so other tests in the process see the value they
        // had before.
        m_saved = g_certFileName;
        g_certFileName.clear();
        m_dir = fs::temp_directory_path() / fs::unique_path("zvcert-%%%%-%%%%");
        m_oldMask = ::umask(0);  // the harshest umask: nothing narrows our own requests
    }
    void TearDown() override
    {
        ::umask(m_oldMask);
        g_certFileName = m_saved;
        // The overload with an error code does not throw, whatever stops the removal.
        boost::system::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    static std::string get(const fs::path& p)
    {
        std::ifstream in(p.string(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static mode_t permissions(const fs::path& p)
    {
        struct stat st;
        EXPECT_EQ(0, ::stat(p.c_str(), &st));
        return st.st_mode & 07777;
    }
    std::string m_saved;
    fs::path m_dir;
    mode_t m_oldMask = 0;
};

TEST_F(ZVCertDbTest, WritesTheBuiltInCertificateInAnOwnerOnlyFolder)
{
    // Neither level exists yet, nor does m_dir itself, so the call has to make the whole chain.
    const fs::path dir = m_dir / "dat" / "cert";
    ZVCertDb_init(dir);
    const fs::path file = dir / "zelvoca.pem";
    EXPECT_EQ(file.string(), g_certFileName);
    EXPECT_EQ(ZVCertDb_builtinPem(), get(file));
    // 022 selects the write bits of group and others. Reading by others is not ruled out here.
    EXPECT_EQ(0u, permissions(dir) & 022);
    EXPECT_EQ(0u, permissions(file) & 022);
    // The command exits with 0 only if openssl can parse the file as a certificate, so the test
    // needs that tool on the path. The quotes keep the shell from splitting the file name.
    const std::string cmd = "openssl x509 -noout -in '" + file.string() + "'";
    EXPECT_EQ(0, std::system(cmd.c_str()));
}

TEST_F(ZVCertDbTest, ReplacesADamagedFileAndTightensAnOpenFolder)
{
    const fs::path dir = m_dir / "cert";
    fs::create_directories(dir);
    // Set explicitly, so that the starting mode does not hang on the umask.
    ASSERT_EQ(0, ::chmod(dir.c_str(), 0777));
    const fs::path file = dir / "zelvoca.pem";
    // A link planted under the file's name must not be written through.
    const fs::path elsewhere = m_dir / "elsewhere";
    std::ofstream(elsewhere.string()) << "not yours";
    fs::create_symlink(elsewhere, file);
    ZVCertDb_init(dir);
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(ZVCertDb_builtinPem(), get(file));
    EXPECT_EQ("not yours", get(elsewhere));
    EXPECT_EQ(0755u, permissions(dir));

    // With the name still set, the second call would return without looking at the damaged file.
    g_certFileName.clear();
    std::ofstream(file.string(), std::ios::trunc) << "-----BEGIN CERTIFICATE-----\ngarbage";
    ZVCertDb_init(dir);
    EXPECT_EQ(ZVCertDb_builtinPem(), get(file));
}

TEST_F(ZVCertDbTest, TheFirstCallOfTheProcessWins)
{
    ZVCertDb_init(m_dir / "one");
    const std::string first = g_certFileName;
    ZVCertDb_init(m_dir / "two");
    EXPECT_EQ(first, g_certFileName);
    // A later call must not even create its folder.
    EXPECT_FALSE(fs::exists(m_dir / "two"));
    EXPECT_TRUE(fs::exists(m_dir / "one" / "zelvoca.pem"));
}

TEST_F(ZVCertDbTest, ReportsAFolderItCannotMake)
{
    fs::create_directories(m_dir);
    std::ofstream((m_dir / "plain").string()) << "a file, not a folder";
    // A path below a regular file cannot become a folder, and the error reaches the caller.
    EXPECT_THROW(ZVCertDb_init(m_dir / "plain" / "cert"), fs::filesystem_error);
    // Verification then fails against a file that is not there.
    EXPECT_EQ((m_dir / "plain" / "cert" / "zelvoca.pem").string(), g_certFileName);
}

}  // namespace

}  // namespace ZV_UNIT_ID

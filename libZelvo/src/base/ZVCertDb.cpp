#include "ZVCertDb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/filesystem/operations.hpp>

#include "ZVBuiltinCa.h"

std::string g_certFileName;

namespace {

void fail(const char* what, const boost::filesystem::path& p, int err)
{
    throw boost::filesystem::filesystem_error(
        what, p, boost::system::error_code(err, boost::system::system_category()));
}

// Every TLS connection trusts what lies in this folder, so nobody but its
// owner may write there: a new folder is asked for 0700, and group and
// other write bits of an existing one are dropped.
void makeOwnerOnlyDir(const boost::filesystem::path& dir)
{
    if (dir.has_parent_path())
        boost::filesystem::create_directories(dir.parent_path());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        fail("could not create certificate directory", dir, errno);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0)
        fail("could not create certificate directory", dir, errno);
    if (!S_ISDIR(st.st_mode))
        fail("could not create certificate directory", dir, ENOTDIR);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && ::chmod(dir.c_str(), (st.st_mode & 07777) & ~(S_IWGRP | S_IWOTH)) != 0)
        fail("could not create certificate directory", dir, errno);
}

void writeNew(const boost::filesystem::path& file, const std::string& text)
{
    // Removing first replaces a damaged file or a link of that name, and the
    // exclusive create never writes through anything put there meanwhile.
    ::unlink(file.c_str());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        fail("could not create certificate file", file, errno);
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            fail("could not create certificate file", file, err);
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0)
        fail("could not create certificate file", file, errno);
}

}  // namespace

const std::string& ZVCertDb_builtinPem()
{
    static const std::string pem(ZV_BUILTIN_CA_PEM);
    return pem;
}

void ZVCertDb_init(const boost::filesystem::path& dir)
{
    if (!g_certFileName.empty())
        return;
    const boost::filesystem::path file = dir / "zelvoca.pem";
    g_certFileName = file.string();
    makeOwnerOnlyDir(dir);
    writeNew(file, ZVCertDb_builtinPem());
}

/*
 * Turns package bytes held in memory into a started transfer with a record in the app. The bytes
 * pass through a temporary file because startDownload takes a path; the status of the suspended
 * transfer then supplies the record's name, comment and size, and StartTorrent comes last, with
 * the password. Early returns leave *transfer null, so the caller gets a record only once the app
 * has taken it.
 */
#include "ZVHeadlessPackageLoad.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "ZVApp.h"
#include "ZVCi.h"
#include "ZVLog.h"
#include "ZVRand.h"
#include "ZVTorrentStatus.h"

namespace {

// The bytes in a new file of ours (never one someone placed there).
bool headlessWritePackage(const boost::filesystem::path& folder, const std::vector<char>& bytes,
                          boost::filesystem::path* written)
{
    boost::system::error_code ec;
    boost::filesystem::create_directories(folder, ec);
    for (int attempt = 0; attempt < 16; ++attempt) {
        const boost::filesystem::path p = folder / ("rest" + std::to_string(ZVRand_getRand(0x7fffffff)) + ".zelvo");
        // O_EXCL makes open fail with EEXIST when the name is taken, even by a symbolic link, and
        // the loop then draws another number; any other error ends the attempts. Mode 0600 keeps
        // the package readable by its owner only.
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        size_t done = 0;
        while (done < bytes.size()) {
            // A write may take only part of the bytes: of 10000, a first call taking 4096 leaves
            // 5904 for the next, from the advanced offset.
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        // close stands first in the condition so that the descriptor is released even after a
        // short write.
        const bool ok = ::close(fd) == 0 && done == bytes.size();
        if (!ok) {
            ::unlink(p.c_str());
            return false;
        }
        *written = p;
        return true;
    }
    return false;
}

} // namespace

void ZVHeadlessLoadPackage(ZVApp& app, ZVCi& ci, const boost::filesystem::path& dataFolder,
                           const std::vector<char>& package, const std::string& password, bool p2pAllowed,
                           const boost::filesystem::wpath& destination, const std::string& transferKind,
                           ZVTransferState** transfer, ZVResult* result, unsigned* torrentNumber)
{
    *transfer = nullptr;
    boost::filesystem::path file;
    if (!headlessWritePackage(dataFolder / "rest", package, &file)) {
        *result = ZV_ERR_IO_ERROR;
        return;
    }
    // A given destination wins over transferKind, and any kind other than "stream" falls to
    // "downloads".
    const boost::filesystem::path folder =
        !destination.empty() ? boost::filesystem::path(destination.wstring())
                             : dataFolder / (transferKind == "stream" ? "managed" : "downloads");
    boost::system::error_code ec;
    boost::filesystem::create_directories(folder, ec);
    uint32_t number = 0;
    // Opened suspended: the start below sets the folder and the password.
    const ZVResult r = ci.startDownload(file.wstring(), folder.wstring(), &number, true, "REST", p2pAllowed);
    // The facade keeps its own copy of the package file.
    boost::filesystem::remove(file, ec);
    *result = r;
    *torrentNumber = number;
    // The number is already copied out, so a caller told of a duplicate also gets whatever number
    // startDownload set.
    if (r != ZV_OK)
        return;
    ZVTorrentStatus* s = ci.getTorrentStatus(number);
    if (s == nullptr) {
        *result = ZV_ERR_IO_ERROR;
        return;
    }
    if (s->m_error == ZV_ERR_INSUFFICIENT_SPACE) {
        // The desktop refuses this start; resumed anyway it would stall
        // with the disk full. The page hears why, nothing stays behind.
        ZVLOG_WARN("zelvod: no room for tor# %u in %s", number, folder.string().c_str());
        ci.cancelTransfer(number, false, 0, "insufficient space", 0);
        *result = ZV_ERR_INSUFFICIENT_SPACE;
        *torrentNumber = 0;
        return;
    }
    // Named as the package names itself: the file it came in is a
    // temporary one of ours.
    std::wstring name = s->m_packageName;
    // A package without a name takes the last part of its first file's path: "docs/a.txt" gives
    // "a.txt".
    if (name.empty() && !s->m_files.empty())
        name = boost::filesystem::path(s->m_files.front()->m_relName.wstring()).filename().wstring();
    auto* record = new ZVTransferState(L"", name, folder.wstring(), s->m_comment, 0, 0,
                                       static_cast<uint32_t>(s->m_totalLength / 1024), 100,
                                       transferKind == "stream" ? ZVTransferState::ZV_MANAGED
                                                                : ZVTransferState::ZV_RECEIVED,
                                       ZVTransferState::ZV_WAITING, false, number, 1);
    // After a negative answer the record still belongs to this function; after success it must not
    // be deleted here.
    if (app.AddTransfer(record, true, true) < 0) {
        delete record;
        *result = ZV_FAILURE;
        return;
    }
    std::vector<ZVFileInfo> files;
    for (const auto& f : s->m_files)
        CopyTorrentFileNames(files, *f);
    record->m_files = files;
    ZVResult started = ZV_OK;
    // A failed start replaces the ZV_OK in *result, yet the record is still handed out, since the
    // app already holds it.
    app.StartTorrent(number, folder.wstring(), password, &started);
    if (started != ZV_OK)
        *result = started;
    *transfer = record;
    ZVLOG_INFO("zelvod: package loaded as tor# %u", number);
}

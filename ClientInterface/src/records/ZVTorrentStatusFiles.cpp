/*
 * Works out from a record's paths and flags which of its files may be deleted, and whether its
 * content is missing or has room to arrive. The record is only read: deleting a file leaves its
 * paths as they were, and the caller changes the record's state. Every deletion ends in one helper
 * that logs a failure and goes on, so one stuck file does not keep the others. A record with a
 * non-empty m_absFile counts as sent from here, and that test guards the sender's files in both
 * the partial and the full deletion.
 */
#include "ZVTorrentStatusFiles.h"

#include <sys/statvfs.h>

#include <algorithm>

#include <boost/filesystem/operations.hpp>

#include "ZVLog.h"
#include "ZVTorrentStatus.h"
#include "ZVUtil.h"

namespace fs = boost::filesystem;

void ZVTorrentStatusFiles::removeLogged(const fs::wpath& path)
{
    // The error_code form does not throw, and a file that is already gone is no error to it, so
    // overlapping deletions stay quiet.
    boost::system::error_code ec;
    fs::remove(path, ec);
    if (ec)
        ZVLOG_DEBUG("failed to remove file : %s", ec.message().c_str());
}

fs::wpath ZVTorrentStatusFiles::partialOf(const fs::wpath& path) { return fs::wpath(path.wstring() + L".downloading"); }

void ZVTorrentStatusFiles::deleteZelvos()
{
    if (!m_record.m_relFile.empty())
        removeLogged(m_record.m_relFile);
    if (!m_record.m_absFile.empty())
        removeLogged(m_record.m_absFile);
}

void ZVTorrentStatusFiles::deletePartialFiles()
{
    // The partial files are the storage's, and only a download has them. A
    // package sent from here lists the sender's originals: "<name>.downloading"
    // beside one of them is the user's own file, never ours to remove.
    if (!m_record.m_absFile.empty()) {
        ZVLOG_OBJ_DEBUG(&m_record, "tor# %u is a sent package: no partial files of its own", m_record.m_torrentNo);
        return;
    }
    for (const boost::shared_ptr<ZVPackageFile>& f : m_record.m_files) {
        const fs::wpath partial = partialOf(f->m_srcPath);
        ZVLOG_OBJ_DEBUG(&m_record, "ZVTorrentStatus_deletePartialFiles deleting %s", partial.string().c_str());
        removeLogged(partial);
    }
}

void ZVTorrentStatusFiles::cleanup(const fs::wpath& dataDirectory)
{
    deletePartialFiles();
    deleteZelvos();
    if (!m_record.m_userFile.empty()) {
        boost::system::error_code ec;
        // Both folders are resolved to canonical form so that links and ".." cannot make one
        // folder look like two. If either cannot be resolved, the user's file stays.
        const fs::wpath folder = fs::canonical(m_record.m_userFile.parent_path(), ec);
        boost::system::error_code ec2;
        const fs::wpath data = fs::canonical(dataDirectory, ec2);
        if (!ec && !ec2 && folder == data)
            removeLogged(m_record.m_userFile);
    }
}

void ZVTorrentStatusFiles::deleteAll()
{
    const ZVTorrentStatus& r = m_record;
    // A package sent from here lists the sender's own originals: they are
    // never the transfer's to delete.
    if (!r.m_absFile.empty()) {
        ZVLOG_OBJ_INFO(&r, "tor# %u is a sent package: its source files stay", r.m_torrentNo);
        return;
    }
    for (const boost::shared_ptr<ZVPackageFile>& f : r.m_files) {
        if (r.m_filesInTheWay.count(f->m_srcPath) != 0) {
            ZVLOG_OBJ_INFO(&r, "tor# %u: %s was there before the transfer: it stays", r.m_torrentNo,
                           f->m_srcPath.string().c_str());
            continue;
        }
        ZVLOG_OBJ_DEBUG(&r, "ZVTorrentStatus_deleteAllFiles deleting %s", f->m_srcPath.string().c_str());
        removeLogged(f->m_srcPath);
    }
    // For files "Photos/a.jpg" and "Photos/b.jpg" the first name has two parts, so the emptied
    // "Photos" under m_dstDir is tidied. A bare "a.jpg" has one part and is passed over, which
    // keeps the destination folder itself out of the directory removal.
    if (r.m_files.size() >= 2) {
        const fs::wpath first = r.m_files.front()->m_relName;
        if (std::distance(first.begin(), first.end()) >= 2 && ZVTorrentStatus_isSafeRelativeName(first))
            ZVUtil_rmEmptyDirs(fs::path((r.m_dstDir / *first.begin()).native()));
    }
}

bool ZVTorrentStatusFiles::missing() const
{
    for (const boost::shared_ptr<ZVPackageFile>& f : m_record.m_files) {
        boost::system::error_code ec;
        // A missing file is a status of its own; only other failures are errors.
        const fs::file_status st = fs::status(f->m_srcPath, ec);
        // A file whose status cannot be read, for example for lack of permission, counts as
        // missing.
        if (st.type() == fs::status_error) {
            ZVLOG_OBJ_ERROR(&m_record, "Exception while testing if file exists %s : %s",
                            f->m_srcPath.string().c_str(), ec.message().c_str());
            return true;
        }
        if (fs::exists(st))
            continue;
        // A completed transfer must have each file under its final name. An unfinished one may
        // have the partial name instead.
        if (m_record.m_completed)
            return true;
        if (!fs::exists(fs::status(partialOf(f->m_srcPath), ec)))
            return true;
    }
    return false;
}

bool ZVTorrentStatusFiles::diskSpaceFor() const
{
    // The volume the content goes to; the folder may not exist yet.
    fs::wpath dir = m_record.m_dstDir.empty() ? fs::wpath(L".") : m_record.m_dstDir;
    boost::system::error_code ec;
    // Climbs to the nearest folder that exists: with only /data present, /data/new/sub is measured
    // at /data. A relative path can run out of parents, and then the current folder is used.
    while (!dir.empty() && !fs::is_directory(dir, ec))
        dir = dir.parent_path();
    if (dir.empty())
        dir = L".";
    struct statvfs st;
    if (::statvfs(dir.string().c_str(), &st) != 0)
        return true; // unknown: let the download start
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize. Both are widened
    // first so the product does not overflow on a large volume.
    const uint64_t freeBytes = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
    if (freeBytes == 0)
        return true;
    // The margin is a tenth of the content, at most 10,000 bytes, plus 4,096 for each file. For
    // 1,000,000 bytes in 3 files that makes 1,000,000 + 12,288 + 10,000 = 1,022,288, and the free
    // space must be more than that.
    const uint64_t extra = std::min<uint64_t>(m_record.m_totalLength / 10, 10000);
    const uint64_t needed = m_record.m_totalLength + 4096ULL * m_record.m_files.size() + extra;
    return freeBytes > needed;
}

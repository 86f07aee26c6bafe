/*
 * Maps one continuous byte range, the content of a whole transfer, onto many files on disk. Reads
 * and writes enter through doIo, which opens each file it needs with createContainer, cuts the
 * range at the file borders and hands each part to an FDContainer. A file is written under a name
 * with a suffix; once gotPiece finds all its pieces present, the container renames it and reopens
 * it read-only, and lostPiece reverses that. The pool's m_lock guards the container table, the
 * piece bits and the byte counts, while each container has its own lock for its handles and name.
 * Renames, flushes and data I/O run without the pool's lock.
 */
#include "ZVFilePool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <cstdint>

#include <boost/filesystem/operations.hpp>

#include "ZVBuf.h"
#include "ZVBufPool.h"
#include "ZVFile.h"
#include "ZVFileDesc.h"
#include "ZVFileLayout.h"
#include "ZVLog.h"
#include "ZVResultException.h"
#include "ZVStreamEncrypter.h"
#include "ZVUtil.h"

namespace fs = boost::filesystem;

// The suffix carries state: "a.bin.downloading" is still being written, "a.bin" is complete.
// renameFile, undoRename and the pool's destructor all decide by it, so files left under another
// suffix would no longer be recognised as partial.
const char* const ZVFilePool::INCOMPLETE_SUFFIX = ".downloading";

namespace {

std::string poolPathText(const fs::wpath& p) { return p.string(); }

}  // namespace

// ---- FDContainer

ZVFilePool::FDContainer::FDContainer(const fs::wpath& name, unsigned int writable,
                                     const boost::shared_ptr<ZVFile>& first)
    : m_writable(writable), m_name(name), m_free(MAX_HANDLES), m_renaming(false), m_size(0), m_offset(0)
{
    if (first)
        m_handles.push_back(first);
}

// The empty body removes nothing from disk. Deletion goes by name through doDestroyFiles, so a
// container that is merely dropped, as in forgetFilesBelow, leaves its data behind.
ZVFilePool::FDContainer::~FDContainer() {}

// Handles open with the named ZVFile flags; the no-effect bit these opens
// once also carried changed nothing and is left out.
boost::shared_ptr<ZVFilePool::FDContainer> ZVFilePool::FDContainer::createFile(const fs::wpath& name)
{
    // An exception from the open passes out of this and the two functions below; openContainer
    // catches it and turns it into a result code.
    boost::shared_ptr<ZVFile> f(new ZVFile(name, ZVFile::ReadWrite | ZVFile::Create | ZVFile::FailIfExists));
    return boost::shared_ptr<FDContainer>(new FDContainer(name, 1, f));
}

boost::shared_ptr<ZVFilePool::FDContainer> ZVFilePool::FDContainer::openReadOnly(const fs::wpath& name)
{
    boost::shared_ptr<ZVFile> f(new ZVFile(name, ZVFile::ReadOnly));
    return boost::shared_ptr<FDContainer>(new FDContainer(name, 0, f));
}

boost::shared_ptr<ZVFilePool::FDContainer> ZVFilePool::FDContainer::openReadWrite(const fs::wpath& name)
{
    boost::shared_ptr<ZVFile> f(new ZVFile(name, ZVFile::ReadWrite));
    return boost::shared_ptr<FDContainer>(new FDContainer(name, 1, f));
}

// Borrows a handle for one operation, so several threads can work on the same file at once. m_free
// counts the operations still allowed, not the handles that are open: a thread that finds
// m_handles empty opens a handle of its own and leaves it behind for the next. The number of
// handles thus follows the real concurrency, up to MAX_HANDLES.
ZVResult ZVFilePool::FDContainer::performIO(unsigned long long offsetInFile, char* data, unsigned int length,
                                            PerformIOEnum mode)
{
    boost::shared_ptr<ZVFile> handle;
    fs::wpath name;
    unsigned int writable;
    {
        boost::mutex::scoped_lock lock(m_lock);
        // Both conditions are tested again after each wake-up, as notify_all also wakes waiters
        // whose turn has not come.
        while (m_renaming || m_free == 0)
            m_cond.wait(lock);
        if (!m_handles.empty()) {
            handle = m_handles.front();
            m_handles.pop_front();
        }
        --m_free;
        // Name and mode are copied under the lock because the open below runs outside it. They
        // stay true until the end: m_free is now below MAX_HANDLES, and a rename waits until it is
        // back at that value.
        name = m_name;
        writable = m_writable;
    }
    if (!handle) {
        try {
            handle.reset(new ZVFile(name, writable ? ZVFile::ReadWrite : ZVFile::ReadOnly));
        } catch (const ZVResultException& e) {
            ZVLOG_OBJ_DEBUG(this, "ResultException: %s", e.toStr().c_str());
        }
    }
    // Stays the result when no handle could be opened. A failed read or write replaces it with the
    // code from the exception.
    ZVResult r = ZV_FAILURE;
    if (handle) {
        try {
            if (mode == WRITE)
                handle->writeAt(static_cast<int64_t>(offsetInFile), data, length);
            else
                handle->readAt(static_cast<int64_t>(offsetInFile), data, length);  // short at the end: no error
            r = ZV_OK;
        } catch (const ZVResultException& e) {
            ZVLOG_OBJ_DEBUG(this, "ResultException: %s", e.toStr().c_str());
            r = e.result;
        }
    }
    {
        boost::mutex::scoped_lock lock(m_lock);
        if (handle)
            m_handles.push_back(handle);
        // Given back even when the open failed. A slot lost here would keep m_free below
        // MAX_HANDLES for good, and waitIdle and destroyFile would then wait without end.
        ++m_free;
    }
    // Wakes everybody, since threads that want a slot and a rename that wants all of them wait on
    // the same condition; waking just one could pick the wrong kind.
    m_cond.notify_all();
    return r;
}

// The caller holds m_lock and keeps it after the return. Clearing m_renaming at the end therefore
// lets nobody in yet: waiting I/O gets on only when the caller unlocks, and the caller must then
// notify m_cond.
void ZVFilePool::FDContainer::waitIdle(boost::mutex::scoped_lock& lock)
{
    // New I/O waits while renaming is set; the rename waits for the rest.
    m_renaming = true;
    while (m_free != MAX_HANDLES)
        m_cond.wait(lock);
    m_renaming = false;
}

// Expects m_lock held, no operation running and m_handles already emptied. If the rename fails,
// m_name keeps the old name, and the next performIO opens a fresh handle under it.
ZVResult ZVFilePool::FDContainer::moveTo(const fs::wpath& to, unsigned int writable)
{
    ZVResult r = ZV_OK;
    if (to != m_name) {
        boost::system::error_code ec;
        fs::rename(m_name, to, ec);
        if (ec) {
            ZVLOG_OBJ_ERROR(this, "rename failed '%s' to '%s' : %s", poolPathText(m_name).c_str(), poolPathText(to).c_str(),
                            ec.message().c_str());
            return ZV_FAILURE;
        }
    }
    try {
        boost::shared_ptr<ZVFile> f(new ZVFile(to, writable ? ZVFile::ReadWrite : ZVFile::ReadOnly));
        m_writable = writable;
        m_handles.push_back(f);
    } catch (const ZVResultException& e) {
        ZVLOG_OBJ_DEBUG(this, "Result Exception: %s", e.toStr().c_str());
        r = ZV_FAILURE;
    }
    // The file is under its new name whether or not a handle opened.
    m_name = to;
    return r;
}

// Turns a finished file into its final form. The handles are dropped first because they were
// opened for writing, and the one opened after the move is read-only. A name without the suffix is
// kept, and the file is just reopened.
ZVResult ZVFilePool::FDContainer::renameFile()
{
    ZVLOG_OBJ_DEBUG(this, "renaming %s, getting lock", poolPathText(m_name).c_str());
    ZVResult r;
    {
        boost::mutex::scoped_lock lock(m_lock);
        waitIdle(lock);
        doDestroyFiles(false);
        const std::wstring name = m_name.wstring();
        // For "dir/a.bin.downloading" the suffix is cut from the end, which gives "dir/a.bin".
        const fs::wpath to = isIncompleteName(m_name)
                                 ? fs::wpath(name.substr(0, name.size() - INCOMPLETE_SUFFIX_LEN))
                                 : m_name;
        r = moveTo(to, 0);
        setFileSizeLocked();
    }
    m_cond.notify_all();
    return r;
}

// The reverse of renameFile: the suffix comes back unless it is still there, and the new handle
// can write, so the missing piece can be stored again.
ZVResult ZVFilePool::FDContainer::undoRename()
{
    ZVResult r;
    {
        boost::mutex::scoped_lock lock(m_lock);
        waitIdle(lock);
        doDestroyFiles(false);
        r = moveTo(isIncompleteName(m_name) ? m_name : incompleteName(m_name), 1);
        setFileSizeLocked();
    }
    m_cond.notify_all();
    return r;
}

void ZVFilePool::FDContainer::setFileSize(unsigned long long size)
{
    boost::mutex::scoped_lock lock(m_lock);
    // Kept for read-only files too, though their handles are left alone: doIo uses m_size to find
    // where a range crosses into the next file.
    m_size = size;
    setFileSizeLocked();
}

void ZVFilePool::FDContainer::setFileSizeLocked()
{
    if (!m_writable)
        return;  // a complete file has its size; a read-only handle cannot grow it
    for (const boost::shared_ptr<ZVFile>& f : m_handles) {
        try {
            f->setSize(static_cast<int64_t>(m_size));
        } catch (const ZVResultException& e) {
            ZVLOG_OBJ_DEBUG(this, "ResultException: %s", e.toStr().c_str());
        }
    }
}

void ZVFilePool::FDContainer::closeIfIdle(unsigned int ms)
{
    boost::mutex::scoped_lock lock(m_lock);
    // A handle lent to a running operation is not in m_handles, so this loop cannot reach one that
    // is in use.
    for (const boost::shared_ptr<ZVFile>& f : m_handles)
        f->closeIfIdle(ms);
}

// Waits for running operations, as they give their handles back to m_handles afterwards; clearing
// it earlier would let a handle return to a container already torn down.
void ZVFilePool::FDContainer::destroyFile(bool deleteIt)
{
    boost::mutex::scoped_lock lock(m_lock);
    while (m_free != MAX_HANDLES)
        m_cond.wait(lock);
    doDestroyFiles(deleteIt);
}

void ZVFilePool::FDContainer::doDestroyFiles(bool deleteIt)
{
    m_handles.clear();
    if (deleteIt) {
        // By name, so a file whose handles were never opened goes as well.
        boost::system::error_code ec;
        fs::remove(m_name, ec);
        if (ec)
            ZVLOG_OBJ_DEBUG(this, "failed to remove file %s : %s", poolPathText(m_name).c_str(), ec.message().c_str());
    }
}

// Flushes through a descriptor of its own. fdatasync works on the file and not on one descriptor,
// so data written through the pooled handles is covered. No lock is held during the flush, which
// may take long, so other I/O on the file goes on.
ZVResult ZVFilePool::FDContainer::sync()
{
    const fs::wpath name = getFileName();
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ZVLOG_OBJ_ERROR(this, "could not open %s to flush it", poolPathText(name).c_str());
        return ZV_ERR_IO_ERROR;
    }
    const int rc = ::fdatasync(fd);
    ::close(fd);
    if (rc != 0) {
        ZVLOG_OBJ_ERROR(this, "flush of %s failed", poolPathText(name).c_str());
        return ZV_ERR_IO_ERROR;
    }
    return ZV_OK;
}

fs::wpath ZVFilePool::FDContainer::getFileName() const
{
    boost::mutex::scoped_lock lock(m_lock);
    return m_name;
}

// ---- ZVFilePool

const std::wstring& ZVFilePool::wideIncompleteSuffix()
{
    static const std::wstring suffix(INCOMPLETE_SUFFIX, INCOMPLETE_SUFFIX + INCOMPLETE_SUFFIX_LEN);
    return suffix;
}

// The name must be longer than the suffix, so one that consists of the suffix alone does not count
// as incomplete and cutting it never yields an empty name.
bool ZVFilePool::isIncompleteName(const fs::wpath& name)
{
    const std::wstring s = name.wstring();
    return s.size() > INCOMPLETE_SUFFIX_LEN &&
           s.compare(s.size() - INCOMPLETE_SUFFIX_LEN, INCOMPLETE_SUFFIX_LEN, wideIncompleteSuffix()) == 0;
}

fs::wpath ZVFilePool::incompleteName(const fs::wpath& name)
{
    return fs::wpath(name.wstring() + wideIncompleteSuffix());
}

ZVFilePool::ZVFilePool(ZVFileLayout& layout, bool resume, const ZVBitField& have, bool fastResumeNew,
                       ZVStreamEncrypter* encrypter, bool filesEncrypted, ZVFilePoolCreateResult* result)
    : m_layout(layout),
      m_have(have),
      m_idleRounds(0),
      m_filesEncrypted(filesEncrypted),
      m_deleteAllFiles(false),
      m_deleteIncompleteFiles(false),
      m_topDirPending(!layout.destDir().empty()),
      m_resume(resume),
      m_fastResumeNew(fastResumeNew),
      m_dirClaimed(false),
      m_haveBytes(0),
      m_sizedHigh(ZVFileLayout::NOT_FOUND),
      m_sizedBytes(0)
{
    // Runs without m_lock, as no other thread can know the object yet.
    countHave();
    if (encrypter != nullptr)
        m_encrypter.reset(new ZVStreamEncrypter(*encrypter));
    bool anyExisted = false;
    bool anyCreated = false;
    const std::vector<unsigned int> files = m_layout.knownPiecesVec();
    for (unsigned int f : files) {
        const ZVResult r = createContainer(f);
        if (r == ZV_OK)
            anyExisted = true;
        else if (r == ZV_FILE_CREATED)
            anyCreated = true;
        else if (!(r == ZV_FILE_INFO_MISSING && !m_layout.isComplete())) {
            // The files this pool made so far stay for the caller to judge;
            // nothing here deletes what might be a user's data.
            ZV_THROW("Creation of ZVFilePool failed", r);
        }
    }
    // Two files found and one made gives ZV_POOL_FILES_MIXED; three found gives
    // ZV_POOL_FILES_EXISTED. ZV_POOL_FILES_CREATED means that none was found, which includes a
    // layout that knows no files yet. ZVStorage decides by this whether its resume record can
    // still describe the data.
    if (result != nullptr)
        *result = !anyExisted ? ZV_POOL_FILES_CREATED : (anyCreated ? ZV_POOL_FILES_MIXED : ZV_POOL_FILES_EXISTED);
    m_idleRounds = 1;
}

// The delete flags are read only here, so the owner sets them before it drops the pool.
// destroyFile waits for running I/O in each container. With m_deleteIncompleteFiles the current
// name decides, so a file that was already renamed stays. Files that were forgotten have no
// container any more and are not touched.
ZVFilePool::~ZVFilePool()
{
    for (const boost::shared_ptr<FDContainer>& c : m_containers) {
        if (!c)
            continue;
        if (m_deleteAllFiles)
            c->destroyFile(true);
        else if (m_deleteIncompleteFiles)
            c->destroyFile(isIncompleteName(c->getFileName()));
        else
            c->destroyFile(false);
    }
    if ((m_deleteAllFiles || m_deleteIncompleteFiles) && !m_topDir.empty())
        ZVUtil_rmEmptyDirs(m_topDir);
}

boost::shared_ptr<ZVFilePool::FDContainer> ZVFilePool::containerAt(unsigned int file)
{
    // The returned pointer shares ownership, so the container outlives a forgetFilesBelow that
    // comes right after the unlock.
    boost::mutex::scoped_lock lock(m_lock);
    return m_containers.value(file);
}

// Judges the path one component at a time. With a destination set, "pkg/a.bin" and "./pkg/a.bin"
// pass, while "/a.bin", "pkg/../a.bin", "pkg/./a.bin", ".pkg/a.bin" and "pkg./a.bin" are refused.
// A leading dot is refused in the first component only, so "pkg/.a" passes.
ZVResult ZVFilePool::checkPath(const ZVFileDesc& d)
{
    // Files of a recipient's transfer must stay inside its destination;
    // checked on every open, resumed or not.
    if (m_layout.destDir().empty())
        return ZV_OK;  // this node's own package: the files are named by their full paths
    if (d.m_path.has_root_directory() || d.m_path.has_root_name())
        return ZV_ERR_BAD_FILENAME;
    bool first = true;
    for (fs::wpath::const_iterator it = d.m_path.begin(); it != d.m_path.end(); ++it) {
        const std::wstring c = it->wstring();
        if (c.empty())
            return ZV_ERR_BAD_FILENAME;
        if (first && c[0] == L'.' && c != L".")
            return ZV_ERR_BAD_FILENAME;
        if (!first && c == L".")
            return ZV_ERR_BAD_FILENAME;
        if (c.size() >= 2 && (c.compare(0, 2, L"..") == 0 || c[c.size() - 1] == L'.'))
            return ZV_ERR_BAD_FILENAME;
        first = false;
    }
    return ZV_OK;
}

// Walks the folders of the path from the top, leaving out the last component, which is the file
// itself. m_dirClaimed tells whether this transfer owns its top folder: for "pkg/sub/a" a new
// "pkg" is made and claimed, and from then on folders that already exist are accepted. If "pkg"
// was there before anything was claimed, the result is a collision.
ZVResult ZVFilePool::makeSubdirsForFile(const fs::wpath& destDir, const ZVFileDesc& d)
{
    const ZVResult ok = checkPath(d);
    if (ok != ZV_OK)
        return ok;
    // A path that starts with "." goes straight into the destination and has no top folder of its
    // own to protect, so existing folders are accepted from the start.
    if (d.m_path.begin() != d.m_path.end() && d.m_path.begin()->wstring() == L".")
        m_dirClaimed = true;
    fs::wpath cur = destDir;
    fs::wpath::const_iterator last = d.m_path.end();
    if (last != d.m_path.begin())
        --last;
    for (fs::wpath::const_iterator it = d.m_path.begin(); it != last; ++it) {
        if (it->wstring() == L"/")
            continue;
        cur /= *it;
        if (m_madeDirs.count(cur)) {
            m_dirClaimed = true;
            continue;
        }
        m_madeDirs.insert(cur);
        boost::system::error_code ec;
        // symlink_status does not follow links, so a link to a folder is not taken for a folder
        // and ends in the last branch. The transfer's files do not land behind it.
        const fs::file_status st = fs::symlink_status(cur, ec);
        if (ec && ec != boost::system::errc::no_such_file_or_directory)
            ZVLOG_OBJ_ERROR(this, "Exception while determining if directory '%s' exists : %s", poolPathText(cur).c_str(),
                            ec.message().c_str());
        if (!fs::exists(st)) {
            fs::create_directory(cur, ec);
            if (ec) {
                ZVLOG_OBJ_ERROR(this, "can't make directory '%s' : %s", poolPathText(cur).c_str(), ec.message().c_str());
                return ZV_FAILURE;
            }
            // The mode given at creation is narrowed by the process umask; the chmod afterwards
            // does not pass through it.
            ZVUtil_TryChmod(cur, 0777);
            m_dirClaimed = true;
        } else if (fs::is_directory(st)) {
            if (!m_dirClaimed) {
                // A package may not pour its top folder into one already there.
                ZVLOG_OBJ_ERROR(this, "\"%s\" already exists", poolPathText(cur).c_str());
                return ZV_ERR_FILE_COLLISION;
            }
        } else {
            ZVLOG_OBJ_ERROR(this, "can't make directory (already a file '%s'", poolPathText(cur).c_str());
            return ZV_FAILURE;
        }
    }
    return ZV_OK;
}

// m_lock is held from the look-up to the storing, so two threads that need the same file cannot
// both open it. doIo calls this for each file of each operation, so the usual case is the early
// return. ZV_OK means open already or found on disk, ZV_FILE_CREATED means new.
ZVResult ZVFilePool::createContainer(unsigned long long fileIndex)
{
    boost::mutex::scoped_lock lock(m_lock);
    const unsigned int file = static_cast<unsigned int>(fileIndex);
    if (m_containers.holds(file) && m_containers[file])
        return ZV_OK;
    m_containers.resize(static_cast<size_t>(file) + 1);

    const ZVFileDesc d = m_layout.fileDesc(file);
    if (d.m_path.empty() || d.m_length == 0) {
        if (m_layout.isComplete()) {
            ZVLOG_OBJ_ERROR(this, "ZVFileDesc for file %u is missing", file);
            return ZV_FAILURE;
        }
        ZVLOG_OBJ_DEBUG(this, "ZVFileDesc for file %u is missing", file);
        return ZV_FILE_INFO_MISSING;
    }
    const bool finished = m_layout.isComplete() && m_have.m_setCount >= m_layout.knownPieceCount();
    // Folders are made here only for a new transfer, where one that already exists may be a
    // collision. In the other cases just the path is judged, and openContainer makes missing
    // folders when creating the file fails.
    if (!finished && !m_resume && m_fastResumeNew) {
        const ZVResult r = makeSubdirsForFile(m_layout.destDir(), d);
        if (r != ZV_OK)
            return r;
    } else {
        const ZVResult r = checkPath(d);
        if (r != ZV_OK)
            return r;
    }
    // Only the first file with known details decides. "pkg/a.bin" makes "pkg" below the
    // destination the folder that the destructor clears of empty directories; a plain "a.bin"
    // leaves m_topDir empty, and nothing is cleared.
    if (m_topDirPending) {
        fs::wpath::const_iterator it = d.m_path.begin();
        if (it != d.m_path.end() && ++fs::wpath::const_iterator(it) != d.m_path.end())
            m_topDir = m_layout.destDir() / *it;
        m_topDirPending = false;
    }
    boost::shared_ptr<FDContainer> c;
    const ZVResult r = openContainer(file, d, &c);
    if (r == ZV_OK || r == ZV_FILE_CREATED) {
        // Offset and size are set before the container enters the table, because doIo relies on
        // both as soon as it finds it there.
        c->m_offset = d.m_offset;
        c->setFileSize(d.m_length);
        m_containers[file] = c;
    }
    return r;
}

// Tries the possible states of a file in a fixed order: complete by the piece bits, present under
// its final name, present under the suffixed name, and last not there at all. The caller holds
// m_lock, which doIHave and wasForgotten need.
ZVResult ZVFilePool::openContainer(unsigned int file, const ZVFileDesc& d, boost::shared_ptr<FDContainer>* out)
{
    const fs::wpath full = m_layout.destDir() / d.m_path;
    const bool openEnded = m_layout.openEnded();
    if (doIHave(file)) {
        try {
            *out = FDContainer::openReadOnly(full);
            return ZV_OK;
        } catch (const ZVResultException& e) {
            ZVLOG_OBJ_ERROR(this, "%s", e.toStr().c_str());
            return e.result;
        }
    }
    const auto removeStale = [&](const fs::wpath& p) -> bool {
        ZVLOG_OBJ_DEBUG(this, "removing already existing file %s", poolPathText(p).c_str());
        boost::system::error_code ec;
        fs::remove(p, ec);
        if (ec) {
            ZVLOG_OBJ_ERROR(this, "Couldn't remove file %s", poolPathText(p).c_str());
            return false;
        }
        return true;
    };
    boost::system::error_code ec;
    if (fs::exists(full, ec)) {
        if (openEnded) {
            if (!removeStale(full))
                return ZV_ERR_FILE_COLLISION;
        } else if (m_resume) {
            // Complete from an earlier run but not in the record (lost or
            // short): reopened for writing, so the re-check can fill it in.
            try {
                *out = FDContainer::openReadWrite(full);
                return ZV_OK;
            } catch (const ZVResultException& e) {
                ZVLOG_OBJ_ERROR(this, "%s", e.toStr().c_str());
                return e.result;
            }
        } else {
            ZVLOG_OBJ_ERROR(this, "file %s already exists", poolPathText(full).c_str());
            return ZV_ERR_FILE_COLLISION;
        }
    }
    const fs::wpath partial = incompleteName(full);
    const bool partialExists = fs::exists(partial, ec);
    if (partialExists && wasForgotten(file)) {
        // Ours, let go of while it was still being written: reopened with
        // what it holds, neither refused nor removed as a stranger's.
        try {
            *out = FDContainer::openReadWrite(partial);
            return ZV_OK;
        } catch (const ZVResultException& e) {
            ZVLOG_OBJ_ERROR(this, "%s", e.toStr().c_str());
            return e.result;
        }
    }
    if (!m_resume && partialExists) {
        if (openEnded) {
            if (!removeStale(partial))
                return ZV_ERR_FILE_COLLISION;
        } else {
            ZVLOG_OBJ_ERROR(this, "incomplete file %s already exists", poolPathText(partial).c_str());
            return ZV_ERR_FILE_COLLISION;
        }
    }
    try {
        if (m_resume && partialExists) {
            *out = FDContainer::openReadWrite(partial);
            return ZV_OK;
        }
        // Not resuming, or resuming a file that is gone: a new file (its
        // path was checked above, so making its folders is safe).
        try {
            *out = FDContainer::createFile(partial);
        } catch (const ZVResultException&) {
            // In a new transfer of fixed size the folders were made before this call, so a failure
            // has another cause and goes to the handlers below. Open-ended and resumed transfers
            // may lack the folder, so it is made and the creation tried once more.
            if (!openEnded && !m_resume)
                throw;
            ZV_MkDirAndParents(partial.parent_path(), 0777);
            *out = FDContainer::createFile(partial);
        }
        return ZV_FILE_CREATED;
    } catch (const ZVResultException& e) {
        ZVLOG_OBJ_ERROR(this, "%s", e.toStr().c_str());
        return e.result;
    } catch (const fs::filesystem_error& e) {
        ZVLOG_OBJ_DEBUG(this, "boost filesystem error : %s", e.what());
        return ZV_FAILURE;
    } catch (...) {
        ZVLOG_OBJ_ERROR(this, "error, perhaps with filename");
        return ZV_FAILURE;
    }
}

ZVResult ZVFilePool::read(unsigned long long offset, char* buffer, unsigned int length, bool wireForm,
                          ZVStreamEncrypter* encrypter)
{
    return doIo(false, offset, buffer, length, wireForm, encrypter);
}

ZVResult ZVFilePool::write(unsigned long long offset, const ZVByteRange& data, bool wireForm)
{
    if (data.length == 0)
        return ZV_OK;
    // The const is cast away only because doIo shares one parameter with reads. On a write, any
    // transform puts its output into a copy.
    return doIo(true, offset, const_cast<char*>(data.data), data.length, wireForm, nullptr);
}

// wireForm tells whether the caller's bytes are in encrypted form, m_filesEncrypted whether the
// files are; a transform is needed only when the two differ. Writes transform before the first
// file is touched, reads after the last one.
ZVResult ZVFilePool::doIo(bool isWrite, unsigned long long offset, char* data, unsigned int length, bool wireForm,
                          ZVStreamEncrypter* encrypter)
{
    if (length == 0)
        return ZV_OK;
    const unsigned long long last = offset + length - 1;
    // The last byte is tested and not the first, so a range that runs past what the layout knows
    // is refused before any part of it is written.
    if (!m_layout.includesPos(last, isWrite)) {
        ZVLOG_OBJ_WARN(this, "Tried to write a file we don't have a descriptor for - offset = %llu", last);
        return ZV_FILE_INFO_MISSING;
    }
    m_idleRounds = 0;

    char* work = data;
    boost::shared_ptr<ZVBuf> copy;
    if (isWrite && m_encrypter && wireForm != m_filesEncrypted) {
        // The caller's bytes stay untouched: the piece buffer may be read
        // again (a re-check, a repeat of the write), so the transform writes
        // into a copy, straight from the caller's bytes. The copy comes from
        // the pool, as a fresh one would be faulted in anew for every piece.
        copy = ZVBufPool::get(length);
        work = copy->data;
        const ZVResult r = wireForm ? m_encrypter->decrypt(data, length, offset, work)
                                    : m_encrypter->encrypt(data, length, offset, work);
        if (r != ZV_OK)
            return r;
    }

    unsigned int f = m_layout.fileForOffset(offset);
    if (f == ZVFileLayout::NOT_FOUND) {
        ZVLOG_OBJ_WARN(this, "Tried to write a file we don't have a descriptor for - offset = %llu", offset);
        return ZV_FILE_INFO_MISSING;
    }
    // Writes go one at a time, their transform beside each other: buffered
    // writes to one file queue on its lock in the kernel in any case, and
    // spin there.
    boost::unique_lock<boost::mutex> writing(m_writeLock, boost::defer_lock);
    if (isWrite)
        writing.lock();
    unsigned long long done = 0;
    unsigned long long remaining = length;
    // One round per file. With files of 100 and 50 bytes, a write of 30 bytes at offset 90 puts 10
    // bytes at position 90 of the first file. Then done is 10, offset + done is 100, where the
    // second file starts, and the remaining 20 go to its beginning. Only the first round may start
    // inside a file. An error in a later round leaves the earlier parts written.
    while (remaining > 0) {
        ZVResult r = createContainer(f);
        if (r != ZV_OK && r != ZV_FILE_CREATED)
            return r;
        boost::shared_ptr<FDContainer> c;
        unsigned long long inFile = 0;
        unsigned long long n = 0;
        {
            boost::mutex::scoped_lock lock(m_lock);
            c = m_containers[f];
            unsigned long long avail = c->m_size;
            if (done == 0 && offset > c->m_offset && offset - c->m_offset < c->m_size) {
                inFile = offset - c->m_offset;
                avail -= inFile;
            } else if (offset + done == c->m_offset) {
                inFile = 0;
            } else {
                ZVLOG_OBJ_ERROR(this, "doIo unexpectedly misaligned");
                return ZV_FAILURE;
            }
            n = std::min(remaining, avail);
        }
        if (n == 0) {
            ZVLOG_OBJ_ERROR(this, "doIo unexpectedly misaligned");
            return ZV_FAILURE;
        }
        r = c->performIO(inFile, work + done, static_cast<unsigned int>(n),
                         isWrite ? FDContainer::WRITE : FDContainer::READ);
        if (r != ZV_OK)
            return r;
        done += n;
        remaining -= n;
        ++f;
    }

    if (!isWrite) {
        // An encrypter passed by the caller takes precedence over the pool's own. The transform
        // runs in place over the whole range, with the transfer offset and not the position in a
        // file, so file borders make no difference to it.
        ZVStreamEncrypter* e = encrypter != nullptr ? encrypter : m_encrypter.get();
        if (e != nullptr && wireForm != m_filesEncrypted) {
            const ZVResult r = wireForm ? e->encrypt(data, length, offset) : e->decrypt(data, length, offset);
            if (r != ZV_OK)
                return r;
        }
    }
    return ZV_OK;
}

ZVResult ZVFilePool::syncFile(unsigned int file)
{
    boost::shared_ptr<FDContainer> c = containerAt(file);
    return c ? c->sync() : ZV_FAILURE;
}

// A file counts as present only with every piece that overlaps it. With pieces of 100 bytes, a
// file covering bytes 150 to 349 needs pieces 1, 2 and 3, though 1 and 3 also hold bytes outside
// it. A file without known pieces is not present. The calls in this file hold m_lock, so it takes
// no lock itself.
bool ZVFilePool::doIHave(unsigned int file) const
{
    unsigned int first = 0;
    unsigned int last = 0;
    if (m_layout.pieceRunOfFile(file, &first, &last))
        return m_have.allSet(first, last);
    const std::list<unsigned int> pieces = m_layout.piecesInFile(file);
    if (pieces.empty())
        return false;
    for (unsigned int p : pieces)
        if (!m_have.isSet(p))
            return false;
    return true;
}

ZVResult ZVFilePool::gotPiece(unsigned int piece)
{
    // The bits are read under m_lock by writes that open a file and by the
    // core thread's count of what is left, while a disk thread records.
    {
        boost::mutex::scoped_lock lock(m_lock);
        // The bit is set before the files are looked at, since doIHave must already count this
        // piece to find the files it completes.
        markHave(piece, true);
    }
    std::vector<boost::shared_ptr<FDContainer> > renamed;
    const std::list<unsigned int> files = m_layout.filesInPiece(piece);
    ZVResult result = ZV_OK;
    for (unsigned int file : files) {
        boost::shared_ptr<FDContainer> c;
        {
            boost::mutex::scoped_lock lock(m_lock);
            if (!doIHave(file) || !m_containers.holds(file) || !m_containers[file])
                continue;
            c = m_containers[file];
        }
        // Called without m_lock, as renameFile waits for the file's running I/O, and holding the
        // pool's lock that long would stop work on all the other files.
        if (c->renameFile() != ZV_OK) {
            result = ZV_RENAME_FAILURE;
            break;
        }
        renamed.push_back(c);
    }
    // Files renamed for this piece get their suffix back and the bit is cleared, so the failed
    // piece is not counted as present. ZVStorage writes its resume record only after ZV_OK from
    // here.
    if (result != ZV_OK) {
        for (const boost::shared_ptr<FDContainer>& c : renamed)
            c->undoRename();
        boost::mutex::scoped_lock lock(m_lock);
        markHave(piece, false);
    }
    return result;
}

void ZVFilePool::lostPiece(unsigned int piece)
{
    const std::list<unsigned int> files = m_layout.filesInPiece(piece);
    for (unsigned int file : files) {
        boost::shared_ptr<FDContainer> c;
        {
            boost::mutex::scoped_lock lock(m_lock);
            // Must be asked while the piece's bit is still set: only files complete until now
            // carry their final name and need the suffix back. The bit is cleared after the loop
            // for that reason.
            if (!doIHave(file))
                continue;
            c = m_containers.value(file);
        }
        if (c)
            c->undoRename();
    }
    boost::mutex::scoped_lock lock(m_lock);
    markHave(piece, false);
}

// A piece of unknown length counts as 0, so the NOT_FOUND marker never gets into the sums.
unsigned long long ZVFilePool::pieceBytes(unsigned int piece) const
{
    const unsigned int len = m_layout.pieceLen(piece);
    return len == ZVFileLayout::NOT_FOUND ? 0 : len;
}

void ZVFilePool::countHave() const
{
    m_haveBytes = 0;
    const unsigned int high = m_layout.highIndex();
    if (m_layout.openEnded() || high == ZVFileLayout::NOT_FOUND) {
        publishLeft();
        return;
    }
    for (unsigned int i = 0; i <= high; ++i)
        if (m_have.isSet(i))
            m_haveBytes += pieceBytes(i);
    publishLeft();
}

void ZVFilePool::publishLeft() const
{
    if (!m_leftTo)
        return;
    const unsigned int high = m_layout.highIndex();
    // Until the pieces are sized (getAmountLeft does it) the difference
    // means nothing.
    const bool counted = !m_layout.openEnded() && high != ZVFileLayout::NOT_FOUND && high == m_sizedHigh;
    // ZVStorage::getAmountLeft loads this value without taking a lock. With 1000 bytes sized and
    // 400 present it reads 600; LEFT_UNKNOWN sends it to the slower count in the pool.
    m_leftTo->store(counted ? m_sizedBytes - m_haveBytes : LEFT_UNKNOWN, std::memory_order_release);
}

void ZVFilePool::reportLeftTo(const boost::shared_ptr<std::atomic<unsigned long long> >& to)
{
    // Sizes the pieces first, so that publishLeft has a number to store. It comes before the lock
    // because getAmountLeft takes the same mutex, which is not recursive. An empty pointer ends
    // the reporting, as ZVStorage::destroy does before it drops the pool.
    if (to)
        getAmountLeft();
    boost::mutex::scoped_lock lock(m_lock);
    m_leftTo = to;
    publishLeft();
}

void ZVFilePool::markHave(unsigned int piece, bool have)
{
    // Makes a repeated call harmless: a piece reported twice would otherwise add its bytes to
    // m_haveBytes twice. The caller holds m_lock.
    if (m_have.isSet(piece) == have)
        return;
    if (have ? m_have.set(piece) != ZV_OK : m_have.unset(piece) != ZV_OK)
        return;
    const unsigned int high = m_layout.highIndex();
    if (m_layout.openEnded() || high == ZVFileLayout::NOT_FOUND || piece > high)
        return;
    if (have)
        m_haveBytes += pieceBytes(piece);
    else
        m_haveBytes -= pieceBytes(piece);
    publishLeft();
}

void ZVFilePool::setHave(const ZVBitField& have)
{
    boost::mutex::scoped_lock lock(m_lock);
    m_have = have;
    countHave();
}

unsigned long long ZVFilePool::getAmountLeft() const
{
    boost::mutex::scoped_lock lock(m_lock);
    const unsigned int high = m_layout.highIndex();
    if (!m_layout.openEnded() && high != ZVFileLayout::NOT_FOUND) {
        // The total is summed again only when the highest piece has changed, so most calls cost
        // one subtraction. countHave follows because markHave skips pieces above the highest index
        // known at the time, and their bytes would be missing from m_haveBytes.
        if (high != m_sizedHigh) {
            m_sizedBytes = 0;
            for (unsigned int i = 0; i <= high; ++i)
                m_sizedBytes += pieceBytes(i);
            m_sizedHigh = high;
            countHave();
        }
        return m_sizedBytes - m_haveBytes;
    }
    // Without a fixed end there is no total to subtract from, so the lengths of the missing pieces
    // are added up on each call. Pieces of unknown length add nothing.
    unsigned long long left = 0;
    for (unsigned int i = 0; i <= high; ++i) {
        if (m_have.isSet(i))
            continue;
        const unsigned int len = m_layout.pieceLen(i);
        if (len != ZVFileLayout::NOT_FOUND)
            left += len;
        if (i == 0xFFFFFFFFu)
            break;
    }
    return left;
}

void ZVFilePool::closeIdleFiles()
{
    // I/O sets the counter to 0, so the next two calls go through the containers and later ones
    // return at once until there is new I/O. A fresh pool starts at 1 and gets one such pass.
    if (m_idleRounds > 1)
        return;
    boost::mutex::scoped_lock lock(m_lock);
    for (const boost::shared_ptr<FDContainer>& c : m_containers)
        if (c)
            c->closeIfIdle(IDLE_CLOSE_MS);
    ++m_idleRounds;
}

std::size_t ZVFilePool::heldContainers() const
{
    boost::mutex::scoped_lock lock(m_lock);
    return m_containers.held();
}

void ZVFilePool::forgetFilesBelow(unsigned int file)
{
    std::vector<boost::shared_ptr<FDContainer> > gone;
    {
        boost::mutex::scoped_lock lock(m_lock);
        const size_t end = std::min<size_t>(file, m_containers.size());
        for (size_t i = m_containers.first(); i < end; ++i) {
            if (m_containers[i]) {
                gone.push_back(std::move(m_containers[i]));
                rememberForgotten(static_cast<unsigned int>(i));
            }
        }
        m_containers.dropBelow(end);
        // Expiry deletes the folders of these files: a later file in one of
        // them (a stream past 2^24 pieces reuses their names) makes it again.
        m_madeDirs.clear();
    }
    // A disk operation that still uses one keeps it until it is done; the
    // rest close their handles here, outside the pool's lock.
    gone.clear();
}

// m_forgotten maps the first file of each run to the one after its last, so a long stream needs
// one entry and not one per file. With runs 3 to 5 and 6 to 8 (end not included), adding 5 joins
// both: first becomes 3, end becomes 8, and the single entry 3 to 8 remains.
void ZVFilePool::rememberForgotten(unsigned int file)
{
    if (wasForgotten(file))
        return;
    // Joined to the run ending at this file and to the one starting after it.
    unsigned int first = file;
    unsigned int end = file + 1;
    std::map<unsigned int, unsigned int>::iterator after = m_forgotten.upper_bound(file);
    if (after != m_forgotten.begin()) {
        std::map<unsigned int, unsigned int>::iterator before = std::prev(after);
        if (before->second == file) {
            first = before->first;
            m_forgotten.erase(before);
        }
    }
    if (after != m_forgotten.end() && after->first == end) {
        end = after->second;
        m_forgotten.erase(after);
    }
    m_forgotten[first] = end;
}

bool ZVFilePool::wasForgotten(unsigned int file) const
{
    // The run that could hold the file is the last one starting at or before it. With 3 to 5
    // stored, file 4 is inside and file 5 is not, as the end is exclusive.
    std::map<unsigned int, unsigned int>::const_iterator after = m_forgotten.upper_bound(file);
    return after != m_forgotten.begin() && file < std::prev(after)->second;
}

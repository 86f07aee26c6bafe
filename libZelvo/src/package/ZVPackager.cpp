/*
 * Builds a package from a list of source files: it can encrypt their joined content, hashes it in
 * pieces with SHA-1 and writes the metadata file, plus an optional second one that keeps the
 * source paths. Sizes are measured first, because they fix the piece size, the piece count and the
 * file offsets. One thread then reads the files in list order as one continuous stream, while
 * helper threads encrypt and hash full pieces. Finished pieces are collected oldest first, so the
 * encrypted copy and the progress reports follow piece order.
 */
#include "ZVPackager.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <boost/scoped_ptr.hpp>
#include <openssl/sha.h>

#include "ZVException.h"
#include "ZVFile.h"
#include "ZVLog.h"
#include "ZVMetaInfo.h"
#include "ZVResultException.h"
#include "ZVRuntime.h"
#include "ZVStreamEncrypter.h"
#include "ZVUtil.h"

unsigned int g_packagerHashThreads = ZV_PACKAGER_AUTO_THREADS;

namespace {

// One piece on its way through encryption and hashing.
struct PieceJob {
    std::vector<char> buf;
    unsigned long long length = 0;
    unsigned long long offset = 0;
    size_t index = 0;
    // With helper threads this is read and written under the mutex of PieceWorkers. submit clears
    // it, because a reused job still carries true from its last piece.
    bool done = false;
    ZVResult result = ZV_OK;
};

// Fewer than two cores, or the 0 that hardware_concurrency reports when it cannot tell, gives no
// helpers. Otherwise there is one per core up to 4: 2 cores give 2, 8 cores give 4.
unsigned int hashThreads()
{
    if (g_packagerHashThreads != ZV_PACKAGER_AUTO_THREADS)
        return std::min(g_packagerHashThreads, 16u);
    const unsigned int cores = std::thread::hardware_concurrency();
    return cores < 2 ? 0 : std::min(cores, 4u);
}

// Encrypts each piece in place at its content offset and hashes the result.
void processPiece(PieceJob& job, ZVStreamEncrypter* encrypter, unsigned char* digests)
{
    // The hash covers the encrypted bytes, so encryption has to come first. After a failed
    // encryption the hash is still made, but finishOldest sees job.result and ends the packaging.
    job.result = encrypter != nullptr ? encrypter->encrypt(job.buf.data(), job.length, job.offset) : ZV_OK;
    // Each piece has its own 20-byte slot, so threads store digests without a lock: piece 3 fills
    // bytes 60 to 79.
    SHA1(reinterpret_cast<const unsigned char*>(job.buf.data()), static_cast<size_t>(job.length),
         digests + job.index * SHA_DIGEST_LENGTH);
}

// Helper threads that encrypt and hash the pieces the packaging thread reads;
// with no threads the work runs inside submit, on the caller's thread. The
// cipher may be shared: its transforms are safe on several threads at once.
class PieceWorkers {
public:
    PieceWorkers(unsigned int threads, ZVStreamEncrypter* encrypter, unsigned char* digests)
        : m_encrypter(encrypter), m_digests(digests), m_stop(false)
    {
        for (unsigned int i = 0; i < threads; ++i)
            m_threads.emplace_back([this] { run(); });
    }
    // Pieces still queued are dropped, since run tests m_stop before it takes a job; a piece
    // already being processed is finished before join returns.
    ~PieceWorkers()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_work.notify_all();
        for (std::thread& t : m_threads)
            t.join();
    }

    void submit(PieceJob* job)
    {
        if (m_threads.empty()) {
            processPiece(*job, m_encrypter, m_digests);
            job->done = true;
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            job->done = false;
            m_queue.push_back(job);
        }
        m_work.notify_one();
    }

    // Returns at once if submit did the work itself. Otherwise, taking the mutex also makes the
    // helper's writes to the buffer, digest and result visible to the caller.
    void waitDone(PieceJob* job)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_done.wait(lock, [job] { return job->done; });
    }

private:
    void run()
    {
        for (;;) {
            PieceJob* job;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_work.wait(lock, [this] { return m_stop || !m_queue.empty(); });
                if (m_stop)
                    return;
                job = m_queue.front();
                m_queue.pop_front();
            }
            processPiece(*job, m_encrypter, m_digests);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                job->done = true;
            }
            m_done.notify_all();
        }
    }

    ZVStreamEncrypter* m_encrypter;
    unsigned char* m_digests;
    std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_done;
    std::deque<PieceJob*> m_queue;
    bool m_stop;
    std::vector<std::thread> m_threads;
};

// Written from scratch: an existing file is deleted first, then created.
const unsigned int FRESH_FILE_FLAGS = ZVFile::DeleteFirst | ZVFile::FailIfExists | ZVFile::Create | ZVFile::ReadWrite;

std::string utf8(const boost::filesystem::wpath& p)
{
    try {
        return ZVUtil_wstrToUTF8(p.wstring());
    } catch (...) {
        return p.string();
    }
}

}  // namespace

// Picks a power of two at or above a thousandth of the total, so there are at most 1000 pieces
// unless the upper limit cuts the piece size. For 500000000 bytes n is 500000, the next power of
// two is 524288, and if the limits leave that alone there are 954 pieces.
ZVResult calculatePieceSize(unsigned long long total, unsigned int* pieceSize, unsigned int* pieceCount)
{
    const unsigned long long n = (total + 999) / 1000;
    // PR_CeilingLog2 takes a 32-bit value, so a larger n is refused here instead of being cut off
    // by the cast.
    if (n > 0xFFFFFFFFULL)
        return ZV_FAILURE;
    // PR_CeilingLog2(0) is outside its contract; every n up to 2^17 clamps to
    // the smallest piece anyway.
    unsigned long long p = n <= 1 ? 1 : (1ULL << PR_CeilingLog2(static_cast<unsigned int>(n)));
    if (p < ZV_PACKAGER_MIN_PIECE)
        p = ZV_PACKAGER_MIN_PIECE;
    if (p > ZV_PACKAGER_MAX_PIECE)
        p = ZV_PACKAGER_MAX_PIECE;
    *pieceSize = static_cast<unsigned int>(p);
    *pieceCount = static_cast<unsigned int>((total + p - 1) / p);
    ZVLOG_DEBUG("piece size: %u, num pieces: %u", *pieceSize, *pieceCount);
    return ZV_OK;
}

// sizes gets one entry per file in list order, empty files included, because later steps match
// them by position. total is written only on success.
ZVResult calculateTotalSize(const ZVPackagerFileList& files, unsigned long long* total,
                            std::vector<unsigned long long>* sizes)
{
    unsigned long long sum = 0;
    sizes->assign(files.size(), 0);
    size_t i = 0;
    try {
        for (const boost::filesystem::wpath& f : files) {
            ZVFile file(f, ZVFile::ReadOnly);
            const unsigned long long size = static_cast<unsigned long long>(file.getSize());
            (*sizes)[i++] = size;
            sum += size;
        }
    } catch (const ZVException& e) {
        ZVLOG_DEBUG("%s", e.toStr().c_str());
        return ZV_ERR_IO_ERROR;
    }
    *total = sum;
    return ZV_OK;
}

// Returns the digests joined in piece order. A null encrypter leaves the content as it is, and an
// empty encryptedCopy path means no copy is written. Apart from sizes, the output values are set
// only on success.
ZVResult calculateHashes(const ZVPackagerFileList& files, ZVBuf* hashes, unsigned int* pieceCountOut,
                         unsigned long long* totalOut, unsigned int* pieceSizeOut,
                         std::vector<unsigned long long>* sizes, ZVPackagerCancel cancel,
                         const ZVPackagerProgress& progress,
                         const boost::filesystem::wpath& encryptedCopy, ZVStreamEncrypter* encrypter)
{
    unsigned long long total = 0;
    ZVResult r = calculateTotalSize(files, &total, sizes);
    if (r != ZV_OK)
        return r;
    // Without content there would be no pieces, and the progress calculation divides by the piece
    // count.
    if (total == 0)
        return ZV_FAILURE;
    unsigned int pieceSize = 0;
    unsigned int pieceCount = 0;
    r = calculatePieceSize(total, &pieceSize, &pieceCount);
    if (r != ZV_OK)
        return r;

    boost::scoped_ptr<ZVFile> copy;
    if (!encryptedCopy.empty()) {
        try {
            copy.reset(new ZVFile(encryptedCopy, FRESH_FILE_FLAGS));
        } catch (const ZVException& e) {
            ZVLOG_WARN("%s", e.toStr().c_str());
            return ZV_ERR_IO_ERROR;
        }
    }

    // Sized once for all pieces: the helpers hold a raw pointer into it, so it must not grow
    // afterwards.
    std::vector<unsigned char> digests(static_cast<size_t>(pieceCount) * SHA_DIGEST_LENGTH);
    const unsigned int threads = hashThreads();
    // Piece buffers: one on the calling thread alone; with helpers, enough
    // that reading never waits for a free one while all helpers are busy.
    std::vector<PieceJob> jobs(threads == 0 ? 1 : 2 * threads + 1);
    for (PieceJob& j : jobs)
        j.buf.resize(pieceSize);
    std::deque<PieceJob*> inFlight;
    std::vector<PieceJob*> free;
    for (PieceJob& j : jobs)
        free.push_back(&j);
    // Declared after the buffers and the digests, so on every later return its destructor runs
    // first and joins the threads while that memory still exists.
    PieceWorkers workers(threads, encrypter, digests.data());

    unsigned long long done = 0;
    // The oldest piece in flight, once encrypted and hashed, is written to
    // the copy and reported, so both stay in piece order.
    const auto finishOldest = [&]() -> ZVResult {
        PieceJob* job = inFlight.front();
        workers.waitDone(job);
        inFlight.pop_front();
        // Only this thread takes jobs from free, so the buffer stays untouched until the write
        // below is over.
        free.push_back(job);
        if (job->result != ZV_OK)
            return job->result;
        if (copy) {
            try {
                copy->write(job->buf.data(), static_cast<unsigned long>(job->length));
            } catch (const ZVResultException& e) {
                ZVLOG_DEBUG("ResultException: %s", e.toStr().c_str());
                ZVLOG_WARN("Couldn't write to file %s", utf8(encryptedCopy).c_str());
                return e.result;
            }
        }
        // Progress is in ten-thousandths: 1 of 4 pieces reports 2500, the last piece 10000. The
        // 64-bit count keeps the product from overflowing.
        ++done;
        if (progress)
            progress(static_cast<unsigned int>(done * 10000 / pieceCount));
        return ZV_OK;
    };

    PieceJob* job = free.back();
    free.pop_back();
    unsigned long long filled = 0;
    unsigned long long index = 0;
    unsigned long long offset = 0;
    unsigned long long remaining = total;
    size_t fileIndex = 0;
    for (const boost::filesystem::wpath& f : files) {
        const unsigned long long size = (*sizes)[fileIndex++];
        if (size == 0)
            continue;
        boost::scoped_ptr<ZVFile> file;
        try {
            file.reset(new ZVFile(f, ZVFile::ReadOnly));
        } catch (const ZVException& e) {
            ZVLOG_DEBUG("%s", e.toStr().c_str());
            return ZV_ERR_IO_ERROR;
        }
        unsigned long long left = size;
        while (left > 0) {
            // A read ends at the end of the file or of the piece, whichever comes first. With
            // 262144-byte pieces and files of 200000 and 100000 bytes, the reads are 200000, then
            // 62144 to fill the first piece, then 37856 for the last one.
            const unsigned long long chunk = std::min<unsigned long long>(left, pieceSize - filled);
            if (cancel.isSet())
                return ZV_ERR_ABORTED;
            try {
                const unsigned long got = file->read(job->buf.data() + filled, static_cast<unsigned long>(chunk));
                // The sizes measured first describe the package; a file that
                // shrank since cannot deliver the content it promised.
                if (got != chunk) {
                    ZVLOG_WARN("%s changed size while packaging", utf8(f).c_str());
                    return ZV_ERR_IO_ERROR;
                }
            } catch (const ZVResultException& e) {
                ZVLOG_DEBUG("ResultException: %s", e.toStr().c_str());
                return e.result;
            }
            filled += chunk;
            left -= chunk;
            remaining -= chunk;
            // remaining counts over all files, so the last piece is sent off even when it is
            // short.
            if (filled == pieceSize || remaining == 0) {
                job->length = filled;
                job->offset = offset;
                job->index = static_cast<size_t>(index++);
                offset += filled;
                filled = 0;
                inFlight.push_back(job);
                workers.submit(job);
                // With every buffer in flight, the oldest piece must be completed to get one back
                // for reading. Without helpers there is a single buffer, so this happens after
                // each piece.
                if (free.empty()) {
                    r = finishOldest();
                    if (r != ZV_OK)
                        return r;
                }
                job = free.back();
                free.pop_back();
            }
        }
    }
    // Up to 2 * threads pieces can still be with the helpers here; the digests and the copy are
    // complete only once these are collected.
    while (!inFlight.empty()) {
        r = finishOldest();
        if (r != ZV_OK)
            return r;
    }
    hashes->assign(reinterpret_cast<const char*>(digests.data()), static_cast<uint32_t>(digests.size()));
    *pieceCountOut = pieceCount;
    *totalOut = total;
    *pieceSizeOut = pieceSize;
    return ZV_OK;
}

// Unless there is exactly one path, this appends an entry per path to m_files, so a caller that
// reuses metaInfo has to clear that list in between. A single file gets no entry and is described
// by the name. asGiven keeps the paths as passed.
ZVResult encodeIntoFile(const boost::filesystem::wpath& output, ZVMetaInfo* metaInfo, const ZVPackagerFileList& paths,
                        const std::vector<unsigned long long>& sizes, bool asGiven)
{
    boost::scoped_ptr<ZVFile> file;
    try {
        file.reset(new ZVFile(output, FRESH_FILE_FLAGS));
    } catch (const ZVException& e) {
        ZVLOG_DEBUG("%s", e.toStr().c_str());
        return ZV_ERR_IO_ERROR;
    }
    if (paths.size() != 1) {
        // Paths that do not share one top folder are placed under the package name. With the name
        // pkg, a/x and b/y become pkg/a/x and pkg/b/y, while a/x and a/y stay as they are.
        bool underName = false;
        if (!asGiven && !paths.empty()) {
            const boost::filesystem::wpath first = *paths.front().begin();
            for (const boost::filesystem::wpath& p : paths) {
                if (p.empty() || *p.begin() != first)
                    underName = true;
            }
        }
        // Offsets are running sums and rely on the list order in which calculateHashes read the
        // files: sizes 10, 0 and 5 give offsets 0, 10 and 10.
        unsigned long long offset = 0;
        unsigned int index = 0;
        for (const boost::filesystem::wpath& p : paths) {
            const unsigned long long size = index < sizes.size() ? sizes[index] : 0;
            const boost::filesystem::wpath path = underName ? boost::filesystem::wpath(metaInfo->m_info.m_name) / p : p;
            metaInfo->m_info.m_files.push_back(
                boost::shared_ptr<ZVFileDesc>(new ZVFileDesc(path, size, offset, index)));
            offset += size;
            ++index;
        }
    }
    try {
        ZVBuf bytes;
        metaInfo->bencode(&bytes);
        file->write(ZVByteRange(bytes));
    } catch (const ZVResultException& e) {
        ZVLOG_DEBUG("ResultException: %s", e.toStr().c_str());
        return e.result;
    }
    return ZV_OK;
}

// sourceFiles and packagePaths must list the same files in the same order, since the sizes
// measured from the first are applied to the second.
ZVResult doPackage(const ZVPackagerFileList& sourceFiles, const ZVPackagerFileList& packagePaths,
                   const std::wstring& name, const boost::filesystem::wpath& packageFile, const char* announce,
                   const std::wstring& comment, const boost::filesystem::wpath& localPackageFile,
                   const ZVPackagerAttributes& attributes, ZVBuf* keyCheck, ZVBuf* passwordCheck,
                   const char* passwordHash, ZVPackagerCancel cancel, const ZVPackagerProgress& progress,
                   const boost::filesystem::wpath& encryptedCopy, bool plain)
{
    std::unique_ptr<ZVStreamEncrypter> encrypter;
    if (!plain) {
        encrypter.reset(new ZVStreamEncrypter(nullptr, nullptr));
        encrypter->setPasswordHash(passwordHash);
        // Derives the real key from the file contents, so it has to run before anything is
        // encrypted. The password hash set above survives it.
        const ZVResult r = encrypter->forFiles(sourceFiles);
        if (r != ZV_OK) {
            ZVLOG_ERROR("Setting up encryption for files failed");
            return r;
        }
        // Both check buffers are encrypted in place in the caller's memory, this one with the
        // plain key and the next with the password mixed in.
        if (keyCheck != nullptr && encrypter->encryptNoPwd(keyCheck->data, keyCheck->length, ZV_KEYCHECK_OFFSET) != ZV_OK)
            return ZV_FAILURE;
        if (passwordCheck != nullptr &&
            encrypter->encrypt(passwordCheck->data, passwordCheck->length, ZV_PASSWORDCHECK_OFFSET) != ZV_OK)
            return ZV_FAILURE;
    }

    ZVBuf hashes;
    unsigned int pieceCount = 0;
    unsigned long long total = 0;
    unsigned int pieceSize = 0;
    std::vector<unsigned long long> sizes;
    ZVResult r = calculateHashes(sourceFiles, &hashes, &pieceCount, &total, &pieceSize, &sizes, cancel, progress,
                                 encryptedCopy, encrypter.get());
    if (r != ZV_OK)
        return r;

    std::string commentUtf8;
    try {
        commentUtf8 = ZVUtil_wstrToUTF8(comment);
    } catch (const ZVResultException& e) {
        ZVLOG_DEBUG("ResultException: %s", e.toStr().c_str());
        return e.result;
    }
    // release has to come after hashing, which still borrows the pointer through get; from here on
    // this function no longer frees the encrypter.
    ZVMetaInfo metaInfo(announce != nullptr ? std::string(announce) : std::string(), commentUtf8, attributes,
                        encrypter.release(), name, total, pieceSize, hashes, ZV_METAINFO_VERSION);
    r = encodeIntoFile(packageFile, &metaInfo, packagePaths, sizes, false);
    if (r == ZV_OK && !localPackageFile.empty()) {
        // The second file records the source paths as given. A single file carries its path in the
        // name; for several, the entries added by the first encoding are cleared, or the list
        // would hold both sets.
        if (sourceFiles.size() == 1)
            metaInfo.m_info.m_name = sourceFiles.front().wstring();
        else
            metaInfo.m_info.m_files.clear();
        r = encodeIntoFile(localPackageFile, &metaInfo, sourceFiles, sizes, true);
    }
    return r;
}

ZVResult ZVPackager_packageFileList(const ZVPackagerFileList& sourceFiles, const ZVPackagerFileList& packagePaths,
                                    const std::wstring& name, const boost::filesystem::wpath& packageFile,
                                    const char* announce, const std::wstring& comment,
                                    const boost::filesystem::wpath& localPackageFile,
                                    const ZVPackagerAttributes& attributes, ZVBuf* keyCheck, ZVBuf* passwordCheck,
                                    const char* passwordHash, ZVPackagerCancel cancel,
                                    const ZVPackagerProgress& progress,
                                    const boost::filesystem::wpath& encryptedCopy, bool plain)
{
    return doPackage(sourceFiles, packagePaths, name, packageFile, announce, comment, localPackageFile, attributes,
                     keyCheck, passwordCheck, passwordHash, cancel, progress, encryptedCopy, plain);
}

// Callback for the folder walk, with context pointing to the running sum. A file whose size cannot
// be read adds nothing and still reports ZV_OK, so the total can come out lower than the real
// size.
ZVResult doGetTotalFolderSize(void* context, const boost::filesystem::wpath& file)
{
    unsigned long long* sum = static_cast<unsigned long long*>(context);
    try {
        *sum += boost::filesystem::file_size(file);
    } catch (const std::exception& e) {
        ZVLOG_DEBUG("file_size exception %s", e.what());
    }
    return ZV_OK;
}

ZVResult ZVPackager_getTotalFolderSize(const boost::filesystem::wpath& folder, unsigned long long* total)
{
    unsigned long long sum = 0;
    ZVResult r;
    try {
        r = ZVUtil_descendDir(&sum, folder, doGetTotalFolderSize, nullptr, nullptr);
    } catch (const std::exception& e) {
        // A folder that cannot be listed is a failure for the caller, not a
        // crash of the desktop bridge that asked.
        ZVLOG_DEBUG("folder walk failed: %s", e.what());
        return ZV_ERR_IO_ERROR;
    }
    if (r == ZV_OK)
        *total = sum;
    return r;
}

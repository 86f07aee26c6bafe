/*
 * Turns a list of source files into a package description: the files are read in order as one byte
 * stream, cut into equal pieces, optionally encrypted, and hashed piece by piece. doPackage
 * prepares the encrypter, calculateHashes measures the files and produces the digests, and
 * encodeIntoFile writes the metainfo, once with the package paths and, on request, again with the
 * source paths. Sizes measured at the start are matched to paths by index, so source files and
 * package paths must keep the same order. A separate pair of functions adds up the file sizes
 * below a folder.
 */
#include "ZVPackager.h"

#include <memory>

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

namespace {

// Written from scratch: an existing file is deleted first, then created.
const unsigned int kFreshFileFlags = ZVFile::DeleteFirst | ZVFile::FailIfExists | ZVFile::Create | ZVFile::ReadWrite;

// Path text for the log. A name that cannot be converted to UTF-8 falls back to the path's own
// narrow form.
std::string utf8(const boost::filesystem::wpath& p)
{
    try {
        return ZVUtil_wstrToUTF8(p.wstring());
    } catch (...) {
        return p.string();
    }
}

}  // namespace

// Aims at no more than 1000 pieces: total / 1000, rounded up, is raised to a power of two and then
// clamped to the packager's limits. For 300,000,000 bytes n is 300,000 and the next power of two
// 524,288; if the limits allow that size, the count is 573 with a short last piece. Both outputs
// stay untouched on failure.
ZVResult calculatePieceSize(unsigned long long total, unsigned int* pieceSize, unsigned int* pieceCount)
{
    const unsigned long long n = (total + 999) / 1000;
    if (n > 0xFFFFFFFFULL)
        return ZV_FAILURE;
    // PR_CeilingLog2(0) is outside its contract; every n up to 2^17 clamps to
    // the smallest piece anyway.
    unsigned long long p = n <= 1 ? 1 : (1ULL << PR_CeilingLog2(static_cast<unsigned int>(n)));
    if (p < ZV_PACKAGER_MIN_PIECE)
        p = ZV_PACKAGER_MIN_PIECE;
    // The shift gives 2^32 once n exceeds 2^31, so p stays 64 bits wide until this cap is applied.
    if (p > ZV_PACKAGER_MAX_PIECE)
        p = ZV_PACKAGER_MAX_PIECE;
    *pieceSize = static_cast<unsigned int>(p);
    *pieceCount = static_cast<unsigned int>((total + p - 1) / p);
    ZVLOG_DEBUG("piece size: %u, num pieces: %u", *pieceSize, *pieceCount);
    return ZV_OK;
}

// Leaves one size per file in sizes, at the file's own index, and sets total only on success. One
// file that cannot be opened or measured fails the whole list.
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

// Hashes all files as one stream, so a piece may span several files. With 4-byte pieces and files
// of 3 and 6 bytes the chunks are 3, 1, 4 and 1, giving pieces of 4, 4 and 1 bytes. Apart from
// sizes, the result arguments are set only on success. A null cancel or encrypter, or an empty
// progress or encryptedCopy, turns that feature off.
ZVResult calculateHashes(const ZVPackagerFileList& files, ZVBuf* hashes, unsigned int* pieceCountOut,
                         unsigned long long* totalOut, unsigned int* pieceSizeOut,
                         std::vector<unsigned long long>* sizes, bool* cancel, const ZVPackagerProgress& progress,
                         const boost::filesystem::wpath& encryptedCopy, ZVStreamEncrypter* encrypter)
{
    unsigned long long total = 0;
    ZVResult r = calculateTotalSize(files, &total, sizes);
    if (r != ZV_OK)
        return r;
    if (total == 0)
        return ZV_FAILURE;
    unsigned int pieceSize = 0;
    unsigned int pieceCount = 0;
    r = calculatePieceSize(total, &pieceSize, &pieceCount);
    if (r != ZV_OK)
        return r;

    // Opened before any hashing, so that an unwritable target fails early.
    boost::scoped_ptr<ZVFile> copy;
    if (!encryptedCopy.empty()) {
        try {
            copy.reset(new ZVFile(encryptedCopy, kFreshFileFlags));
        } catch (const ZVException& e) {
            ZVLOG_WARN("%s", e.toStr().c_str());
            return ZV_ERR_IO_ERROR;
        }
    }

    std::vector<char> piece(pieceSize, 0);
    std::vector<unsigned char> digests(static_cast<size_t>(pieceCount) * SHA_DIGEST_LENGTH);
    // filled counts the bytes in the current piece, done the finished pieces, and offset is the
    // stream position where the current piece starts.
    unsigned long long filled = 0;
    unsigned long long done = 0;
    unsigned long long offset = 0;
    unsigned long long remaining = total;
    size_t fileIndex = 0;
    for (const boost::filesystem::wpath& f : files) {
        // The index moves on before empty files are skipped, which keeps it in step with the list.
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
            // filled is reset whenever it reaches pieceSize, so a chunk is at least one byte and
            // the loop advances.
            const unsigned long long chunk = std::min<unsigned long long>(left, pieceSize - filled);
            if (cancel != nullptr && *cancel)
                return ZV_ERR_ABORTED;
            try {
                const unsigned long got = file->read(piece.data() + filled, static_cast<unsigned long>(chunk));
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
            // A piece ends when it is full or the whole stream is read, not at the end of a file.
            // Encryption changes the buffer in place and must come first, because the copy and the
            // digest both cover the encrypted bytes.
            if (filled == pieceSize || remaining == 0) {
                if (encrypter != nullptr)
                    encrypter->encrypt(piece.data(), filled, offset);
                if (copy) {
                    try {
                        copy->write(piece.data(), static_cast<unsigned long>(filled));
                    } catch (const ZVResultException& e) {
                        ZVLOG_DEBUG("ResultException: %s", e.toStr().c_str());
                        ZVLOG_WARN("Couldn't write to file %s", utf8(encryptedCopy).c_str());
                        return e.result;
                    }
                }
                offset += filled;
                // The last piece is hashed at its real length, without padding.
                SHA1(reinterpret_cast<const unsigned char*>(piece.data()), static_cast<size_t>(filled),
                     &digests[static_cast<size_t>(done) * SHA_DIGEST_LENGTH]);
                std::fill(piece.begin(), piece.end(), 0);
                ++done;
                // Progress runs in steps of 1/10000: with three pieces it reports 3333, 6666 and
                // 10000.
                if (progress)
                    progress(static_cast<unsigned int>(done * 10000 / pieceCount));
                filled = 0;
            }
        }
    }
    hashes->assign(reinterpret_cast<const char*>(digests.data()), static_cast<uint32_t>(digests.size()));
    *pieceCountOut = pieceCount;
    *totalOut = total;
    *pieceSizeOut = pieceSize;
    return ZV_OK;
}

// Writes the metainfo to a new file. A single path adds no file list; otherwise the entries are
// appended to m_files, so a caller that encodes twice must clear the list in between. asGiven
// keeps the paths exactly as passed.
ZVResult encodeIntoFile(const boost::filesystem::wpath& output, ZVMetaInfo* metaInfo, const ZVPackagerFileList& paths,
                        const std::vector<unsigned long long>& sizes, bool asGiven)
{
    boost::scoped_ptr<ZVFile> file;
    try {
        file.reset(new ZVFile(output, kFreshFileFlags));
    } catch (const ZVException& e) {
        ZVLOG_DEBUG("%s", e.toStr().c_str());
        return ZV_ERR_IO_ERROR;
    }
    if (paths.size() != 1) {
        // Paths that do not share one top folder are placed under the package name: "a/x" and
        // "b/y" in package "p" become "p/a/x" and "p/b/y", while "a/x" and "a/y" stay as they are.
        bool underName = false;
        if (!asGiven && !paths.empty()) {
            const boost::filesystem::wpath first = *paths.front().begin();
            for (const boost::filesystem::wpath& p : paths) {
                if (p.empty() || *p.begin() != first)
                    underName = true;
            }
        }
        // Offsets are positions in the hashed stream: sizes 3 and 6 give offsets 0 and 3.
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

ZVResult doPackage(const ZVPackagerFileList& sourceFiles, const ZVPackagerFileList& packagePaths,
                   const std::wstring& name, const boost::filesystem::wpath& packageFile, const char* announce,
                   const std::wstring& comment, const boost::filesystem::wpath& localPackageFile,
                   const ZVPackagerAttributes& attributes, ZVBuf* keyCheck, ZVBuf* passwordCheck,
                   const char* passwordHash, bool* cancel, const ZVPackagerProgress& progress,
                   const boost::filesystem::wpath& encryptedCopy, bool plain)
{
    std::unique_ptr<ZVStreamEncrypter> encrypter;
    if (!plain) {
        encrypter.reset(new ZVStreamEncrypter(nullptr, nullptr));
        // The password hash is set before forFiles and before anything is encrypted.
        encrypter->setPasswordHash(passwordHash);
        const ZVResult r = encrypter->forFiles(sourceFiles);
        if (r != ZV_OK) {
            ZVLOG_ERROR("Setting up encryption for files failed");
            return r;
        }
        if (keyCheck != nullptr)
            encrypter->encryptNoPwd(keyCheck->data, keyCheck->length, ZV_KEYCHECK_OFFSET);
        if (passwordCheck != nullptr)
            encrypter->encrypt(passwordCheck->data, passwordCheck->length, ZV_PASSWORDCHECK_OFFSET);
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
    // Ownership of the encrypter is given up here, after calculateHashes has finished borrowing
    // it. In plain mode the pointer is null.
    ZVMetaInfo metaInfo(announce != nullptr ? std::string(announce) : std::string(), commentUtf8, attributes,
                        encrypter.release(), name, total, pieceSize, hashes, ZV_METAINFO_VERSION);
    r = encodeIntoFile(packageFile, &metaInfo, packagePaths, sizes, false);
    // The local package reuses the same hashes but names the source files where they lie. It must
    // be written second, since it overwrites the name or clears the file list that the first one
    // needed.
    if (r == ZV_OK && !localPackageFile.empty()) {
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
                                    const char* passwordHash, bool* cancel, const ZVPackagerProgress& progress,
                                    const boost::filesystem::wpath& encryptedCopy, bool plain)
{
    return doPackage(sourceFiles, packagePaths, name, packageFile, announce, comment, localPackageFile, attributes,
                     keyCheck, passwordCheck, passwordHash, cancel, progress, encryptedCopy, plain);
}

// Callback for the folder walk; context points to the running sum. A file whose size cannot be
// read adds nothing and still returns ZV_OK.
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
    // Summed locally, so that the caller's total changes only after a complete walk.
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

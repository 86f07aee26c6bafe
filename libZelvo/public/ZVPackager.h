#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVBuf.h"
#include "ZVResult.h"

class ZVMetaInfo;
class ZVStreamEncrypter;

// Building a package from files: derive the key from the contents, encrypt the
// two check blobs, choose the piece size, encrypt and hash every piece, and
// write the package file (and, on request, the local package file naming the
// source files by their full paths and an encrypted copy of the content).
// Everything runs on the calling thread; only the cancel flag is shared.

typedef std::list<boost::filesystem::wpath> ZVPackagerFileList;
typedef std::map<std::string, boost::shared_ptr<ZVBuf> > ZVPackagerAttributes;
// Called after every piece with the fraction done in hundredths of a percent.
typedef boost::function<void(unsigned int)> ZVPackagerProgress;

// The flag a build polls before each piece: a plain one of the packaging
// thread (set, say, from its own progress callback), or an atomic one that
// another thread sets while the build runs.
class ZVPackagerCancel {
public:
    ZVPackagerCancel(std::nullptr_t) : m_plain(nullptr), m_shared(nullptr) {}
    ZVPackagerCancel(bool* flag) : m_plain(flag), m_shared(nullptr) {}
    ZVPackagerCancel(const std::atomic<bool>* flag) : m_plain(nullptr), m_shared(flag) {}
    bool isSet() const
    {
        if (m_shared != nullptr)
            return m_shared->load(std::memory_order_acquire);
        return m_plain != nullptr && *m_plain;
    }

private:
    const bool* m_plain;
    const std::atomic<bool>* m_shared;
};

// Smallest and largest piece size; the largest is 1,000 x 1,024 bytes.
static const unsigned int ZV_PACKAGER_MIN_PIECE = 131072;
static const unsigned int ZV_PACKAGER_MAX_PIECE = 1024000;

// Threads that encrypt and hash pieces while the packaging thread reads the
// next ones. ZV_PACKAGER_AUTO_THREADS (the default) takes one per core, up to
// four, and none on a single core; 0 does all the work on the packaging
// thread itself. Set before packaging starts, not during it.
static const unsigned int ZV_PACKAGER_AUTO_THREADS = 0xFFFFFFFFu;
extern unsigned int g_packagerHashThreads;

ZVResult ZVPackager_packageFileList(const ZVPackagerFileList& sourceFiles, const ZVPackagerFileList& packagePaths,
                                    const std::wstring& name, const boost::filesystem::wpath& packageFile,
                                    const char* announce, const std::wstring& comment,
                                    const boost::filesystem::wpath& localPackageFile,
                                    const ZVPackagerAttributes& attributes, ZVBuf* keyCheck, ZVBuf* passwordCheck,
                                    const char* passwordHash, ZVPackagerCancel cancel,
                                    const ZVPackagerProgress& progress,
                                    const boost::filesystem::wpath& encryptedCopy, bool plain);

ZVResult ZVPackager_getTotalFolderSize(const boost::filesystem::wpath& folder, unsigned long long* total);

// The steps of a build, also used on their own.
ZVResult calculatePieceSize(unsigned long long total, unsigned int* pieceSize, unsigned int* pieceCount);
ZVResult calculateTotalSize(const ZVPackagerFileList& files, unsigned long long* total,
                            std::vector<unsigned long long>* sizes);
ZVResult calculateHashes(const ZVPackagerFileList& files, ZVBuf* hashes, unsigned int* pieceCount,
                         unsigned long long* total, unsigned int* pieceSize, std::vector<unsigned long long>* sizes,
                         ZVPackagerCancel cancel, const ZVPackagerProgress& progress,
                         const boost::filesystem::wpath& encryptedCopy, ZVStreamEncrypter* encrypter);
ZVResult encodeIntoFile(const boost::filesystem::wpath& output, ZVMetaInfo* metaInfo, const ZVPackagerFileList& paths,
                        const std::vector<unsigned long long>& sizes, bool asGiven);
ZVResult doPackage(const ZVPackagerFileList& sourceFiles, const ZVPackagerFileList& packagePaths,
                   const std::wstring& name, const boost::filesystem::wpath& packageFile, const char* announce,
                   const std::wstring& comment, const boost::filesystem::wpath& localPackageFile,
                   const ZVPackagerAttributes& attributes, ZVBuf* keyCheck, ZVBuf* passwordCheck,
                   const char* passwordHash, ZVPackagerCancel cancel, const ZVPackagerProgress& progress,
                   const boost::filesystem::wpath& encryptedCopy, bool plain);
ZVResult doGetTotalFolderSize(void* context, const boost::filesystem::wpath& file);

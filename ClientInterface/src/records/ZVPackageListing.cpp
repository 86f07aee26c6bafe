/*
 * Fills a listing from a package's own files: the package copy is read or taken from the caller,
 * its fields are copied out, and its key is checked before a file is listed. The path then splits.
 * Without an absolute package file, each name is made safe, checked and placed under the
 * destination folder. With one, that file is read too, and its entries supply the source paths,
 * paired with the copy's entries by position. After a failure, m_read and m_taken tell how far the
 * run got.
 */
#include "ZVPackageListing.h"

#include "ZVByteRange.h"
#include "ZVLog.h"
#include "ZVMetaInfo.h"
#include "ZVResultException.h"
#include "ZVStreamEncrypter.h"
#include "ZVTorrentStatus.h"
#include "ZVUtil.h"

namespace fs = boost::filesystem;

namespace {

// Turns a thrown ZVResultException into its result code, so that read() handles both kinds of
// failure as a returned value.
ZVResult readMeta(const fs::wpath& path, boost::shared_ptr<ZVMetaInfo>* out, bool trusted)
{
    try {
        return ZVMetaInfo::createFromFile(path, out, trusted);
    } catch (const ZVResultException& e) {
        ZVLOG_DEBUG("%s", e.toStr().c_str());
        return e.result;
    }
}

void logMismatch(uint32_t torrentNo)
{
    ZVLOG_ERROR("Absolute and relative files don't match, tor# %d", static_cast<int>(torrentNo));
}

} // namespace

ZVPackageListing::ZVPackageListing() : m_read(false), m_taken(false), m_totalLength(0), m_creationDate(0), m_version(0)
{
}

ZVResult ZVPackageListing::read(const fs::wpath& relFile, const fs::wpath& absFile, const fs::wpath& dstDir,
                                const std::vector<char>& passwordHash, uint32_t torrentNo,
                                const boost::shared_ptr<ZVMetaInfo>& relRead)
{
    if (relFile.empty() || (absFile.empty() && dstDir.empty()))
        return ZV_FAILURE;
    boost::shared_ptr<ZVMetaInfo> r = relRead;
    if (!r) {
        const ZVResult readRel = readMeta(relFile, &r, false);
        if (readRel != ZV_OK)
            return readRel;
    }
    m_read = true;
    m_announce = r->m_announce;
    // The hash has to be in the encrypter before checkKey runs further down.
    if (!passwordHash.empty() && r->m_encrypter)
        r->m_encrypter->setPasswordHash(passwordHash.data());
    m_comment = ZVUtil_UTF8toWstr(ZVByteRange(r->m_comment));
    m_infoName = r->m_info.m_name;
    m_hash = r->m_info.m_infoHash;
    m_totalLength = r->m_info.m_length;
    m_creationDate = r->m_creationDate;
    m_attributes = r->m_attributes;
    m_version = r->m_version;
    m_files.clear();
    // Set before the key check, so a ZV_ERR_WRONG_KEY result still comes with the fields filled
    // in, but with an empty file list.
    m_taken = true;
    if (r->checkKey(nullptr) == ZV_ERR_WRONG_KEY)
        return ZV_ERR_WRONG_KEY;

    // A package of one file has no file list: its name and length stand in the info itself.
    const bool oneFile = r->m_info.m_files.empty();
    if (absFile.empty()) {
        // A received package: every name must stay inside the destination
        // before anything is made from it.
        if (oneFile) {
            const fs::wpath name = ZVUtil_makeSafeFilePath(r->m_info.m_name, false);
            if (!ZVTorrentStatus_isSafeRelativeName(name))
                return ZV_ERR_INVALID_CONTENT;
            m_files.push_back(boost::shared_ptr<ZVPackageFile>(new ZVPackageFile(name, dstDir / name, m_totalLength)));
            return ZV_OK;
        }
        uint64_t total = 0;
        for (const boost::shared_ptr<ZVFileDesc>& f : r->m_info.m_files) {
            const fs::wpath name = ZVUtil_makeSafeFilePath(f->m_path.wstring(), false);
            if (!ZVTorrentStatus_isSafeRelativeName(name)) {
                // One bad name refuses the whole package, so the entries already accepted are
                // dropped too.
                m_files.clear();
                return ZV_ERR_INVALID_CONTENT;
            }
            m_files.push_back(boost::shared_ptr<ZVPackageFile>(new ZVPackageFile(name, dstDir / name, f->m_length)));
            total += f->m_length;
        }
        // The sum replaces the length taken from the info: files of 100 and 250 bytes give 350.
        m_totalLength = total;
        return ZV_OK;
    }

    // A sent package: names from the package copy, source paths from the
    // absolute package file (this node's own, naming full paths).
    boost::shared_ptr<ZVMetaInfo> a;
    const ZVResult readAbs = readMeta(absFile, &a, true);
    if (readAbs != ZV_OK)
        return readAbs;
    if (!passwordHash.empty() && a->m_encrypter)
        a->m_encrypter->setPasswordHash(passwordHash.data());
    const bool absOneFile = a->m_info.m_files.empty();
    if (oneFile || absOneFile) {
        // A single file against a list is a mismatch even when the lengths agree.
        if (oneFile != absOneFile || r->m_info.m_length != a->m_info.m_length) {
            logMismatch(torrentNo);
            return ZV_ERR_FILE_MISMATCH;
        }
        const fs::wpath name = ZVUtil_makeSafeFilePath(r->m_info.m_name, false);
        m_files.push_back(
            boost::shared_ptr<ZVPackageFile>(new ZVPackageFile(name, fs::wpath(a->m_info.m_name), m_totalLength)));
        return ZV_OK;
    }
    // Equal counts are a precondition of the loop below, which moves ai along without testing for
    // its end.
    if (r->m_info.m_files.size() != a->m_info.m_files.size()) {
        logMismatch(torrentNo);
        return ZV_ERR_FILE_MISMATCH;
    }
    uint64_t total = 0;
    auto ai = a->m_info.m_files.begin();
    for (const boost::shared_ptr<ZVFileDesc>& f : r->m_info.m_files) {
        // Lengths are compared, not names. Entries paired before a mismatch stay in m_files.
        if (f->m_length != (*ai)->m_length) {
            logMismatch(torrentNo);
            return ZV_ERR_FILE_MISMATCH;
        }
        const fs::wpath name = ZVUtil_makeSafeFilePath(f->m_path.wstring(), false);
        m_files.push_back(boost::shared_ptr<ZVPackageFile>(new ZVPackageFile(name, (*ai)->m_path, f->m_length)));
        total += f->m_length;
        ++ai;
    }
    m_totalLength = total;
    return ZV_OK;
}

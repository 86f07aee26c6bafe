// Composing a package inside its transfer record and packaging it on a
// thread of its own.
#include "ZVTorrentStatus.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <ostream>

#include <boost/filesystem/operations.hpp>

#include "ZVBase64.h"
#include "ZVByteRange.h"
#include "ZVCi.h"
#include "ZVCoreMsg.h"
#include "ZVEmailTransaction.h"
#include "ZVLog.h"
#include "ZVMetaInfo.h"
#include "ZVPackageListing.h"
#include "ZVPackager.h"
#include "ZVPackagingJob.h"
#include "ZVResultException.h"
#include "ZVStanza.h"
#include "ZVUtil.h"

namespace fs = boost::filesystem;

namespace {

// Compares one character at a time with towlower, so the result follows the current C locale. The
// length test comes first and keeps the index inside both strings.
bool sameNameIgnoringCase(const std::wstring& a, const std::wstring& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i])))
            return false;
    }
    return true;
}

// Holds the one hook that setPackagingHookForTest stores and the packaging thread calls. As a
// function-local static it is built on first use, whatever the order of static initialisation
// elsewhere.
ZVTorrentStatus::PackagingHook& packagingHook()
{
    static ZVTorrentStatus::PackagingHook hook;
    return hook;
}

void removeQuietly(const fs::wpath& path)
{
    boost::system::error_code ec;
    fs::remove(path, ec);
    if (ec)
        ZVLOG_DEBUG("failed to remove file : %s", ec.message().c_str());
}

std::string b64Of(const std::string& bytes) { return ZVBase64::Encode(ZVByteRange(bytes), false); }

// Text that cannot be converted to UTF-8 becomes an empty string, so one bad field does not stop
// the rest of the record from being saved.
std::string b64OfWide(const std::wstring& text)
{
    try {
        return b64Of(ZVUtil_wstrToUTF8(text));
    } catch (const ZVResultException&) {
        return std::string();
    }
}

// Builds the string from the whole decoded range, so zero bytes inside a field value survive.
std::string bytesOf(const ZVStanza& e, const char* name)
{
    const std::vector<char> bytes = ZVBase64::Decode(e.findStanzaText(name));
    return std::string(bytes.begin(), bytes.end());
}

// The reverse of b64OfWide: bytes that are not valid UTF-8 give an empty string in place of an
// exception.
std::wstring wideOf(const ZVStanza& e, const char* name)
{
    try {
        return ZVUtil_UTF8toWstr(ZVByteRange(bytesOf(e, name)));
    } catch (const ZVResultException&) {
        return std::wstring();
    }
}

} // namespace

// Writes the element that loadEmailTransaction reads back, so the tag names must stay the same in
// both. The texts and field values go out as base64, which needs no XML escaping. The cookie is
// left out, since a pointer means nothing to a later process.
void ZVTorrentStatus::saveEmailTransaction(std::ostream& out, const char* indent) const
{
    const ZVEmailTransaction* t = m_emailTransaction.get();
    if (t == nullptr)
        return;
    const std::string in = std::string(indent) + "  ";
    out << indent << "<EmailTransaction>\n";
    out << in << "<From>" << b64OfWide(t->m_from) << "</From>\n";
    out << in << "<To>" << b64OfWide(t->m_to) << "</To>\n";
    out << in << "<Subject>" << b64OfWide(t->m_subject) << "</Subject>\n";
    out << in << "<Body>" << b64OfWide(t->m_body) << "</Body>\n";
    out << in << "<PackageFile>" << b64OfWide(t->m_packageFile.wstring()) << "</PackageFile>\n";
    out << in << "<PackageName>" << b64OfWide(t->fileNameForUser()) << "</PackageName>\n";
    out << in << "<CopyToSender>" << (t->m_sendCopyToSender ? 1 : 0) << "</CopyToSender>\n";
    // Values are taken by their length and not up to a zero byte. A field without a buffer is
    // written as an empty value and comes back as an empty buffer.
    for (const auto& f : t->extraFields()) {
        const std::string value = f.second ? std::string(f.second->data, f.second->length) : std::string();
        out << in << "<Field><Name>" << b64Of(f.first) << "</Name><Value>" << b64Of(value) << "</Value></Field>\n";
    }
    out << indent << "</EmailTransaction>\n";
}

void ZVTorrentStatus::loadEmailTransaction(const ZVStanza* element)
{
    if (element == nullptr)
        return;
    ZVEmailTransaction::Fields fields;
    // The Field element repeats, so the children are walked by index until getStanza returns null.
    // If a name occurs twice the later value replaces the earlier one, and a field without a name
    // is dropped.
    for (unsigned int i = 0; const ZVStanza* c = element->getStanza(i); ++i) {
        if (!c->tagMatches("Field"))
            continue;
        const std::string name = bytesOf(*c, "Name");
        const std::string value = bytesOf(*c, "Value");
        if (!name.empty())
            fields[name].reset(new ZVBuf(value.data(), static_cast<uint32_t>(value.size())));
    }
    // Without a stored package path the record's own package file is used. m_relFile must
    // therefore be set before this is called, as readElement does.
    fs::wpath packageFile(wideOf(*element, "PackageFile"));
    if (packageFile.empty())
        packageFile = m_relFile;
    m_emailTransaction.reset(new ZVEmailTransaction(
        wideOf(*element, "From"), wideOf(*element, "To"), wideOf(*element, "Subject"), wideOf(*element, "Body"),
        packageFile, fs::wpath(wideOf(*element, "PackageName")), element->findStanzaText("CopyToSender") == "1",
        false, fields));
    m_emailCookie = nullptr;
}

void ZVTorrentStatus::setPackagingHookForTest(const PackagingHook& hook) { packagingHook() = hook; }

void ZVTorrentStatus::setEmailTransaction(const boost::shared_ptr<ZVEmailTransaction>& email, void* cookie)
{
    m_emailTransaction = email;
    m_emailCookie = cookie;
}

// Starts a package to be sent: addFile fills it while the state is composing, and closePackage
// hands it to the thread. Setting m_absFile here is also what later tells ZVTorrentStatusFiles
// that the listed files are the sender's originals.
boost::shared_ptr<ZVTorrentStatus> ZVTorrentStatus::createNew(ZVCi& ci, const std::wstring& comment,
                                                              const fs::wpath& userFile,
                                                              const std::wstring& packageName)
{
    boost::shared_ptr<ZVTorrentStatus> ts(new ZVTorrentStatus(ci));
    ts->m_state = StateComposing;
    if (!comment.empty())
        ts->m_comment = comment;
    ts->m_userFile = userFile;
    ts->m_packageName = packageName;
    ts->m_relFile = makeRelFilename(ci);
    // The second package file sits beside the first and takes its name with ".abs" added, so "x"
    // is paired with "x.abs".
    ts->m_absFile = fs::wpath(ts->m_relFile.wstring() + L".abs");
    return ts;
}

// Adds a file only while the package is being composed. Names are compared without regard to case,
// so "Readme.txt" and "README.TXT" clash, while the same source may be listed under two different
// names. The source is not opened here, and the size is entered as 0.
ZVResult ZVTorrentStatus::addFile(const fs::wpath& source, const fs::wpath& relName)
{
    if (m_state != StateComposing)
        return ZV_ERR_PACKAGE_CLOSED;
    for (const boost::shared_ptr<ZVPackageFile>& f : m_files) {
        if (sameNameIgnoringCase(f->m_relName.wstring(), relName.wstring()))
            return ZV_ERR_DUPLICATE_FILE;
    }
    m_files.push_back(boost::shared_ptr<ZVPackageFile>(new ZVPackageFile(relName, source, 0)));
    return ZV_OK;
}

// True when no listed file is known to hold a byte: the list is empty, or each file is zero bytes
// long or its size cannot be read. One file with content is enough to end the search.
bool ZVTorrentStatus::emptyPackage() const
{
    for (const boost::shared_ptr<ZVPackageFile>& f : m_files) {
        boost::system::error_code ec;
        const uintmax_t size = fs::file_size(f->m_srcPath, ec);
        if (ec) {
            ZVLOG_OBJ_DEBUG(this, "failed file_size : %s", ec.message().c_str());
            continue;
        }
        if (size > 0)
            return false;
    }
    return true;
}

// Checks the package, gathers a job for the thread and starts it. A refusal leaves the record
// composing, so files can still be added. Once the thread is started, the outcome arrives as a
// message and is taken over by applyPackagingResult.
ZVResult ZVTorrentStatus::closePackage()
{
    if (m_state != StateComposing)
        return ZV_ERR_PACKAGE_CLOSED;
    if (emptyPackage())
        return ZV_ERR_NO_FILES;
    // An earlier thread has to be joined before m_packagingThread is assigned again, because
    // assigning to a joinable std::thread ends the program. The cancel flag is raised first so
    // that the wait can be short.
    if (m_packagingThread.joinable()) {
        m_packagingCancel = true;
        m_packagingThread.join();
    }

    // Everything the thread needs is copied here, on the main thread; the
    // thread reads and writes nothing else of the record.
    std::unique_ptr<ZVPackagingJob> job(new ZVPackagingJob());
    for (const boost::shared_ptr<ZVPackageFile>& f : m_files) {
        job->relativeNames.push_back(f->m_relName);
        job->sources.push_back(f->m_srcPath);
    }
    // A single file gives the package its own name: "report.pdf" alone is packaged as "report.pdf"
    // whatever m_packageName holds. Two or more files use m_packageName.
    job->name = m_files.size() == 1 ? m_files.front()->m_relName.wstring() : m_packageName;
    job->userFile = m_userFile;
    if (m_relFile.empty())
        m_relFile = makeRelFilename(m_ci);
    job->relFile = m_relFile;
    job->absFile = m_absFile;
    job->encryptedCopy = m_encryptedCopy;
    job->comment = m_comment;
    job->attributes = m_packageAttributes;
    // The attribute map and the job refer to the same check buffer, and the packager is given
    // both. A separate copy in the map would not follow a change made through the job's pointer.
    job->keyCheck.reset(new ZVBuf(ZV_KEYCHECK_PLAINTEXT, ZV_KEYCHECK_SIZE));
    job->attributes[ZV_KEYCHECK_ATTRIBUTE] = job->keyCheck;
    // The password check is added only when there is a password hash, so a package without a
    // password carries no such attribute.
    if (!m_passwordHash.empty()) {
        job->passwordCheck.reset(new ZVBuf(ZV_PASSWORDCHECK_PLAINTEXT, ZV_PASSWORDCHECK_SIZE));
        job->attributes[ZV_PASSWORDCHECK_ATTRIBUTE] = job->passwordCheck;
    }
    job->passwordHash = m_passwordHash;
    job->torrentNo = m_torrentNo;
    m_torrentVersion = ZV_METAINFO_VERSION;
    m_packagingJob = std::move(job);

    // The flag may still be raised from stopping an earlier thread. It is cleared before the new
    // thread starts, or that thread would see itself cancelled at once.
    m_packagingCancel = false;
    m_state = StatePackaging;
    ZVLOG_OBJ_INFO(this, "starting packageThread");
    // Started last, when the job and the state are in place, because the thread reads
    // m_packagingJob straight away.
    m_packagingThread = std::thread(&ZVTorrentStatus::packageThread, this);
    return ZV_OK;
}

// Packages the files, copies the result to the record's own package file and reads that copy back
// into the job's listing. The outcome is left in the job, and the record's state and error are not
// touched from this thread.
void ZVTorrentStatus::packageThread(void* record)
{
    ZVTorrentStatus* ts = static_cast<ZVTorrentStatus*>(record);
    ZVPackagingJob& job = *ts->m_packagingJob;
    ZVResult r = ZV_FAILURE;
    // Set only when this run made the copy and then could not read it. A copy that failed leaves
    // it false.
    bool removeCopy = false;
    try {
        r = ZVPackager_packageFileList(job.sources, job.relativeNames, job.name, job.userFile, nullptr, job.comment,
                                       job.absFile, job.attributes, job.keyCheck.get(), job.passwordCheck.get(),
                                       job.passwordHash.empty() ? nullptr : job.passwordHash.data(),
                                       &ts->m_packagingCancel,
                                       [ts](unsigned int value) {
                                           ts->onPackageProgress(value);
                                           // The hook gets whole percents held at 99: a value of
                                           // 4,250 arrives as 42 and 10,000 as 99. The figure 100
                                           // is kept for the final message, which is sent after
                                           // the copy has been read back.
                                           if (packagingHook())
                                               packagingHook()(ts->m_torrentNo, std::min(99u, value / 100));
                                       },
                                       job.encryptedCopy, false);
        if (r == ZV_OK) {
            boost::system::error_code ec;
            // Without an overwrite option copy_file fails if the target exists, and that failure
            // makes the whole packaging fail.
            fs::copy_file(job.userFile, job.relFile, ec);
            if (ec) {
                ZVLOG_DEBUG("failed to copy file %s to %s: %s", job.userFile.string().c_str(),
                            job.relFile.string().c_str(), ec.message().c_str());
                r = ZV_FAILURE;
                // The copy never replaces a file, so whatever stands there
                // is not ours to remove.
            } else {
                r = job.listing.read(job.relFile, job.absFile, fs::wpath(), job.passwordHash, job.torrentNo);
                removeCopy = r != ZV_OK;
            }
        } else if (!job.encryptedCopy.empty()) {
            // A partial encrypted copy is of no use to anyone.
            removeQuietly(job.encryptedCopy);
        }
    } catch (const std::exception& e) {
        // An exception that left the thread's function would end the program, so it is logged and
        // turned into an ordinary failure.
        ZVLOG_ERROR("packaging tor# %u failed: %s", job.torrentNo, e.what());
        r = ZV_FAILURE;
    }
    if (removeCopy)
        removeQuietly(job.relFile);
    job.result = r;
    // The check buffers are the packager's no longer.
    job.keyCheck.reset();
    job.passwordCheck.reset();
    job.attributes.clear();
    // The final message carries 100 for success and -1 for failure, with the cause in its result
    // field.
    ZVCoreMsg* msg = ZVCoreMsg_createPkgPct(r == ZV_OK ? 100 : -1, job.torrentNo);
    if (r != ZV_OK)
        msg->result = r;
    // Last: once posted, the main thread may apply the job at any moment.
    ts->m_ci.addCoreMessage(msg);
}

// Takes over what the thread left in the job, on the main thread. With no job pending it does
// nothing, so a repeated call is harmless.
void ZVTorrentStatus::applyPackagingResult()
{
    if (!m_packagingJob)
        return;
    // The thread has posted its final event and touches the job no more.
    if (m_packagingThread.joinable())
        m_packagingThread.join();
    // Moving the job out empties m_packagingJob before the listing is applied, so the same result
    // cannot be applied twice.
    std::unique_ptr<ZVPackagingJob> job = std::move(m_packagingJob);
    if (job->result == ZV_OK) {
        m_relFile = job->relFile;
        applyListing(job->listing, false);
        return;
    }
    // A transfer canceled in the meantime stays canceled and does not turn into a failed one. The
    // error code is recorded in either case.
    if (m_state != StateCanceled)
        m_state = StateFailed;
    m_error = job->result;
}

/*
 * Passes the model's calls on to the real facade in m_ci and turns its answers into plain values.
 * Many calls go straight through with the facade's own result. Where the facade answers with a
 * status code and an out parameter, the caller gets a number that falls back to 0; where it
 * answers with a pointer, the caller gets a bool and a copy. Transfers are looked up by number on
 * each call and nothing is cached here, so two calls in a row may see different states.
 */
#include "ZVAppCiForwarder.h"

#include "ZVBuf.h"
#include "ZVCi.h"
#include "ZVCoreMessage.h"
#include "ZVCoreMsg.h"
#include "ZVFileName.h"
#include "ZVTransferHelpers.h"
#include "ZVLog.h"
#include "ZVRestHandler.h"
#include "ZVTorrentStatus.h"

ZVResult ZVAppCiForwarder::peekCoreMessage(ZVCoreMsg** out) { return m_ci->peekCoreMessage(out); }

ZVResult ZVAppCiForwarder::getCoreMessage(ZVCoreMsg** out) { return m_ci->getCoreMessage(out); }

ZVResult ZVAppCiForwarder::getCoreMessageTimeout(ZVCoreMsg** out, uint32_t milliseconds)
{
    return m_ci->getCoreMessageTimeout(out, milliseconds);
}

// Needs only the record, not m_ci, unlike the other methods here.
void ZVAppCiForwarder::destroyCoreMessage(ZVCoreMsg* msg) { ZVCoreMsg_destroy(msg); }

// The session runs in the facade: the login's answer comes back as an event.
ZVResult ZVAppCiForwarder::login(const std::string& user, const std::string& password, void* cookie)
{
    // A stopped facade is not called at all, so on this error the caller must not wait for a login
    // event carrying its cookie.
    if (!m_ci->isRunning())
        return ZV_ERR_ZVCI_STOPPED;
    m_ci->login(user, password, cookie);
    // Means only that the request was handed over; whether the user is logged in is not known yet.
    return ZV_OK;
}

void ZVAppCiForwarder::logout(int reason, void* cookie)
{
    // On a stopped facade this does nothing, and the void return gives the caller no sign of it.
    if (m_ci->isRunning())
        m_ci->logout(reason, cookie);
}

void ZVAppCiForwarder::pauseAllTorrents(bool pause) { m_ci->pauseAllTorrents(pause); }

bool ZVAppCiForwarder::allTorrentsPaused() { return ZVCi_allTorrentsPaused(m_ci); }

ZVResult ZVAppCiForwarder::suspendTransfer(uint32_t torrent, bool reportPause)
{
    return m_ci->suspendTransfer(torrent, reportPause);
}

ZVResult ZVAppCiForwarder::requestSeeds(uint32_t torrent) { return m_ci->requestSeeds(torrent); }

ZVResult ZVAppCiForwarder::resumeTransfer(uint32_t torrent, bool reportResume)
{
    return m_ci->resumeTransfer(torrent, reportResume);
}

ZVResult ZVAppCiForwarder::cancelTransfer(uint32_t torrent, bool deleteFiles, int32_t rate,
                                          const std::string& reason, int32_t progress)
{
    return m_ci->cancelTransfer(torrent, deleteFiles, rate, reason, progress);
}

// A rate is only read after the facade answered it: on failure it is 0.
uint32_t ZVAppCiForwarder::getDownloadRate(uint32_t torrent)
{
    unsigned int rate = 0;
    // The 0 is ambiguous: an idle transfer and a failed call look the same to the caller.
    return m_ci->getDownloadRate(torrent, &rate) == ZV_OK ? rate : 0;
}

uint32_t ZVAppCiForwarder::getUploadRate(uint32_t torrent)
{
    unsigned int rate = 0;
    return m_ci->getUploadRate(torrent, &rate) == ZV_OK ? rate : 0;
}

bool ZVAppCiForwarder::getPurgeOnExpiry(uint32_t torrent)
{
    ZVTorrentStatus* ts = m_ci->getTorrentStatus(torrent);
    // The null test must come first, since an unknown transfer has no status to read; it then
    // counts as not to be purged.
    return ts != nullptr && ts->m_purgeOnExp;
}

bool ZVAppCiForwarder::getTorrentHash(uint32_t torrent, ZVTorrentHash* hash)
{
    // The facade hands out a pointer to its hash. The value is copied, so the caller's hash does
    // not depend on how long that pointer stays valid; on false it is left untouched.
    const ZVTorrentHash* h = m_ci->getTorrentHash(torrent);
    if (h == nullptr)
        return false;
    *hash = *h;
    return true;
}

namespace {
// Shared by both attribute getters. A null buffer means there is no such attribute and leaves out
// as it was, while an empty buffer gives true and an empty string, so callers must test the result
// and not the string.
bool copyOut(const ZVBuf* buf, std::string* out)
{
    if (buf == nullptr)
        return false;
    // The explicit length keeps zero bytes inside binary values: the three bytes 'a', 0, 'b' give
    // a string of size 3, where a plain C string copy would stop after 'a'.
    out->assign(buf->data, buf->length);
    return true;
}
} // namespace

bool ZVAppCiForwarder::getTorrentAttribute(uint32_t torrent, const std::string& name, std::string* out)
{
    return copyOut(m_ci->getTorrentAttribute(torrent, name), out);
}

ZVResult ZVAppCiForwarder::setLocalTorrentAttribute(uint32_t torrent, const std::string& name, const char* data,
                                                    int length)
{
    return m_ci->setLocalTorrentAttribute(torrent, name, data, length);
}

bool ZVAppCiForwarder::getLocalTorrentAttribute(uint32_t torrent, const std::string& name, std::string* out)
{
    return copyOut(m_ci->getLocalTorrentAttribute(torrent, name), out);
}

ZVResult ZVAppCiForwarder::setLocalAttribute(const std::string& name, const char* data, int length)
{
    return m_ci->setLocalAttribute(name, data, length);
}

// The facade writes its state file at shutdown and on its own schedule; it
// offers no public "save now".
void ZVAppCiForwarder::saveState() { m_ci->saveState(); }

ZVResult ZVAppCiForwarder::setTorrentAttribute(uint32_t torrent, const std::string& name, const char* data,
                                               int length)
{
    return m_ci->setTorrentAttribute(torrent, name, data, length);
}

namespace {
// Builds the buffer map that the facade's mail calls take. Each value is copied into a buffer of
// its own, held by a shared pointer, so the result does not refer to the caller's fields. No
// fields give an empty map.
std::map<std::string, boost::shared_ptr<ZVBuf> > forwarderMailFields(const ZVAppCi::MailFields& fields)
{
    std::map<std::string, boost::shared_ptr<ZVBuf> > out;
    for (const auto& f : fields)
    {
        boost::shared_ptr<ZVBuf> buf(new ZVBuf());
        buf->put(f.second);
        out[f.first] = buf;
    }
    return out;
}
} // namespace

ZVResult ZVAppCiForwarder::uploadZelvoFile(uint32_t torrent, void* cookie)
{
    return m_ci->uploadZelvoFile(torrent, cookie);
}

// An empty package file path attaches the facade's own copy.
ZVResult ZVAppCiForwarder::uploadZelvoFileAndEmail(uint32_t torrent, const std::wstring& from, const std::wstring& to,
                                                   const std::wstring& subject, const std::wstring& body,
                                                   const std::wstring& attachmentName, bool copyToSender,
                                                   bool forwarded, const MailFields& fields, void* cookie)
{
    // The two path arguments are adjacent and of the same type, so swapping them would still
    // compile: first the package file, then the name the attachment is given.
    return m_ci->uploadZelvoFileAndEmail(torrent, from, to, subject, body, boost::filesystem::wpath(),
                                         boost::filesystem::wpath(attachmentName), copyToSender, forwarded,
                                         forwarderMailFields(fields), cookie);
}

ZVResult ZVAppCiForwarder::forwardAndEmailTorrent(uint32_t torrent, const std::wstring& from, const std::wstring& to,
                                                  const std::wstring& subject, const std::wstring& body,
                                                  bool copyToSender, const MailFields& fields, void* cookie)
{
    return m_ci->forwardAndEmailTorrent(torrent, from, to, subject, body, copyToSender, forwarderMailFields(fields),
                                        cookie, std::string());
}

bool ZVAppCiForwarder::hasCdnSource(uint32_t torrent)
{
    ZVTorrentStatus* ts = m_ci->getTorrentStatus(torrent);
    // Any entry in m_cdn counts as a web source; an unknown transfer reports none.
    return ts != nullptr && !ts->m_cdn.empty();
}

ZVResult ZVAppCiForwarder::setTorrentDirectory(uint32_t torrent, const boost::filesystem::wpath& folder)
{
    return m_ci->setTorrentDirectory(torrent, folder);
}

ZVResult ZVAppCiForwarder::setPassword(uint32_t torrent, const std::string& password)
{
    return m_ci->setPassword(torrent, password.c_str());
}

bool ZVAppCiForwarder::getTorrentFiles(uint32_t torrent, std::vector<ZVFileInfo>* out)
{
    ZVTorrentStatus* ts = m_ci->getTorrentStatus(torrent);
    if (ts == nullptr)
        return false;
    // Cleared only once the transfer is known: a false return leaves the caller's list as it was,
    // and a true one drops what an earlier call put there.
    out->clear();
    for (const auto& file : ts->m_files)
        CopyTorrentFileNames(*out, *file);
    return true;
}

// Takes a snapshot of the status, which does not follow later changes. When the transfer is
// unknown, out is not written, so a fresh TransferFacts keeps its defaults. On success every field
// is overwritten; a field added to the struct needs a line here too, or it will silently stay at
// its default.
bool ZVAppCiForwarder::getTransferFacts(uint32_t torrent, TransferFacts* out)
{
    ZVTorrentStatus* ts = m_ci->getTorrentStatus(torrent);
    if (ts == nullptr)
        return false;
    out->facadeState = ts->m_state;
    out->suspended = ts->m_suspend;
    out->totalBytes = ts->m_totalLength;
    // Counts the entries of m_files, the same list getTorrentFiles walks.
    out->fileCount = ts->m_files.size();
    out->userFile = ts->m_userFile;
    // Only a package composed here has a name of the composer's; a received
    // one is called what its package file calls it.
    out->packageName = ts->m_packageName.empty() ? ts->m_infoName : ts->m_packageName;
    out->description = ts->m_comment;
    out->bitTorrent = ts->m_isBitTorrent;
    return true;
}

int32_t ZVAppCiForwarder::rssGetFeedFifo(const std::string& url) { return m_ci->rssGetFeedFifo(url); }
uint32_t ZVAppCiForwarder::getPctAvailableOnPeers(uint32_t torrent)
{
    unsigned int perMille = 0;
    // A failed call reads as no content on peers. The scale is per mille, so 250 is a quarter of
    // the content.
    return m_ci->getPctAvailableOnPeers(torrent, &perMille) == ZV_OK ? perMille : 0;
}

int32_t ZVAppCiForwarder::getReportedDownloadPerMille(uint32_t torrent)
{
    return m_ci->getReportedDownloadPerMille(torrent);
}

void ZVAppCiForwarder::registerRestHandler(const boost::shared_ptr<ZVRestHandler>& handler)
{
    m_ci->registerRestHandler(handler);
}

std::function<void(ZVCoreMessage*)> ZVAppCiForwarder::corePoster()
{
    // The facade itself, not this forwarder: the engine's thread may post
    // while the host takes its objects down.
    ZVCi* ci = m_ci;
    // The lambda holds a copy of the pointer, so it keeps working after this forwarder is gone,
    // but the facade must outlive every copy of the function. Whoever posts must give the message
    // up, as the base class's poster deletes what it receives.
    return [ci](ZVCoreMessage* message) { ci->addCoreMessage(message); };
}

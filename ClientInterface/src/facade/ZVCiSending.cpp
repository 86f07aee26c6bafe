// The facade's road of a package sent from here: composing the record,
// closing it (which starts its packaging thread), the packaging events, the
// publish when packaging completes, the report of the completed upload, and
// forwarding a package to new recipients.

#include <cstdint>
#include <string>

#include "ZVCiSending.h"

#include "ZVCi.h"
#include "ZVCiReceiving.h"
#include "ZVCiSession.h"
#include "ZVCiText.h"
#include "ZVCiEngine.h"
#include "ZVCoreMsg.h"
#include "ZVEmailTransaction.h"
#include "ZVLog.h"
#include "ZVServices.h"
#include "ZVTorrentStatus.h"
#include "ZVTorrentStatusService.h"
#include "ZVUtil.h"

namespace fs = boost::filesystem;

// Takes a record from composing to its completed upload, finding it again by torrent number at
// each step. An upload call puts the e-mail on the record and closes the package; packaging events
// then arrive in packagingPercent, which publishes the record at 100 unless it is canceled, a
// duplicate or paused. The service's answer comes back through publishAnswered, and uploadPercent
// later triggers the completion report. Forwarding starts from a listed record and ends in
// forwardAnswered. The state and flags on the record decide which of these steps may run.
ZVCiSending::ZVCiSending(ZVCi& ci) : m_ci(ci) {}

ZVResult ZVCiSending::compose(const std::wstring& comment, const fs::wpath& userFile, const std::wstring& packageName,
                               uint32_t* outTorrent, const std::string& transferType)
{
    if (!m_ci.checkRunning())
        return ZV_ERR_ZVCI_STOPPED;
    boost::shared_ptr<ZVTorrentStatus> ts = ZVTorrentStatus::createNew(m_ci, comment, userFile, packageName);
    ts->m_transferType = transferType;
    // Without a super peer to reach, the package is offered from the
    // placeholder source, as a download would be.
    if (m_ci.m_receiving->noSuperPeer())
        ts->m_cdn = m_ci.m_receiving->placeholderSourceUrl();
    ZVLOG_OBJ_INFO(&m_ci, "Created zelvo file %s, tor# %d", userFile.string().c_str(),
                   static_cast<int>(ts->getTorrentNo()));
    // The record joins the list before its number is handed out, so that addFile and the upload
    // calls can find it by that number.
    m_ci.addTorrent(ts);
    if (outTorrent != nullptr)
        *outTorrent = ts->getTorrentNo();
    return ZV_OK;
}

ZVResult ZVCiSending::addFile(const fs::wpath& source, const fs::wpath& relName, uint32_t torrent)
{
    if (!m_ci.checkRunning())
        return ZV_ERR_ZVCI_STOPPED;
    ZVTorrentStatus* ts = m_ci.findTorrent(torrent);
    if (ts == nullptr)
        return ZV_ERR_UNRECOGNIZED_TORRENT;
    return ts->addFile(source, relName);
}

// Shared end of both upload calls. The state is saved only when the package closed; an error from
// closePackage is logged and returned to the caller, and the record stays in the list.
ZVResult ZVCiSending::close(ZVTorrentStatus* ts)
{
    const ZVResult r = ts->closePackage();
    if (r != ZV_OK) {
        ZVLOG_OBJ_ERROR(&m_ci, "Uploading file failed, tor#: %d, error: %s", static_cast<int>(ts->getTorrentNo()),
                              ZVResult_name(r));
        return r;
    }
    m_ci.saveState();
    return ZV_OK;
}

ZVResult ZVCiSending::upload(uint32_t torrent, void* emailCookie)
{
    if (!m_ci.checkRunning())
        return ZV_ERR_ZVCI_STOPPED;
    ZVTorrentStatus* ts = m_ci.findTorrent(torrent);
    if (ts == nullptr)
        return ZV_ERR_UNRECOGNIZED_TORRENT;
    ZVLOG_OBJ_INFO(&m_ci, "Uploading file %s, tor# %d", ts->m_userFile.string().c_str(), static_cast<int>(torrent));
    // This transaction has no sender or recipient, but it gives the record its files and the
    // cookie. It must be set before close, which starts the packaging that leads to publish, where
    // both are read from the record.
    ts->setEmailTransaction(boost::shared_ptr<ZVEmailTransaction>(new ZVEmailTransaction(
                                L"", L"", L"", L"", ts->m_relFile, ts->m_userFile, false, false,
                                ZVEmailTransaction::Fields())),
                            emailCookie);
    return close(ts);
}

ZVResult ZVCiSending::uploadAndEmail(uint32_t torrent, const std::wstring& from, const std::wstring& to,
                                       const std::wstring& subject, const std::wstring& body,
                                       const fs::wpath& packageFile, const fs::wpath& packageName,
                                       bool copyToSender, bool unused, const Fields& extraFields,
                                       void* emailCookie)
{
    if (!m_ci.checkRunning())
        return ZV_ERR_ZVCI_STOPPED;
    ZVTorrentStatus* ts = m_ci.findTorrent(torrent);
    if (ts == nullptr)
        return ZV_ERR_UNRECOGNIZED_TORRENT;
    ZVLOG_OBJ_INFO(&m_ci, "Uploading file %s, tor# %d and sending email to %s", ts->m_userFile.string().c_str(),
                         static_cast<int>(torrent), ZVCi_pathText(to).c_str());
    // Without a package file named, the mail carries the record's own copy.
    if (!to.empty())
        ts->setEmailTransaction(boost::shared_ptr<ZVEmailTransaction>(new ZVEmailTransaction(
                                    from, to, subject, body, packageFile.empty() ? ts->m_relFile : packageFile,
                                    packageName, copyToSender, unused, extraFields)),
                                emailCookie);
    // With an empty "to", no transaction has been set in this call and emailCookie has not been
    // passed on; the package is closed all the same.
    return close(ts);
}

// Returns true when the record was canceled or turned out to be a duplicate, in which case it may
// already be gone from the list. Ordinary progress, a failure and a completed package all return
// false, as does an unknown number.
bool ZVCiSending::packagingPercent(ZVCoreMsg* msg)
{
    ZVTorrentStatus* ts = m_ci.findTorrent(msg->torrent);
    if (ts == nullptr) {
        ZVLOG_OBJ_ERROR(&m_ci, "Got a packaging percent message for an unrecognized torrent");
        return false;
    }
    const int32_t percent = static_cast<int32_t>(msg->param);
    // Two values end packaging: 100 for success and -1 for failure. Anything else, such as 40,
    // only updates the percentage on the record.
    const bool final = percent == 100 || percent == -1;
    ts->m_packagingPercent = percent;
    // What the thread found is the record's from its final event on.
    if (final)
        ts->applyPackagingResult();
    // A canceled record stays listed while its thread still reports. At 40 it is merely kept; at
    // 100 or -1 its files are cleaned up and it is removed. Cleaning up earlier would pull the
    // files away from a thread still at work.
    if (ts->m_state == ZVTorrentStatus::StateCanceled) {
        if (final) {
            ts->cleanupFiles();
            m_ci.removeTorrent(ts);
        }
        return true;
    }
    if (percent == -1) {
        // A failed package stays in the list with its error, and forwardAndEmail can later set it
        // waiting again.
        ts->m_state = ZVTorrentStatus::StateFailed;
        ts->m_error = msg->result;
        return false;
    }
    if (percent != 100)
        return false;
    // The duplicate check has to wait for the end of packaging, after applyPackagingResult has
    // run. The record is itself in the list being searched, which is why it is passed along with
    // its hash.
    if (ZVTorrentStatus* other = m_ci.torrentByHash(ts->m_hash, ts)) {
        ZVCoreMsg* dup = ZVCoreMsg_createTransferError(ZV_ERR_DUPLICATE_TORRENT, ts->getTorrentNo(), nullptr);
        // The error is raised for the new record and carries the number of the one already listed:
        // if 7 duplicates 3, the message is for torrent 7 with value 3. It is built before
        // removeTorrent because it reads the number from the record.
        dup->value = static_cast<int32_t>(other->getTorrentNo());
        m_ci.addCoreMessage(dup);
        // The listed transfer already has its copies; these would only be
        // left over in the data folder.
        ts->deleteZelvos();
        m_ci.removeTorrent(ts);
        return true;
    }
    // The record becomes waiting even when it is suspended or everything is paused; only the
    // publish is held back then.
    ts->m_state = ZVTorrentStatus::StateWaiting;
    if (!ts->m_suspend && !m_ci.m_allTorrentsPaused)
        publish(ts, ts->m_cdn);
    return false;
}

void ZVCiSending::publish(ZVTorrentStatus* ts, const std::string& httpUrl)
{
    // Without services nothing is sent, and the record keeps its e-mail and cookie.
    if (!m_ci.m_services)
        return;
    const uint32_t no = ts->getTorrentNo();
    ZVLOG_OBJ_INFO(&m_ci, "Publishing tor# %d%s", static_cast<int>(no),
                         ts->m_emailTransaction && ts->m_emailTransaction->hasToField() ? " with its e-mail" : "");
    // The e-mail stays with the record until the service has taken the
    // publish (publishAnswered): a publish sent again mails the same people.
    m_ci.m_services->publish(no, boost::shared_ptr<ZVTorrentStatusService>(ts->createForServices(0)), m_ci.getPid(), 0,
                        ZVCi_torrentCookie(no), std::string(), ts->m_emailTransaction, ts->m_emailCookie, httpUrl);
}

void ZVCiSending::publishAnswered(ZVTorrentStatus* ts, ZVResult result)
{
    // Any other result leaves the transaction and its cookie in place, so the next publish passes
    // them again.
    if (result == ZV_OK)
        ts->setEmailTransaction(boost::shared_ptr<ZVEmailTransaction>(), nullptr);
}

void ZVCiSending::uploadPercent(uint32_t torrent, uint32_t perMille)
{
    // Progress counts in thousandths, so 999 is still unfinished and only 1000 goes on.
    if (perMille != 1000)
        return;
    ZVTorrentStatus* ts = m_ci.findTorrent(torrent);
    // The two flags keep a repeated 1000 from reporting the same upload again. A record without an
    // absolute file path is passed over too.
    if (ts == nullptr || ts->m_absFile.empty() || ts->m_completed || ts->m_completionReported)
        return;
    reportUploadCompletion(ts);
}

void ZVCiSending::reportUploadCompletion(ZVTorrentStatus* ts)
{
    ZVCiEngine* e = m_ci.engine();
    // The rate is asked of the engine only when the record has a core id and an engine exists;
    // otherwise 0 is reported.
    const unsigned int rate = ts->getCoreId() != 0 && e != nullptr ? e->getUploadRate(ts->getCoreId()) : 0;
    // Set before the report goes out, so that further progress events for this record are ignored
    // by uploadPercent.
    ts->m_completionReported = true;
    m_ci.m_receiving->forgetCompletionRetry(ts->getTorrentNo());
    if (m_ci.m_services)
        m_ci.m_services->publishComplete(ts->getTorrentNo(),
                                    boost::shared_ptr<ZVTorrentStatusService>(ts->createForServices(4)),
                                    m_ci.getPid(), 0, static_cast<int32_t>(rate), ZVCi_torrentCookie(ts->getTorrentNo()));
}

ZVResult ZVCiSending::forwardAndEmail(uint32_t torrent, const std::wstring& from, const std::wstring& to,
                                      const std::wstring& subject, const std::wstring& body, bool copyToSender,
                                      const Fields& extraFields, void* emailCookie,
                                      const std::string&)
{
    if (!m_ci.checkRunning())
        return ZV_ERR_ZVCI_STOPPED;
    if (!m_ci.m_session->loggedIn())
        return ZV_ERR_NOT_LOGGED_IN;
    ZVTorrentStatus* ts = m_ci.findTorrent(torrent);
    if (ts == nullptr || ts->m_state == ZVTorrentStatus::StateCanceled)
        return ZV_ERR_UNRECOGNIZED_TORRENT;
    // A record still being composed, packaged or waiting cannot be forwarded, and a global pause
    // refuses every forward. The suspended and failed states are let through, as the next step
    // restarts them.
    if (m_ci.m_allTorrentsPaused || ts->m_state == ZVTorrentStatus::StateComposing ||
        ts->m_state == ZVTorrentStatus::StatePackaging || ts->m_state == ZVTorrentStatus::StateWaiting)
        return ZV_ERR_NOT_RUNNING;
    if (ts->m_suspend || ts->m_state == ZVTorrentStatus::StateFailed) {
        // Forwarding restarts the transfer, so it asks what a resume asks.
        if (ts->m_suspend) {
            // The password is checked before anything on the record changes, so a refusal leaves
            // it suspended as it was. A failed record that is not suspended skips this check.
            const ZVResult password = ts->checkPassword();
            if (password != ZV_OK)
                return password;
        }
        ZVLOG_OBJ_INFO(&m_ci, "Forwarding a suspended torrent tor# %d", static_cast<int>(torrent));
        ts->m_suspend = false;
        // Until the state moves on from waiting, another forward of this record is answered with
        // ZV_ERR_NOT_RUNNING.
        ts->m_state = ZVTorrentStatus::StateWaiting;
    } else {
        ZVLOG_OBJ_INFO(&m_ci, "Forwarding torrent tor# %d", static_cast<int>(torrent));
    }
    // Unlike uploadAndEmail, a forward takes no package file from the caller: the mail names the
    // record's own files.
    boost::shared_ptr<ZVEmailTransaction> email(new ZVEmailTransaction(
        from, to, subject, body, ts->m_relFile, ts->m_userFile, copyToSender, false, extraFields));
    // The mail is reported sent when the service has answered FStart
    // (forwardAnswered), not before it is even on its way.
    ts->m_forwardCookie = emailCookie;
    if (m_ci.m_services)
        m_ci.m_services->forward(torrent, boost::shared_ptr<ZVTorrentStatusService>(ts->createForServices(7)),
                            m_ci.getPid(), 0, ZVCi_torrentCookie(torrent), email, emailCookie);
    // ZV_OK says nothing about the mail itself; its outcome arrives later through forwardAnswered.
    return ZV_OK;
}

void ZVCiSending::forwardAnswered(ZVTorrentStatus* ts, ZVResult result)
{
    // Success and failure use the same message, so its receiver must look at the result and not
    // take its arrival as proof of sending.
    m_ci.addCoreMessage(ZVCoreMsg_createEmailSendOk(result, ts->getTorrentNo(), ts->m_forwardCookie));
}

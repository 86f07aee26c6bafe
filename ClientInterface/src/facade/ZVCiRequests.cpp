// The facade's own HTTP requests: bug reports, the application's GETs, the
// mails the send path posts, and the routing of every HTTP outcome that
// comes back to the facade.

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVCiRequests.h"

#include "ZVBlockingHttpRequest.h"
#include "ZVBuf.h"
#include "ZVBuildId.h"
#include "ZVCi.h"
#include "ZVCiSession.h"
#include "ZVCiPump.h"
#include "ZVCiStateStore.h"
#include "ZVCiConnectivityTestRunnerListener.h"
#include "ZVCiHttpRequestListener.h"
#include "ZVCiHttpRequestTriggers.h"
#include "ZVCore.h"
#include "ZVCiWorkerGet.h"
#include "ZVCoreMsg.h"
#include "ZVException.h"
#include "ZVFile.h"
#include "ZVHttpRequest.h"
#include "ZVLog.h"
#include "ZVLogRedactor.h"
#include "ZVProfile.h"
#include "ZVProfileRunner.h"
#include "ZVRand.h"
#include "ZVRssSystem.h"
#include "ZVServiceAddresses.h"
#include "ZVServiceLog.h"
#include "ZVServices.h"
#include "ZVStateFile.h"
#include "ZVUpgrader.h"
#include "ZVUtil.h"

namespace pt = boost::posix_time;
namespace fs = boost::filesystem;

namespace {

// Goes out as f_product_version with bug reports, next to the build text that ZVBuildId supplies
// as f_build.
const char* const kProductVersion = "2.5.1.4";

// Reads a whole log file into out; false (logged) when it cannot be read.
void appendLogFile(const fs::wpath& path, std::string& out)
{
    // A log that cannot be opened or read only costs the report that log: the ZVException stops
    // here and the caller goes on with the next file.
    try {
        ZVFile f(path, ZVFile::ReadOnly);
        std::unique_ptr<std::vector<char> > all(f.readAll());
        if (all)
            out.append(all->data(), all->size());
    } catch (const ZVException&) {
        ZVLOG_ERROR("Error reading log file %s", ZVUtil_wstrToUTF8(path.wstring()).c_str());
    }
}

// Text that cannot be converted becomes an empty string instead of an exception, so one bad
// summary or file name does not stop a whole report.
std::string utf8(const std::wstring& text)
{
    try {
        return ZVUtil_wstrToUTF8(text);
    } catch (const ZVException&) {
        return std::string();
    }
}

} // namespace

ZVCiRequests::ZVCiRequests(ZVCi& ci) : m_ci(ci) {}

ZVCiRequests::~ZVCiRequests() = default;

// ---------------------------------------------------------------------------
// Bug reports.

ZVResult ZVCiRequests::postBugReport(const std::wstring& summary, const std::wstring& description, const char* email,
                             uint32_t category, bool attachLogs, const char* source, const fs::wpath& file,
                             bool crashReport, void* cookie)
{
    if (!m_ci.checkRunning())
        return ZV_ERR_ZVCI_STOPPED;
    // The address is settled before the crash sampling below, so a client with no tracker gets
    // ZV_ERR_NOSERVADDR even for a crash dump that the draw would have skipped.
    const std::string url = bugReportAddress();
    if (url.empty()) {
        ZVLOG_OBJ_ERROR(&m_ci, "No bug tracker known: neither the service nor the settings name one");
        return ZV_ERR_NOSERVADDR;
    }
    if (crashReport) {
        // Samples crash dumps by the rate kept in the state store. With a rate of 0.25, a draw of
        // 250000 gives 0.25, which is not above the rate, and is sent; 250001 is skipped.
        const double r = static_cast<double>(ZVRand_getRand(1000000)) / 1000000.0;
        if (r > m_ci.m_state->crashReportRate()) {
            ZVLOG_OBJ_INFO(&m_ci, "Not sending crash dump.");
            // A skipped dump returns ZV_OK like a posted one, but no request exists, so no bug
            // report result will follow for the cookie.
            return ZV_OK;
        }
    }
    sendBugReport(url, summary, description, email, category, attachLogs, source, file, crashReport, cookie);
    return ZV_OK;
}

std::string ZVCiRequests::bugReportAddress() const
{
    // The tracker the signed-in service names, else the one set for the
    // client; the reports carry the logs, so only over HTTPS.
    std::string url = m_ci.m_serviceAddresses->addressOf("BugReport");
    if (url.compare(0, 8, "https://") != 0)
        url = bugReportUrl();
    return url.compare(0, 8, "https://") == 0 ? url : std::string();
}

void ZVCiRequests::sendBugReport(const std::string& url, const std::wstring& summary, const std::wstring& description, const char* email,
                         uint32_t category, bool attachLogs, const char* source, const fs::wpath& file,
                         bool crashReport, void* cookie)
{
    const std::string summaryText = utf8(summary);
    ZVLOG_OBJ_INFO(&m_ci, "Posting a bug report: %s", summaryText.c_str());
    // The ids name a user's sessions at the service: the report carries a
    // hash prefix of each, enough to match it with the service's records.
    char head[512];
    // snprintf cuts the text to the buffer and always terminates it; the temporary hash string
    // lives until the call has returned.
    std::snprintf(head, sizeof head, "\n\nNodeId = \"%s\"SessionId = \"%s\"\n", m_ci.m_settings.nodeId.c_str(),
                  ZVLogRedactor::hashPrefix(m_ci.m_session->id()).c_str());
    std::string text = utf8(description) + head;
    if (!m_ci.m_session->previousId().empty())
        text += "Previous (crash) SessionId = \"" + ZVLogRedactor::hashPrefix(m_ci.m_session->previousId()) + "\"\n";
    ZVProfile profile;
    profile.gatherLocalInformation(m_ci);

    // No triggers are given, so the outcome is known only through httpResult, which finds the
    // cookie by the request's serial.
    std::unique_ptr<ZVHttpRequest> request(new ZVHttpRequest(cookie, httpBugReport, url, *m_ci.m_pump->queue(),
                                                             m_ci.m_proxySettings.get(), nullptr, 1));
    request->addFieldSection("f_email", email ? email : "");
    request->addFieldSection("f_summary", summaryText);
    request->addFieldSection("f_description", text);
    // Any value other than 1 or 2, 0 included, is filed as "Problem".
    request->addFieldSection("f_category", category == 1 ? "Comment" : category == 2 ? "Suggestion" : "Problem");
    request->addFieldSection("f_build", ZVBuildId::runningText());
    request->addFieldSection("f_jid", "");
    request->addFieldSection("f_os", profile.extraSystemText);
    request->addFieldSection("f_severity", crashReport ? "70" : "0");
    request->addFieldSection("f_osbuild", profile.osVersion);
    request->addFieldSection("f_product_version", kProductVersion);
    const auto level = m_ci.m_session->subscription().find("supportLevel");
    // A subscription without a supportLevel entry reports "100".
    request->addFieldSection("f_support_level", level != m_ci.m_session->subscription().end() ? level->second : "100");
    if (source != nullptr)
        request->addFieldSection("f_source", source);
    if (attachLogs) {
        std::string logs;
        // The previous run's log goes first, so the joined text reads in time order.
        appendLogFile(m_ci.m_settings.dataDir / L"zelvo.prev.log", logs);
        // Lines still buffered, such as the one logged above for this very report, must reach the
        // file before it is read.
        ZVLog_flushNow();
        appendLogFile(m_ci.m_settings.dataDir / L"zelvo.log", logs);
        // Logs hold what the service and peers sent: tokens, keys and the
        // session ids go out only as their hashes.
        logs = ZVLogRedactor::redact(logs, {m_ci.m_session->id(), m_ci.m_session->previousId(), m_ci.m_session->password()});
        request->addFieldSectionBuf("f_additional_info", ZVByteRange(logs));
    }
    if (!file.empty()) {
        const std::string name = utf8(file.wstring());
        request->addAttachmentSection("f_file", file, name, std::map<std::string, boost::shared_ptr<ZVBuf> >());
    }
    // The serial and the raw pointer are taken before the move empties the unique_ptr. Both map
    // entries are in place before send, so the outcome finds its cookie, and m_heldRequests owns
    // the request until httpResult or killOutstanding drops it.
    const uint64_t serial = request->serial();
    m_bugReportRequests[serial] = cookie;
    ZVHttpRequest* sent = request.get();
    m_heldRequests[serial] = std::move(request);
    sent->send(m_ci.m_scheduler.get());
}

// ---------------------------------------------------------------------------
// The application's HTTP requests.

ZVResult ZVCiRequests::get(const std::string& url, uint32_t timeoutMs, ZVCiHttpRequestListener* listener,
                           int priority, uint32_t maxBody, const AddressCheck& addressCheck)
{
    // The call takes over the listener whatever it returns: when stopped or without a scheduler it
    // is deleted here, so the caller must not use it after an error.
    if (!m_ci.checkRunning() || !m_ci.m_scheduler) {
        delete listener;
        return ZV_ERR_ZVCI_STOPPED;
    }
    ZVCiHttpRequestTriggers* triggers = new ZVCiHttpRequestTriggers(listener);
    // The kind is httpMail here too; httpResult tells GETs from mails by which map holds the
    // serial, not by the kind.
    std::unique_ptr<ZVHttpRequest> request(
        new ZVHttpRequest(nullptr, httpMail, url, *m_ci.m_pump->queue(), m_ci.m_proxySettings.get(), triggers, priority));
    request->setTimeoutMs(timeoutMs);
    // Zero leaves the request's own body limit in force.
    if (maxBody != 0)
        request->setMaxBodySize(maxBody);
    if (addressCheck)
        request->setAddressCheck(addressCheck);
    const uint64_t serial = request->serial();
    ZVHttpRequest* sent = request.get();
    // Kept so that httpResult can recognise this GET and report a failure that came before the
    // exchange started.
    m_urlRequestTriggers[serial] = triggers;
    m_heldRequests[serial] = std::move(request);
    sent->send(m_ci.m_scheduler.get());
    return ZV_OK;
}

ZVResult ZVCiRequests::blockingGet(const std::string& url, ZVBuf* out, uint32_t timeoutMs,
                                   const AddressCheck& addressCheck)
{
    if (!m_ci.checkRunning())
        return ZV_ERR_ZVCI_STOPPED;
    // The result comes back as the return value; nothing is entered in the maps, so httpResult and
    // killOutstanding play no part in it.
    return ZVBlockingHttpRequest_getUrl(url.c_str(), out, pt::milliseconds(timeoutMs), m_ci.m_proxySettings.get(),
                                        addressCheck);
}

std::shared_ptr<ZVCiWorkerGet> ZVCiRequests::workerGet(const std::string& url, uint32_t timeoutMs,
                                                       const AddressCheck& addressCheck)
{
    // The caller gets an object even when the facade is stopped, one built from the error code
    // alone, so there is no null to check for.
    if (!m_ci.checkRunning())
        return std::make_shared<ZVCiWorkerGet>(ZV_ERR_ZVCI_STOPPED);
    return std::make_shared<ZVCiWorkerGet>(url, timeoutMs, m_ci.m_proxySettings.get(), 0, addressCheck);
}

void ZVCiRequests::httpResult(ZVCoreMsg* msg)
{
    // Owners match on the request's serial, never on its address, which a
    // newer request may have taken over.
    const uint64_t serial = msg->requestId;
    // The upgrader is asked first, and the RSS system only if the upgrader did not claim the
    // message.
    bool owned = m_ci.m_upgrader->httpResult(msg) || m_ci.m_rssSystem->httpResult(msg);
    if (!owned && serial != 0) {
        const auto mail = m_mailRequests.find(serial);
        if (mail != m_mailRequests.end()) {
            if (msg->result == ZV_OK)
                ZVLOG_OBJ_INFO(&m_ci, "Mail successfully sent");
            else
                ZVLOG_OBJ_ERROR(&m_ci, "Failed to send mail, msg->error = %s", ZVResult_name(msg->result));
            // The cookie is copied out before the erase, which invalidates the iterator. The
            // result is then queued as a core message, not delivered from inside this call.
            void* cookie = mail->second;
            m_mailRequests.erase(mail);
            m_ci.addCoreMessage(ZVCoreMsg_createMailResult(cookie, msg->result));
            owned = true;
        }
    }
    if (!owned && serial != 0) {
        const auto bug = m_bugReportRequests.find(serial);
        if (bug != m_bugReportRequests.end()) {
            void* cookie = bug->second;
            m_bugReportRequests.erase(bug);
            m_ci.addCoreMessage(ZVCoreMsg_createBugReportResult(cookie, msg->result));
            owned = true;
        }
    }
    // Looked up even when an owner was found above, unlike the mail and bug report maps.
    const auto url = m_urlRequestTriggers.find(serial);
    if (url != m_urlRequestTriggers.end()) {
        // A GET that failed before its exchange began had no close: its
        // listener hears of it here.
        url->second->reportUnstarted(msg->result);
        // The pointer leaves the map before the request that was given these triggers is destroyed
        // at the end.
        m_urlRequestTriggers.erase(url);
        owned = true;
    }
    // An outcome that arrives after killOutstanding has emptied the maps ends here unless the
    // upgrader or the RSS system claims it; erasing an unknown serial does nothing.
    if (!owned)
        ZVLOG_OBJ_WARN(&m_ci, "Got an orphaned HttpResult");
    // The outcome is handled: the request goes, on this thread.
    m_heldRequests.erase(serial);
}

// Must be called before the mail's outcome is handled, or httpResult finds no owner and no mail
// result is queued. Adding the same id again replaces its cookie.
void ZVCiRequests::addMailRequest(uint64_t requestId, void* cookie) { m_mailRequests[requestId] = cookie; }

// Forgets everything in flight without queueing results, so the cookies of pending mails and bug
// reports get no answer. The held requests are destroyed last, when no map refers to them any
// more.
void ZVCiRequests::killOutstanding()
{
    m_mailRequests.clear();
    m_bugReportRequests.clear();
    m_urlRequestTriggers.clear();
    m_heldRequests.clear();
}

// The facade's dealings with the outside world that are not transfers: the
// node profile's schedule and its answer, the connectivity test, bug
// reports, the application's HTTP requests and the routing of every HTTP
// outcome that comes back to the facade.

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVBlockingHttpRequest.h"
#include "ZVBuf.h"
#include "ZVBuildId.h"
#include "ZVCi.h"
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

// Guards both strings below. They are file-level, so every ZVCi in the process shares one value of
// each, and the four accessors take this lock for each read and write.
std::mutex g_settingsMutex;
// Settings; the defaults name no real host, so an unconfigured build
// contacts nobody.
// The connectivity test's URL when none is set: on the service's host.
std::string g_portCheckUrl;
// None is built in: the service names its tracker, or the client is given one.
std::string g_bugReportUrl;

// The profile log and the bug report's f_product_version both take this constant, so the two name
// the same version.
const char* const kProductVersion = "2.5.1.4";

// Reads a whole log file into out; false (logged) when it cannot be read.
void appendLogFile(const fs::wpath& path, std::string& out)
{
    try {
        ZVFile f(path, ZVFile::ReadOnly);
        // The unique_ptr takes over the buffer readAll hands out. A null buffer adds nothing, and
        // a ZVException leaves out with whatever an earlier call put there, so one unreadable log
        // does not cost the other.
        std::unique_ptr<std::vector<char> > all(f.readAll());
        if (all)
            out.append(all->data(), all->size());
    } catch (const ZVException&) {
        ZVLOG_ERROR("Error reading log file %s", ZVUtil_wstrToUTF8(path.wstring()).c_str());
    }
}

// Text that cannot be converted becomes an empty string instead of an exception, so a bug report
// still goes out with that one field blank.
std::string utf8(const std::wstring& text)
{
    try {
        return ZVUtil_wstrToUTF8(text);
    } catch (const ZVException&) {
        return std::string();
    }
}

} // namespace

void ZVCi::setDefaultPortCheckUrl(const std::string& url)
{
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    g_portCheckUrl = url;
}

std::string ZVCi::defaultPortCheckUrl()
{
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    // The copy is made before the lock is released, so a setter on another thread cannot change
    // the text while the caller reads it.
    return g_portCheckUrl;
}

void ZVCi::setBugReportUrl(const std::string& url)
{
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    g_bugReportUrl = url;
}

std::string ZVCi::bugReportUrl()
{
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    return g_bugReportUrl;
}

// ---------------------------------------------------------------------------
// The node profile.

void ZVCi::setProfileCallback(const ProfileCallback& callback)
{
    if (!checkTag("setProfileCallback"))
        return;
    // Read before the assignment below, which would otherwise hide whether a callback was already
    // there. Replacing one callback with another logs nothing; clearing it and setting one again
    // logs the profile once more.
    const bool first = !m_profileCallback;
    m_profileCallback = callback;
    if (!first || !callback)
        return;
    ZVProfile profile;
    profile.gatherLocalInformation(*this);
    ZVLOG_OBJ_INFO(this, "Profile information:");
    ZVLOG_OBJ_INFO(this, "OS: %s", profile.osName.c_str());
    ZVLOG_OBJ_INFO(this, "OS version: %s", profile.osVersion.c_str());
    ZVLOG_OBJ_INFO(this, "Zelvo version: %s", kProductVersion);
    ZVLOG_OBJ_INFO(this, "Zelvo build ID: %s", ZVBuildId::runningText().c_str());
}

uint32_t ZVCi::subscribedChannelCount() const
{
    return m_rssSystem ? static_cast<uint32_t>(m_rssSystem->subscribedFeedCount()) : 0;
}

// Uses the same UTC clock, in whole seconds, as the renewal in handleXmppSendProfileResult. A new
// call replaces the earlier time, it does not add to it.
void ZVCi::scheduleProfile(int seconds) { m_nextProfileTime = pt::second_clock::universal_time() + pt::seconds(seconds); }

void ZVCi::stopProfileRunner()
{
    if (m_profileRunner == nullptr)
        return;
    // The member is cleared before the runner is destroyed, so a nested call finds null and
    // returns, and handleBandwidthTested takes a late result as belonging to an ended run.
    ZVProfileRunner runner = m_profileRunner;
    m_profileRunner = nullptr;
    ZVProfileRunner_destroy(runner);
}

void ZVCi::sendProfileInfo()
{
    if (!checkRunning())
        return;
    // All four test addresses must be known before a run starts; one empty entry drops the whole
    // profile, with an error in the log and no retry from here.
    if (m_testAddresses[0].empty() || m_testAddresses[1].empty() || m_testAddresses[2].empty() ||
        m_testAddresses[3].empty()) {
        ZVLOG_OBJ_ERROR(this, "ZVCi_sendProfileInfo called without its required services");
        return;
    }
    ZVProfile* profile = new ZVProfile();
    profile->gatherLocalInformation(*this);
    // Ends a run still in progress first: the assignment below would overwrite its handle, and
    // nothing could destroy that runner any more.
    stopProfileRunner();
    m_profileRunner = ZVProfileRunner_create(profile);
    ZVProfileRunner_runRemoteTests(m_profileRunner, this);
}

void ZVCi::handleBandwidthTested(ZVCoreMsg* msg)
{
    XMPPBandwidthTestedParams* p = ZVCoreMsg_params<XMPPBandwidthTestedParams>(msg);
    if (m_profileRunner == nullptr || p == nullptr || p->profile == nullptr) {
        // A logout ended the run meanwhile: the record frees the profile.
        return;
    }
    // Ownership moves from the message to the shared_ptr, and the field is nulled so that the
    // message's record does not free the same profile again. Without m_services the profile is
    // simply freed at the end of this method.
    boost::shared_ptr<ZVProfile> profile(p->profile);
    p->profile = nullptr;
    if (m_services)
        m_services->sendProfile(profile, nullptr);
    stopProfileRunner();
}

void ZVCi::handleXmppSendProfileResult(ZVCoreMsg* msg)
{
    const XMPPSendProfileResultParams* p = ZVCoreMsg_params<XMPPSendProfileResultParams>(msg);
    // A failed send leaves the schedule, the crash report rate and the other settings as they
    // were; only a good answer moves the next profile on by 24 hours.
    if (msg->value != ZV_OK || p == nullptr) {
        ZVLOG_OBJ_ERROR(this, "Send Profile result returned an error: %d", static_cast<int>(msg->value));
        return;
    }
    m_lastProfileTime = pt::second_clock::universal_time();
    m_nextProfileTime = m_lastProfileTime + pt::hours(24);
    // The service's number is clamped before it is stored, because postBugReport later compares a
    // random draw with it.
    m_state->setCrashReportRate(ZVStateFile::clampCrashReportRate(p->crashReportRate));
    m_latestBuild = p->isLatestBuild;
    m_nodeVerified = p->nodeVerified;
    m_popupAdRate = p->showPopupAdRate;
    // The three seeding values are applied together or not at all: a zero in either of the first
    // two or a negative threshold leaves the engine's present values in force.
    if (p->maxRunningSeeds != 0 && p->minSeeds != 0 && p->seedChangeThreshold >= 0 && m_core)
        m_core->setOssParams(p->maxRunningSeeds, p->minSeeds, p->seedChangeThreshold);
}

int32_t ZVCi::getPopupAdPercent()
{
    if (!checkTag("getPopupAdPercent"))
        return 0;
    // Adding 0.5 before the cast, which cuts off the fraction, rounds to the nearest percent: a
    // rate of 0.125 gives 12.5 + 0.5 = 13.
    return static_cast<int32_t>(100.0 * m_popupAdRate + 0.5);
}

// ---------------------------------------------------------------------------
// The connectivity test.

void ZVCi::connectivityTick()
{
    // The flag is a single bool, so several requests made during one test lead to one rerun. It is
    // used up even if that rerun returns early, for instance for want of a URL.
    if (m_connectivityRerun && !m_connectivityRunning) {
        m_connectivityRerun = false;
        runConnectivityTest();
    }
}

void ZVCi::runConnectivityTest()
{
    if (!checkRunning())
        return;
    if (m_connectivityRunning) {
        ZVLOG_OBJ_DEBUG(this, "A connectivity test is running: the new address is tested after it");
        m_connectivityRerun = true;
        return;
    }
    // The address is looked for in three places in turn: the service's PortCheck entry, the
    // configured default, then a URL built from the discovery host.
    std::string url = m_serviceAddresses->addressOf("PortCheck");
    if (url.empty()) {
        ZVLOG_OBJ_WARN(this, "No URL for the connectivity test");
        url = defaultPortCheckUrl();
    }
    if (url.empty()) {
        // Plain HTTP on the host the service's discovery address names.
        const std::string base = m_serviceAddresses->addressOf("FindServices");
        const size_t scheme = base.find("://");
        // The host ends at the first port, path or query mark after the scheme. With "://" at
        // index 5 and a colon at 9, it is the 9 - 5 - 3 = 1 character from index 8. With no such
        // mark, the rest of the text is the host.
        const size_t end = scheme == std::string::npos ? std::string::npos : base.find_first_of(":/?", scheme + 3);
        if (scheme != std::string::npos)
            url = "http://" + base.substr(scheme + 3, end == std::string::npos ? std::string::npos : end - scheme - 3) +
                  "/checks/PortCheck";
    }
    const size_t scheme = url.find("://");
    const size_t slash = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
    // Also catches a URL that is still empty after all three sources. A path is required, since
    // the port is inserted just before its first slash.
    if (slash == std::string::npos) {
        ZVLOG_OBJ_WARN(this, "Malformed connectivity URL: %s", ZVServiceLog::url(url).c_str());
        return;
    }
    std::string hostPart = url.substr(0, slash);
    const std::string rest = url.substr(slash);
    // The test's own ports replace one the address may name.
    const size_t colon = hostPart.rfind(':');
    const size_t bracket = hostPart.rfind(']');
    // Without a port, rfind stops at the scheme's own colon, which the test against scheme + 2
    // rules out. A colon before the closing bracket belongs to an IPv6 literal and stays; only one
    // after the bracket starts a port.
    if (colon != std::string::npos && colon > scheme + 2 && (bracket == std::string::npos || colon > bracket))
        hostPart.erase(colon);
    char low[2048];
    char high[2048];
    // The two URLs differ only in the port, so one test tries the same host and path on both.
    std::snprintf(low, sizeof low, "%s:%u%s", hostPart.c_str(), m_connectivityPortLow, rest.c_str());
    std::snprintf(high, sizeof high, "%s:%u%s", hostPart.c_str(), m_connectivityPortHigh, rest.c_str());
    ZVLOG_OBJ_DEBUG(this, "Running connectivity test at %s", ZVServiceLog::url(url).c_str());
    // While this is set, further calls only ask for a rerun. It is set after the last early
    // return, so a call that starts no test does not block later ones.
    m_connectivityRunning = true;
    m_core->runConnectivityTest(low, high, boost::shared_ptr<ZVConnectivityTestRunnerListener>(
                                               new ZVCiConnectivityTestRunnerListener(*this)));
}

// ---------------------------------------------------------------------------
// Bug reports.

ZVResult ZVCi::postBugReport(const std::wstring& summary, const std::wstring& description, const char* email,
                             uint32_t category, bool attachLogs, const char* source, const fs::wpath& file,
                             bool crashReport, void* cookie)
{
    if (!checkRunning())
        return ZV_ERR_ZVCI_STOPPED;
    // The address is checked before the crash draw, so a missing tracker is reported even for a
    // crash report the draw would have dropped.
    const std::string url = bugReportAddress();
    if (url.empty()) {
        ZVLOG_OBJ_ERROR(this, "No bug tracker known: neither the service nor the settings name one");
        return ZV_ERR_NOSERVADDR;
    }
    if (crashReport) {
        // Sends only a share of the crash reports. At a rate of 0.25, a draw of 300000 gives 0.3
        // and the report is dropped. ZV_OK then means no error, not that a report went out, and no
        // result message follows for the cookie.
        const double r = static_cast<double>(ZVRand_getRand(1000000)) / 1000000.0;
        if (r > m_state->crashReportRate()) {
            ZVLOG_OBJ_INFO(this, "Not sending crash dump.");
            return ZV_OK;
        }
    }
    sendBugReport(url, summary, description, email, category, attachLogs, source, file, crashReport, cookie);
    return ZV_OK;
}

std::string ZVCi::bugReportAddress() const
{
    // The tracker the signed-in service names, else the one set for the
    // client; the reports carry the logs, so only over HTTPS.
    std::string url = m_serviceAddresses->addressOf("BugReport");
    // The scheme test is case-sensitive and applies to both sources: a service address without
    // HTTPS gives way to the setting, and a setting without it yields an empty string, which
    // postBugReport turns into ZV_ERR_NOSERVADDR.
    if (url.compare(0, 8, "https://") != 0)
        url = bugReportUrl();
    return url.compare(0, 8, "https://") == 0 ? url : std::string();
}

void ZVCi::sendBugReport(const std::string& url, const std::wstring& summary, const std::wstring& description, const char* email,
                         uint32_t category, bool attachLogs, const char* source, const fs::wpath& file,
                         bool crashReport, void* cookie)
{
    const std::string summaryText = utf8(summary);
    ZVLOG_OBJ_INFO(this, "Posting a bug report: %s", summaryText.c_str());
    // The ids name a user's sessions at the service: the report carries a
    // hash prefix of each, enough to match it with the service's records.
    char head[512];
    std::snprintf(head, sizeof head, "\n\nNodeId = \"%s\"SessionId = \"%s\"\n", m_nodeId.c_str(),
                  ZVLogRedactor::hashPrefix(m_sessionId).c_str());
    std::string text = utf8(description) + head;
    if (!m_previousSessionId.empty())
        text += "Previous (crash) SessionId = \"" + ZVLogRedactor::hashPrefix(m_previousSessionId) + "\"\n";
    ZVProfile profile;
    profile.gatherLocalInformation(*this);

    std::unique_ptr<ZVHttpRequest> request(new ZVHttpRequest(cookie, httpBugReport, url, *m_pump->queue(),
                                                             m_proxySettings.get(), nullptr, 1));
    request->addFieldSection("f_email", email ? email : "");
    request->addFieldSection("f_summary", summaryText);
    request->addFieldSection("f_description", text);
    // Any category other than 1 or 2 is filed as a problem.
    request->addFieldSection("f_category", category == 1 ? "Comment" : category == 2 ? "Suggestion" : "Problem");
    request->addFieldSection("f_build", ZVBuildId::runningText());
    request->addFieldSection("f_jid", "");
    request->addFieldSection("f_os", profile.extraSystemText);
    request->addFieldSection("f_severity", crashReport ? "70" : "0");
    request->addFieldSection("f_osbuild", profile.osVersion);
    request->addFieldSection("f_product_version", kProductVersion);
    const auto level = m_subscription.find("supportLevel");
    request->addFieldSection("f_support_level", level != m_subscription.end() ? level->second : "100");
    if (source != nullptr)
        request->addFieldSection("f_source", source);
    if (attachLogs) {
        std::string logs;
        // The previous log goes first so that the joined text runs from older to newer lines. The
        // flush comes before the current log is read, since that is read from disk and would lack
        // lines still held in memory.
        appendLogFile(m_dataDir / L"zelvo.prev.log", logs);
        ZVLog_flushNow();
        appendLogFile(m_dataDir / L"zelvo.log", logs);
        // Logs hold what the service and peers sent: tokens, keys and the
        // session ids go out only as their hashes.
        logs = ZVLogRedactor::redact(logs, {m_sessionId, m_previousSessionId, m_password});
        request->addFieldSectionBuf("f_additional_info", ZVByteRange(logs));
    }
    if (!file.empty()) {
        const std::string name = utf8(file.wstring());
        request->addAttachmentSection("f_file", file, name, std::map<std::string, boost::shared_ptr<ZVBuf> >());
    }
    const uint64_t serial = request->serial();
    // Everything is registered under the serial before the send, so handleHttpResult can match the
    // outcome and return the cookie. The plain pointer is taken first because the move leaves
    // request empty.
    m_bugReportRequests[serial] = cookie;
    ZVHttpRequest* sent = request.get();
    m_heldRequests[serial] = std::move(request);
    sent->send(m_scheduler.get());
}

// ---------------------------------------------------------------------------
// The application's HTTP requests.

ZVResult ZVCi::httpRequest_getUrl(const std::string& url, uint32_t timeoutMs, ZVCiHttpRequestListener* listener,
                                  int priority, uint32_t maxBody,
                                  const boost::function<bool(const ZVNetAddr&)>& addressCheck)
{
    // The listener is taken over even on failure: it is deleted here, so the caller must not use
    // or free it after this call, whatever the result.
    if (!checkRunning() || !m_scheduler) {
        delete listener;
        return ZV_ERR_ZVCI_STOPPED;
    }
    ZVCiHttpRequestTriggers* triggers = new ZVCiHttpRequestTriggers(listener);
    std::unique_ptr<ZVHttpRequest> request(
        new ZVHttpRequest(nullptr, httpMail, url, *m_pump->queue(), m_proxySettings.get(), triggers, priority));
    request->setTimeoutMs(timeoutMs);
    // Zero means the caller sets no limit, and the request keeps its own.
    if (maxBody != 0)
        request->setMaxBodySize(maxBody);
    if (addressCheck)
        request->setAddressCheck(addressCheck);
    const uint64_t serial = request->serial();
    ZVHttpRequest* sent = request.get();
    // This is a plain pointer kept beside the held request. handleHttpResult uses it for a GET
    // that never began, and only afterwards drops the request.
    m_urlRequestTriggers[serial] = triggers;
    m_heldRequests[serial] = std::move(request);
    sent->send(m_scheduler.get());
    return ZV_OK;
}

ZVResult ZVCi::blockingHttpRequest_getUrl(const std::string& url, ZVBuf* out, uint32_t timeoutMs,
                                          const boost::function<bool(const ZVNetAddr&)>& addressCheck)
{
    if (!checkRunning())
        return ZV_ERR_ZVCI_STOPPED;
    // The outcome comes back as the return value, so nothing is registered in the request tables
    // and handleHttpResult has no entry for it.
    return ZVBlockingHttpRequest_getUrl(url.c_str(), out, pt::milliseconds(timeoutMs), m_proxySettings.get(),
                                        addressCheck);
}

std::shared_ptr<ZVCiWorkerGet> ZVCi::workerGet(const std::string& url, uint32_t timeoutMs,
                                               const boost::function<bool(const ZVNetAddr&)>& addressCheck)
{
    // A stopped client still gets an object, one that carries the error, so callers need no null
    // check.
    if (!checkRunning())
        return std::make_shared<ZVCiWorkerGet>(ZV_ERR_ZVCI_STOPPED);
    return std::make_shared<ZVCiWorkerGet>(url, timeoutMs, m_proxySettings.get(), 0, addressCheck);
}

void ZVCi::checkUpgradeAvailable()
{
    if (!checkRunning())
        return;
    m_upgrader->checkUpgradeAvailable();
}

void ZVCi::handleHttpResult(ZVCoreMsg* msg)
{
    // Owners match on the request's serial, never on its address, which a
    // newer request may have taken over.
    const uint64_t serial = msg->requestId;
    // The RSS system is asked only if the upgrader did not claim the message. The tables below
    // follow for what neither claimed.
    bool owned = m_upgrader->httpResult(msg) || m_rssSystem->httpResult(msg);
    if (!owned && serial != 0) {
        const auto mail = m_mailRequests.find(serial);
        if (mail != m_mailRequests.end()) {
            if (msg->result == ZV_OK)
                ZVLOG_OBJ_INFO(this, "Mail successfully sent");
            else
                ZVLOG_OBJ_ERROR(this, "Failed to send mail, msg->error = %s", ZVResult_name(msg->result));
            // The cookie is copied out before the erase, which makes the iterator invalid.
            void* cookie = mail->second;
            m_mailRequests.erase(mail);
            addCoreMessage(ZVCoreMsg_createMailResult(cookie, msg->result));
            owned = true;
        }
    }
    if (!owned && serial != 0) {
        const auto bug = m_bugReportRequests.find(serial);
        if (bug != m_bugReportRequests.end()) {
            void* cookie = bug->second;
            m_bugReportRequests.erase(bug);
            addCoreMessage(ZVCoreMsg_createBugReportResult(cookie, msg->result));
            owned = true;
        }
    }
    const auto url = m_urlRequestTriggers.find(serial);
    if (url != m_urlRequestTriggers.end()) {
        // A GET that failed before its exchange began had no close: its
        // listener hears of it here.
        url->second->reportUnstarted(msg->result);
        m_urlRequestTriggers.erase(url);
        owned = true;
    }
    if (!owned)
        ZVLOG_OBJ_WARN(this, "Got an orphaned HttpResult");
    // The outcome is handled: the request goes, on this thread.
    m_heldRequests.erase(serial);
}

void ZVCi::killOutstandingRequests()
{
    // No result messages are queued for the dropped requests, so their cookies are not reported
    // back from here. The lookup tables are emptied before the requests themselves go, and an
    // outcome handled later finds no entry in them.
    m_mailRequests.clear();
    m_bugReportRequests.clear();
    m_urlRequestTriggers.clear();
    m_heldRequests.clear();
}

/*
 * Runs one service discovery from request to filled address table. kickoff sends the request to
 * the address registered under messageName; msgAndWrapper then claims the matching answer, stores
 * its entries and posts a single event with the addresses the client needs. Send errors, faults
 * that end the retries and timeouts set m_finished and post an event holding only a result code
 * and the cookie. The slot behind m_current is shared by the exchanges of one kind on a thread and
 * lets only the first of them send.
 */
#include "ZVServiceDiscoveryProtocol.h"

#include <boost/algorithm/string/predicate.hpp>

#include "ZVCoreMsg.h"
#include "ZVLog.h"
#include "ZVMidComErr.h"
#include "ZVProtocolHandler.h"
#include "ZVServiceAddresses.h"
#include "ZVServiceAnswer.h"
#include "ZVStanza.h"
#include "ZVTSQueue.h"

// An empty slot is claimed by this object. If it is taken, the object starts out finished, and
// kickoff then returns without sending or posting.
ZVServiceDiscoveryProtocol::ZVServiceDiscoveryProtocol(void* cookie, ZVServiceDiscoveryProtocol** current)
    : m_finished(false), m_cookie(cookie), m_current(current)
{
    if (*m_current)
        m_finished = true;
    else
        *m_current = this;
}

ZVServiceDiscoveryProtocol::~ZVServiceDiscoveryProtocol()
{
    // Only the owner clears the slot; a duplicate destroyed earlier must not release the running
    // exchange's claim. The slot stays taken until the owner is destroyed, not just until it
    // finishes.
    if (*m_current == this)
        *m_current = nullptr;
}

void ZVServiceDiscoveryProtocol::post(ZVTSQueue& events, ZVResult result)
{
    events.add(ZVCoreMsg_createFindClientServicesEvent(result, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                       std::string(), m_cookie));
}

void ZVServiceDiscoveryProtocol::kickoff(ZVProtocolHandler& handler, ZVTSQueue& events)
{
    if (m_finished)
        return;
    ZVSingleIqProtocol::kickoff(handler, events);
    ZVServiceAddresses& table = handler.serviceAddresses();
    const std::string version = table.versionOf(messageName());
    const ZVResult r = handler.wrapAndSend(this, request(version), table.addressOf(messageName()), ZVAuthGuest,
                                           version, m_retryCount, static_cast<int>(id()), 1);
    // No answer can follow a failed send, so the exchange ends here and the caller learns the
    // reason from the event.
    if (r != ZV_OK) {
        m_finished = true;
        post(events, r);
    }
}

bool ZVServiceDiscoveryProtocol::preMsgLoginStatus(const char* text, const ZVStanza* body, ZVResult result,
                                                   const std::string& errorText, ZVResult proxyResult)
{
    return routeErrorInfo(text, body, result, errorText, proxyResult);
}

void ZVServiceDiscoveryProtocol::failedOnTimeout(ZVProtocolHandler&, ZVTSQueue* events)
{
    m_finished = true;
    // The queue may be null; the exchange then finishes without an event.
    if (events)
        post(*events, failureCode());
}

bool ZVServiceDiscoveryProtocol::msgAndWrapper(const char* text, const ZVStanza* body, ZVProtocolHandler& handler,
                                               ZVTSQueue& events, const std::string& url,
                                               const std::string& messageId, int style, ZVResult result,
                                               const ZVStanza*, bool loginStatusPosted)
{
    using namespace ZVServiceAnswer;
    if (!idMatches(messageId))
        return false;
    ZVServiceAddresses& table = handler.serviceAddresses();
    // The message id alone is not enough: the answer must also come from the address now
    // registered for this message, compared without regard to case. Returning false leaves the
    // answer unclaimed.
    if (!boost::algorithm::iequals(url, table.addressOf(messageName())))
        return false;
    if (style == 4) {
        std::string faultText;
        const ZVResult code = handler.parseErrorInfo(body, &faultText, result);
        ZVLOG_OBJ_WARN(this, "%sResult error code = %s, text = %s",
                       messageName(), ZVResult_name(code), orEmpty(faultText));
        // The login status is posted here only if it has not been already, so one fault does not
        // report it twice. The fault text is preferred, with the raw message text as the fallback.
        if (!loginStatusPosted) {
            if (!faultText.empty())
                events.add(ZVCoreMsg_createLoginStatus(ZVMidComErr(ZVMidComErr::ZV_MIDCOM_FAULT, faultText)));
            else
                events.add(ZVCoreMsg_createLoginStatus(
                    ZVMidComErr(ZVMidComErr::ZV_MIDCOM_UNRECOGNIZED, text ? text : "")));
        }
        // Other codes leave m_finished false and post no discovery event, so the exchange stays
        // open for a retry; a later answer or failedOnTimeout ends it.
        if (errorAbortsRetries(code)) {
            m_finished = true;
            post(events, code);
        }
        return true;
    }
    m_finished = true;
    // For messageName "FindServices" this looks for FindServicesResult and the Services list
    // inside it.
    const std::string resultName = std::string(messageName()) + "Result";
    const ZVStanza* services = child(child(body, resultName.c_str()), "Services");
    // Without a list the table is left as it was, and the caller gets ZV_ERR_NOSERVADDR.
    if (!services) {
        ZVLOG_OBJ_WARN(this, "%s has no Services list. Some message won't work.", resultName.c_str());
        post(events, ZV_ERR_NOSERVADDR);
        return true;
    }
    for (const auto& entry : services->children) {
        std::string name, address, version;
        if (!readEntry(*entry, name, address, version))
            continue;
        // A faulty entry costs only itself: the loop goes on and the remaining services are still
        // registered.
        if (name.empty() || address.empty()) {
            ZVLOG_OBJ_WARN(this, "%s service has no %s", resultName.c_str(), entryFields());
            continue;
        }
        table.setAddressOf(name, address, version);
    }
    // This check affects only the log; the event below reports ZV_OK even when a required service
    // is missing.
    if (table.checkAddresses())
        ZVLOG_OBJ_DEBUG(this, "All required services are present");
    else
        ZVLOG_OBJ_ERROR(this, "Some required services are missing");
    std::string stun, stunt;
    stunServers(table, stun, stunt);
    // The addresses are read back from the table, not from the answer, so a service the answer did
    // not list is reported with whatever the table holds for it.
    events.add(ZVCoreMsg_createFindClientServicesEvent(
        ZV_OK, table.addressOf("DownloadBandwidthCheck").c_str(), table.addressOf("UploadBandwidthCheck").c_str(),
        table.addressOf("FirewallCheck").c_str(), table.addressOf("ClientUpgrade").c_str(),
        table.addressOf("IPAddressCheck").c_str(), stun.c_str(), stunt, m_cookie));
    return true;
}

#include "ZVFindClientServicesProtocol.h"

#include <mutex>

#include <boost/algorithm/string/predicate.hpp>

#include "ZVCoreMsg.h"
#include "ZVLog.h"
#include "ZVMidComErr.h"
#include "ZVProtocolHandler.h"
#include "ZVServiceAddresses.h"
#include "ZVServiceAnswer.h"
#include "ZVStanza.h"
#include "ZVFindServicesProtocol_8.h"
#include "ZVTSQueue.h"
#include "ZVSoapEnvelope.h"

namespace {
const char* const FIND_CLIENT_SERVICES = "FindClientServices";
const char* const VERSION = "zelvo:services";
std::mutex g_stuntMutex;
std::string g_stunt; // a setting; empty unless configured
// One discovery at a time per service thread (each facade has its own).
thread_local ZVFindClientServicesProtocol* g_currentFindClientServices = nullptr;
}

ZVFindClientServicesProtocol::ZVFindClientServicesProtocol(void* cookie) : m_finished(false), m_cookie(cookie)
{
    if (g_currentFindClientServices)
        m_finished = true;
    else
        g_currentFindClientServices = this;
}

ZVFindClientServicesProtocol::~ZVFindClientServicesProtocol()
{
    if (g_currentFindClientServices == this)
        g_currentFindClientServices = nullptr;
}

boost::shared_ptr<ZVProtocol> ZVFindClientServicesProtocol::protocolForVersion(bool loginFlag, void* cookie,
                                                                             const std::string& version)
{
    if (version == ZVProtocol::serviceNamespace())
        return boost::shared_ptr<ZVProtocol>(new ZVFindServicesProtocol_8(loginFlag, cookie));
    return boost::shared_ptr<ZVProtocol>(new ZVFindClientServicesProtocol(cookie));
}

void ZVFindClientServicesProtocol::setStuntServer(const std::string& hostPort)
{
    std::lock_guard<std::mutex> lock(g_stuntMutex);
    g_stunt = hostPort;
}

std::string ZVFindClientServicesProtocol::stuntServer()
{
    std::lock_guard<std::mutex> lock(g_stuntMutex);
    return g_stunt;
}

void ZVFindClientServicesProtocol::post(ZVTSQueue& events, ZVResult result)
{
    events.add(ZVCoreMsg_createFindClientServicesEvent(result, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                       std::string(), m_cookie));
}

void ZVFindClientServicesProtocol::kickoff(ZVProtocolHandler& handler, ZVTSQueue& events)
{
    if (m_finished)
        return;
    ZVSingleIqProtocol::kickoff(handler, events);
    ZVServiceAddresses& table = handler.serviceAddresses();
    const std::string version = table.versionOf(FIND_CLIENT_SERVICES);
    // The version is the server's text: it is escaped like any other.
    const ZVResult r = handler.wrapAndSend(this, "<FindClientServices xmlns='" + ZVSoapEnvelope::escape(version) + "'/>",
                                           table.addressOf(FIND_CLIENT_SERVICES), ZVAuthGuest, version, m_retryCount,
                                           static_cast<int>(id()), 1);
    if (r != ZV_OK) {
        m_finished = true;
        post(events, r);
    }
}

bool ZVFindClientServicesProtocol::preMsgLoginStatus(const char* text, const ZVStanza* body, ZVResult result,
                                                 const std::string& errorText, ZVResult proxyResult)
{
    return routeErrorInfo(text, body, result, errorText, proxyResult);
}

void ZVFindClientServicesProtocol::failedOnTimeout(ZVProtocolHandler&, ZVTSQueue* events)
{
    m_finished = true;
    if (events)
        post(*events, failureCode());
}

bool ZVFindClientServicesProtocol::msgAndWrapper(const char* text, const ZVStanza* body, ZVProtocolHandler& handler,
                                             ZVTSQueue& events, const std::string& url, const std::string& messageId,
                                             int style, ZVResult result, const ZVStanza*, bool loginStatusPosted)
{
    using namespace ZVServiceAnswer;
    if (!idMatches(messageId))
        return false;
    ZVServiceAddresses& table = handler.serviceAddresses();
    if (!boost::algorithm::iequals(url, table.addressOf(FIND_CLIENT_SERVICES)))
        return false;
    if (style == 4) {
        std::string faultText;
        const ZVResult code = handler.parseErrorInfo(body, &faultText, result);
        ZVLOG_WARN("FindClientServicesResult error code = %s, text = %s", ZVResult_name(code), orEmpty(faultText));
        if (!loginStatusPosted) {
            if (!faultText.empty())
                events.add(ZVCoreMsg_createLoginStatus(ZVMidComErr(ZVMidComErr::ZV_MIDCOM_FAULT, faultText)));
            else
                events.add(ZVCoreMsg_createLoginStatus(
                    ZVMidComErr(ZVMidComErr::ZV_MIDCOM_UNRECOGNIZED, text ? text : "")));
        }
        if (errorAbortsRetries(code)) {
            m_finished = true;
            post(events, code);
        }
        return true;
    }
    m_finished = true;
    const ZVStanza* services = child(child(body, "FindClientServicesResult"), "Services");
    if (!services) {
        ZVLOG_WARN("FindClientServicesResult has no Services list. Some message won't work.");
        post(events, ZV_ERR_NOSERVADDR);
        return true;
    }
    for (const auto& entry : services->children) {
        if (!isNamed(*entry, "Service", false))
            continue;
        const std::string& name = childText(entry.get(), "Type");
        const std::string& address = childText(entry.get(), "Address");
        if (name.empty() || address.empty()) {
            ZVLOG_WARN("FindClientServicesResult service has no Type or Address");
            continue;
        }
        table.setAddressOf(name, address, VERSION);
    }
    if (table.checkAddresses())
        ZVLOG_DEBUG("All required services are present");
    else
        ZVLOG_ERROR("Some required services are missing");
    events.add(ZVCoreMsg_createFindClientServicesEvent(
        ZV_OK, table.addressOf("DownloadBandwidthCheck").c_str(), table.addressOf("UploadBandwidthCheck").c_str(),
        table.addressOf("FirewallCheck").c_str(), table.addressOf("ClientUpgrade").c_str(),
        table.addressOf("IPAddressCheck").c_str(), table.addressOf("StunAddress").c_str(), stuntServer(),
        m_cookie));
    return true;
}

#include "ZVFindServicesProtocol_8.h"

#include <boost/algorithm/string/predicate.hpp>

#include "ZVCoreMsg.h"
#include "ZVLog.h"
#include "ZVMidComErr.h"
#include "ZVProtocolHandler.h"
#include "ZVServiceAddresses.h"
#include "ZVServiceAnswer.h"
#include "ZVStanza.h"
#include "ZVTSQueue.h"

namespace {
const char* const FIND_SERVICES = "FindServices";
// One discovery at a time per service thread (each facade has its own).
thread_local ZVFindServicesProtocol_8* g_currentFindServices = nullptr;
}

ZVFindServicesProtocol_8::ZVFindServicesProtocol_8(bool, void* cookie) : m_finished(false), m_cookie(cookie)
{
    if (g_currentFindServices)
        m_finished = true;
    else
        g_currentFindServices = this;
}

ZVFindServicesProtocol_8::~ZVFindServicesProtocol_8()
{
    if (g_currentFindServices == this)
        g_currentFindServices = nullptr;
}

void ZVFindServicesProtocol_8::post(ZVTSQueue& events, ZVResult result)
{
    events.add(ZVCoreMsg_createFindClientServicesEvent(result, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                       std::string(), m_cookie));
}

void ZVFindServicesProtocol_8::kickoff(ZVProtocolHandler& handler, ZVTSQueue& events)
{
    if (m_finished)
        return;
    ZVSingleIqProtocol::kickoff(handler, events);
    ZVServiceAddresses& table = handler.serviceAddresses();
    const std::string version = table.versionOf(FIND_SERVICES);
    const ZVResult r = handler.wrapAndSend(this, "<FindServices/>", table.addressOf(FIND_SERVICES), ZVAuthGuest, version,
                                           m_retryCount, static_cast<int>(id()), 1);
    if (r != ZV_OK) {
        m_finished = true;
        post(events, r);
    }
}

bool ZVFindServicesProtocol_8::preMsgLoginStatus(const char* text, const ZVStanza* body, ZVResult result,
                                                 const std::string& errorText, ZVResult proxyResult)
{
    return routeErrorInfo(text, body, result, errorText, proxyResult);
}

void ZVFindServicesProtocol_8::failedOnTimeout(ZVProtocolHandler&, ZVTSQueue* events)
{
    m_finished = true;
    if (events)
        post(*events, failureCode());
}

bool ZVFindServicesProtocol_8::msgAndWrapper(const char* text, const ZVStanza* body, ZVProtocolHandler& handler,
                                             ZVTSQueue& events, const std::string& url, const std::string& messageId,
                                             int style, ZVResult result, const ZVStanza*, bool loginStatusPosted)
{
    using namespace ZVServiceAnswer;
    if (!idMatches(messageId))
        return false;
    ZVServiceAddresses& table = handler.serviceAddresses();
    if (!boost::algorithm::iequals(url, table.addressOf(FIND_SERVICES)))
        return false;
    if (style == 4) {
        std::string faultText;
        const ZVResult code = handler.parseErrorInfo(body, &faultText, result);
        ZVLOG_WARN("FindServicesResult error code = %s, text = %s", ZVResult_name(code), orEmpty(faultText));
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
    const ZVStanza* services = child(child(body, "FindServicesResult"), "Services");
    if (!services) {
        ZVLOG_WARN("FindServicesResult has no Services list. Some message won't work.");
        post(events, ZV_ERR_NOSERVADDR);
        return true;
    }
    for (const auto& entry : services->children) {
        if (!isNamed(*entry, "item", true))
            continue;
        const ZVStanza* n = plainChild(entry.get(), "name");
        const ZVStanza* a = plainChild(entry.get(), "address");
        const ZVStanza* v = plainChild(entry.get(), "version");
        const std::string name = n ? n->text : std::string();
        const std::string address = a ? a->text : std::string();
        if (name.empty() || address.empty()) {
            ZVLOG_WARN("FindServicesResult service has no name or address");
            continue;
        }
        const std::string version = v && !v->text.empty() ? v->text : ZVProtocol::serviceNamespace();
        table.setAddressOf(name, address, version);
    }
    if (table.checkAddresses())
        ZVLOG_DEBUG("All required services are present");
    else
        ZVLOG_ERROR("Some required services are missing");
    events.add(ZVCoreMsg_createFindClientServicesEvent(
        ZV_OK, table.addressOf("DownloadBandwidthCheck").c_str(), table.addressOf("UploadBandwidthCheck").c_str(),
        table.addressOf("FirewallCheck").c_str(), table.addressOf("ClientUpgrade").c_str(),
        table.addressOf("IPAddressCheck").c_str(), table.addressOf("StunCheck").c_str(),
        table.addressOf("StuntCheck"), m_cookie));
    return true;
}

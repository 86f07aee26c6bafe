// The node profile's schedule, its run and its answer, and the
// connectivity test an address change asks for. Main thread, but for the
// end of the connectivity test, which the engine reports from its thread.

#include "ZVCiProfiling.h"

#include <cstdio>

#include <boost/shared_ptr.hpp>

#include "ZVBuildId.h"
#include "ZVCi.h"
#include "ZVCiConnectivityTestRunnerListener.h"
#include "ZVCiSession.h"
#include "ZVCiStateStore.h"
#include "ZVCore.h"
#include "ZVCoreMsg.h"
#include "ZVLog.h"
#include "ZVProfile.h"
#include "ZVProfileRunner.h"
#include "ZVRssSystem.h"
#include "ZVServiceAddresses.h"
#include "ZVServiceLog.h"
#include "ZVServices.h"
#include "ZVStateFile.h"

namespace pt = boost::posix_time;

namespace {

const char* const kProfileProductVersion = "2.5.1.4";

} // namespace

ZVCiProfiling::ZVCiProfiling(ZVCi& ci)
    : m_ci(ci), m_lastProfileTime(ZVCi_parseTime("20000101T00:00:01")),
      m_nextProfileTime(pt::second_clock::universal_time() + pt::hours(24))
{
}

ZVCiProfiling::~ZVCiProfiling() = default;

void ZVCiProfiling::setCallback(const ProfileCallback& callback)
{
    if (!m_ci.checkTag("setProfileCallback"))
        return;
    const bool first = !m_profileCallback;
    m_profileCallback = callback;
    if (!first || !callback)
        return;
    ZVProfile profile;
    profile.gatherLocalInformation(m_ci);
    ZVLOG_OBJ_INFO(&m_ci, "Profile information:");
    ZVLOG_OBJ_INFO(&m_ci, "OS: %s", profile.osName.c_str());
    ZVLOG_OBJ_INFO(&m_ci, "OS version: %s", profile.osVersion.c_str());
    ZVLOG_OBJ_INFO(&m_ci, "Zelvo version: %s", kProfileProductVersion);
    ZVLOG_OBJ_INFO(&m_ci, "Zelvo build ID: %s", ZVBuildId::runningText().c_str());
}

uint32_t ZVCiProfiling::subscribedChannelCount() const
{
    return m_ci.m_rssSystem ? static_cast<uint32_t>(m_ci.m_rssSystem->subscribedFeedCount()) : 0;
}

void ZVCiProfiling::schedule(int seconds) { m_nextProfileTime = pt::second_clock::universal_time() + pt::seconds(seconds); }

void ZVCiProfiling::stopRunner()
{
    if (m_profileRunner == nullptr)
        return;
    ZVProfileRunner runner = m_profileRunner;
    m_profileRunner = nullptr;
    ZVProfileRunner_destroy(runner);
}

void ZVCiProfiling::send()
{
    if (!m_ci.checkRunning())
        return;
    if (m_ci.m_session->testAddress(0).empty() || m_ci.m_session->testAddress(1).empty() || m_ci.m_session->testAddress(2).empty() ||
        m_ci.m_session->testAddress(3).empty()) {
        ZVLOG_OBJ_ERROR(&m_ci, "ZVCi_sendProfileInfo called without its required services");
        return;
    }
    ZVProfile* profile = new ZVProfile();
    profile->gatherLocalInformation(m_ci);
    stopRunner();
    m_profileRunner = ZVProfileRunner_create(profile);
    ZVProfileRunner_runRemoteTests(m_profileRunner, &m_ci);
}

void ZVCiProfiling::bandwidthTested(ZVCoreMsg* msg)
{
    XMPPBandwidthTestedParams* p = ZVCoreMsg_params<XMPPBandwidthTestedParams>(msg);
    if (m_profileRunner == nullptr || p == nullptr || p->profile == nullptr) {
        // A logout ended the run meanwhile: the record frees the profile.
        return;
    }
    boost::shared_ptr<ZVProfile> profile(p->profile);
    p->profile = nullptr;
    if (m_ci.m_services)
        m_ci.m_services->sendProfile(profile, nullptr);
    stopRunner();
}

void ZVCiProfiling::sendAnswered(ZVCoreMsg* msg)
{
    const XMPPSendProfileResultParams* p = ZVCoreMsg_params<XMPPSendProfileResultParams>(msg);
    if (msg->value != ZV_OK || p == nullptr) {
        ZVLOG_OBJ_ERROR(&m_ci, "Send Profile result returned an error: %d", static_cast<int>(msg->value));
        return;
    }
    m_lastProfileTime = pt::second_clock::universal_time();
    m_nextProfileTime = m_lastProfileTime + pt::hours(24);
    m_ci.m_state->setCrashReportRate(ZVStateFile::clampCrashReportRate(p->crashReportRate));
    m_ci.m_settings.latestBuild = p->isLatestBuild;
    m_ci.m_settings.nodeVerified = p->nodeVerified;
    m_popupAdRate = p->showPopupAdRate;
    if (p->maxRunningSeeds != 0 && p->minSeeds != 0 && p->seedChangeThreshold >= 0 && m_ci.m_core)
        m_ci.m_core->setOssParams(p->maxRunningSeeds, p->minSeeds, p->seedChangeThreshold);
}

int32_t ZVCiProfiling::popupAdPercent()
{
    if (!m_ci.checkTag("getPopupAdPercent"))
        return 0;
    return static_cast<int32_t>(100.0 * m_popupAdRate + 0.5);
}

// ---------------------------------------------------------------------------
// The connectivity test.

bool ZVCiProfiling::externalAddressChanged(uint32_t address)
{
    if (address == m_lastExternalAddress)
        return false;
    m_lastExternalAddress = address;
    return true;
}

void ZVCiProfiling::connectivityTick()
{
    if (m_connectivityRerun && !m_connectivityRunning) {
        m_connectivityRerun = false;
        runConnectivityTest();
    }
}

void ZVCiProfiling::runConnectivityTest()
{
    if (!m_ci.checkRunning())
        return;
    if (m_connectivityRunning) {
        ZVLOG_OBJ_DEBUG(&m_ci, "A connectivity test is running: the new address is tested after it");
        m_connectivityRerun = true;
        return;
    }
    std::string url = m_ci.m_serviceAddresses->addressOf("PortCheck");
    if (url.empty()) {
        ZVLOG_OBJ_WARN(&m_ci, "No URL for the connectivity test");
        url = defaultPortCheckUrl();
    }
    if (url.empty()) {
        // Plain HTTP on the host the service's discovery address names.
        const std::string base = m_ci.m_serviceAddresses->addressOf("FindServices");
        const size_t scheme = base.find("://");
        const size_t end = scheme == std::string::npos ? std::string::npos : base.find_first_of(":/?", scheme + 3);
        if (scheme != std::string::npos)
            url = "http://" + base.substr(scheme + 3, end == std::string::npos ? std::string::npos : end - scheme - 3) +
                  "/checks/PortCheck";
    }
    const size_t scheme = url.find("://");
    const size_t slash = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
    if (slash == std::string::npos) {
        ZVLOG_OBJ_WARN(&m_ci, "Malformed connectivity URL: %s", ZVServiceLog::url(url).c_str());
        return;
    }
    std::string hostPart = url.substr(0, slash);
    const std::string rest = url.substr(slash);
    // The test's own ports replace one the address may name.
    const size_t colon = hostPart.rfind(':');
    const size_t bracket = hostPart.rfind(']');
    if (colon != std::string::npos && colon > scheme + 2 && (bracket == std::string::npos || colon > bracket))
        hostPart.erase(colon);
    char low[2048];
    char high[2048];
    std::snprintf(low, sizeof low, "%s:%u%s", hostPart.c_str(), m_ci.m_settings.connectivityPortLow, rest.c_str());
    std::snprintf(high, sizeof high, "%s:%u%s", hostPart.c_str(), m_ci.m_settings.connectivityPortHigh, rest.c_str());
    ZVLOG_OBJ_DEBUG(&m_ci, "Running connectivity test at %s", ZVServiceLog::url(url).c_str());
    m_connectivityRunning = true;
    m_ci.m_core->runConnectivityTest(low, high, boost::shared_ptr<ZVConnectivityTestRunnerListener>(
                                               new ZVCiConnectivityTestRunnerListener(m_ci)));
}


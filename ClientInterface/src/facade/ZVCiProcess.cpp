// The facade's process-wide entry points, the service's built-in addresses
// and the state file's time texts, and the two URL settings of the
// requests and the connectivity test.

#include "ZVCi.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <boost/date_time/gregorian/gregorian_types.hpp>

#include "ZVCiProfiling.h"
#include "ZVCiRequests.h"
#include "ZVLog.h"
#include "ZVRand.h"

// The central service's bootstrap host is a build setting; the default names
// no real host, so an unconfigured build contacts nobody.
#ifndef ZV_SERVICE_BOOTSTRAP_HOST
#define ZV_SERVICE_BOOTSTRAP_HOST "https://services.zelvo.invalid"
#endif
#ifndef ZV_SERVICE_NAMESPACE
#define ZV_SERVICE_NAMESPACE ZV_SERVICE_BOOTSTRAP_HOST "/services/0.8.0"
#endif

namespace fs = boost::filesystem;
namespace pt = boost::posix_time;

namespace {

const size_t kGuidDigits = 32;

std::mutex g_settingsMutex;
// Settings; the defaults name no real host, so an unconfigured build
// contacts nobody.
// The connectivity test's URL when none is set: on the service's host.
std::string g_portCheckUrl;
// None is built in: the service names its tracker, or the client is given one.
std::string g_bugReportUrl;

} // namespace

ZVResult ZVCi_initApp(const fs::wpath& dataDir, const fs::wpath& certPath)
{
    // The log goes to its files in the data folder, never to the terminal
    // of the program that hosts us (a host that wants it there says so).
    ZVLog_logToStdout(false);
    // The engine's own code: the caller tells a certificate folder it cannot
    // write from a limit it cannot raise.
    const ZVResult r = static_cast<ZVResult>(ZVCore::initApp(dataDir, fs::path(certPath.native())));
    std::signal(SIGPIPE, SIG_IGN);
    ZVLog_logLevels(true, true, false, true);
    ZVLog_logToFiles(L"zelvo.log", L"zelvo.prev.log", 35000, true);
    ZVLog_enableShortMessages(false);
    ZVLog_replaceNonprintables(true);
    if (r == ZV_OK)
        ZVLOG_INFO("Started Zelvo");
    return r;
}

void ZVCi_endApp()
{
    ZVLOG_INFO("Closing Zelvo");
    ZVCore::endApp();
}

ZVCi* ZVCi_create()
{
    ZVCi* ci = new ZVCi();
    ci->setBaseAddress(ZVCi_getDefaultBaseAddress());
    ci->setConnectivityPorts(443, 56065);
    return ci;
}

void ZVCi_destroy(ZVCi* ci)
{
    if (!ZVCi::isZVCi(ci)) {
        ZVLOG_ERROR("Not a ZVCi");
        return;
    }
    delete ci;
}

bool ZVCi_allTorrentsPaused(ZVCi* ci)
{
    if (!ZVCi::isZVCi(ci)) {
        ZVLOG_ERROR("Not a ZVCi");
        return false;
    }
    return ci->allTorrentsPaused();
}

bool ZVCi_isLatestBuild(ZVCi* ci)
{
    if (!ZVCi::isZVCi(ci)) {
        ZVLOG_ERROR("Not a ZVCi");
        return true;
    }
    return ci->isLatestBuild();
}

std::string ZVCi_getDefaultBaseAddress()
{
    return std::string(ZV_SERVICE_BOOTSTRAP_HOST) + "/soapservices/services/FindServices";
}

std::string ZVCi_getServiceNamespace() { return ZV_SERVICE_NAMESPACE; }

std::string ZVCi_timeAsString(const pt::ptime& t)
{
    if (t.is_special())
        return std::string();
    const boost::gregorian::date d = t.date();
    const pt::time_duration tod = t.time_of_day();
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d:%02d:%02d", static_cast<int>(d.year()),
                  static_cast<int>(d.month()), static_cast<int>(d.day()), static_cast<int>(tod.hours()),
                  static_cast<int>(tod.minutes()), static_cast<int>(tod.seconds()));
    return buf;
}

std::string ZVCi_timeStringNow() { return ZVCi_timeAsString(pt::second_clock::universal_time()); }

pt::ptime ZVCi_parseTime(const std::string& text)
{
    // Exactly "YYYYMMDDTHH:MM:SS"; the state file is outside input.
    if (text.size() != 17 || text[8] != 'T' || text[11] != ':' || text[14] != ':')
        return pt::ptime(pt::not_a_date_time);
    for (size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 12, 13, 15, 16})
        if (text[i] < '0' || text[i] > '9')
            return pt::ptime(pt::not_a_date_time);
    const int year = std::atoi(text.substr(0, 4).c_str());
    const int month = std::atoi(text.substr(4, 2).c_str());
    const int day = std::atoi(text.substr(6, 2).c_str());
    const int hour = std::atoi(text.substr(9, 2).c_str());
    const int minute = std::atoi(text.substr(12, 2).c_str());
    const int second = std::atoi(text.substr(15, 2).c_str());
    if (hour > 23 || minute > 59 || second > 59)
        return pt::ptime(pt::not_a_date_time);
    try {
        return pt::ptime(boost::gregorian::date(year, month, day), pt::time_duration(hour, minute, second));
    } catch (const std::exception&) {
        return pt::ptime(pt::not_a_date_time);
    }
}

std::string defaultGuidCallback()
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string guid;
    for (size_t i = 0; i < kGuidDigits; ++i)
        guid += kHex[ZVRand_getRand(16)];
    return guid;
}

// The two URL settings, read and written under one lock from any thread.
namespace {

void writeSetting(std::string& setting, const std::string& value)
{
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    setting = value;
}

std::string readSetting(const std::string& setting)
{
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    return setting;
}

} // namespace

void ZVCiProfiling::setDefaultPortCheckUrl(const std::string& url) { writeSetting(g_portCheckUrl, url); }
std::string ZVCiProfiling::defaultPortCheckUrl() { return readSetting(g_portCheckUrl); }
void ZVCiRequests::setBugReportUrl(const std::string& url) { writeSetting(g_bugReportUrl, url); }
std::string ZVCiRequests::bugReportUrl() { return readSetting(g_bugReportUrl); }

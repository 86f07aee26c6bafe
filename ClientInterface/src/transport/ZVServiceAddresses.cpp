#include "ZVServiceAddresses.h"

#include <strings.h>

#include <boost/algorithm/string/case_conv.hpp>

#include "ZVLog.h"
#include "ZVRuntime.h"
#include "ZVServiceAddressInfo.h"
#include "ZVServiceLog.h"

const ZVServiceAddresses::Expected ZVServiceAddresses::expectedServices[] = {
    {"FindServices", true}, {"Publish", false}, {"PStart", false}, {"PComplete", false},
    {"ProxyManagers", false}, {"Jabber", false}, {"Website", false}, {"Event", false},
    {"RegisterSP", false}, {"Captcha", false}, {"ConfirmDeleteTorrent", false}, {"WebmailScripts", false},
    {"SendToWeb", false}, {"ReqMailer", false}, {"SPStart", false}, {"DStart", true},
    {"DComplete", true}, {"ReqToken", true}, {"SendEmail", false}, {"NodeProfile", true},
    {"UserProfile", true}, {"ClientUpgrade", true}, {"SessionStart", true}, {"SessionEnd", true},
    {"UploadBandwidthCheck", true}, {"DownloadBandwidthCheck", true}, {"FirewallCheck", true},
    {"IPAddressCheck", true}, {"StunCheck", false}, {"StuntCheck", false}, {"PCancel", true},
    {"DCancel", true}, {"SessionKeepAlive", true}, {"PortCheck", true}, {"FStart", true},
    {"PackageOpened", true}, {"BTStart", false}, {"BTComplete", false}, {"BTCancel", false},
    {"DInProgress", true}, {"JoinZone", true}, {"LeaveZone", true}, {nullptr, false}};

namespace {

std::string lower(const std::string& s)
{
    return boost::algorithm::to_lower_copy(s);
}

bool webAddress(const std::string& address)
{
    return strncasecmp(address.c_str(), "http://", 7) == 0 || strncasecmp(address.c_str(), "https://", 8) == 0;
}

} // namespace

ZVServiceAddresses::ZVServiceAddresses() {}

ZVServiceAddresses::~ZVServiceAddresses() {}

void ZVServiceAddresses::setAddressOf(const std::string& name, const std::string& address, const std::string& version)
{
    boost::mutex::scoped_lock lock(m_mutex);
    const std::string key = lower(name);
    m_entries.erase(key);
    if (address.empty())
        return;
    if (key == "unavailable")
        return;
    if (!webAddress(address)) {
        ZVLOG_OBJ_ERROR(this, "Refused service %s at %s: not an http or https address", name.c_str(),
                    ZVServiceLog::url(address).c_str());
        return;
    }
    bool expected = false;
    for (const Expected* e = expectedServices; e->name; ++e) {
        if (strcasecmp(e->name, name.c_str()) == 0) {
            expected = true;
            break;
        }
    }
    if (expected)
        ZVLOG_OBJ_DEBUG(this, "Added service %s at %s, version %s", name.c_str(), ZVServiceLog::url(address).c_str(),
                    version.c_str());
    else
        ZVLOG_OBJ_WARN(this, "Added unexpected service %s at %s, version %s",
                       name.c_str(), ZVServiceLog::url(address).c_str(),
                   version.c_str());
    m_entries[key].reset(new ZVServiceAddressInfo(name, address, version));
}

bool ZVServiceAddresses::hasLocked(const std::string& lowerName) const
{
    return m_entries.find(lowerName) != m_entries.end();
}

bool ZVServiceAddresses::hasAddress(const std::string& name) const
{
    boost::mutex::scoped_lock lock(m_mutex);
    return hasLocked(lower(name));
}

std::string ZVServiceAddresses::addressOf(const std::string& name) const
{
    boost::mutex::scoped_lock lock(m_mutex);
    const auto it = m_entries.find(lower(name));
    return it == m_entries.end() ? std::string() : it->second->address;
}

int ZVServiceAddresses::addressOf(const std::string& name, char* buffer, int size) const
{
    boost::mutex::scoped_lock lock(m_mutex);
    const auto it = m_entries.find(lower(name));
    if (it == m_entries.end())
        return -1;
    const std::string& a = it->second->address;
    if (buffer && size > 0)
        PL_strncpyz(buffer, a.c_str(), static_cast<uint32_t>(size));
    return static_cast<int>(a.size()) + 1;
}

std::string ZVServiceAddresses::versionOf(const std::string& name) const
{
    boost::mutex::scoped_lock lock(m_mutex);
    const auto it = m_entries.find(lower(name));
    return it == m_entries.end() ? std::string() : it->second->version;
}

bool ZVServiceAddresses::checkAddresses() const
{
    boost::mutex::scoped_lock lock(m_mutex);
    bool ok = true;
    for (const Expected* e = expectedServices; e->name; ++e) {
        if (e->required && !hasLocked(lower(e->name))) {
            ZVLOG_OBJ_ERROR(this, "Missing service address for %s", e->name);
            ok = false;
        }
    }
    const bool pstart = hasLocked("pstart");
    if (pstart && !hasLocked("pcomplete"))
        ZVLOG_OBJ_ERROR(this, "Missing service address PComplete when PStart is defined");
    if (!pstart && !hasLocked("publish"))
        ZVLOG_OBJ_ERROR(this, "Missing both service address Publish and service address PStart");
    return ok;
}

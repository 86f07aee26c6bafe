/*
 * Collects facts about the machine, its user and its transfers and writes them as a flat run of
 * XML elements. gatherLocalInformation() lets the application's callback fill the record, then
 * sets the report time and the transfer and subscription counts from the facade, so it has to run
 * before writeStanzas() for these to be current. writeStanzas() only reads the fields. The char
 * pointer texts belong to the record: setText() replaces them and the destructor frees them.
 */
#include "ZVProfile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "ZVBuildId.h"
#include "ZVCi.h"
#include "ZVLog.h"
#include "ZVUtil.h"

namespace pt = boost::posix_time;

namespace {

// Microseconds since 1970, the unit and origin of PR_Now(): 2000-01-01 00:00:01 gives
// 946684801000000. A special value such as not-a-date-time has no such distance and gives 0.
PRTime toMicros(const pt::ptime& t)
{
    static const pt::ptime epoch(boost::gregorian::date(1970, 1, 1));
    if (t.is_special())
        return 0;
    return (t - epoch).total_microseconds();
}

// Writes the value as it stands, so text must be entity-encoded by the caller; numbers need no
// encoding.
void element(std::string& out, const char* name, const std::string& value)
{
    out += "<";
    out += name;
    out += ">";
    out += value;
    out += "</";
    out += name;
    out += ">\n";
}

// A null or empty text writes no element at all, so callers pass optional fields unchecked.
void textElement(std::string& out, const char* name, const char* value)
{
    if (value == nullptr || *value == '\0')
        return;
    element(out, name, ZVUtil_XMLEntityEncode(value, false));
}

void textElement(std::string& out, const char* name, const std::string& value)
{
    textElement(out, name, value.c_str());
}

// The desktop hands its texts over as wide strings, which may hold what is
// no character (a lone surrogate from a UTF-16 source, a value past
// U+10FFFF): each such one goes as U+FFFD, so that the profile still goes
// out, well-formed, instead of failing to convert on every send.
std::string wideText(const std::wstring& text)
{
    std::wstring clean(text);
    for (wchar_t& wc : clean) {
        const uint32_t c = static_cast<uint32_t>(wc);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            wc = static_cast<wchar_t>(0xFFFD);
    }
    return ZVUtil_wstrToUTF8(clean);
}

// The highest byte comes first: 0xC0A80001 gives 192.168.0.1. The longest result, 15 characters
// and the terminator, fits the buffer.
std::string dotted(uint32_t a)
{
    char buf[20];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", (a >> 24) & 0xFF, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
    return buf;
}

} // namespace

ZVProfile::ZVProfile()
    : freeStorage(0), cpuModel(nullptr), cpuSpeed(0), totalMemory(0), pluginVersions(nullptr), sourceTag(nullptr),
      locale(nullptr), utcOffset(0), sex(nullptr), country(nullptr), zip(nullptr), age(nullptr),
      appBuildVersion(nullptr), lastReported(toMicros(ZVCi_parseTime("20000101T00:00:01"))), uploadBandwidth(-1),
      downloadBandwidth(-1), firewallCheck(-1), proxyAgent(nullptr), natType(ZV_NAT_NOT_TESTED),
      portPreserved(false), hairpin(false), natPort(0), natAddress(0), stuntType(STUNT_NONE), torrents(0),
      activeTorrents(0), completedTorrents(0), completedActiveTorrents(0), rssSubscriptions(0)
{
}

ZVProfile::~ZVProfile()
{
    // The fields are released with free(), so whatever is stored in them must come from malloc or
    // PL_strdup. Null ones are harmless.
    for (char* p : {cpuModel, pluginVersions, sourceTag, locale, sex, country, zip, age, appBuildVersion, proxyAgent})
        std::free(p);
}

// The old text is freed before the new one is copied, so text must not point into the field's
// current value. Null clears the field.
void ZVProfile::setText(char*& field, const char* text)
{
    std::free(field);
    field = text != nullptr ? PL_strdup(text) : nullptr;
}

void ZVProfile::gatherLocalInformation(ZVCi& ci)
{
    // The callback goes first, so the report time and counts it may set are replaced below.
    // Without one the error is logged and the facade's figures are still filled in.
    if (ci.profileCallback())
        ci.profileCallback()(this);
    else
        ZVLOG_OBJ_ERROR(this, "ZVProfile_gatherInformation with core.profileCallback == NULL");
    lastReported = toMicros(ci.lastProfileTime());
    // An empty id from the facade leaves the one already in the record.
    if (!ci.machineId().empty())
        machineId = ci.machineId();
    rssSubscriptions = ci.subscribedChannelCount();
    // When the facade is not running the counts are not asked for, and these zeros are reported.
    unsigned int all = 0, notSuspended = 0, completed = 0, completedNotSuspended = 0;
    if (ci.isRunning())
        ci.countTorrents(&all, &notSuspended, &completed, &completedNotSuspended);
    torrents = all;
    activeTorrents = notSuspended;
    completedTorrents = completed;
    completedActiveTorrents = completedNotSuspended;
}

std::string ZVProfile::writeStanzas() const { return writeStanzas(PR_Now()); }

std::string ZVProfile::writeStanzas(PRTime now) const
{
    std::string out;
    textElement(out, "OS", osName);
    textElement(out, "OSVersion", osVersion);
    element(out, "zelvoBuildId", ZVUtil_XMLEntityEncode(ZVBuildId::runningText(), false));
    // An elapsed time in milliseconds, not a date: a last report 5000000 microseconds before now
    // is written as 5000.
    element(out, "lastReported", std::to_string((now - lastReported) / 1000));
    // A zero storage, speed or memory figure is left out rather than reported as a measurement.
    if (freeStorage != 0)
        element(out, "freeStorage", std::to_string(freeStorage));
    textElement(out, "cpuModel", cpuModel);
    if (cpuSpeed != 0)
        element(out, "cpuSpeed", std::to_string(cpuSpeed));
    if (totalMemory != 0)
        element(out, "totalMemory", std::to_string(totalMemory));
    textElement(out, "sourceTag", sourceTag);
    textElement(out, "locale", locale);
    element(out, "utcOffset", std::to_string(utcOffset));
    textElement(out, "sex", sex);
    textElement(out, "country", country);
    textElement(out, "zip", zip);
    textElement(out, "age", age);
    // Unlike the hardware figures, these three are written whatever they hold, so the
    // constructor's -1 goes out when nothing has replaced it.
    element(out, "uploadBandwidthBPS", std::to_string(uploadBandwidth));
    element(out, "downloadBandwidthBPS", std::to_string(downloadBandwidth));
    element(out, "firewallCheck", std::to_string(firewallCheck));
    element(out, "internalIPAddress", internalAddress.address.to_string());
    element(out, "externalIPAddress", externalAddress.address.to_string());
    textElement(out, "stuntType", ZVStuntType_getString(stuntType));
    element(out, "torrents", std::to_string(torrents));
    element(out, "activeTorrents", std::to_string(activeTorrents));
    element(out, "completedTorrents", std::to_string(completedTorrents));
    element(out, "completedActiveTorrents", std::to_string(completedActiveTorrents));
    element(out, "rssSubscriptions", std::to_string(rssSubscriptions));
    textElement(out, "pluginVersions", pluginVersions);
    textElement(out, "proxyAgent", proxyAgent);
    if (!machineId.empty())
        textElement(out, "machineId", wideText(machineId));
    // Without a NAT test the fields below hold only their initial values, which would read as
    // findings, so the whole group is left out.
    if (natType != ZV_NAT_NOT_TESTED) {
        const char* name = ZVNatType_getString(natType);
        textElement(out, "natType", name);
        element(out, "preservePort", portPreserved ? "1" : "0");
        element(out, "hairpin", hairpin ? "1" : "0");
        element(out, "natPort", std::to_string(natPort));
        element(out, "natAddress", dotted(natAddress));
    }
    return out;
}

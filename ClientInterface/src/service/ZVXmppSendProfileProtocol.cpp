/*
 * Sends the node profile and turns the answer into events. body wraps the profile's own stanzas;
 * onResult passes the answer to the static readResult, which posts a result event with the rates
 * and seeding limits and then, if the answer holds a usable offer, an upgrade event. Missing or
 * malformed numbers fall back to defaults, so a partial answer still gives a full result event.
 */
#include "ZVXmppSendProfileProtocol.h"

#include <cstdlib>
#include <locale>
#include <sstream>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/regex.hpp>

#include "ZVCoreMsg.h"
#include "ZVLog.h"
#include "ZVProfile.h"
#include "ZVServiceAnswer.h"
#include "ZVServiceLog.h"
#include "ZVStanza.h"
#include "ZVTSQueue.h"
#include "ZVUtil.h"
#include "ZVSoapEnvelope.h"

namespace {

// The service writes numbers with a decimal point whatever the locale the
// desktop shell set, so they are read in the classic one.
double floatOr(const std::string& text, double fallback)
{
    boost::smatch m;
    if (!boost::regex_match(text, m, ZV_floatRegEx))
        return fallback;
    std::istringstream in(m[1].str());
    // A stream starts with the global locale, so this must come before the read; under one with a
    // decimal comma, 0.5 could be misread.
    in.imbue(std::locale::classic());
    double v = fallback;
    in >> v;
    // A failed read may already have changed v, so the fallback is returned by name.
    return in.fail() ? fallback : v;
}

uint32_t unsignedOr(const std::string& text, uint32_t fallback)
{
    boost::smatch m;
    if (!boost::regex_match(text, m, ZV_numRegEx))
        return fallback;
    const unsigned long long v = std::strtoull(m[1].str().c_str(), nullptr, 10);
    // Too large a number is capped rather than dropped: 5000000000 gives 4294967295. strtoull
    // returns its maximum on overflow, which lands on the same cap.
    return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

} // namespace

ZVXmppSendProfileProtocol::ZVXmppSendProfileProtocol(const boost::shared_ptr<ZVProfile>& profile, void* cookie)
    : ZVServiceMessageProtocol("NodeProfile", "ZVXmppSendProfileProtocol", 2, cookie), m_profile(profile)
{
}

std::string ZVXmppSendProfileProtocol::body() const
{
    const std::string& ns = ZVProtocol::serviceNamespace();
    return "<NodeProfile xmlns='" + ZVSoapEnvelope::escape(ns) + "'>\n" + (m_profile ? m_profile->writeStanzas() : std::string()) +
           "\n</NodeProfile>";
}

void ZVXmppSendProfileProtocol::logNoAddress() const { ZVLOG_OBJ_ERROR(this, "no profile service found."); }

void ZVXmppSendProfileProtocol::postFailure(ZVTSQueue& events, ZVResult code, const std::string&)
{
    // These are the values a bare answer would give, except for the pop-up rate, which is 0.0 here
    // and 1.0 there.
    events.add(ZVCoreMsg_createSendProfileResult(m_cookie, code, 1.0, true, false, 0.0, 0, 0, -1.0f));
}

void ZVXmppSendProfileProtocol::onResult(const ZVStanza* body, const std::string& url, const ZVStanza*,
                                         ZVTSQueue& events)
{
    readResult(body, url, m_cookie, events);
}

void ZVXmppSendProfileProtocol::readResult(const ZVStanza* body, const std::string& url, void* cookie,
                                           ZVTSQueue& events)
{
    using namespace ZVServiceAnswer;
    const ZVStanza* res = child(body, "NodeProfileResult");
    const double crashReportRate = floatOr(childText(res, "crashReportRate"), 1.0);
    // Only the text false marks the build as outdated; a missing element counts as latest.
    const bool latest = !boost::algorithm::iequals(childText(res, "isLatestBuild"), "false");
    const bool verified = childText(res, "NodeIsVerified") == "true";
    const double popupRate = floatOr(childText(res, "showPopupAdRate"), 1.0);
    const uint32_t maxRunning = unsignedOr(childText(res, "maxRunningSeeds"), 0);
    const uint32_t minSeeds = unsignedOr(childText(res, "minSeeds"), 0);
    const float threshold = static_cast<float>(floatOr(childText(res, "seedChangeThreshold"), -1.0));
    events.add(ZVCoreMsg_createSendProfileResult(cookie, ZV_OK, crashReportRate, latest, verified, popupRate,
                                                 maxRunning, minSeeds, threshold));

    const ZVStanza* upgrade = child(res, "upgrade");
    if (!upgrade)
        return;
    const std::string& packageUrl = childText(upgrade, "URL");
    const std::string& buildId = childText(upgrade, "BuildId");
    // An offer needs both a package URL and a build id; with either missing, the result event
    // above is all that goes out.
    if (packageUrl.empty() || buildId.empty())
        return;
    // An offer makes the program fetch and announce an installer: only a
    // server whose certificate the transport checked may make one.
    if (!boost::algorithm::istarts_with(url, "https://")) {
        // The result event has already been posted, so refusing the offer costs the caller none of
        // the settings.
        ZVLOG_WARN("Ignoring an upgrade offer that did not come over https: %s", ZVServiceLog::url(url).c_str());
        return;
    }
    const std::string& seed = childText(upgrade, "SeedDuration");
    events.add(ZVCoreMsg_createUpgradeArrivedEvent(
        packageUrl.c_str(), url.c_str(), buildId.c_str(), childText(upgrade, "token").c_str(),
        childText(upgrade, "UserMessage").c_str(), seed.empty() ? 0 : std::atoi(seed.c_str()),
        childText(upgrade, "major") == "true"));
}

/*
 * Builds the PackageOpened request and turns its outcome into a PackageOpenedResult event. body
 * writes the message from fields set at construction; afterwards onResult reads an answer, or
 * postFailure reports an error code. Both routes put the caller's cookie in the event, which lets
 * the caller match it to its request.
 */
#include "ZVPackageOpenedProtocol.h"

#include "ZVCoreMsg.h"
#include "ZVLog.h"
#include "ZVServiceAnswer.h"
#include "ZVSoapEnvelope.h"
#include "ZVTSQueue.h"
#include "ZVUtil.h"

ZVPackageOpenedProtocol::ZVPackageOpenedProtocol(const std::string& id, const std::string& torrentId,
                                                 const std::string& packageId, const std::string& rssUrl,
                                                 const std::string& torrentInstanceId, int32_t timeOffset,
                                                 bool stream, void* cookie)
    : ZVServiceMessageProtocol("PackageOpened", "ZVPackageOpenedProtocol", 2, cookie), m_id(id),
      m_torrentId(torrentId), m_packageId(packageId), m_rssUrl(rssUrl), m_torrentInstanceId(torrentInstanceId),
      m_timeOffset(timeOffset), m_stream(stream)
{
}

std::string ZVPackageOpenedProtocol::body() const
{
    std::string b = "<PackageOpened xmlns='" + ZVSoapEnvelope::escape(ZVProtocol::serviceNamespace()) + "'>";
    b += " <id>" + ZVUtil_XMLEntityEncode(m_id, false) + "</id>";
    b += " <torrentId>" + ZVUtil_XMLEntityEncode(m_torrentId, false) + "</torrentId>";
    // At most 40 bytes of the package id are sent. The cut comes before the encoding, so it cannot
    // split an escaped character.
    b += " <packageId>" + ZVUtil_XMLEntityEncode(m_packageId.substr(0, 40), false) + "</packageId>";
    // An empty feed URL is left out altogether, while the other text elements are written even
    // when empty.
    if (!m_rssUrl.empty())
        b += " <rssUrl>" + ZVUtil_XMLEntityEncode(m_rssUrl, true) + "</rssUrl>";
    b += " <torrentInstanceId>" + ZVUtil_XMLEntityEncode(m_torrentInstanceId, false) + "</torrentInstanceId>";
    b += " <timeOffset>" + std::to_string(m_timeOffset) + "</timeOffset>";
    b += std::string(" <stream>") + (m_stream ? "true" : "false") + "</stream>";
    b += "</PackageOpened>";
    return b;
}

void ZVPackageOpenedProtocol::postFailure(ZVTSQueue& events, ZVResult code, const std::string&)
{
    // There is no answer to take a torrentId from, so null goes in its place.
    events.add(ZVCoreMsg_createPackageOpenedResult(m_cookie, code, nullptr));
}

void ZVPackageOpenedProtocol::onResult(const ZVStanza* body, const std::string&, const ZVStanza*, ZVTSQueue& events)
{
    using namespace ZVServiceAnswer;
    // An answer without the result element counts as bad data and takes the failure route, so the
    // caller still gets an event.
    const ZVStanza* res = child(body, "PackageOpenedResult");
    if (!res) {
        postFailure(events, ZV_ERR_BAD_DATA, std::string());
        return;
    }
    // The torrentId reported is the one in the service's answer, not the m_torrentId that was
    // sent.
    events.add(ZVCoreMsg_createPackageOpenedResult(m_cookie, ZV_OK, childText(res, "torrentId").c_str()));
}

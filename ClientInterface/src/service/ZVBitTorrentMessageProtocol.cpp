/*
 * Sends a BitTorrent start, completion or cancel report as one XML request and turns the outcome
 * into an event on the queue. kickoff finds the address by command name, builds the body and sends
 * it. msgAndWrapper matches the answer by id and sender and posts a token event or an error event,
 * while failedOnTimeout covers a request that got no final answer. m_finished ties them together:
 * once it is set, kickoff sends nothing and failedOnTimeout posts nothing.
 */
#include "ZVBitTorrentMessageProtocol.h"

#include <sstream>

#include <boost/algorithm/string/predicate.hpp>

#include "ZVCoreMsg.h"
#include "ZVLog.h"
#include "ZVProtocolHandler.h"
#include "ZVServiceAddresses.h"
#include "ZVServiceAnswer.h"
#include "ZVStanza.h"
#include "ZVTSQueue.h"
#include "ZVUtil.h"
#include "ZVServiceLog.h"
#include "ZVSoapEnvelope.h"

namespace {
const char* const BT_MESSAGE_TIMED_OUT = "Timed out waiting for server response";

// An empty name means the subtype has no message; the constructor, command and jid all test for
// it.
const char* btMessageName(int32_t subtype)
{
    switch (subtype) {
    case ZVBitTorrentMessageProtocol::BTStart:
        return "BTStart";
    case ZVBitTorrentMessageProtocol::BTComplete:
        return "BTComplete";
    case ZVBitTorrentMessageProtocol::BTCancel:
        return "BTCancel";
    default:
        return "";
    }
}
} // namespace

// The torrent number names the transfer to the caller only: the message
// names it by its info hash.
ZVBitTorrentMessageProtocol::ZVBitTorrentMessageProtocol(int32_t subtype, uint32_t /*torrentNumber*/,
                                                         const std::string& infoHashText, const std::string& peerId,
                                                         int64_t size, int32_t numberOfFiles,
                                                         const std::string& torrentInstanceId, int32_t transferBPS,
                                                         int32_t percentComplete, const std::string& transferType,
                                                         const boost::shared_ptr<ZVPeerTypeMap>& counters,
                                                         void* cookie, const std::string& rssUrl,
                                                         const std::string& trackerURL, uint64_t realBytesTransferred)
    : m_subtype(subtype), m_infoHash(infoHashText), m_peerId(peerId), m_size(size),
      m_numberOfFiles(numberOfFiles), m_torrentInstanceId(torrentInstanceId), m_transferBPS(transferBPS),
      m_percentComplete(percentComplete), m_transferType(transferType), m_counters(counters), m_cookie(cookie),
      m_rssUrl(rssUrl), m_trackerURL(trackerURL), m_realBytes(realBytesTransferred), m_finished(false)
{
    // A subtype above 9 is finished at once, so kickoff returns without sending. A lower one
    // without a name, such as 3, is only logged here and stays unfinished; kickoff stops later at
    // its empty address.
    if (subtype > 9) {
        ZVLOG_OBJ_ERROR(this, "Torrent message subtype out of range");
        m_finished = true;
    } else if (*btMessageName(subtype) == '\0') {
        ZVLOG_OBJ_ERROR(this, "BitTorrent message subtype %d has no command", subtype);
    }
}

std::string ZVBitTorrentMessageProtocol::commandForSubType(ZVServiceAddresses&, int32_t subtype)
{
    return btMessageName(subtype);
}

// The "Ignore" fallback keeps element names and log lines from being empty. It does not get a
// message sent, because jid stays empty for the same subtype.
std::string ZVBitTorrentMessageProtocol::command(ZVServiceAddresses& addresses) const
{
    const std::string c = commandForSubType(addresses, m_subtype);
    return c.empty() ? "Ignore" : c;
}

std::string ZVBitTorrentMessageProtocol::jid(ZVServiceAddresses& addresses) const
{
    const std::string c = commandForSubType(addresses, m_subtype);
    return c.empty() ? std::string() : addresses.addressOf(c);
}

std::string ZVBitTorrentMessageProtocol::nameSpace(ZVServiceAddresses&) const { return ZVProtocol::serviceNamespace(); }

// The answer's element is named after the request: BTStart expects BTStartResult.
std::string ZVBitTorrentMessageProtocol::response(ZVServiceAddresses& addresses) const
{
    return command(addresses) + "Result";
}

// Optional values are left out rather than sent empty. The numeric tests are >= 0, so a size of 0
// is written and -1 is not. Text values are entity-encoded, since a raw "&" or "<" would break the
// XML.
std::string ZVBitTorrentMessageProtocol::buildBody(ZVServiceAddresses& addresses) const
{
    const std::string cmd = command(addresses);
    std::ostringstream b;
    b << "<" << cmd << " xmlns='" << ZVSoapEnvelope::escape(nameSpace(addresses)) << "'><torrentId>" << ZVUtil_XMLEntityEncode(m_infoHash, false)
      << "</torrentId>";
    if (!m_peerId.empty())
        b << "<peerId>" << ZVUtil_XMLEntityEncode(m_peerId, false) << "</peerId>";
    if (m_size >= 0)
        b << "<size>" << static_cast<long long>(m_size) << "</size>";
    if (m_numberOfFiles >= 0)
        b << "<numberOfFiles>" << m_numberOfFiles << "</numberOfFiles>";
    if (!m_torrentInstanceId.empty())
        b << "<torrentInstanceId>" << ZVUtil_XMLEntityEncode(m_torrentInstanceId, false) << "</torrentInstanceId>";
    if (m_transferBPS >= 0)
        b << "<transferBPS>" << m_transferBPS << "</transferBPS>";
    if (m_percentComplete >= 0)
        b << "<percentComplete>" << m_percentComplete << "</percentComplete>";
    if (!m_transferType.empty())
        b << "<transferType>" << ZVUtil_XMLEntityEncode(m_transferType, false) << "</transferType>";
    if (!m_trackerURL.empty())
        b << "<trackerURL>" << ZVUtil_XMLEntityEncode(m_trackerURL, true) << "</trackerURL>";
    if (!m_rssUrl.empty())
        b << "<rssUrl>" << ZVUtil_XMLEntityEncode(m_rssUrl, true) << "</rssUrl>";
    // Just the tcpOpen counter is reported; bytes of the other peer kinds do not appear in the
    // message.
    if (m_counters)
        b << "<bytesTransferred>" << static_cast<unsigned long long>(m_counters->getVal(ZVPeerType::tcpOpen))
          << "</bytesTransferred>";
    // Completion and cancel carry this total even when it is 0; a start does not have it.
    if (m_subtype == BTComplete || m_subtype == BTCancel)
        b << "<realBytesTransferred>" << static_cast<unsigned long long>(m_realBytes) << "</realBytesTransferred>";
    b << "</" << cmd << ">";
    return b.str();
}

// The cookie, subtype and info hash go into the error event so that its receiver can tell which
// request failed.
void ZVBitTorrentMessageProtocol::postError(ZVTSQueue& events, ZVResult code, const char* text)
{
    events.add(ZVCoreMsg_createTokenForTorrentErrorEvent(m_cookie, m_subtype, m_infoHash.c_str(), code, text,
                                                         nullptr));
}

void ZVBitTorrentMessageProtocol::kickoff(ZVProtocolHandler& handler, ZVTSQueue& events)
{
    if (m_finished)
        return;
    ZVSingleIqProtocol::kickoff(handler, events);
    ZVServiceAddresses& addresses = handler.serviceAddresses();
    const std::string address = jid(addresses);
    // Nothing is sent and no event is posted here. m_finished stays false, so failedOnTimeout can
    // still report the failure.
    if (address.empty()) {
        ZVLOG_OBJ_WARN(this, "no service defined for command %s", command(addresses).c_str());
        return;
    }
    const std::string body = buildBody(addresses);
    const ZVResult r = handler.wrapAndSend(this, body, address, ZVAuthUser, nameSpace(addresses), m_retryCount,
                                           static_cast<int>(id()), 1);
    // A failed send ends the request at once. Setting m_finished after the event keeps
    // failedOnTimeout from posting a second one for the same request.
    if (r != ZV_OK) {
        ZVLOG_OBJ_ERROR(this, "SendCommand returned %s, command was '%s'", ZVResult_name(r),
                    ZVServiceLog::redactXml(body).c_str());
        postError(events, r, "");
        m_finished = true;
    }
}

// Without a queue the request is just marked finished. The text depends on failureCode(): an I/O
// timeout is reported as no server response, other codes as a request that could not be made.
void ZVBitTorrentMessageProtocol::failedOnTimeout(ZVProtocolHandler&, ZVTSQueue* events)
{
    if (events && !m_finished)
        postError(*events, failureCode(), failureCode() == ZV_ERR_IO_TIMEOUT ? BT_MESSAGE_TIMED_OUT : "The request could not be made");
    m_finished = true;
}

// Returns false for a message with another id or from another sender, leaving this request as it
// was, and true once the answer has been dealt with, even if it was an error.
bool ZVBitTorrentMessageProtocol::msgAndWrapper(const char*, const ZVStanza* body, ZVProtocolHandler& handler,
                                                ZVTSQueue& events, const std::string& url,
                                                const std::string& messageId, int style, ZVResult result,
                                                const ZVStanza*, bool)
{
    using namespace ZVServiceAnswer;
    if (!idMatches(messageId))
        return false;
    ZVServiceAddresses& addresses = handler.serviceAddresses();
    const std::string expected = jid(addresses);
    // Letter case is ignored, so an address that differs only in case is accepted.
    if (!boost::algorithm::iequals(url, expected)) {
        ZVLOG_OBJ_ERROR(this, "Got TorrentMessage from %s; expected %s", url.c_str(), expected.c_str());
        return false;
    }
    if (style == 4) {
        std::string faultText;
        const ZVResult code = handler.parseErrorInfo(body, &faultText, result);
        ZVLOG_OBJ_WARN(this, "ZVBitTorrentMessageProtocol error code = %s, text = %s",
                       ZVResult_name(code), orEmpty(faultText));
        // Just a code that rules out further retries is posted and ends the request. For other
        // codes no event is sent and m_finished stays false, so the request remains open.
        if (errorAbortsRetries(code)) {
            postError(events, code, faultText.empty() ? "(Missing error text)" : faultText.c_str());
            m_finished = true;
        }
        return true;
    }
    // Set before the body is examined: a non-error answer is final even when its result element is
    // missing, which is then posted as ZV_ERR_BAD_DATA.
    m_finished = true;
    // An error child is only logged here; whether the answer counts as a success depends on the
    // result element below.
    if (plainChild(body, "error"))
        ZVLOG_OBJ_WARN(this, "Error stanza in non-error IQ message");
    const std::string responseName = response(addresses);
    if (!child(body, responseName.c_str())) {
        ZVLOG_OBJ_WARN(this, "Couldn't find a response of type %s", responseName.c_str());
        postError(events, ZV_ERR_BAD_DATA, "No result in the answer");
        return true;
    }
    // No field is read from the answer. The subtype comes from the request and the rest are fixed
    // values, so the event tells its receiver only that the service accepted the report.
    ZVTokenForTorrentFields f = {};
    f.type = m_subtype;
    f.udpTrackerPort = 0;
    f.bannerType = 0;
    f.shareable = true;
    f.maxHttpConns = 2;
    f.leaveEncrypted = ZV_TRISTATE_UNSET;
    f.httpEncrypted = ZV_TRISTATE_UNSET;
    f.packageExpirationTime = ZV_ALLOWANCE_UNSET;
    f.timeDownloadToExpire = ZV_ALLOWANCE_UNSET;
    f.timePlayToExpire = ZV_ALLOWANCE_UNSET;
    f.noP2PPermitted = ZV_TRISTATE_UNSET;
    // The cast is needed because the field is a non-const pointer; the literal behind it must not
    // be written to or freed.
    f.authUrl = const_cast<char*>("");
    f.blockDivisor = 10;
    f.pieceRate = 1000;
    f.serviceDelay = 10000;
    f.streamStartTime = 0x7000000000000000LL;
    f.streamComplete = true;
    f.highestPieceNum = 0xFFFFFFFFu;
    events.add(ZVCoreMsg_createTokenForTorrentEvent(m_cookie, f));
    return true;
}

/*
 * Carries one transfer message to the service and turns the answer into events. kickoff finds the
 * address for the subtype, has buildBody write the XML from the shared record and the
 * constructor's arguments, and sends it; msgAndWrapper claims the answer and readResult checks it
 * and fills the token event. Failures go through postError. When a mail is attached, the outcome
 * is posted twice, once for the transfer with m_cookie and once for the mail with m_mailCookie.
 * The message name and namespace depend on the address table, so they are worked out on demand
 * rather than stored.
 */
#include "ZVXmppTorrentMessageProtocol.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/regex.hpp>

#include "ZVCoreMsg.h"
#include "ZVEmailTransaction.h"
#include "ZVLog.h"
#include "ZVProtocolHandler.h"
#include "ZVServiceAddresses.h"
#include "ZVServiceAnswer.h"
#include "ZVStanza.h"
#include "ZVTSQueue.h"
#include "ZVTorrentStatus.h"
#include "ZVTorrentStatusService.h"
#include "ZVUtil.h"
#include "ZVServiceLog.h"
#include "ZVSoapEnvelope.h"

namespace {

// Indexed by subtype, so the order must follow the subtype values: 1 gives DStart, 8 gives
// DInProgress. A new name also needs the limit of 9 raised in torrentMessageSubtypeValid and in
// the constructor.
const char* const TORRENT_MESSAGE_NAMES[] = {"Publish", "DStart", "DComplete", "ReqToken", "PComplete",
                              "DCancel", "PCancel", "FStart",    "DInProgress", "SDStart"};
// Goes with the message name Publish, which is used only while the table has no PStart address.
const char* const TORRENT_MESSAGE_LEGACY_NS = "zelvo:services";
const char* const TORRENT_MESSAGE_TIMED_OUT = "Timed out waiting for server response";

bool torrentMessageSubtypeValid(int32_t s) { return s >= 0 && s <= 9; }

std::string tmEscaped(const std::string& s) { return ZVUtil_XMLEntityEncode(s, false); }
std::string tmEscapedHigh(const std::string& s) { return ZVUtil_XMLEntityEncode(s, true); }

const char* tmBoolText(bool b) { return b ? "true" : "false"; }

std::string tmU64(uint64_t v) { return std::to_string(static_cast<unsigned long long>(v)); }

// A copy, because the kind sums create the kinds they read.
struct TorrentMessageSums {
    // The sums read map, not m, and members are initialised in the order of their declaration, so
    // map must stay declared first.
    explicit TorrentMessageSums(const ZVPeerTypeMap& m) : map(m), tcp(map.tcpBytes()), udp(map.udpBytes()), http(map.httpBytes()) {}
    ZVPeerTypeMap map;
    uint64_t tcp;
    uint64_t udp;
    uint64_t http;
};

// Number readers: a text that is empty, malformed or out of the field's
// range gives the default.
bool tmReadUnsigned(const std::string& text, uint64_t max, uint64_t* out)
{
    boost::smatch m;
    if (text.empty() || !boost::regex_match(text, m, ZV_numRegEx))
        return false;
    // strtoull sets errno on overflow but does not clear it on success, so a leftover ERANGE would
    // reject a good number.
    errno = 0;
    const unsigned long long v = std::strtoull(m[1].str().c_str(), nullptr, 10);
    // Unlike a cap, this refuses the number altogether: 70000 against a maximum of 65535 leaves
    // *out untouched and the caller takes its default.
    if (errno == ERANGE || v > max)
        return false;
    *out = v;
    return true;
}

uint32_t tmU32Or(const std::string& text, uint32_t def)
{
    // Needs no initial value, as it is read only after tmReadUnsigned returned true and so wrote
    // it.
    uint64_t v;
    return tmReadUnsigned(text, 0xFFFFFFFFull, &v) ? static_cast<uint32_t>(v) : def;
}

int64_t tmSignedOr(const std::string& text, int64_t min, int64_t max, int64_t def)
{
    boost::smatch m;
    if (text.empty() || !boost::regex_match(text, m, ZV_signedRegEx))
        return def;
    errno = 0;
    const long long v = std::strtoll(m[1].str().c_str(), nullptr, 10);
    // Both limits are themselves allowed. For tmI32Or, 2147483647 is kept and 2147483648 gives the
    // default.
    if (errno == ERANGE || v < min || v > max)
        return def;
    return v;
}

int32_t tmI32Or(const std::string& text, int32_t def)
{
    return static_cast<int32_t>(tmSignedOr(text, INT32_MIN, INT32_MAX, def));
}

// Keeps "not said" apart from "no": a missing or empty element is unset, true in any letter case
// is true, and any other text, such as 1 or yes, is false.
ZV_Tristate tmTristate(const ZVStanza* result, const char* name)
{
    const ZVStanza* c = ZVServiceAnswer::child(result, name);
    if (!c || c->text.empty())
        return ZV_TRISTATE_UNSET;
    return boost::algorithm::iequals(c->text, "true") ? ZV_TRISTATE_TRUE : ZV_TRISTATE_FALSE;
}

bool tmIsTrue(const ZVStanza* result, const char* name)
{
    return boost::algorithm::iequals(ZVServiceAnswer::childText(result, name), "true");
}

// Present: its text (maybe empty); absent: null.
const char* tmTextOrNull(const ZVStanza* result, const char* name)
{
    // The pointer refers to text owned by the stanza, so it is good only as long as the answer is.
    const ZVStanza* c = ZVServiceAnswer::child(result, name);
    return c ? c->text.c_str() : nullptr;
}

// An unset value would come out as false, so callers test for ZV_TRISTATE_UNSET first and leave
// the element out.
const char* tmTristateText(ZV_Tristate t) { return t == ZV_TRISTATE_TRUE ? "true" : "false"; }

} // namespace

ZVXmppTorrentMessageProtocol::ZVXmppTorrentMessageProtocol(
    int32_t subtype, uint32_t torrentNumber, const boost::shared_ptr<ZVTorrentStatusService>& record,
    const std::string& peerId, int32_t role, int32_t transferBPS, const std::string& transferStatus,
    int32_t percentComplete, void* cookie, const boost::shared_ptr<ZVEmailTransaction>& email, void* mailCookie,
    const std::string& preferedSPNodeId, int dInProgressType, const std::string& httpUrl)
    : m_subtype(subtype), m_torrentNumber(torrentNumber), m_record(record), m_peerId(peerId), m_role(role),
      m_transferBPS(transferBPS), m_transferStatus(transferStatus), m_percentComplete(percentComplete),
      m_cookie(cookie), m_email(email), m_mailCookie(mailCookie), m_preferedSPNodeId(preferedSPNodeId),
      m_dInProgressType(dInProgressType), m_httpUrl(httpUrl), m_finished(false)
{
    char id[65];
    // Without a record the torrent id stays empty, and so does the torrentId element of the
    // request.
    if (m_record) {
        TorrentIDToJSrv(m_record->m_hash, id);
        m_torrentId = id;
    }
    // Finished from the start, so kickoff returns before it sends or posts anything.
    if (subtype > 9) {
        ZVLOG_OBJ_ERROR(this, "Torrent message subtype out of range");
        m_finished = true;
    }
}

ZVXmppTorrentMessageProtocol::~ZVXmppTorrentMessageProtocol() {}

// Picks the name under which the service knows the subtype. A Publish goes out as PStart if the
// table has an address for it, else as Publish; the other subtypes keep their fixed name. A
// subtype outside 0 to 9 gives an empty name, which also keeps the array index in range.
std::string ZVXmppTorrentMessageProtocol::commandForSubType(ZVServiceAddresses& addresses, int32_t subtype)
{
    if (!torrentMessageSubtypeValid(subtype))
        return std::string();
    if (subtype == Publish && addresses.hasAddress("PStart"))
        return "PStart";
    return TORRENT_MESSAGE_NAMES[subtype];
}

std::string ZVXmppTorrentMessageProtocol::command(ZVServiceAddresses& addresses) const
{
    const std::string c = commandForSubType(addresses, m_subtype);
    return c.empty() ? "Ignore" : c;
}

std::string ZVXmppTorrentMessageProtocol::jid(ZVServiceAddresses& addresses) const
{
    const std::string c = commandForSubType(addresses, m_subtype);
    return c.empty() ? std::string() : addresses.addressOf(c);
}

std::string ZVXmppTorrentMessageProtocol::nameSpace(ZVServiceAddresses& addresses) const
{
    // Must test the same condition as commandForSubType: PStart belongs to the current namespace
    // and Publish to the legacy one, and a mixed pair would name a different message.
    if (m_subtype == Publish && !addresses.hasAddress("PStart"))
        return TORRENT_MESSAGE_LEGACY_NS;
    return ZVProtocol::serviceNamespace();
}

// A Publish sent as PStart is answered by PStartResult. The name is worked out again when the
// answer arrives, so the table must still agree with what it said at kickoff.
std::string ZVXmppTorrentMessageProtocol::response(ZVServiceAddresses& addresses) const
{
    return command(addresses) + "Result";
}

const int* ZVXmppTorrentMessageProtocol::timeoutValues() const
{
    // Publish and FStart get the long waits, DInProgress is not retried, and the remaining
    // subtypes use the default times.
    if (m_subtype == Publish || m_subtype == FStart)
        return LONG_TIMEOUTS;
    if (m_subtype == DInProgress)
        return NO_RETRY_TIMEOUTS;
    return DEFAULT_TIMEOUTS;
}

std::string ZVXmppTorrentMessageProtocol::buildBody(ZVServiceAddresses& addresses, ZVResult* error)
{
    *error = ZV_OK;
    // The package goes with the mail; without it the service would mail the
    // recipients nothing, so a package that cannot be read stops the
    // message here.
    if (m_email) {
        // Has to succeed before any XML is written, because encodedPackage is read further down. A
        // failure comes back through error with an empty body, and kickoff must check error, not
        // the body.
        const ZVResult r = m_email->prepare(m_email->hasToField());
        if (r != ZV_OK) {
            ZVLOG_OBJ_ERROR(this, "Error %s reading file %s", ZVResult_name(r),
                        ZVUtil_wstrToUTF8(m_email->m_packageFile.wstring()).c_str());
            *error = r;
            return std::string();
        }
    }
    // Stands in for a missing record, so the code below needs no null checks; its default values
    // then decide which elements are written.
    static const ZVTorrentStatusService kEmpty;
    const ZVTorrentStatusService& s = m_record ? *m_record : kEmpty;
    const std::string cmd = command(addresses);
    std::ostringstream b;
    b << "<" << cmd << " xmlns='" << ZVSoapEnvelope::escape(nameSpace(addresses)) << "'><torrentId>"
      << ZVSoapEnvelope::escape(m_torrentId) << "</torrentId>";
    if (!m_peerId.empty())
        b << "<peerId>" << tmEscaped(m_peerId) << "</peerId>";
    // Read as signed, so a length with all bits set counts as -1 and is left out, while an empty
    // package still sends 0.
    if (static_cast<int64_t>(s.m_totalLength) >= 0)
        b << "<size>" << static_cast<long long>(s.m_totalLength) << "</size>";
    if (s.m_fileCount >= 0)
        b << "<numberOfFiles>" << s.m_fileCount << "</numberOfFiles>";
    b << "<role>" << (m_role != 0 ? "SPClient" : "User") << "</role>";
    if (!s.m_guid.empty())
        b << "<torrentInstanceId>" << tmEscaped(s.m_guid) << "</torrentInstanceId>";
    // A negative rate means none was given. Zero is a real value and is sent, and the same goes
    // for percentComplete below.
    if (m_transferBPS >= 0)
        b << "<transferBPS>" << m_transferBPS << "</transferBPS>";
    if (!m_transferStatus.empty())
        b << "<transferStatus>" << tmEscaped(m_transferStatus) << "</transferStatus>";
    if (m_percentComplete >= 0)
        b << "<percentComplete>" << m_percentComplete << "</percentComplete>";
    if (!s.m_transferType.empty())
        b << "<transferType>" << tmEscaped(s.m_transferType) << "</transferType>";
    // Cut to 40 characters before escaping; cutting afterwards could split an entity and spoil the
    // XML.
    if (!s.m_packageId.empty())
        b << "<packageId>" << tmEscaped(s.m_packageId.substr(0, 40)) << "</packageId>";
    if (!m_preferedSPNodeId.empty())
        b << "<preferedSPNodeId>" << tmEscapedHigh(m_preferedSPNodeId) << "</preferedSPNodeId>";
    if (!s.m_rssUrl.empty())
        b << "<rssUrl>" << tmEscapedHigh(s.m_rssUrl) << "</rssUrl>";
    if (!s.m_referUrl.empty())
        b << "<refererUrl>" << tmEscapedHigh(s.m_referUrl) << "</refererUrl>";
    if (!s.m_logInfo.empty())
        b << "<logDetail>\n" << tmEscaped(s.m_logInfo) << "\n</logDetail>";
    // These three subtypes report byte counts, first the valid bytes here and then the raw ones
    // after the zone elements.
    const bool counted = m_subtype == DComplete || m_subtype == DCancel || m_subtype == DInProgress;
    if (counted) {
        const TorrentMessageSums v(s.m_validBytes);
        // bytesFromPeers already includes the UDP share: 300 bytes over TCP and 100 over UDP give
        // 400 here and 100 in the next element.
        b << "<bytesFromPeers>" << tmU64(v.tcp + v.udp) << "</bytesFromPeers>"
          << "<bytesFromPeersUDP>" << tmU64(v.udp) << "</bytesFromPeersUDP>"
          << "<bytesFromSPs>" << tmU64(v.map.getVal(ZVPeerType::sp)) << "</bytesFromSPs>"
          << "<bytesFromDSPs>" << tmU64(v.map.getVal(ZVPeerType::dsp)) << "</bytesFromDSPs>"
          << "<bytesFromHttp>" << tmU64(v.http) << "</bytesFromHttp>"
          << "<totalPeers>" << s.m_latestPeers << "</totalPeers>";
    }
    if (m_subtype == Publish) {
        if (!m_httpUrl.empty())
            b << "<httpUrl>" << tmEscapedHigh(m_httpUrl) << "</httpUrl>";
        // The record says shareable but the service is told notSharable, so the value is turned
        // round here and turned back in readResult.
        b << "<sequentialDownload>" << tmBoolText(s.m_sqdl) << "</sequentialDownload>"
          << "<notSharable>" << (s.m_shareable ? "false" : "true") << "</notSharable>"
          << "<targetRate>" << s.m_streamRate << "</targetRate>"
          << "<idleRate>" << s.m_idleRate << "</idleRate>"
          << "<maxHttpConns>" << s.m_maxHttpConns << "</maxHttpConns>"
          << "<donorMode>" << tmBoolText(s.m_donorMode) << "</donorMode>";
        // An unset choice is left out rather than sent as false, so the service can tell the two
        // apart.
        if (s.m_encryptOnDisk != ZV_TRISTATE_UNSET)
            b << "<leaveEncrypted>" << tmTristateText(s.m_encryptOnDisk) << "</leaveEncrypted>";
        if (s.m_httpEncrypted != ZV_TRISTATE_UNSET)
            b << "<httpEncrypted>" << tmTristateText(s.m_httpEncrypted) << "</httpEncrypted>";
        // The record's time is divided by a million and sent as a 32-bit number: 1700000000500000
        // becomes 1700000000. Zero or less means no expiry and is not sent.
        if (s.m_expireAt > 0)
            b << "<packageExpirationTime>" << static_cast<uint32_t>(s.m_expireAt / 1000000)
              << "</packageExpirationTime>";
        // Compared with the marker rather than with zero, so an allowance of 0 is still sent.
        if (s.m_downToExp != ZV_ALLOWANCE_UNSET)
            b << "<timeDownloadToExpire>" << s.m_downToExp << "</timeDownloadToExpire>";
        if (s.m_playToExp != ZV_ALLOWANCE_UNSET)
            b << "<timePlayToExpire>" << s.m_playToExp << "</timePlayToExpire>";
        if (s.m_noP2PPermitted != ZV_TRISTATE_UNSET)
            b << "<noP2PPermitted>" << tmTristateText(s.m_noP2PPermitted) << "</noP2PPermitted>";
    }
    if (s.m_zoneId >= 0)
        b << "<zoneId>" << s.m_zoneId << "</zoneId>";
    if (!s.m_zoneKey.empty())
        b << "<zoneKey>" << tmEscaped(s.m_zoneKey) << "</zoneKey>";
    if (!s.m_pubToken.empty())
        b << "<publisherUploadToken>" << tmEscaped(s.m_pubToken) << "</publisherUploadToken>";
    if (counted) {
        const TorrentMessageSums r(s.m_rawBytes);
        b << "<actualBytesFromPeers>" << tmU64(r.tcp) << "</actualBytesFromPeers>"
          << "<actualBytesFromSPs>" << tmU64(r.map.getVal(ZVPeerType::sp)) << "</actualBytesFromSPs>"
          << "<actualBytesFromPeersUDP>" << tmU64(r.udp) << "</actualBytesFromPeersUDP>"
          << "<actualBytesFromHttp>" << tmU64(r.http) << "</actualBytesFromHttp>";
    }
    if (m_subtype == DComplete || m_subtype == DCancel)
        b << "<usedNoP2P>" << tmBoolText(s.m_noP2P) << "</usedNoP2P>";
    // The mail's package is most of a publish: it goes straight into the
    // body, reserved for it, never through the stream.
    std::string body = b.str();
    if (m_email) {
        // One allocation up front keeps the string from being copied repeatedly as the package is
        // added; the 2048 extra bytes leave room for the markup around it.
        body.reserve(body.size() + m_email->encodedPackage().size() + 2048);
        // A mail with a To field is written in full inside emailInfo; without one only the minimal
        // form goes in, with no wrapper. prepare was told the same choice at the top.
        if (m_email->hasToField()) {
            body += "<emailInfo>";
            m_email->fullStanzaAppend(body, -1);
            body += "</emailInfo>";
        } else {
            m_email->minimalStanzaAppend(body, -1);
        }
    }
    if (m_dInProgressType != 0) {
        static const char* const kinds[] = {"PAU", "RES", "DAY", "INT", "SPA", "SRE"};
        body += "<messageType>";
        // The types count from 1 while the array counts from 0, so 3 gives DAY. Type 0 writes no
        // element at all, and 7 or a negative type gives UNRECOGNIZED.
        body += m_dInProgressType >= 1 && m_dInProgressType <= 6 ? kinds[m_dInProgressType - 1] : "UNRECOGNIZED";
        body += "</messageType>";
    }
    body += "</" + cmd + ">";
    return body;
}

// Reports a failure to both listeners: the transfer by its torrent id and subtype, and, if a mail
// is attached, the mail by its torrent number. Failure paths should come through here, or the
// sender of a mail would not hear of it. authUrl may be null, as it is when no answer came.
void ZVXmppTorrentMessageProtocol::postError(ZVTSQueue& events, ZVResult code, const char* text, const char* authUrl)
{
    events.add(ZVCoreMsg_createTokenForTorrentErrorEvent(m_cookie, m_subtype, m_torrentId.c_str(), code, text,
                                                         authUrl));
    if (m_email)
        events.add(ZVCoreMsg_createPublishMailResult(m_mailCookie, code, m_torrentNumber));
}

void ZVXmppTorrentMessageProtocol::kickoff(ZVProtocolHandler& handler, ZVTSQueue& events)
{
    // Stops a subtype refused by the constructor, as well as any further send after the exchange
    // is over.
    if (m_finished)
        return;
    ZVSingleIqProtocol::kickoff(handler, events);
    ZVServiceAddresses& addresses = handler.serviceAddresses();
    const std::string address = jid(addresses);
    // No event is posted and m_finished stays false, so failedOnTimeout can still report the
    // failure later.
    if (address.empty()) {
        ZVLOG_OBJ_WARN(this, "no service defined for command %s", command(addresses).c_str());
        return;
    }
    ZVResult readError = ZV_OK;
    // Built afresh on each call, so a repeated send reads the record as it stands then and
    // prepares the mail again.
    const std::string body = buildBody(addresses, &readError);
    if (readError != ZV_OK) {
        postError(events, readError, "", nullptr);
        m_finished = true;
        return;
    }
    const ZVResult r = handler.wrapAndSend(this, body, address, ZVAuthUser, nameSpace(addresses), m_retryCount,
                                           static_cast<int>(id()), 1);
    if (r != ZV_OK) {
        // The body can hold the zone key and the upload token, so it is logged only through
        // redactXml.
        ZVLOG_OBJ_ERROR(this, "SendCommand returned %s, command was '%s'", ZVResult_name(r),
                    ZVServiceLog::redactXml(body).c_str());
        postError(events, r, "", nullptr);
        m_finished = true;
    }
}

void ZVXmppTorrentMessageProtocol::failedOnTimeout(ZVProtocolHandler&, ZVTSQueue* events)
{
    // The m_finished test keeps an exchange that already reported its outcome from reporting
    // another. The text tells a missing answer, ZV_ERR_IO_TIMEOUT, from a request that failed for
    // some other reason.
    if (events && !m_finished)
        postError(*events, failureCode(),
                  failureCode() == ZV_ERR_IO_TIMEOUT ? TORRENT_MESSAGE_TIMED_OUT : "The request could not be made", nullptr);
    m_finished = true;
}

bool ZVXmppTorrentMessageProtocol::msgAndWrapper(const char*, const ZVStanza* body, ZVProtocolHandler& handler,
                                                 ZVTSQueue& events, const std::string& url,
                                                 const std::string& messageId, int style, ZVResult result,
                                                 const ZVStanza* zoneAuth, bool)
{
    using namespace ZVServiceAnswer;
    // The id is checked before the address, so an answer to another exchange is passed over
    // without a log line, while a matching id from an unexpected address is logged and refused.
    if (!idMatches(messageId))
        return false;
    ZVServiceAddresses& addresses = handler.serviceAddresses();
    const std::string expected = jid(addresses);
    if (!boost::algorithm::iequals(url, expected)) {
        ZVLOG_OBJ_ERROR(this, "Got TorrentMessage from %s; expected %s", url.c_str(), expected.c_str());
        return false;
    }
    // Read before the branches, because both a fault and a normal result hand it on with their
    // events.
    const std::string authUrl = zoneAuth ? zoneAuth->findAttrValue("authUrl") : std::string();
    if (style == 4) {
        std::string faultText;
        const ZVResult code = handler.parseErrorInfo(body, &faultText, result);
        ZVLOG_OBJ_WARN(this, "ZVXmppTorrentMessageProtocol error code = %s, text = %s", ZVResult_name(code),
                   orEmpty(faultText));
        // An error that does not abort retries is only logged: the answer is claimed, but the
        // exchange stays open and no event goes out yet.
        if (errorAbortsRetries(code)) {
            postError(events, code, faultText.empty() ? "(Missing error text)" : faultText.c_str(), authUrl.c_str());
            m_finished = true;
        }
        return true;
    }
    // Set before the result is examined: an answer that turns out unusable still ends the
    // exchange, and each path below posts an event for it.
    m_finished = true;
    // Only noted in the log; if a result element is there as well, it is still read.
    if (plainChild(body, "error"))
        ZVLOG_OBJ_WARN(this, "Error stanza in non-error IQ message");
    const std::string responseName = response(addresses);
    const ZVStanza* res = child(body, responseName.c_str());
    if (!res) {
        // The exchange is over: without an event the transfer would wait
        // for an answer for ever.
        ZVLOG_OBJ_WARN(this, "Couldn't find a response of type %s", responseName.c_str());
        postError(events, ZV_ERR_BAD_DATA, "No result in the answer", authUrl.c_str());
        return true;
    }
    readResult(res, events, authUrl);
    return true;
}

// Works in three steps: check that the elements required for the subtype are there, check that the
// answer is about this torrent, then fill the event. A failed check goes to postError, so a
// listener gets either an error or a complete set of fields, never a half-filled one.
void ZVXmppTorrentMessageProtocol::readResult(const ZVStanza* res, ZVTSQueue& events, const std::string& authUrl)
{
    using namespace ZVServiceAnswer;
    const ZVStanza* torrentId = child(res, "torrentId");
    const bool hasTracker = child(res, "tracker") != nullptr;
    const bool hasToken = child(res, "token") != nullptr;
    bool complete = true;
    switch (m_subtype) {
    case Publish:
    case DStart:
    case ReqToken:
    case SDStart:
        // These subtypes ask for the means to start a transfer, so an answer without tracker or
        // token is of no use.
        complete = torrentId && hasTracker && hasToken;
        break;
    case DComplete:
    case PComplete:
    case DCancel:
    case PCancel:
        // These subtypes end a transfer, so a tracker or token in the answer marks it as not
        // fitting the request and it is refused.
        complete = torrentId && !hasTracker && !hasToken;
        break;
    case FStart:
        complete = torrentId != nullptr;
        break;
    // DInProgress lands here and passes, but the id test below still demands a torrentId.
    default:
        break;
    }
    if (!complete) {
        ZVLOG_OBJ_ERROR(this, "Incomplete torrent message repsonse");
        postError(events, ZV_ERR_BAD_DATA, "Incomplete answer", authUrl.c_str());
        return;
    }
    // The null test is for subtypes the switch let through without one. Letter case is ignored in
    // the comparison.
    if (!torrentId || !boost::algorithm::iequals(torrentId->text, m_torrentId)) {
        ZVLOG_OBJ_ERROR(this, "Torrent id doesn't match request");
        postError(events, ZV_ERR_BAD_DATA, "Answer for another transfer", authUrl.c_str());
        return;
    }
    // Starts out all zero. The text fields point into res and authUrl without copying, so both
    // must outlive the call that creates the event; the casts only satisfy the field types, and
    // nothing here writes through them.
    ZVTokenForTorrentFields f = {};
    f.type = m_subtype;
    f.torrentId = const_cast<char*>(torrentId->text.c_str());
    f.tracker = const_cast<char*>(tmTextOrNull(res, "tracker"));
    uint64_t port = 0;
    // A port that is missing, malformed or above 65535 gives 0, so the narrowing cast cannot cut
    // off digits.
    f.udpTrackerPort = tmReadUnsigned(childText(res, "trackerUdpPort"), 0xFFFF, &port) ? static_cast<uint16_t>(port) : 0;
    f.token = const_cast<char*>(tmTextOrNull(res, "token"));
    f.splitKey = const_cast<char*>(tmTextOrNull(res, "splitkey"));
    f.storage = tmIsTrue(res, "storageProxyExpired");
    f.packageURL = const_cast<char*>(tmTextOrNull(res, "packageURL"));
    f.packageId = const_cast<char*>(tmTextOrNull(res, "packageId"));
    f.bannerType = tmI32Or(childText(res, "bannerType"), -1);
    f.bannerUrl = const_cast<char*>(tmTextOrNull(res, "bannerUrl"));
    f.sequentialDownload = tmIsTrue(res, "sequentialDownload");
    f.httpUrl = const_cast<char*>(tmTextOrNull(res, "httpUrl"));
    f.dInProgressRate = tmU32Or(childText(res, "DInProgressRate"), 0);
    // A missing notSharable makes the package shareable.
    f.shareable = !tmIsTrue(res, "notSharable");
    f.maxHttpConns = tmU32Or(childText(res, "maxHttpConns"), 2);
    f.targetRate = tmU32Or(childText(res, "targetRate"), 0);
    // targetRate must be read first, as it is the default here: a targetRate of 500 with no
    // idleRate gives 500 for both, and with neither sent both are 0.
    f.idleRate = tmU32Or(childText(res, "idleRate"), f.targetRate);
    f.spToken = const_cast<char*>(tmTextOrNull(res, "SpToken"));
    f.logLevel = tmU32Or(childText(res, "logLevel"), 0);
    f.leaveEncrypted = tmTristate(res, "leaveEncrypted");
    f.httpEncrypted = tmTristate(res, "httpEncrypted");
    // Falls back to the same marker that buildBody tests, so an allowance the service did not send
    // stays distinct from one of 0.
    f.packageExpirationTime = tmI32Or(childText(res, "packageExpirationTime"), ZV_ALLOWANCE_UNSET);
    f.timeDownloadToExpire = tmI32Or(childText(res, "timeDownloadToExpire"), ZV_ALLOWANCE_UNSET);
    f.timePlayToExpire = tmI32Or(childText(res, "timePlayToExpire"), ZV_ALLOWANCE_UNSET);
    f.purgeOnExpire = tmIsTrue(res, "purgeOnExpire");
    f.noP2PPermitted = tmTristate(res, "noP2PPermitted");
    f.authUrl = const_cast<char*>(authUrl.c_str());
    f.blockDivisor = tmU32Or(childText(res, "blockDivisor"), 10);
    f.pieceRate = tmU32Or(childText(res, "pieceRate"), 1000);
    f.serviceDelay = tmU32Or(childText(res, "serviceDelay"), 10000);
    // Accepts the full signed 64-bit range, so negative times pass; only a missing, malformed or
    // overflowing text gives the fixed default.
    f.streamStartTime = tmSignedOr(childText(res, "streamStartTime"), INT64_MIN, INT64_MAX, 0x7000000000000000LL);
    // Tested against false, not true, so an answer that says nothing counts as a complete stream,
    // unlike the flags read with tmIsTrue.
    f.streamComplete = !boost::algorithm::iequals(childText(res, "streamComplete"), "false");
    // A missing number gives the largest 32-bit value, not 0, because 0 could be read as a real
    // piece number.
    f.highestPieceNum = tmU32Or(childText(res, "highestPieceNum"), 0xFFFFFFFFu);
    f.pieceExpiration = tmU32Or(childText(res, "pieceExpiration"), 0);
    f.donorMode = tmIsTrue(res, "donorMode");
    // The transfer's event is queued before the mail's, the same order as in postError.
    events.add(ZVCoreMsg_createTokenForTorrentEvent(m_cookie, f));
    if (m_email)
        events.add(ZVCoreMsg_createPublishMailResult(m_mailCookie, ZV_OK, m_torrentNumber));
}
